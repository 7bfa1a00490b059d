/*
 * Drives the facade through a recording handler and a hand-moved clock: a test makes a call, then
 * either answers the request by its index in handler.sent or advances the timers until the
 * time-out fires. The connections test also needs a live QCoreApplication, because its result
 * returns from the thread pool through the event loop. The group decoder is called directly with a
 * table of replies, and initGeo runs against real temporary directories.
 */
#include "bridge/tarvo_core.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "testing/recording_handler.h"
#include "testing/wait.h"

namespace lunvo::app {
namespace {

using namespace std::chrono_literals;

using testing::RecordingHandler;

class FacadeTest : public ::testing::Test {
protected:
  // The order of these members matters: handler is built from the two above it, and core keeps a
  // reference to handler, so each must exist before the next and outlive it.
  FakeTimers timers;
  TarvoMessage messages;
  RecordingHandler handler{timers, messages};
  TarvoCore core{handler};
};

TEST_F(FacadeTest, RequestLineShapeAndIds) {
  core.changeProxy({"G", "P"}, [](std::string) {});
  core.changeProxy({"G", "Q"}, [](std::string) {});
  ASSERT_EQ(handler.sent.size(), 2u);
  const Json& a = handler.sent[0];
  EXPECT_EQ(a.begin().key(), "method");
  // The expected data is a string holding JSON, so the order of its keys counts as well.
  EXPECT_EQ(a["data"], R"({"group-name":"G","proxy-name":"P"})");
  EXPECT_EQ(a["default-value"], "");
  std::string id = a["id"];
  EXPECT_TRUE(id.starts_with("changeProxy#1700000000000000"));
  // After the method name and "#" come the 16 digits checked above and 8 more characters.
  EXPECT_EQ(id.size(), std::string("changeProxy#").size() + 16 + 8);
  // Two calls to the same method still need different ids, as a reply is matched to its request by
  // id.
  EXPECT_NE(handler.sent[1]["id"], a["id"]);
}

TEST_F(FacadeTest, DefaultsAfterThirtySeconds) {
  std::optional<bool> b;
  std::optional<std::string> t;
  std::vector<std::string> console;
  commonPrint().setConsole([&](const std::string& l) { console.push_back(l); });
  core.isInit([&](bool v) { b = v; });
  core.changeProxy({"G", "P"}, [&](std::string v) { t = v; });
  EXPECT_EQ(handler.sent[0]["default-value"], false);
  timers.advance(29999ms);
  // Tests whether the callbacks have run, not what they delivered: an optional holding false still
  // counts as set.
  EXPECT_FALSE(b || t);
  timers.advance(1ms);
  // The console callback refers to the local vector, so it is removed before the test returns.
  commonPrint().setConsole({});
  // An optional that was never set does not equal false, so this also proves that the callback
  // ran.
  EXPECT_EQ(b, false);
  EXPECT_EQ(t, "");
  std::string id = handler.sent[0]["id"];
  // isInit was sent first, so its time-out is the first line logged.
  EXPECT_EQ(console.at(0), "[Movetta] 内核无响应: " + id + " 调用超时, 已回退默认值");
}

TEST_F(FacadeTest, ValidateTimeoutText) {
  std::optional<std::string> t;
  core.validateConfig("a: 1", [&](std::string v) { t = v; });
  timers.advance(30s);
  EXPECT_EQ(t, "内核无响应, 配置校验超时");
}

// Stops one millisecond short of the 60 s limit, then steps onto it, which also shows that the
// default of 30 s is not in use.
TEST_F(FacadeTest, GeoDataUpdateWithoutReplyReportsTimedOut) {
  std::optional<std::string> t;
  core.updateGeoData({"ASN", "ASN.mmdb"}, [&](std::string v) { t = v; });
  EXPECT_EQ(handler.sent[0]["data"], R"({"geo-type":"ASN","geo-name":"ASN.mmdb"})");
  timers.advance(59999ms);
  EXPECT_FALSE(t);
  timers.advance(1ms);
  EXPECT_EQ(t, "timed out");
}

// Empty text reaches the caller unchanged, and this is what sets a finished update apart from
// "timed out".
TEST_F(FacadeTest, GeoDataUpdateAnsweredEmptyIsSuccess) {
  std::optional<std::string> t;
  core.updateGeoData({"GeoIp", "GeoIP.dat"}, [&](std::string v) { t = v; });
  handler.reply(0, std::string(""));
  EXPECT_EQ(t, "");
}

TEST_F(FacadeTest, ReplyOfWrongShapeEndsAtTimeout) {
  std::optional<std::string> t;
  commonPrint().setConsole([](const std::string&) {});
  core.changeProxy({"G", "P"}, [&](std::string v) { t = v; });
  handler.reply(0, true);  // a text method answered with a boolean
  // A reply of the wrong type neither completes the request nor cancels its timer, so the caller
  // still gets the default at 30 s.
  EXPECT_FALSE(t);
  timers.advance(30s);
  commonPrint().setConsole({});
  EXPECT_EQ(t, "");
}

// The first reply settles the request; a later one with the same id must not run the callback
// again.
TEST_F(FacadeTest, SecondReplyForSameIdIsDropped) {
  std::vector<std::string> got;
  commonPrint().setConsole([](const std::string&) {});
  core.changeProxy({"G", "P"}, [&](std::string v) { got.push_back(v); });
  handler.reply(0, "first");
  handler.reply(0, "second");
  commonPrint().setConsole({});
  EXPECT_EQ(got, std::vector<std::string>{"first"});
}

TEST_F(FacadeTest, TrafficMemoryAndProviderReplies) {
  std::optional<Result<Traffic>> traffic;
  std::optional<Result<std::int64_t>> mem, mem2;
  std::optional<Result<std::optional<ExternalProvider>>> provider;
  core.getTraffic([&](Result<Traffic> r) { traffic = r; });
  core.getMemory([&](Result<std::int64_t> r) { mem = r; });
  core.getMemory([&](Result<std::int64_t> r) { mem2 = r; });
  core.getExternalProvider("p", [&](auto r) { provider = r; });
  // Indexes follow the order of the calls above: traffic, the two memory requests, then the
  // provider.
  handler.reply(0, "");
  handler.reply(1, "");
  handler.reply(2, "2048");
  handler.reply(3, "");
  // The first operand says that a reply arrived, the second that it decoded without error.
  ASSERT_TRUE(traffic && *traffic);
  EXPECT_EQ((*traffic)->up.value, 0);
  EXPECT_EQ(mem->value(), 0);
  EXPECT_EQ(mem2->value(), 2048);
  ASSERT_TRUE(provider && *provider);
  // Two dereferences pass the outer optional and the Result; what is left is the inner optional,
  // empty because the provider was not found.
  EXPECT_FALSE(**provider);
}

// The list is decoded off the event loop (it runs to megabytes every second) and handed back
// on it, never inside the reply's own handling.
TEST_F(FacadeTest, ConnectionsReplyAndUnguardedParse) {
  std::optional<Result<std::vector<Connection>>> a, b;
  QThread* answeredOn = nullptr;
  core.getConnections([&](auto r) {
    a = r;
    answeredOn = QThread::currentThread();
  });
  core.getConnections([&](auto r) { b = r; });
  handler.reply(0, R"({"connections":null,"downloadTotal":0})");
  handler.reply(1, "");
  // Even if a worker has already finished, its result waits in the event queue, and nothing runs
  // that queue before waitFor.
  EXPECT_FALSE(a || b) << "decoded while the reply was being handled";
  ASSERT_TRUE(testing::waitFor([&] { return a && b; }));
  EXPECT_EQ(answeredOn, QCoreApplication::instance()->thread());
  ASSERT_TRUE(*a);
  EXPECT_TRUE((*a)->empty());
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);  // an empty reply is not JSON: the caller sees the error
}

// A time-out here must be a success carrying -1 and the names asked for, so the caller can tell
// which proxy it belongs to.
TEST_F(FacadeTest, DelayTimeoutGivesMinusOneForAskedProxy) {
  std::optional<Result<Delay>> d;
  core.getDelay("https://t/204", "HK", [&](Result<Delay> r) { d = r; });
  EXPECT_EQ(handler.sent[0]["data"], R"({"proxy-name":"HK","timeout":5000,"test-url":"https://t/204"})");
  timers.advance(6s);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(**d, (Delay{"HK", "https://t/204", -1}));
}

TEST_F(FacadeTest, PushWithEmptyTextCallsNoListener) {
  struct Counting final : AppMessageListener {
    int n = 0;
    void onLog(const Log&) override { ++n; }
    void onDelay(const Delay&) override { ++n; }
    void onRequest(const Connection&) override { ++n; }
    void onLoaded(const std::string&) override { ++n; }
  } l;
  messages.addListener(&l);
  handler.handleResult(*ActionResult::fromJson(Json{{"id", ""}, {"method", "message"}, {"data", ""}}));
  EXPECT_EQ(l.n, 0);
  // The second push shows that the listener is really attached; without it the zero above would
  // prove nothing.
  handler.handleResult(*ActionResult::fromJson(
      Json{{"id", ""}, {"method", "message"}, {"data", R"({"type":"loaded","data":"p"})"}}));
  EXPECT_EQ(l.n, 1);
}

// name becomes part of the gtest test name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct GroupsCase {
  std::string name;
  std::string reply;
  std::vector<std::string> groups;  // empty with ok=false: the decode fails
  bool ok = true;
};
class GroupsDecode : public ::testing::TestWithParam<GroupsCase> {};

TEST_P(GroupsDecode, MatchesTable) {
  auto r = decodeProxiesGroups(GetParam().reply);
  ASSERT_EQ(r.has_value(), GetParam().ok);
  // A case expected to fail ends here, since there is no list to compare.
  if (!r) { return; }
  std::vector<std::string> names;
  for (const auto& g : *r) { names.push_back(g.name); }
  EXPECT_EQ(names, GetParam().groups);
}

// In the two-group case A stands before B in the object, but B comes first in the list of
// "GLOBAL", and that list sets the expected order.
INSTANTIATE_TEST_SUITE_P(
    Facade, GroupsDecode,
    ::testing::Values(
        GroupsCase{"empty_reply", "", {}},
        GroupsCase{"empty_object", "{}", {}},
        GroupsCase{"not_json", "{", {}, false},
        GroupsCase{"two_groups_three_proxies",
                   R"({"GLOBAL":{"name":"GLOBAL","type":"Selector","all":["B","x","A","y","z"]},
                      "A":{"name":"A","type":"URLTest","all":["x"]},"B":{"name":"B","type":"Selector","all":["y","A"]},
                      "x":{"name":"x","type":"Socks5"},"y":{"name":"y","type":"Http"},"z":{"name":"z","type":"Direct"}})",
                   {"GLOBAL", "B", "A"}},
        GroupsCase{"unknown_group_kind_dropped",
                   R"({"GLOBAL":{"name":"GLOBAL","type":"Selector","all":["S"]},"S":{"name":"S","type":"Smart","all":[]}})",
                   {"GLOBAL"}}),
    [](const auto& info) { return info.param.name; });

