// The item tree check: small fixtures that show each fault it must find (and the cases that
// look like one but are intended), then the kit's dialogs and the shell's message dialog,
// each opened over a page in a window of the size the shell gives it on this display. Run
// under Xvfb at 1280x800 and at 800x600.
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>

#include <gtest/gtest.h>

#include "graphics_api.h"
#include "item_report.h"
#include "item_tree_check.h"
#include "main_window.h"
#include "quick_window_fixture.h"
#include "theme/message_overlay.h"
#include "testing/wait.h"

Q_IMPORT_QML_PLUGIN(LunvoPlugin)

namespace lunvo::app::ui {
namespace {

using lunvo::app::testing::waitFor;
using ItemTreeCheckTest = testing::QuickWindowTest;

bool drawsInSoftware(QQuickWindow* window) {
  return window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
}

struct FixtureCase {
  const char* file;
  const char* finding;  // a part of the first finding expected, or empty for none
  bool softwareOnly = false;  // found only where the software renderer draws
};

class ItemTreeFixtureTest : public ItemTreeCheckTest, public ::testing::WithParamInterface<FixtureCase> {};

TEST_P(ItemTreeFixtureTest, FindsWhatIsWrongAndOnlyThat) {
  const FixtureCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(showFixture(QString::fromLatin1(c.file)));
  const QStringList findings = checkItemTree(window.get(), QString::fromLatin1(c.file));
  if (*c.finding == '\0' || (c.softwareOnly && !drawsInSoftware(window.get()))) {
    EXPECT_TRUE(findings.isEmpty()) << joined(findings);
    return;
  }
  ASSERT_FALSE(findings.isEmpty()) << "nothing found on " << c.file;
  EXPECT_TRUE(findings.first().contains(QString::fromLatin1(c.finding))) << joined(findings);
  for (const QString& f : findings) { EXPECT_TRUE(f.startsWith(QString::fromLatin1(c.file) + ": ")) << f.toStdString(); }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ItemTreeFixtureTest,
    ::testing::Values(
        // The page's title shows through the dialog, and the dialog's text sits on nothing.
        FixtureCase{"DialogWithoutSurface.qml", "has no opaque surface of its popup under it"},
        FixtureCase{"DialogWithSurface.qml", ""},
        FixtureCase{"EffectSurface.qml", "has no opaque surface of its popup under it", true},
        FixtureCase{"OverlappingTexts.qml", "overlap"},
        FixtureCase{"CoveredText.qml", ""},
        FixtureCase{"ClippedText.qml", "is cut by the clip of Item#narrowRow"},
        FixtureCase{"DroppedLines.qml", "loses lines without an elide"},
        FixtureCase{"ElidedText.qml", ""},
        FixtureCase{"OutsideWindow.qml", "is outside the window"},
        FixtureCase{"ScrolledList.qml", ""},
        FixtureCase{"ListPastWindow.qml", "scrolling area ListView#tallList"}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) {
      std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

// The overlap of the bare dialog with the page is reported too, naming both texts.
TEST_F(ItemTreeCheckTest, DialogWithoutSurfaceAlsoOverlapsThePage) {
  ASSERT_NO_FATAL_FAILURE(showFixture(QStringLiteral("DialogWithoutSurface.qml")));
  const QStringList findings = checkItemTree(window.get(), QStringLiteral("bare"));
  EXPECT_TRUE(findings.filter(QStringLiteral("overlap")).size() == 1 &&
              findings.filter(QStringLiteral("overlap")).first().contains(QStringLiteral("\"Login\"")))
      << joined(findings);
}

// The window itself must fit the display: a window as high as the old fixed 844 does not at
// 800 or 600 pixels.
TEST_F(ItemTreeCheckTest, WindowTallerThanTheScreenIsFound) {
  ASSERT_NO_FATAL_FAILURE(showFixture(QStringLiteral("DialogWithSurface.qml")));
  const QRect available = window->screen()->availableGeometry();
  window->setGeometry(available.x(), available.y(), 390, available.height() + 44);
  ASSERT_TRUE(waitFor([&] { return window->height() == available.height() + 44; }));
  const QStringList findings = checkItemTree(window.get(), QStringLiteral("tall"));
  EXPECT_EQ(findings.filter(QStringLiteral("does not fit the screen's available area")).size(), 1) << joined(findings);
}

TEST(WindowSizeTest, FitsTheAvailableHeight) {
  struct Case {
    QRect available;
    QSize expected;
  } cases[] = {
      {QRect(0, 0, 1280, 1024), QSize(390, 844)},
      {QRect(0, 0, 1280, 800), QSize(390, 800)},
      {QRect(0, 0, 800, 600), QSize(390, 600)},
      {QRect(0, 28, 1280, 772), QSize(390, 772)},  // under a panel
      {QRect(), QSize(390, 844)},                  // no screen known
  };
  for (const Case& c : cases) { EXPECT_EQ(windowSizeFor(c.available), c.expected) << c.available.height(); }
}

// Each of the kit's dialogs and panels over a page that has text where the dialog opens.
struct KitDialogCase {
  const char* name;
  const char* element;  // QML that opens itself once complete
};

class KitDialogTest : public ItemTreeCheckTest, public ::testing::WithParamInterface<KitDialogCase> {};

TEST_P(KitDialogTest, ReadableOverThePage) {
  const KitDialogCase& c = GetParam();
  const QByteArray qml = QByteArray(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo
ApplicationWindow {
    visible: true
    Material.theme: Material.Light
    Label { anchors.centerIn: parent; text: "Login"; font.pixelSize: 22 }
    Label { anchors.top: parent.top; anchors.topMargin: 60; anchors.horizontalCenter: parent.horizontalCenter; text: "Settings" }
    Label { anchors.bottom: parent.bottom; anchors.bottomMargin: 40; anchors.horizontalCenter: parent.horizontalCenter; text: "About" }
)") + c.element + "\n}\n";
  ASSERT_NO_FATAL_FAILURE(showWindow(qml));
  const QStringList findings = checkItemTree(window.get(), QString::fromLatin1(c.name));
  EXPECT_TRUE(findings.isEmpty()) << joined(findings);
  // The dialog is really up: something of it is drawn over the page.
  bool open = false;
  for (auto* popup : window->findChildren<QObject*>()) {
    if (popup->inherits("QQuickPopup") && popup->property("opened").toBool()) { open = true; }
  }
  EXPECT_TRUE(open) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Kit, KitDialogTest,
    ::testing::Values(
        KitDialogCase{"MessageDialogs", R"(MessageDialogs { Component.onCompleted: open(1, "Add profile",
            "Do you want to pass https://example.com/sub create profile", true, "", "") })"},
        KitDialogCase{"MessageDialogsLong", R"(MessageDialogs { Component.onCompleted: open(2, "Discover new version",
            "A new version is available with many changes: faster start, a new theme, fewer crashes, "
            + "a better proxies page, tunnel mode fixes and more. Do you want to download it now?", false, "Go download", "") })"},
        KitDialogCase{"ConfirmDialog", R"(ConfirmDialog { title: "Reset"; text: "Make sure to reset"; Component.onCompleted: open() })"},
        KitDialogCase{"InputDialog", R"(InputDialog { title: "Proxy port"; value: "7890"; suffixText: "port"; resetValue: "7891"; Component.onCompleted: open() })"},
        KitDialogCase{"OptionsDialog", R"(OptionsDialog { title: "Log level"; options: ["debug", "info", "warning", "error", "silent"]; value: "info"; Component.onCompleted: open() })"},
        KitDialogCase{"AddDialog", R"(AddDialog { title: "Add"; hasKey: true; Component.onCompleted: open() })"},
        KitDialogCase{"AddDialogErrors", R"(AddDialog { id: add; title: "Add"; hasKey: true; Component.onCompleted: { open(); add.confirm() } })"},
        KitDialogCase{"Sheet", R"(Sheet { title: "Sort"; Column { width: parent.width; padding: 16; spacing: 8
            Label { text: "Sort by delay" } Label { text: "Sort by name" } } Component.onCompleted: show() })"},
        KitDialogCase{"SidePage", R"(SidePage { title: "Network"; page: Component { Column { Label { text: "System proxy" }
            Label { text: "Bypass domain" } } } Component.onCompleted: show() })"}),
    [](const ::testing::TestParamInfo<KitDialogCase>& info) { return std::string(info.param.name); });

