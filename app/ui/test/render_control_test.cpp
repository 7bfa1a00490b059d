// Rendering pauses 15 s after the last pause request, resumes at once, and logs each change
// once.
#include <gtest/gtest.h>

#include "common/timing.h"
#include "platform/log.h"
#include "render_control.h"

namespace lunvo::app::ui {
namespace {

using namespace std::chrono_literals;

// Catches the lines that RenderControl logs and keeps just their last word, so a test can compare
// the whole order of pauses and resumes.
class RenderControlTest : public ::testing::Test {
protected:
  RenderControlTest() {
    commonPrint().setConsole([this](const std::string& line) {
      // The word after the last space is kept. With no space rfind gives npos, and npos + 1 wraps
      // to 0, so the whole line is taken.
      if (line.ends_with("pause") || line.ends_with("resume")) log.push_back(line.substr(line.rfind(' ') + 1));
    });
  }
  // The shared printer outlives the fixture and its sink holds this, so the sink has to go before
  // log is destroyed.
  ~RenderControlTest() override { commonPrint().setConsole({}); }
  FakeTimers timers;
  Debouncer debouncer{timers};
  RenderControl render{debouncer};
  std::vector<std::string> log;
};

TEST_F(RenderControlTest, PausesFifteenSecondsAfterTheLastPause) {
  render.pause();
  timers.advance(10s);
  render.pause();
  // This is 24 s after the first pause but 14 s after the second, so a timer that had not
  // restarted would already have fired.
  timers.advance(14s);
  EXPECT_TRUE(render.running()) << "the second pause restarts the 15 s";
  timers.advance(1s);
  EXPECT_FALSE(render.running());
  EXPECT_EQ(log, std::vector<std::string>{"pause"});
  timers.advance(60s);
  EXPECT_EQ(log, std::vector<std::string>{"pause"}) << "paused once";
}

TEST_F(RenderControlTest, HideAndShowWithinFifteenSecondsNeverPauses) {
  render.pause();  // hide
  timers.advance(5s);
  render.resume();  // show
  // Long past the 15 s, which shows that resume dropped the waiting pause instead of delaying it.
  timers.advance(60s);
  EXPECT_TRUE(render.running());
  EXPECT_TRUE(log.empty());
}

TEST_F(RenderControlTest, ResumeWhileRunningChangesAndLogsNothing) {
  int changes = 0;
  QObject::connect(&render, &RenderControl::runningChanged, [&] { ++changes; });
  render.resume();
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(log.empty());
  render.pause();
  timers.advance(15s);
  render.resume();
  render.resume();
  // One change for the pause and one for the first resume; the second resume finds rendering on
  // and emits nothing.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"pause", "resume"}));
}

TEST_F(RenderControlTest, ActiveWakesNowAndPausesAgainLater) {
  render.pause();
  timers.advance(15s);
  ASSERT_FALSE(render.running());
  // Unlike resume, active also starts a new 15 s wait, so rendering stops again without another
  // pause call.
  render.active();
  EXPECT_TRUE(render.running());
  timers.advance(15s);
  EXPECT_FALSE(render.running());
  EXPECT_EQ(log, (std::vector<std::string>{"pause", "resume", "pause"}));
}

}  // namespace
}  // namespace lunvo::app::ui
