// The kit's settings rows under the pointer, drawn by the renderer the shell chooses: hovering
// and pressing a row marks that row and nothing else (no ripple drawn elsewhere in the list,
// none left behind), and a switch that is off still shows its knob.
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "quick_window_fixture.h"
#include "testing/wait.h"

namespace lunvo::app::ui {
namespace {

using lunvo::app::testing::waitFor;

const QByteArray kRows = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo
ApplicationWindow {
    visible: true
    Material.theme: Material.Light
    color: Theme.surface
    SettingsList {
        anchors.fill: parent
        anchors.topMargin: 40
        SettingsSection {
            title: "General"
            SettingsRow { objectName: "language"; title: "Language"; subtitle: "Default" }
            SettingsRow { objectName: "theme"; title: "Theme"; subtitle: "Set dark mode" }
            SettingsRow { objectName: "application"; title: "Application"; subtitle: "Modify settings" }
            SwitchRow { objectName: "autoLaunch"; title: "Auto launch"; value: false }
            SwitchRow { objectName: "minimize"; title: "Minimize on exit"; value: true }
        }
    }
}
)";

// The pixels of `image` outside `keep` (in device pixels) that differ from `reference`.
int changedOutside(const QImage& image, const QImage& reference, const QRect& keep) {
  int changed = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (keep.contains(x, y)) { continue; }
      if (image.pixel(x, y) != reference.pixel(x, y)) { ++changed; }
    }
  }
  return changed;
}

int changedInside(const QImage& image, const QImage& reference, const QRect& area) {
  int changed = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (image.pixel(x, y) != reference.pixel(x, y)) { ++changed; }
    }
  }
  return changed;
}

class KitPointerTest : public testing::QuickWindowTest {
protected:
  QRect sceneRect(QQuickItem* item) {
    const qreal dpr = window->devicePixelRatio();
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr).toAlignedRect();
  }
};

TEST_F(KitPointerTest, PressMarksOnlyTheRowAndLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(showWindow(kRows));
  if (window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
    GTEST_SKIP() << "the software renderer, the fallback without OpenGL, draws the style's ripples unclipped";
  }
  auto* row = find("application");
  ASSERT_NE(row, nullptr);
  const QImage before = picture(QStringLiteral("before"));
  const QRect rowRect = sceneRect(row);
  const QPoint centre = row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint();

  QTest::mouseMove(window.get(), centre);
  QTest::mousePress(window.get(), Qt::LeftButton, {}, centre);
  // The press shows on the row (the ripple grows from the pointer)...
  QImage pressed;
  ASSERT_TRUE(waitFor([&] {
    pressed = window->grabWindow();
    return changedInside(pressed, before, rowRect) > rowRect.width() * rowRect.height() / 4;
  }));
  picture(QStringLiteral("pressed"));
  // ...and nowhere else: not over the rows above it, not at the top of the list.
  EXPECT_EQ(changedOutside(pressed, before, rowRect), 0);

  QTest::mouseRelease(window.get(), Qt::LeftButton, {}, centre);
  QTest::mouseMove(window.get(), QPoint(window->width() - 2, window->height() - 2));
  // Once the ripple has faded the list is drawn as it was.
  EXPECT_TRUE(waitFor([&] { return window->grabWindow() == before; })) << "the press left marks behind";
  picture(QStringLiteral("after"));
}

// The knob of a switch that is off stands out from its track and from the row behind it.
TEST_F(KitPointerTest, OffSwitchShowsItsKnob) {
  ASSERT_NO_FATAL_FAILURE(showWindow(kRows));
  auto* off = find("autoLaunch");
  ASSERT_NE(off, nullptr);
  auto* toggle = off->findChild<QQuickItem*>(QStringLiteral("rowSwitch"));
  ASSERT_NE(toggle, nullptr);
  auto* indicator = toggle->property("indicator").value<QQuickItem*>();
  ASSERT_NE(indicator, nullptr);
  auto* handle = indicator->property("handle").value<QQuickItem*>();
  ASSERT_NE(handle, nullptr);
  const QImage image = picture();
  const qreal dpr = window->devicePixelRatio();
  auto at = [&](QQuickItem* item, QPointF p) {
    const QPointF s = item->mapToScene(p) * dpr;
    return QColor(image.pixel(s.toPoint()));
  };
  auto distance = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
  };
  const QColor knob = at(handle, {handle->width() / 2, handle->height() / 2});
  const QColor row = at(indicator, {-12, indicator->height() / 2});
  // The track, past the knob's right edge (the knob sits at the left when off).
  const QColor track = at(indicator, {indicator->width() - 4, indicator->height() / 2});
  EXPECT_GT(distance(knob, row), 90) << knob.name().toStdString() << " on " << row.name().toStdString();
  EXPECT_GT(distance(knob, track), 90) << knob.name().toStdString() << " on " << track.name().toStdString();
}

// A sub-page or a sheet opened over the page leaves the window's header uncovered: its
// buttons (pin, minimise, close) still take a click.
struct OverHeaderCase {
  const char* name;
  const char* element;
};

class OverHeaderTest : public KitPointerTest, public ::testing::WithParamInterface<OverHeaderCase> {};

TEST_P(OverHeaderTest, HeaderStaysUsable) {
  const QByteArray qml = QByteArray(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo
ApplicationWindow {
    id: root
    visible: true
    readonly property int headerHeight: 40
    property int pins: 0
    Rectangle {
        width: parent.width
        height: root.headerHeight
        z: 2
        color: Theme.surfaceContainer
        ToolButton { objectName: "pinButton"; anchors.right: parent.right; height: parent.height; text: "Pin"; onClicked: root.pins++ }
    }
)") + GetParam().element + "\n}\n";
  ASSERT_NO_FATAL_FAILURE(showWindow(qml));
  auto* pin = find("pinButton");
  ASSERT_NE(pin, nullptr);
  const QPoint centre = pin->mapToScene(QPointF(pin->width() / 2, pin->height() / 2)).toPoint();
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre);
  EXPECT_TRUE(waitFor([&] { return window->property("pins").toInt() == 1; })) << "the header took no click";
  // The panel itself is still open, below the header.
  bool open = false;
  for (QObject* o : window->findChildren<QObject*>()) {
    if (o->inherits("QQuickPopup") && o->property("opened").toBool()) {
      open = true;
      EXPECT_EQ(o->property("y").toReal(), 40.0) << GetParam().name;
    }
  }
  EXPECT_TRUE(open) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Kit, OverHeaderTest,
    ::testing::Values(OverHeaderCase{"SidePage", R"(SidePage { title: "Network"; page: Component { Label { text: "System proxy" } }
            Component.onCompleted: show() })"},
                      OverHeaderCase{"Sheet", R"(Sheet { Label { text: "Sort by delay" } Component.onCompleted: show() })"},
                      // A tools row's page (the theme page here).
                      OverHeaderCase{"ScreenPage", R"(ScreenPage { screen: "fragments/theme/ThemeView"; title: "Theme"
            Component.onCompleted: open() })"}),
    [](const ::testing::TestParamInfo<OverHeaderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::app::ui
