// Draws the kit gallery in a 390-wide window, grabs the first frames into a PNG and exits.
// SCENE "dialog" opens the port row's dialog over it, "editor" a list editor page.
//   lunvo_kit_gallery OUTPUT.png [SCENE]
#include <QGuiApplication>
#include <QImage>
#include <QQuickStyle>
#include <QQmlContext>
#include <QQuickView>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

#include "stand_ins.h"

Q_IMPORT_QML_PLUGIN(LunvoPlugin)

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  const QString output = QString::fromLocal8Bit(argv[1]);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  QQuickView view;
  lunvo::app::ui::testing::installStandIns(*view.engine());
  view.engine()->rootContext()->setContextProperty(
      QStringLiteral("galleryScene"), argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString());
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setSource(QUrl::fromLocalFile(QStringLiteral(LUNVO_KIT_GALLERY_QML)));
  if (view.status() != QQuickView::Ready) {
    for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    return 1;
  }
  view.resize(390, 844);
  view.show();
  int code = 1;
  // The entrance animations last 300 ms: grab once they are over.
  QTimer::singleShot(1200, &app, [&] {
    const QImage image = view.grabWindow();
    code = (!image.isNull() && image.save(output)) ? 0 : 1;
    if (code != 0) std::fprintf(stderr, "could not grab or save %s\n", qPrintable(output));
    app.quit();
  });
  app.exec();
  return code;
}
