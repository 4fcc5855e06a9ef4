/*
 * Hands addresses to QDesktopServices unless a process-wide pointer names another opener.
 */
#include "link_opener.h"

#include <QDesktopServices>
#include <QUrl>

namespace velodi::desktop {

namespace {

class DesktopServices final : public LinkOpener {
 public:
  bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

LinkOpener* replacement_opener = nullptr;

}  // namespace

LinkOpener& link_opener() {
  static DesktopServices desktop;
  return replacement_opener != nullptr ? *replacement_opener : desktop;
}

// Only the pointer is kept, so the caller owns replacement and must reset it before destroying it.
void use_link_opener(LinkOpener* replacement) { replacement_opener = replacement; }

}  // namespace velodi::desktop
