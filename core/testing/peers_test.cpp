// Ending the peers a test started: a peer that does not end on SIGTERM is killed after the
// grace period, and what it started goes with it.

#include "testing/peers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::testing {
namespace {

using namespace std::chrono_literals;
using lunvo::common::base::testing::Eventually;

// False once pid has ended (a zombie left to its new parent counts as ended).
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether pid ignores SIGTERM (its SigIgn mask in /proc).
bool ignoresTerm(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

std::string children(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A peer under timeout (which makes its own group and passes SIGTERM on) whose command ignores
// SIGTERM, as a peer stuck in its signal handler does.
TEST(EndProcess, APeerThatIgnoresTheSignalIsKilledAfterTheGrace) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execlp("timeout", "timeout", "60", "sh", "-c", "trap '' TERM; while :; do sleep 1; done", nullptr);
    ::_exit(127);
  }
  pid_t command = -1;
  (void)Eventually([&] {
    const std::string kids = children(pid);
    if (!kids.empty()) command = std::stoi(kids);
    return command > 0;
  });
  ASSERT_GT(command, 0) << "timeout did not start its command";
  ASSERT_TRUE(Eventually([&] { return ignoresTerm(command); })) << "the trap was never set";

  const auto start = std::chrono::steady_clock::now();
  auto ended = std::async(std::launch::async, [pid] { EndProcess(pid, 500ms); });
  if (ended.wait_for(20s) != std::future_status::ready) {
    ::kill(-pid, SIGKILL);
    ::kill(command, SIGKILL);
    ended.wait();
    FAIL() << "EndProcess waited on a peer that ignores SIGTERM";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "SIGTERM alone cannot have ended it";
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the peer was not reaped";
  // The command went with its group.
  EXPECT_TRUE(Eventually([&] { return !alive(command); }));
  EXPECT_FALSE(alive(command)) << "the peer's command outlived it";
}

// A peer that ends on SIGTERM is reaped at once, well inside the grace.
TEST(EndProcess, APeerThatEndsOnTheSignalIsReapedAtOnce) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execlp("sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  const auto start = std::chrono::steady_clock::now();
  EndProcess(pid, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the peer was not reaped";
}

}  // namespace
}  // namespace lunvo::testing
