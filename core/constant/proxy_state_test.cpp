// The JSON forms of the proxy health records, time stamps first.

#include "constant/proxy_state.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lunvo::constant {
namespace {

using namespace std::chrono;

// 2023-11-14T22:13:20Z
constexpr int64_t kBase = 1'700'000'000;

// The nanoseconds are added even to negative seconds: at(-1, 250000000) is 0.75 s before the
// epoch.
WallTime at(int64_t secs, int64_t nanos) {
  return WallTime(duration_cast<WallTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

struct TimeCase {
  std::string_view name;
  int64_t secs;
  int64_t nanos;
  int offset;
  std::string_view want;
};

class RFC3339NanoTest : public testing::TestWithParam<TimeCase> {};

TEST_P(RFC3339NanoTest, Formats) {
  const auto& c = GetParam();
  EXPECT_EQ(FormatRFC3339Nano(at(c.secs, c.nanos), c.offset), c.want);
}

// The offset rows show the shift: 22:13:20 plus eight hours is 06:13:20 on the next day, and minus
// three and a half hours is 18:43:20 on the same day. The names become part of the test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ProxyState, RFC3339NanoTest,
    testing::Values(TimeCase{"utc_whole_second", kBase, 0, 0, "2023-11-14T22:13:20Z"},
                    TimeCase{"nine_digits", kBase, 123456789, 0, "2023-11-14T22:13:20.123456789Z"},
                    TimeCase{"trailing_zeros_dropped", kBase, 120000000, 0, "2023-11-14T22:13:20.12Z"},
                    TimeCase{"one_nanosecond", kBase, 1, 0, "2023-11-14T22:13:20.000000001Z"},
                    TimeCase{"east_offset_crosses_midnight", kBase, 500000000, 8 * 3600,
                             "2023-11-15T06:13:20.5+08:00"},
                    TimeCase{"west_half_hour_offset", kBase, 0, -(3 * 3600 + 1800), "2023-11-14T18:43:20-03:30"},
                    TimeCase{"epoch", 0, 0, 0, "1970-01-01T00:00:00Z"},
                    TimeCase{"before_epoch", -1, 250000000, 0, "1969-12-31T23:59:59.25Z"},
                    TimeCase{"leap_day", 951782400, 0, 0, "2000-02-29T00:00:00Z"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the process zone for one test, so the local form is predictable.
class ScopedTZ {
public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ; localtime_r is not required to do so itself.
    tzset();
  }
  // Restores the former value, or removes the variable if there was none, then reloads the zone so
  // later tests don't inherit this one.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  // Empty when TZ was not set, which differs from being set to "".
  std::optional<std::string> old_;
};

TEST(DelayHistoryJsonTest, WritesLocalTimeAndDelay) {
  ScopedTZ tz("UTC-8");  // POSIX sign: eight hours east of UTC
  // 5000 ns is 5 microseconds, so the fraction must keep its leading zeros as ".000005".
  DelayHistory h{at(kBase, 5000), 123};
  EXPECT_EQ(nlohmann::ordered_json(h).dump(), R"({"time":"2023-11-15T06:13:20.000005+08:00","delay":123})");
}

TEST(ProxyStateJsonTest, AliveAndHistoryOldestFirst) {
  ScopedTZ tz("UTC0");
  // The failed test with delay 0 must stay in the output, and the entry 60 s later must follow it.
  ProxyState s{true, {{at(kBase, 0), 0}, {at(kBase + 60, 0), 87}}};
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"alive":true,"history":[{"time":"2023-11-14T22:13:20Z","delay":0},)"
            R"({"time":"2023-11-14T22:14:20Z","delay":87}]})");
  // A default state must still write both keys, with an empty array.
  EXPECT_EQ(nlohmann::ordered_json(ProxyState{}).dump(), R"({"alive":false,"history":[]})");
}

}  // namespace
}  // namespace lunvo::constant
