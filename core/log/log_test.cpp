/*
 * Drives the log through its public calls with a fixed clock and a captured stream, then compares
 * whole lines and whole event lists. The fixture pins the time and the level; a test then adds a
 * ScopedOutput for zone and colour and, where events matter, a Sub whose queue is drained after
 * the logging calls. Level, clock and output stream are process-wide, so each is held by something
 * that puts the old one back at the end of the test. The two parameterized suites check the line
 * form and the adapters; the single tests check filtering, full queues, repeated removal and
 * concurrent calls.
 */
#include "log/log.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "log/adapter.h"
#include "log/text_format.h"

namespace lunvo::log {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2025-03-01T01:30:00.123Z
WallTime fixedTime() {
  // 1740792600 seconds is 01:30:00 UTC; the extra 123 ms is what appears as .123000000 in the
  // expected lines.
  return WallTime(seconds(1740792600)) + std::chrono::milliseconds(123);
}

// A subscription that is removed when the test ends.
struct Sub {
  Subscription q;
  // Only events logged after this object exists are queued, so a test creates it before the calls
  // it wants to observe.
  Sub() {
    auto s = Subscribe();
    EXPECT_TRUE(s.has_value());
    if (s) q = *s;
  }
  ~Sub() { UnSubscribe(q); }
  // Takes what is queued at this moment and stops as soon as try_receive finds nothing ready, so
  // it does not wait. Reading consumes the events: a second drain returns just those that arrived
  // in between.
  std::vector<Event> drain() const {
    std::vector<Event> got;
    while (q->try_receive([&](error_code, Event e) { got.push_back(std::move(e)); })) {
    }
    return got;
  }
};

// Fixed clock, captured output, level info; restores everything afterwards.
class LogTest : public testing::Test {
protected:
  void SetUp() override {
    // Read before it is overwritten, so that TearDown can hand the next test the level this one
    // started with.
    prev_level_ = Level();
    SetLevel(LogLevel::Info);
  }
  void TearDown() override { SetLevel(prev_level_); }

