/*
 * Pins down the text forms, JSON readers and list filters of the run-time records. Inputs are
 * small JSON literals turned into Json by a helper, then passed to the fromJson functions, whose
 * results are checked for success before their fields are read. Expected strings are spelled out
 * in full, so a change in spacing, rounding or unit choice fails here. The tests share constants
 * and helpers but no mutable state, so their order does not matter.
 */
#include "models/common.h"

#include <gtest/gtest.h>

namespace lunvo::app {
namespace {

// The parse result is dereferenced without a check, so the text passed in must be valid JSON;
// reader failures are tested with well-formed JSON of the wrong content.
Json parsed(std::string_view t) { return *json::parse(t); }

struct UnitCase {
  std::int64_t bytes;
  std::string show;
  std::string text;
};
class TrafficValueShowTest : public ::testing::TestWithParam<UnitCase> {};

TEST_P(TrafficValueShowTest, MatchesTable) {
  TrafficValue v{GetParam().bytes};
  EXPECT_EQ(v.show(), GetParam().show);
  EXPECT_EQ(v.toString(), GetParam().text);
}

// A unit is left only when the value exceeds 1024, not when it reaches it: 1024 stays "1024 B",
// while 1025 becomes "1 KB" because 1025 / 1024 is about 1.001 and the fraction is rounded away.
// The same holds higher up: 1048576 is 1024 * 1024 and shows as "1024 KB". A negative count stays
// in bytes.
INSTANTIATE_TEST_SUITE_P(Records, TrafficValueShowTest,
                         ::testing::Values(UnitCase{0, "0 B", "0B"}, UnitCase{1024, "1024 B", "1024B"},
                                           UnitCase{1025, "1 KB", "1KB"}, UnitCase{1536, "1.5 KB", "1.5KB"},
                                           UnitCase{1048576, "1024 KB", "1024KB"},
                                           UnitCase{1572864, "1.5 MB", "1.5MB"},
                                           UnitCase{1073741824, "1024 MB", "1024MB"},
                                           UnitCase{1099511627777LL, "1 TB", "1TB"},
                                           UnitCase{-5, "-5 B", "-5B"}));

TEST(Traffic, DefaultsFromMapAndEquality) {
  DateTime t0{std::chrono::milliseconds{1000}};
  Traffic a = Traffic::make(std::nullopt, std::nullopt, t0);
  EXPECT_EQ(a.up.value, 0);
  EXPECT_EQ(a.down.value, 0);
  auto m = Traffic::fromMap(parsed(R"({"up":5})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->down.value, 0);
  // The sample time takes part in equality, so equal byte counts taken one millisecond apart are
  // different records.
  EXPECT_NE(Traffic::make(1, 1, t0), Traffic::make(1, 1, t0 + std::chrono::milliseconds(1)));
  // 1572864 is 1.5 * 1024 * 1024 and 204800 is 200 * 1024; the compact form without a space before
  // the unit is used.
  EXPECT_EQ(Traffic::make(1572864, 204800, t0).toString(), "1.5MB↑ 200KB↓");
}

TEST(FileInfo, DescStartsWithSize) {
  DateTime now{std::chrono::seconds{1700000000}};
  FileInfo f{1536, now - std::chrono::hours(72)};
  EXPECT_EQ(f.desc(now), "1.5 KB  ·  3 Days Ago");
}

// Carries "dnsMode" and "rule", which the records have no field for, so a successful read also
// shows that unknown members are ignored.
const char* kConn = R"({"id":"c1","upload":10,"download":20.5,"start":"2024-01-02T03:04:05Z",
 "metadata":{"uid":0,"network":"tcp","sourceIP":"10.0.0.2","sourcePort":"5000","destinationIP":"1.2.3.4",
 "destinationPort":"443","host":"h","process":"curl","remoteDestination":"1.2.3.4","dnsMode":"x"},
 "chains":["A","G"],"rule":"MATCH"})";

TEST(Connection, ReadsAndDescribes) {
  auto c = Connection::fromJson(parsed(kConn));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->desc(), "tcp://h/1.2.3.4:443");
  c->metadata.host = "";
  EXPECT_EQ(c->desc(), "tcp://1.2.3.4:443");
  // The round trip goes through dumped text, so it also covers number and date formatting, and it
  // runs with the host already emptied.
  auto back = Connection::fromJson(parsed(c->toJson().dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *c);
}

TEST(Connection, MetadataWithoutProcessFails) {
  Json j = parsed(kConn);
  j["metadata"].erase("process");
  EXPECT_FALSE(Connection::fromJson(j));
  // A fresh parse is needed because j has already lost "process" and would fail for that reason
  // alone.
  Json k = parsed(kConn);
  k["metadata"]["sourcePort"] = 5000;  // ports travel as texts
  EXPECT_FALSE(Connection::fromJson(k));
}

TEST(Log, ReadsLevelNameAndPrints) {
  auto l = Log::fromJson(parsed(R"({"LogLevel":"warning","Payload":"x"})"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->logLevel, LogLevel::warning);
  // Level names must match exactly: "warn" is not taken as "warning", and a missing level is an
  // error instead of falling back to info.
  EXPECT_FALSE(Log::fromJson(parsed(R"({"LogLevel":"warn","Payload":"x"})")));
  EXPECT_FALSE(Log::fromJson(parsed(R"({"Payload":"x"})")));
  Log fixed{LogLevel::info, std::nullopt, parseIso("2024-01-02T03:04:05.006").value()};
  EXPECT_EQ(fixed.toString(), "Log{logLevel: LogLevel.info, payload: null, dateTime: 2024-01-02 03:04:05.006}");
  // The fraction has three digits when the microseconds are zero and six otherwise, hence .006
  // above and .006007 here.
  Log micro{LogLevel::error, "p", parseIso("2024-01-02T03:04:05.006007").value()};
  EXPECT_EQ(micro.toString(), "Log{logLevel: LogLevel.error, payload: p, dateTime: 2024-01-02 03:04:05.006007}");
}

TEST(Group, DefaultsAndSelection) {
  auto g = Group::fromJson(parsed(R"({"type":"URLTest","name":"Auto"})"));
  ASSERT_TRUE(g) << g.error();
  EXPECT_TRUE(g->all.empty());
  EXPECT_EQ(g->icon, "");
  // Group types are read by their enum spelling, "URLTest", and not by the hyphenated form.
  EXPECT_FALSE(Group::fromJson(parsed(R"({"type":"url-test","name":"Auto"})")));
  struct Row {
    GroupType type;
    std::optional<std::string> now;
    std::string chosen, want;
  };
  // For URLTest and Fallback a non-empty "now" wins over the user's choice, and an empty or absent
  // one yields to it. For Selector the choice wins, then "now", then the empty string.
  for (const auto& r : {Row{GroupType::URLTest, "A", "B", "A"}, Row{GroupType::URLTest, "", "B", "B"},
                        Row{GroupType::Fallback, std::nullopt, "B", "B"}, Row{GroupType::Selector, "A", "", "A"},
                        Row{GroupType::Selector, std::nullopt, "", ""}, Row{GroupType::Selector, "A", "B", "B"}}) {
    Group grp;
    grp.type = r.type;
    grp.now = r.now;
    EXPECT_EQ(grp.getCurrentSelectedName(r.chosen), r.want);
  }
}

TEST(Group, GetGroupFirstOrNone) {
  // Two groups share a name on purpose, so that the icon tells which one was returned.
  std::vector<Group> gs{Group{.icon = "1", .name = "G"}, Group{.icon = "2", .name = "G"}};
  EXPECT_EQ(getGroup(gs, "G")->icon, "1");
  EXPECT_EQ(getGroup(gs, "X"), nullptr);
}

TEST(HotKeyAndDav, Readers) {
  auto h = HotKeyAction::fromJson(parsed(R"({"action":"view"})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->key, std::nullopt);
  EXPECT_TRUE(h->modifiers.empty());
  // One unknown modifier fails the whole action; it is not dropped from the set.
  EXPECT_FALSE(HotKeyAction::fromJson(parsed(R"({"action":"view","modifiers":["hyper"]})")));
  auto d = DAV::fromJson(parsed(R"({"uri":"u","user":"n","password":"p"})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fileName, "backup.zip");
  EXPECT_EQ(d->toString().find("p,"), std::string::npos);
}

TEST(IpInfo, Readers) {
  EXPECT_EQ(IpInfo::fromIpwhoIsJson(parsed(R"({"ip":"1.1.1.1","country_code":"AU"})")).value(),
            (IpInfo{"1.1.1.1", "AU"}));
  // The same object that the ipwho.is reader accepts is refused here, so the readers are not
  // interchangeable.
  auto bad = IpInfo::fromIpInfoIoJson(parsed(R"({"ip":"1.1.1.1","country_code":"AU"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid json");
  EXPECT_EQ((IpInfo{"1", "CN"}).toString(), "IpInfo{ip: 1, countryCode: CN}");
}

Log logOf(LogLevel l, std::string p) { return Log{l, std::move(p)}; }

TEST(Filters, Logs) {
  std::vector<Log> logs{logOf(LogLevel::error, "boom"), logOf(LogLevel::info, "started"),
                        logOf(LogLevel::warning, "Information only")};
  EXPECT_EQ(filterLogs(logs, {"error"}, "").size(), 1u);
  auto q = filterLogs(logs, {}, "INFO");
  // The query ignores case and looks at both level and payload: "INFO" matches the second line by
  // its level and the third by "Information", and the input order is kept.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].payload, "started");  // an info-level line
  EXPECT_EQ(q[1].payload, "Information only");
}

TEST(Filters, ConnectionsBlankQueryKeepsAll) {
  auto c = Connection::fromJson(parsed(kConn)).value();
  // The copy differs from c only in chains and process, so each count of one below comes from one
  // of these two fields.
  auto other = c;
  other.chains = {"B"};
  other.metadata.process = "wget";
  std::vector<Connection> list{c, other};
  EXPECT_EQ(filterConnections(list, {}, " ").size(), 2u);
  EXPECT_EQ(filterConnections(list, {"A"}, "").size(), 1u);
  EXPECT_EQ(filterConnections(list, {"wget"}, "").size(), 1u);
  EXPECT_EQ(filterConnections(list, {}, "ag").size(), 1u);  // chains joined without separator
}

}  // namespace
}  // namespace lunvo::app
