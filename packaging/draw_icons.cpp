// draw_icons: draws the program's icon into an icon theme folder, one PNG for each size.
//
//   draw_icons FOLDER NAME SIZE...
//
// writes FOLDER/<SIZE>x<SIZE>/apps/NAME.png for each SIZE (in pixels), the layout of the
// hicolor theme, so the folder installs as it is. Exit code 0 on success, 1 when a file cannot
// be written, 2 for a wrong command line.
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pictures.h"
#include "runtime_folder.h"

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 3; i < argc; ++i) {
    char* end = nullptr;
    const long size = std::strtol(argv[i], &end, 10);
    if (*end != '\0' || size < 1 || size > 4096) {
      sizes.clear();
      break;
    }
    sizes.push_back(static_cast<int>(size));
  }
  if (argc < 4 || sizes.empty()) {
    std::fprintf(stderr, "usage: draw_icons FOLDER NAME SIZE...\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QString name = QString::fromLocal8Bit(argv[2]);

  // The icon is drawn off screen: no display is needed while building.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  velodi::settle_runtime_folder();
  int app_argc = 1;
  QGuiApplication app(app_argc, argv);

  for (const int size : sizes) {
    const QString apps = QStringLiteral("%1/%2x%2/apps").arg(folder).arg(size);
    const QString path = apps + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!QDir().mkpath(apps) || !velodi::ui::program_icon_at(size).save(path, "PNG")) {
      std::fprintf(stderr, "draw_icons: cannot write %s\n", path.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
