// A right-to-left language mirrors the window: a settings row's texts, Latin ones included,
// stand on the right and its trailing element on the left, while left to right nothing moves.
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "quick_window_fixture.h"

namespace lunvo::app::ui {
namespace {

QByteArray rows(bool mirrored) {
  return QByteArray(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo
ApplicationWindow {
    visible: true
    Material.theme: Material.Light
    color: Theme.surface
    LayoutMirroring.enabled: )") +
         (mirrored ? "true" : "false") + R"(
    LayoutMirroring.childrenInherit: true
    SettingsList {
        anchors.fill: parent
        anchors.topMargin: 40
        SettingsSection {
            title: "شبکه"
            SettingsRow { objectName: "latin"; title: "DNS"; subtitle: "تنظیمات DNS" }
            SwitchRow { objectName: "persian"; title: "پراکسی سیستم"; subtitle: "DNS با قوانین، نیاز به تنظیمات"; value: true }
        }
    }
}
)";
}

class MirroringTest : public testing::QuickWindowTest {
protected:
  // Where a row's label draws its text, in window coordinates.
  QRectF textRect(const char* row, const char* label) {
    auto* r = find(row);
    EXPECT_NE(r, nullptr) << row;
    if (!r) { return {}; }
    auto* l = r->findChild<QQuickItem*>(QString::fromLatin1(label));
    EXPECT_NE(l, nullptr) << label;
    if (!l) { return {}; }
    const qreal w = l->property("contentWidth").toReal();
    const qreal x = l->property("effectiveHorizontalAlignment").toInt() == Qt::AlignRight ? l->width() - w : 0;
    return l->mapRectToScene(QRectF(x, 0, w, l->height()));
  }
};

TEST_F(MirroringTest, RowTextsStandOnTheRightWhateverTheirScript) {
  for (bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "right to left" : "left to right");
    ASSERT_NO_FATAL_FAILURE(showWindow(rows(mirrored)));
    const qreal middle = window->width() / 2.0;
    for (const char* row : {"latin", "persian"}) {
      for (const char* label : {"rowTitle", "rowSubtitle"}) {
        const QRectF r = textRect(row, label);
        ASSERT_FALSE(r.isEmpty()) << row << " " << label;
        // The text ends (or begins) at the row's padding, on the reading side.
        if (mirrored) {
          EXPECT_GT(r.right(), window->width() - 40) << row << " " << label;
        } else {
          EXPECT_LT(r.left(), 40) << row << " " << label;
        }
      }
    }
    auto* toggle = find("persian")->findChild<QQuickItem*>(QStringLiteral("rowSwitch"));
    ASSERT_NE(toggle, nullptr);
    const QRectF t = toggle->mapRectToScene(QRectF(0, 0, toggle->width(), toggle->height()));
    if (mirrored) {
      EXPECT_LT(t.right(), middle);
    } else {
      EXPECT_GT(t.left(), middle);
    }
    window.reset();
  }
}

}  // namespace
}  // namespace lunvo::app::ui
