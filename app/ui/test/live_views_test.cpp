// The connections, requests and logs screens drawn over the application's own holders, core
// facade and controller (a scripted core, fake timers): what reaches the list views when the
// data changes, and what the screens send back.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "live_lists.h"
#include "screen_context.h"
#include "stand_ins.h"
#include "testing/controller_fixture.h"

Q_IMPORT_QML_PLUGIN(LunvoPlugin)

namespace lunvo::app::ui {
namespace {

using namespace std::chrono_literals;
using lunvo::app::testing::waitFor;

struct RecordingSaver final : FileSaver {
  std::vector<QByteArray> saved;
  bool choose = true;
  void saveFile(const std::string&, const QByteArray& bytes, std::function<void(Result<bool>)> done) override {
    if (choose) { saved.push_back(bytes); }
    done(choose);
  }
};

Json connection(int i, const std::string& host, std::vector<std::string> chains) {
  return Json{{"id", "c" + std::to_string(i)},
              {"upload", i},
              {"download", 2 * i},
              {"start", "2023-11-14T22:13:00.000Z"},
              {"metadata",
               {{"uid", 1000}, {"network", "tcp"}, {"sourceIP", "127.0.0.1"}, {"sourcePort", "5000"},
                {"destinationIP", "10.0.0.1"}, {"destinationPort", "443"}, {"host", host},
                {"process", "curl"}, {"remoteDestination", ""}}},
              {"chains", chains}};
}

// Items made by a Repeater are not QObject children of the item they stand in: walk the item
// tree.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) { return nullptr; }
  if (root->objectName() == name) { return root; }
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) { return found; }
  }
  return nullptr;
}

std::string reply(const std::vector<Json>& list) { return Json{{"connections", list}}.dump(); }

class LiveViewsTest : public lunvo::app::testing::ControllerFixture {
protected:
  void SetUp() override {
    services.picker = &saver;
    ControllerFixture::SetUp();
    setLiveListTimers(&timers);
    screenContext() = ScreenContext{.holders = holders.get(), .controller = controller.get(), .core = &core};
    ui::testing::installStandIns(engine);
    window.resize(390, 844);
    window.show();
  }
  void TearDown() override {
    delete view;
    screenContext() = ScreenContext{};
    setLiveListTimers(nullptr);
  }

  // Opens a screen (a path under qml/ without ".qml") and waits for its list.
  void open(const QString& path, const char* listName) {
    QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Lunvo/qml/" + path + ".qml"));
    QObject* made = component.create();
    ASSERT_NE(made, nullptr) << component.errorString().toStdString();
    view = qobject_cast<QQuickItem*>(made);
    view->setParentItem(window.contentItem());
    view->setSize({390, 804});
    list = view->findChild<QQuickItem*>(listName);
    ASSERT_NE(list, nullptr);
    model = view->property("rows").value<QAbstractItemModel*>();
    ASSERT_NE(model, nullptr);
  }
  int count() const { return list->property("count").toInt(); }
  // The row's delegate once the list has laid out its latest change.
  QQuickItem* delegate(int i) {
    QMetaObject::invokeMethod(list, "forceLayout");
    QQuickItem* item = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
    return item;
  }
  std::string text(QQuickItem* item, const char* name) {
    auto* child = item ? item->findChild<QObject*>(name) : nullptr;
    return child ? child->property("text").toString().toStdString() : std::string("<none>");
  }
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, c.toPoint());
  }
  bool nullStatusShown() {
    auto* s = view->findChild<QQuickItem*>("nullStatus");
    return s && s->isVisible();
  }

  RecordingSaver saver;
  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* view = nullptr;
  QQuickItem* list = nullptr;
  QAbstractItemModel* model = nullptr;
};

