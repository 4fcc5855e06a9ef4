// Opening a web address with the desktop's handler (the browser, the mail program), through
// one seam that a test replaces, so that no test opens a browser.
#pragma once

class QUrl;

namespace velodi::desktop {

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Hands url to the desktop's handler for its scheme; answers whether the desktop took it.
  // Raises nothing.
  virtual bool open(const QUrl& url) = 0;
};

// The opener in use: QDesktopServices unless a test has put its own in place.
LinkOpener& link_opener();

// Puts a test's opener in place; nullptr brings back the desktop's.
void use_link_opener(LinkOpener* replacement);

}  // namespace velodi::desktop