  // Installed from before SetUp until after TearDown. No test here advances it, so every expected
  // line can carry the same timestamp.
  ScopedClock clock_{std::make_shared<FakeClock>(fixedTime())};
  // A fixture member, so it outlives the ScopedOutput that a test body declares and that writes
  // into it.
  std::ostringstream out_;
  LogLevel prev_level_ = LogLevel::Info;
};

// One logging call and the exact bytes it must print; want includes the final newline and, in the
// coloured form, the escape sequences.
struct LineCase {
  std::string name;
  LogLevel level;
  std::string msg;
  seconds offset;
  bool color;
  std::string want;
};

// GoogleTest finds this by argument lookup and shows the case name in failure reports instead of a
// dump of the object's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// LogTest derives from plain testing::Test, so the parameter access is mixed in separately.
class LogLineTest : public LogTest, public testing::WithParamInterface<LineCase> {};

TEST_P(LogLineTest, PrintsExactLine) {
  const LineCase& c = GetParam();
  // Replaces the Info level from SetUp, under which the debug cases would print nothing.
  SetLevel(LogLevel::Debug);
  {
    ScopedOutput output(out_, c.offset, c.color);
    // The format string is checked at compile time, so the case's text has to go in as the
    // argument of "{}".
    switch (c.level) {
      case LogLevel::Debug: Debugln("{}", c.msg); break;
      case LogLevel::Info: Infoln("{}", c.msg); break;
      case LogLevel::Warning: Warnln("{}", c.msg); break;
      default: Errorln("{}", c.msg); break;
    }
  }
  EXPECT_EQ(out_.str(), c.want);
}

const std::string kPad19(19, ' ');  // "Download GeoIP.dat finish" takes 25 of the 44 columns

// The zone can change the date: 01:30 UTC less 5:30 is 20:00 on the day before. In the coloured
// form a message is padded to 44 columns and one more space follows in any case, so "d" gets 43 +
// 1 spaces and the 50-character message just the single one.
INSTANTIATE_TEST_SUITE_P(
    Log, LogLineTest,
    testing::Values(
        LineCase{"quoted_message_east_zone", LogLevel::Info, "Download GeoIP.dat finish", hours(8), false,
                 "time=\"2025-03-01T09:30:00.123000000+08:00\" level=info msg=\"Download GeoIP.dat finish\"\n"},
        LineCase{"bare_message_utc", LogLevel::Warning, "abc-1.2/x+y@z^_", seconds(0), false,
                 "time=\"2025-03-01T01:30:00.123000000Z\" level=warning msg=abc-1.2/x+y@z^_\n"},
        LineCase{"empty_message_west_zone", LogLevel::Error, "", -(hours(5) + minutes(30)), false,
                 "time=\"2025-02-28T20:00:00.123000000-05:30\" level=error msg=\n"},
        LineCase{"escaped_message", LogLevel::Debug, "say \"hi\"\\\n", seconds(0), false,
                 "time=\"2025-03-01T01:30:00.123000000Z\" level=debug msg=\"say \\\"hi\\\"\\\\\\n\"\n"},
        LineCase{"colour_info", LogLevel::Info, "Download GeoIP.dat finish", hours(8), true,
                 "\x1b[36mINFO\x1b[0m[2025-03-01T09:30:00.123000000+08:00] Download GeoIP.dat finish" + kPad19 +
                     " \n"},
        LineCase{"colour_debug", LogLevel::Debug, "d", seconds(0), true,
                 "\x1b[37mDEBU\x1b[0m[2025-03-01T01:30:00.123000000Z] d" + std::string(43, ' ') + " \n"},
        LineCase{"colour_warning", LogLevel::Warning, "w", seconds(0), true,
                 "\x1b[33mWARN\x1b[0m[2025-03-01T01:30:00.123000000Z] w" + std::string(43, ' ') + " \n"},
        LineCase{"colour_error_long_message_unpadded", LogLevel::Error, std::string(50, 'e'), seconds(0), true,
                 "\x1b[31mERRO\x1b[0m[2025-03-01T01:30:00.123000000Z] " + std::string(50, 'e') + " \n"}),
    [](const auto& info) { return info.param.name; });

// The level guards printing alone: the Info call leaves no line, yet both events reach the queue,
// in call order.
TEST_F(LogTest, BelowLevelIsNotPrintedButStillPublished) {
  SetLevel(LogLevel::Warning);
  Sub sub;
  ScopedOutput output(out_, seconds(0));
  Infoln("quiet {}", 1);
  Warnln("loud {}", 2);
  EXPECT_EQ(out_.str(), "time=\"2025-03-01T01:30:00.123000000Z\" level=warning msg=\"loud 2\"\n");
  EXPECT_EQ(sub.drain(), (std::vector<Event>{{LogLevel::Info, "quiet 1"}, {LogLevel::Warning, "loud 2"}}));
}

// Error does not pass Silent either, while publishing goes on as before.
TEST_F(LogTest, SilentPrintsNothingButSubscribersReceive) {
  SetLevel(LogLevel::Silent);
  Sub sub;
  ScopedOutput output(out_, seconds(0));
  Errorln("boom");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(sub.drain(), (std::vector<Event>{{LogLevel::Error, "boom"}}));
}

// A subscriber that never reads must not stall logging; it keeps the first 200 events in
// order and misses the rest, while a reading subscriber misses nothing.
TEST_F(LogTest, StalledSubscriberNeverBlocksLogging) {
  // Not read until the loop is over, so its queue is full after events 0 to 199 and the other 800
  // pass it by.
  Sub stalled;
  Sub reader;
  ScopedOutput output(out_, seconds(0));
  std::vector<Event> read;
  for (int i = 0; i < 1000; ++i) {
    Infoln("event {}", i);
    // Reading after each call keeps this queue far below its 200 places, so nothing is dropped
    // from it.
    for (auto& e : reader.drain()) read.push_back(std::move(e));
  }
  // ASSERT rather than EXPECT, because the next loop indexes up to 999 and must not run on a
  // shorter vector. The check on kept below has the same purpose.
  ASSERT_EQ(read.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(read[i].Payload, fmt::format("event {}", i));
  auto kept = stalled.drain();
  ASSERT_EQ(kept.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(kept[i].Payload, fmt::format("event {}", i));
  // Every call printed its line.
  const std::string printed = out_.str();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1000);
}

TEST_F(LogTest, UnSubscribeTwiceIsHarmless) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  UnSubscribe(*sub);
  // The first removal has closed the queue, so the second call gets one the log no longer knows.
  EXPECT_FALSE((*sub)->is_open());
  UnSubscribe(*sub);
  // A fresh subscriber shows that publishing still works after the repeated removal.
  Sub other;
  ScopedOutput output(out_, seconds(0));
  Infoln("after");
  EXPECT_EQ(other.drain(), (std::vector<Event>{{LogLevel::Info, "after"}}));
}

// Eight threads print 100 lines each. If two writes mixed, some line would lose its fixed start or
// its closing quote, or the total would differ from 800.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  ScopedOutput output(out_, seconds(0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Infoln("task {} line {}", t, i);
    });
  }
  // The stream has no locking of its own, so it is read only once the writers have ended.
  for (auto& th : threads) th.join();
  std::istringstream in(out_.str());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(line.starts_with("time=\"2025-03-01T01:30:00.123000000Z\" level=info msg=\"task ")) << line;
    EXPECT_TRUE(line.ends_with("\"")) << line;
  }
  EXPECT_EQ(lines, 800);
}