TEST(InitGeo, CopiesMissingFilesOnlyAndFailsWithoutAssets) {
  QTemporaryDir dir;
  QString assets = dir.filePath("assets"), home = dir.filePath("home/deep");
  QDir().mkpath(assets);
  // These must cover the names initGeo copies: a name added there but not here makes the first
  // call below fail on a missing asset.
  for (const char* name : {"geoip.ulvidb", "GeoIP.dat", "GeoSite.dat", "ASN.mmdb"}) {
    QFile f(QDir(assets).filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("asset");
  }
  QDir().mkpath(home);
  QFile existing(QDir(home).filePath("GeoIP.dat"));
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.write("user copy");
  // Closing writes the buffered text to disk before initGeo looks at the directory.
  existing.close();
  ASSERT_TRUE(TarvoCore::initGeo(home, assets));
  QFile kept(QDir(home).filePath("GeoIP.dat"));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "user copy");
  EXPECT_TRUE(QFile::exists(QDir(home).filePath("ASN.mmdb")));
  // The home directory can be created, but the assets directory does not exist, so the first file
  // cannot be opened and the call returns an error.
  EXPECT_FALSE(TarvoCore::initGeo(dir.filePath("other"), dir.filePath("none")));
}

}  // namespace
}  // namespace lunvo::app
