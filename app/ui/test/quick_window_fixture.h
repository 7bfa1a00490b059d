#pragma once
// A window of the size the shell gives it on this display, showing either a QML fixture (an
// Item from a file) or a whole QML window made from source text, over the kit's stand-ins for
// the catalogue and the theme; shown, laid out, drawn once and with the popups' entrance
// animations over. With LUNVO_ITEM_TREE_SHOTS set to a folder, each shown window's picture
// lands there.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <memory>

#include <gtest/gtest.h>

#include "main_window.h"
#include "stand_ins.h"
#include "testing/wait.h"

namespace lunvo::app::ui::testing {

inline QSize shellSize() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return windowSizeFor(screen ? screen->availableGeometry() : QRect());
}

class QuickWindowTest : public ::testing::Test {
protected:
  void SetUp() override { installStandIns(engine); }
  void TearDown() override { window.reset(); }

  // A fixture file of app/ui/test/item_tree/ in a plain white window.
  void showFixture(const QString& name) {
    QQmlComponent component(&engine,
                            QUrl::fromLocalFile(QStringLiteral(LUNVO_APP_SOURCE_DIR "/ui/test/item_tree/") + name));
    std::unique_ptr<QObject> made(component.create());
    ASSERT_NE(made, nullptr) << component.errorString().toStdString();
    auto* item = qobject_cast<QQuickItem*>(made.get());
    ASSERT_NE(item, nullptr);
    auto* plain = new QQuickWindow;
    window.reset(plain);
    plain->resize(shellSize());
    plain->setColor(Qt::white);
    made.release()->setParent(plain);
    item->setParentItem(plain->contentItem());
    item->setSize(plain->size());
    ASSERT_NO_FATAL_FAILURE(expose());
  }

  // A QML window (an ApplicationWindow, say) from source text, given the shell's size.
  void showWindow(const QByteArray& qml) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/quick_window_test/Window.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    const QVariantMap size{{"width", shellSize().width()}, {"height", shellSize().height()}};
    std::unique_ptr<QObject> made(component.createWithInitialProperties(size));
    ASSERT_NE(made, nullptr) << component.errorString().toStdString();
    auto* madeWindow = qobject_cast<QQuickWindow*>(made.get());
    ASSERT_NE(madeWindow, nullptr);
    made.release();
    window.reset(madeWindow);
    ASSERT_NO_FATAL_FAILURE(expose());
  }

  // A picture of the window as it is now, saved when pictures are asked for (`tag` tells the
  // pictures of one test apart).
  QImage picture(const QString& tag = {}) {
    QImage frame = window->grabWindow();
    const QString dir = qEnvironmentVariable("LUNVO_ITEM_TREE_SHOTS");
    if (!dir.isEmpty() && !frame.isNull()) {
      QDir().mkpath(dir);
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      QString name = QString::fromLatin1(info->name()).replace(QLatin1Char('/'), QLatin1Char('-'));
      if (!tag.isEmpty()) { name += QLatin1Char('-') + tag; }
      frame.save(QStringLiteral("%1/%2-%3x%4.png").arg(dir, name).arg(window->width()).arg(window->height()));
    }
    return frame;
  }

  template <typename T = QQuickItem>
  T* find(const char* name) {
    return window->findChild<T*>(QString::fromLatin1(name));
  }

  static std::string joined(const QStringList& lines) { return lines.join(QLatin1Char('\n')).toStdString(); }

  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;

private:
  void expose() {
    using lunvo::app::testing::waitFor;
    window->show();
    ASSERT_TRUE(waitFor([&] { return window->isExposed(); }));
    ASSERT_TRUE(waitFor([&] {
      for (QObject* popup : window->findChildren<QObject*>()) {
        if (popup->inherits("QQuickPopup") && popup->property("visible").toBool() &&
            !popup->property("opened").toBool()) {
          return false;
        }
      }
      return true;
    }));
    ASSERT_FALSE(picture().isNull());
  }
};

}  // namespace lunvo::app::ui::testing
