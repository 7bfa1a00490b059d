#include "home/network_detection.h"

#include <gtest/gtest.h>

#include "bridge/request.h"
#include "testing/controller_fixture.h"

namespace lunvo::app::home {
namespace {

using namespace std::chrono_literals;

TEST(CountryFlag, TwoLettersBecomeAFlag) {
  struct Case {
    const char* code;
    const char* shown;
  } cases[] = {{"de", "\U0001F1E9\U0001F1EA"}, {"US", "\U0001F1FA\U0001F1F8"}, {"EUR", "EUR"}, {"", ""}, {"x", "x"}};
  for (const auto& c : cases) { EXPECT_EQ(countryFlag(c.code), c.shown) << c.code; }
}

class NetworkDetectionTest : public testing::ControllerFixture {
protected:
  struct Ask {
    std::shared_ptr<CancelToken> token;
    NetworkDetection::Done done;
  };
  void SetUp() override {
    ControllerFixture::SetUp();
    holders->initProvider.set(true);
    line = std::make_unique<NetworkDetection>(
        *holders, timers, [this](auto token, auto done) { asks.push_back({token, std::move(done)}); }, store);
  }
  void answer(std::size_t i, std::optional<IpInfo> info) { asks[i].done(std::move(info)); }
  void bump() { holders->checkIpNumProvider.add(); }
  std::string phase() const { return line->phase().toStdString(); }

  NetworkDetectionStore store;
  std::vector<Ask> asks;
  std::unique_ptr<NetworkDetection> line;
};

TEST_F(NetworkDetectionTest, BeforeStartUpTriggersDoNothing) {
  holders->initProvider.set(false);
  line->trigger();
  timers.advance(1s);
  EXPECT_TRUE(asks.empty());
  EXPECT_EQ(phase(), "testing");
}

TEST_F(NetworkDetectionTest, AddressThenTimeoutWhenNothingAnswers) {
  line->trigger();
  timers.advance(599ms);
  EXPECT_TRUE(asks.empty()) << "the check waits out the debounce";
  timers.advance(1ms);
  ASSERT_EQ(asks.size(), 1u);
  answer(0, IpInfo{"203.0.113.7", "de"});
  EXPECT_EQ(phase(), "address");
  EXPECT_EQ(line->address().toStdString(), "203.0.113.7");
  EXPECT_EQ(line->flag().toStdString(), "\U0001F1E9\U0001F1EA");

  holders->runTimeProvider.set(std::make_shared<const std::optional<std::int64_t>>(1000));
  bump();
  timers.advance(3s);  // the cool-down, then the debounce
  timers.advance(600ms);
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(phase(), "testing");
  answer(1, std::nullopt);
  EXPECT_EQ(phase(), "testing") << "the timeout shows 300 ms later";
  timers.advance(300ms);
  EXPECT_EQ(phase(), "timeout");
}

TEST_F(NetworkDetectionTest, ThreeTriggersInHalfASecondGiveOneRequest) {
  bump();
  timers.advance(200ms);
  bump();
  timers.advance(200ms);
  bump();
  timers.advance(600ms);
  EXPECT_EQ(asks.size(), 1u);
}

TEST_F(NetworkDetectionTest, StoppedWithAnAddressDoesNotAskAgain) {
  line->trigger();
  timers.advance(600ms);
  answer(0, IpInfo{"198.51.100.1", "us"});
  timers.advance(3s);
  bump();  // a node change while the proxy stays stopped
  timers.advance(600ms);
  EXPECT_EQ(asks.size(), 1u);
  holders->runTimeProvider.set(std::make_shared<const std::optional<std::int64_t>>(5));
  bump();
  timers.advance(600ms);
  EXPECT_EQ(asks.size(), 2u) << "a start checks again";
}

TEST_F(NetworkDetectionTest, TriggerInTheCoolDownWaitsForItsEnd) {
  line->trigger();
  timers.advance(600ms);
  answer(0, IpInfo{"198.51.100.1", "us"});
  holders->runTimeProvider.set(std::make_shared<const std::optional<std::int64_t>>(5));
  timers.advance(1s);
  bump();
  timers.advance(2s + 599ms);
  EXPECT_EQ(asks.size(), 1u) << "2 s of cool-down left, then 600 ms of debounce";
  timers.advance(1ms);
  EXPECT_EQ(asks.size(), 2u);
}

TEST_F(NetworkDetectionTest, NewerCheckCancelsTheOneInFlight) {
  line->trigger();
  timers.advance(600ms);
  ASSERT_EQ(asks.size(), 1u);
  line->trigger();
  EXPECT_TRUE(asks[0].token->isCancelled());
  answer(0, std::nullopt);  // the cancelled check's late answer
  timers.advance(300ms);
  EXPECT_EQ(phase(), "testing");
  timers.advance(300ms);
  ASSERT_EQ(asks.size(), 2u);
  answer(1, IpInfo{"192.0.2.9", "EUR"});
  EXPECT_EQ(line->flag().toStdString(), "EUR");
}

// The result of a request that outlives its line still lands in the shared value.
TEST_F(NetworkDetectionTest, ResultAfterTheLineWentIsKept) {
  line->trigger();
  timers.advance(600ms);
  auto done = std::move(asks[0].done);
  line.reset();
  done(IpInfo{"192.0.2.1", "jp"});
  ASSERT_TRUE(store.state().ipInfo);
  EXPECT_EQ(store.state().ipInfo->ip, "192.0.2.1");
}

}  // namespace
}  // namespace lunvo::app::home