// One adapter call and the event it must publish. The case keeps just the logger's address, and
// call is a plain function pointer, so the lambdas in the table cannot capture anything.
struct AdapterCase {
  std::string name;
  const ContextLogger* logger;
  void (*call)(const ContextLogger&);
  Event want;
};

void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }

class AdapterTest : public LogTest, public testing::WithParamInterface<AdapterCase> {};

// The operands are published unchanged; "%" is not a format directive for the adapters.
TEST_P(AdapterTest, MapsLevelAndJoinsOperands) {
  const AdapterCase& c = GetParam();
  SetLevel(LogLevel::Debug);
  Sub sub;
  ScopedOutput output(out_, seconds(0));
  c.call(*c.logger);
  EXPECT_EQ(sub.drain(), (std::vector<Event>{c.want}));
  // The expected line is built from the expected event, so one value checks both the queue and the
  // output.
  EXPECT_EQ(out_.str(), fmt::format("time=\"2025-03-01T01:30:00.123000000Z\" level={} msg={}\n",
                                    String(c.want.LogLevel), FormatValue(c.want.Payload)));
}

// A space is put between two operands only when neither is text: in "a", 1, 2, "b", true, 3.5 that
// holds for 1 and 2 and for true and 3.5, which gives "a1 2btrue 3.5". The InfoToDebugLogger cases
// show that it lowers Info while Warn and Error keep their levels.
INSTANTIATE_TEST_SUITE_P(
    Log, AdapterTest,
    testing::Values(
        AdapterCase{"percent_is_literal", &StandardLogger(),
                    [](const ContextLogger& l) { l.Info("100%", "done"); }, {LogLevel::Info, "100%done"}},
        AdapterCase{"percent_directive_is_literal", &StandardLogger(),
                    [](const ContextLogger& l) { l.Warn("%s %d", 5); }, {LogLevel::Warning, "%s %d5"}},
        AdapterCase{"space_between_non_texts", &StandardLogger(),
                    [](const ContextLogger& l) { l.Error("a", 1, 2, "b", true, 3.5); },
                    {LogLevel::Error, "a1 2btrue 3.5"}},
        AdapterCase{"trace_is_debug", &StandardLogger(), [](const ContextLogger& l) { l.Trace("t"); },
                    {LogLevel::Debug, "t"}},
        AdapterCase{"context_is_ignored", &StandardLogger(),
                    [](const ContextLogger& l) { l.InfoContext(Context::Background(), "x", 1); },
                    {LogLevel::Info, "x1"}},
        AdapterCase{"info_to_debug", &InfoToDebugLogger(), [](const ContextLogger& l) { l.Info("i"); },
                    {LogLevel::Debug, "i"}},
        AdapterCase{"info_to_debug_keeps_warn", &InfoToDebugLogger(),
                    [](const ContextLogger& l) { l.WarnContext(Context::Background(), "w"); },
                    {LogLevel::Warning, "w"}},
        AdapterCase{"info_to_debug_keeps_error", &InfoToDebugLogger(),
                    [](const ContextLogger& l) { l.Error(std::string("e"), std::string_view("f")); },
                    {LogLevel::Error, "ef"}}),
    [](const auto& info) { return info.param.name; });

// Compares the text itself, so key order and the absence of spaces are checked along with the
// escaping.
TEST(EventTest, JsonForm) {
  EXPECT_EQ(MarshalJSON({LogLevel::Info, "a \"b\""}), R"({"LogLevel":"info","Payload":"a \"b\""})");
  EXPECT_EQ(MarshalJSON({LogLevel::Silent, ""}), R"({"LogLevel":"silent","Payload":""})");
  // EF BF BD is the UTF-8 form of U+FFFD, put in for the single invalid byte FF.
  EXPECT_EQ(MarshalJSON({LogLevel::Warning, "bad \xff"}), "{\"LogLevel\":\"warning\",\"Payload\":\"bad \xEF\xBF\xBD\"}");
  EXPECT_EQ((Event{LogLevel::Error, "x"}).Type(), "error");
}

}  // namespace
}  // namespace lunvo::log