// Five thousand connections, then a refresh in which a tenth close, some change and others
// open: the view follows through row signals, never a reset, and a row that stays keeps its
// delegate and shows its new data.
TEST_F(LiveViewsTest, BurstOfFiveThousandKeepsDelegates) {
  std::vector<Json> live;
  for (int i = 0; i < 5000; ++i) { live.push_back(connection(i, "h" + std::to_string(i) + ".example.com", {"HK01"})); }
  handler.answer(ActionMethod::getConnections, reply(live));
  open("fragments/connection/ConnectionsView", "connectionsList");
  ASSERT_TRUE(waitFor([&] { return count() == 5000; }));
  QSignalSpy resets(model, &QAbstractItemModel::modelReset);
  QSignalSpy layouts(model, &QAbstractItemModel::layoutChanged);
  QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
  QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
  QQuickItem* first = delegate(0);
  QQuickItem* second = delegate(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(text(first, "connectionDesc"), "tcp://h0.example.com/10.0.0.1:443");

  std::vector<Json> after;
  for (int i = 0; i < 5000; ++i) {
    if (i % 10 == 5) { continue; }
    after.push_back(i == 0 ? connection(0, "moved.example.com", {"HK01"}) : live[static_cast<std::size_t>(i)]);
  }
  std::vector<Json> opened;
  for (int i = 5000; i < 5400; ++i) { opened.push_back(connection(i, "new.example.com", {"JP02"})); }
  after.insert(after.begin() + 2, opened.begin(), opened.begin() + 200);
  after.insert(after.begin() + 3000, opened.begin() + 200, opened.end());
  handler.answer(ActionMethod::getConnections, reply(after));
  std::size_t fetches = handler.count(ActionMethod::getConnections);
  timers.advance(1s);
  ASSERT_TRUE(waitFor([&] { return count() == static_cast<int>(after.size()); }));
  EXPECT_EQ(handler.count(ActionMethod::getConnections), fetches + 1);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(layouts.count(), 0);
  EXPECT_GT(removed.count(), 0);
  EXPECT_GT(inserted.count(), 0);
  EXPECT_GT(changed.count(), 0);
  EXPECT_EQ(delegate(0), first) << "the row that stayed kept its delegate";
  EXPECT_EQ(delegate(1), second);
  EXPECT_EQ(text(first, "connectionDesc"), "tcp://moved.example.com/10.0.0.1:443");
  EXPECT_EQ(text(delegate(2), "connectionDesc"), "tcp://new.example.com/10.0.0.1:443");
}

// A chain chip narrows the list to that proxy and shows as the frame's chip; a row's block
// button closes its connection and fetches at once.
TEST_F(LiveViewsTest, ChipFiltersAndBlockClosesConnection) {
  handler.answer(ActionMethod::getConnections,
                 reply({connection(1, "a.com", {"HK01", "Proxy"}), connection(2, "b.com", {"JP02", "Proxy"}),
                        connection(3, "c.com", {"HK01"})}));
  open("fragments/connection/ConnectionsView", "connectionsList");
  ASSERT_TRUE(waitFor([&] { return count() == 3 && delegate(0); }));
  click(findItem(delegate(0), "chip:HK01"));
  ASSERT_TRUE(waitFor([&] { return count() == 2; }));
  EXPECT_EQ(text(delegate(1), "connectionDesc"), "tcp://c.com/10.0.0.1:443");
  ASSERT_NE(findItem(view->findChild<QQuickItem*>("keywordRow"), "chip:HK01"), nullptr);

  std::size_t fetches = handler.count(ActionMethod::getConnections);
  click(findItem(delegate(1), "closeConnection"));
  ASSERT_EQ(handler.count(ActionMethod::closeConnection), 1u);
  EXPECT_EQ(handler.of(ActionMethod::closeConnection)[0].data, "c3");
  EXPECT_EQ(handler.count(ActionMethod::getConnections), fetches + 1) << "fetched at once";

  click(view->findChild<QQuickItem*>("closeAllConnections"));
  EXPECT_EQ(handler.count(ActionMethod::closeConnections), 1u);
}

// A core that stops answering sensibly leaves the last rows on screen, and the next good
// answer is shown: the screen never freezes.
TEST_F(LiveViewsTest, FailedRefreshKeepsRowsThenRecovers) {
  handler.answer(ActionMethod::getConnections, reply({connection(1, "a.com", {"HK01"})}));
  open("fragments/connection/ConnectionsView", "connectionsList");
  ASSERT_TRUE(waitFor([&] { return count() == 1; }));
  handler.answer(ActionMethod::getConnections, "not json");
  for (int i = 0; i < 4; ++i) {
    timers.advance(30s);
    settle();
  }
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(nullStatusShown());
  handler.answer(ActionMethod::getConnections, reply({connection(2, "b.com", {"HK01"}), connection(3, "c.com", {"HK01"})}));
  timers.advance(30s);
  ASSERT_TRUE(waitFor([&] { return count() == 2; }));
}

// Lines logged in the same instant with the same text are all listed, newest first; the
// export writes the whole list whatever the filter shows, then says so.
TEST_F(LiveViewsTest, LogsOfOneInstantAllStayAndExportWritesAll) {
  open("fragments/logs/LogsView", "logsList");
  DateTime at = timers.now();
  holders->logsProvider.add(Log{LogLevel::info, "same", at});
  holders->logsProvider.add(Log{LogLevel::info, "same", at});
  holders->logsProvider.add(Log{LogLevel::warning, "last", at});
  timers.advance(300ms);
  ASSERT_TRUE(waitFor([&] { return count() == 3; }));
  EXPECT_EQ(text(delegate(0), "logPayload"), "last");
  EXPECT_EQ(text(delegate(1), "logPayload"), "same");
  EXPECT_EQ(text(delegate(2), "logPayload"), "same");

  click(findItem(delegate(0), "chip:warning"));
  ASSERT_TRUE(waitFor([&] { return count() == 1; }));
  click(view->findChild<QQuickItem*>("exportLogs"));
  ASSERT_TRUE(waitFor([&] { return !saver.saved.empty(); }));
  QList<QByteArray> lines = saver.saved[0].split('\n');
  ASSERT_EQ(lines.size(), 3) << saver.saved[0].toStdString();
  EXPECT_TRUE(lines[0].startsWith("Log{logLevel: LogLevel.info, payload: same"));
  EXPECT_TRUE(lines[2].startsWith("Log{logLevel: LogLevel.warning, payload: last"));
  auto* done = view->findChild<QObject*>("exportedDialog");
  ASSERT_TRUE(waitFor([&] { return done->property("visible").toBool(); }));

  // A cancelled save dialog: nothing written, nothing said.
  QMetaObject::invokeMethod(done, "close");
  ASSERT_TRUE(waitFor([&] { return !done->property("visible").toBool(); }));
  saver.choose = false;
  click(view->findChild<QQuickItem*>("exportLogs"));
  settle();
  EXPECT_EQ(saver.saved.size(), 1u);
  EXPECT_FALSE(done->property("visible").toBool());
  EXPECT_FALSE(view->findChild<QObject*>("frameFailure")->property("visible").toBool());
}

// Requests arrive one by one; a burst is shown once its redraw window closes, newest first.
TEST_F(LiveViewsTest, RequestsShowNewestFirstAfterTheRedrawWindow) {
  open("fragments/connection/RequestsView", "requestsList");
  EXPECT_TRUE(nullStatusShown());
  for (int i = 1; i <= 10; ++i) {
    holders->requestsProvider.add(*Connection::fromJson(connection(i, "r" + std::to_string(i) + ".com", {"HK01"})));
  }
  settle();
  EXPECT_EQ(count(), 0) << "nothing before the window closes";
  timers.advance(300ms);
  ASSERT_TRUE(waitFor([&] { return count() == 10; }));
  EXPECT_FALSE(nullStatusShown());
  EXPECT_EQ(text(delegate(0), "connectionDesc"), "tcp://r10.com/10.0.0.1:443");
  EXPECT_EQ(text(delegate(9), "connectionDesc"), "tcp://r1.com/10.0.0.1:443");
}

// The list opens where the last scroll ended, also as a new page; after a scroll that ended at
// the top it opens at the newest requests again.
TEST_F(LiveViewsTest, RequestsOpenWhereTheLastScrollEnded) {
  for (int i = 1; i <= 40; ++i) {
    holders->requestsProvider.add(*Connection::fromJson(connection(i, "r" + std::to_string(i) + ".com", {"HK01"})));
  }
  for (double offset : {700.0, 0.0}) {
    open("fragments/connection/RequestsView", "requestsList");
    ASSERT_TRUE(waitFor([&] { return count() == 40 && delegate(0); }));
    settle();
    list->setProperty("contentY", list->property("originY").toDouble() + offset);
    QMetaObject::invokeMethod(list, "movementEnded");
    delete view;
    view = nullptr;
    open("fragments/connection/RequestsView", "requestsList");
    ASSERT_TRUE(waitFor([&] { return count() == 40 && delegate(0); }));
    settle();
    // Rows are laid out as they come into view, so the list's estimate of the rows above may
    // move the spot by a few pixels: within a row is where the user left it.
    EXPECT_NEAR(list->property("contentY").toDouble() - list->property("originY").toDouble(), offset, 40);
    delete view;
    view = nullptr;
  }
}

}  // namespace
}  // namespace lunvo::app::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The views are drawn offscreen, also when ctest lists the cases (without the tests'
  // environment).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) { qputenv("QT_QPA_PLATFORM", "offscreen"); }
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