// The shell's short notices (an update check's or a sync's result) sit on their own card over
// the page's texts, once they have slid in.
TEST_F(ItemTreeCheckTest, NoticesAreReadableOverThePage) {
  theme::MessageOverlay messages;
  messages.setOffset(0, 80);
  engine.rootContext()->setContextProperty(QStringLiteral("Messages"), &messages);
  messages.show(QStringLiteral("Already the latest version"));
  messages.show(QStringLiteral("Sync failed: the address could not be reached, check the network and try again"));
  ASSERT_NO_FATAL_FAILURE(showWindow(R"(
import QtQuick
import QtQuick.Controls
import Lunvo
ApplicationWindow {
    visible: true
    Column {
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 80
        x: 16
        spacing: 4
        Repeater { model: 8; Label { text: "Connections row " + index + " with its host name" } }
    }
    MessageOverlay { anchors.fill: parent; anchors.topMargin: 40 }
}
)"));
  // The newest notice, once it has slid and faded in completely.
  std::function<QQuickItem*(QQuickItem*)> notice = [&](QQuickItem* item) -> QQuickItem* {
    if (item->inherits("QQuickText") && item->property("text").toString().startsWith(QLatin1String("Sync failed"))) {
      return item;
    }
    for (QQuickItem* child : item->childItems()) {  // repeated items are children in the item tree only
      if (QQuickItem* found = notice(child)) { return found; }
    }
    return nullptr;
  };
  auto shown = [&] {
    QQuickItem* text = notice(window->contentItem());
    if (!text || !text->isVisible() || text->mapToScene(QPointF(0, 0)).x() < 16) { return false; }
    qreal opacity = 1;
    for (QQuickItem* p = text; p; p = p->parentItem()) { opacity *= p->opacity(); }
    return opacity > 0.99;
  };
  ASSERT_TRUE(waitFor(shown, std::chrono::seconds(2))) << "the notice never came in";
  const QStringList findings = checkItemTree(window.get(), QStringLiteral("notices"));
  EXPECT_TRUE(findings.isEmpty()) << joined(findings);
  picture();
}

// The input tests click where the report says: screen places of the visible named items
// with their text and phase; hidden, outside and repeated names are not reported.
TEST_F(ItemTreeCheckTest, ItemReportGivesScreenPlacesOfVisibleNamedItems) {
  ASSERT_NO_FATAL_FAILURE(showFixture(QStringLiteral("ReportedItems.qml")));
  const QJsonObject items = QJsonDocument::fromJson(itemReport(window.get())).object().value("items").toObject();
  EXPECT_EQ(items.keys(), (QStringList{"button", "label"}));
  const QPoint origin = window->mapToGlobal(QPoint(0, 0));
  const QJsonObject button = items.value("button").toObject();
  EXPECT_EQ(button.value("x").toDouble(), origin.x() + 30);
  EXPECT_EQ(button.value("y").toDouble(), origin.y() + 40);
  EXPECT_EQ(button.value("width").toDouble(), 100);
  EXPECT_EQ(button.value("height").toDouble(), 50);
  EXPECT_EQ(button.value("phase").toString(), "stopped");
  const QJsonObject label = items.value("label").toObject();
  EXPECT_EQ(label.value("text").toString(), "Not connected");
  EXPECT_EQ(label.value("x").toDouble(), origin.x() + 40);
}

}  // namespace
}  // namespace lunvo::app::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  // As the shell draws: the renderer it chooses (or QT_QUICK_BACKEND's) and the Material style.
  lunvo::app::ui::chooseGraphicsApi();
  QQuickStyle::setStyle(QStringLiteral("Material"));
  return RUN_ALL_TESTS();
}
