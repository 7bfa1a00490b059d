/*
 * Runs the model against a request ring on a clock that moves only when a test advances it.
 * Requests go in through the holder, time is advanced past the redraw window, and the rows are
 * then compared by connection id. A checker attached to the model follows its signals alongside.
 */
#include "views/requests_model.h"

#include <gtest/gtest.h>

#include "testing/model_checker.h"

namespace lunvo::app::views {
namespace {

using namespace std::chrono_literals;

// The order of the members matters: global is built on timers, and the holders, made last, are
// destroyed before both.
class RequestsModelTest : public ::testing::Test {
protected:
  RequestsModelTest() {
    global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10)));
    holders = std::make_unique<StateHolders>(global);
  }
  Connection request(const std::string& id, const std::string& host = "a.com") {
    Connection c;
    c.id = id;
    c.start = timers.now();
    c.metadata.network = "tcp";
    c.metadata.host = host;
    c.metadata.destinationPort = "443";
    c.chains = {"DIRECT"};
    return c;
  }
  std::vector<std::string> ids(const RequestsModel& m) const {
    std::vector<std::string> out;
    for (const auto& r : m.rows()) { out.push_back(r.connection.id); }
    return out;
  }
  FakeTimers timers;
  GlobalState global{timers};
  std::unique_ptr<StateHolders> holders;
};

// Ten requests within 100 ms: one redraw, 300 ms after the first, showing all ten, newest on
// top; the next burst opens a new window.
TEST_F(RequestsModelTest, RedrawsAtMostOncePerWindow) {
  RequestsModel model{holders->requestsProvider, timers};
  testing::ModelChecker checker(model);
  EXPECT_TRUE(model.empty());
  for (int i = 0; i < 10; ++i) {
    holders->requestsProvider.add(request("r" + std::to_string(i)));
    timers.advance(10ms);
  }
  EXPECT_EQ(model.rowCount(), 0);
  // The loop has already used 100 ms since the first request, so this reaches 299 ms and the next
  // step closes the window at 300.
  timers.advance(199ms);
  EXPECT_EQ(model.rowCount(), 0);
  timers.advance(1ms);
  checker.verify();
  ASSERT_EQ(model.rowCount(), 10);
  EXPECT_EQ(ids(model).front(), "r9");
  EXPECT_EQ(ids(model).back(), "r0");
  // All ten rows arrive as one inserted range.
  EXPECT_EQ(checker.inserts, 1);

  holders->requestsProvider.add(request("r10"));
  timers.advance(299ms);
  EXPECT_EQ(model.rowCount(), 10);
  timers.advance(1ms);
  EXPECT_EQ(ids(model).front(), "r10");
  checker.verify();
}

TEST_F(RequestsModelTest, BoundedRingAndRepeatedIds) {
  RequestsModel model{holders->requestsProvider, timers};
  testing::ModelChecker checker(model);
  for (int i = 0; i < 1200; ++i) { holders->requestsProvider.add(request(i % 2 ? "same" : std::to_string(i))); }
  // Odd numbers share one id, so 1199 is on top as "same" with 1198 below it. Of 1200 requests the
  // ring keeps 1000, which leaves 200 as the oldest.
  timers.advance(300ms);
  checker.verify();
  EXPECT_EQ(model.rowCount(), 1000);
  EXPECT_EQ(ids(model)[0], "same");
  EXPECT_EQ(ids(model)[1], "1198");
  EXPECT_EQ(ids(model)[999], "200");
}

TEST_F(RequestsModelTest, FilterAndEmptyState) {
  holders->requestsProvider.add(request("1", "video.example"));
  holders->requestsProvider.add(request("2", "mail.example"));
  // Built after the requests were added, so the rows come from the constructor and no time has to
  // pass.
  RequestsModel model{holders->requestsProvider, timers};
  EXPECT_EQ(ids(model), (std::vector<std::string>{"2", "1"})) << "the present list at once";
  model.setQuery("VIDEO");
  EXPECT_EQ(ids(model), std::vector<std::string>{"1"});
  model.setQuery("nothing");
  EXPECT_TRUE(model.empty());
  // The text filter has to go first, or it would still hide both rows; each request's chain holds
  // DIRECT, so the keyword keeps them.
  model.setQuery("");
  model.addKeyword("DIRECT");
  EXPECT_EQ(model.rowCount(), 2);
}

}  // namespace
}  // namespace lunvo::app::views
