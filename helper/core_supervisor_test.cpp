#include "core_supervisor.h"

#include "helper_test_paths.h"
#include "test_support.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace lunvo::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadRecord;
using testing::Running;
using testing::StartedCores;
using testing::WaitFor;
using testing::WriteFile;

class CoreSupervisorTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::CopyExecutable(kTestCoreBinary, core_);
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    (void)supervisor_.Stop();
    work_.reset();
    io_.stop();
    io_thread_.join();
  }

  // Waits until `n` cores have written their start record; gives their pids, newest last.
  std::vector<pid_t> waitForCores(std::size_t n) {
    EXPECT_TRUE(WaitFor([&] { return StartedCores(dir_.path()).size() >= n; })) << "cores never started";
    auto pids = StartedCores(dir_.path());
    std::sort(pids.begin(), pids.end(), [this](pid_t a, pid_t b) {
      return fs::last_write_time(record(a)) < fs::last_write_time(record(b));
    });
    return pids;
  }
  fs::path record(pid_t pid) const { return dir_ / ("started-" + std::to_string(pid)); }
  bool logHolds(const std::vector<std::string>& want) {
    return WaitFor([&] { return log_.Entries() == want; }, 5s);
  }

  testing::TempDir dir_;
  fs::path core_ = dir_ / "LunvoCore";
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
  LogRing log_;
  CoreSupervisor supervisor_{io_.get_executor(), log_, CoreSupervisor::Timing{300ms, 2000ms}};
};

class CoreArgumentTest : public CoreSupervisorTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CoreArgumentTest, CoreReceivesExactlyItsOneArgument) {
  ASSERT_TRUE(supervisor_.Start(core_, GetParam()));
  const auto pids = waitForCores(1);
  ASSERT_EQ(pids.size(), 1U);
  const auto rec = ReadRecord(record(pids[0]));
  EXPECT_EQ(rec.at("argc"), "2");
  EXPECT_EQ(rec.at("arg"), GetParam());
  EXPECT_EQ(supervisor_.CorePid(), pids[0]);
}

INSTANTIATE_TEST_SUITE_P(Helper, CoreArgumentTest,
                         ::testing::Values("7890", "/run/user/1000/lunvo control.sock", "a \"b\" \\c\\",
                                           "--flag", "$(id) ; *"),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(CoreSupervisorTest, CoreInheritsNoOtherDescriptorAndNoBlockedSignal) {
  // A descriptor of ours without close-on-exec, and a start from a thread that blocks every
  // signal, as the threads of a pool do.
  const int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 3);
  std::expected<void, std::string> started;
  std::thread starter([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    started = supervisor_.Start(core_, "1");
  });
  starter.join();
  ::close(leaky);
  ASSERT_TRUE(started) << started.error();
  const auto pids = waitForCores(1);
  const auto rec = ReadRecord(record(pids.at(0)));
  EXPECT_EQ(rec.at("fds"), "0,1,2");
  EXPECT_EQ(rec.at("sigblk"), "0000000000000000");
  // And SIGTERM, not SIGKILL, ends it.
  ASSERT_TRUE(supervisor_.Stop());
  EXPECT_TRUE(fs::exists(dir_ / ("ended-" + std::to_string(pids[0]))));
}

TEST_F(CoreSupervisorTest, StandardErrorLinesReachTheLog) {
  WriteFile(dir_ / "core-stderr", "a\nb\r\n\nc");
  WriteFile(dir_ / "core-flags", "exit");
  ASSERT_TRUE(supervisor_.Start(core_, "1"));
  // "c" has no line end: it is logged when the core's end closes the stream.
  EXPECT_TRUE(logHolds({"a\n", "b\n", "\n", "c\n"})) << log_.Joined();
}

TEST_F(CoreSupervisorTest, InvalidUtf8EndsTheLogOfThatCoreOnly) {
  WriteFile(dir_ / "core-stderr", "x\nbad \xC3\x28\ny\n");
  ASSERT_TRUE(supervisor_.Start(core_, "1"));
  waitForCores(1);
  EXPECT_TRUE(logHolds({"x\n"})) << log_.Joined();
  WriteFile(dir_ / "core-stderr", "z\n");
  ASSERT_TRUE(supervisor_.Start(core_, "1"));
  EXPECT_TRUE(logHolds({"x\n", "z\n"})) << log_.Joined();
}

TEST_F(CoreSupervisorTest, SecondStartEndsTheFirstCoreBeforeTheNewOneRuns) {
  ASSERT_TRUE(supervisor_.Start(core_, "1"));
  const pid_t first = waitForCores(1).at(0);
  ASSERT_TRUE(supervisor_.Start(core_, "2"));
  const auto pids = waitForCores(2);
  ASSERT_EQ(pids.size(), 2U);
  EXPECT_EQ(pids[0], first);
  EXPECT_FALSE(Running(first));
  EXPECT_TRUE(fs::exists(dir_ / ("ended-" + std::to_string(first)))) << "not ended by SIGTERM";
  const auto rec = ReadRecord(record(pids[1]));
  EXPECT_EQ(rec.at("others"), "") << "the first core was still running when the second started";
  EXPECT_EQ(rec.at("arg"), "2");
  EXPECT_TRUE(Running(pids[1]));
}

TEST_F(CoreSupervisorTest, StopEndsTheCoreAndEmptiesTheSlot) {
  EXPECT_TRUE(supervisor_.Stop()) << "no core: nothing to do";
  ASSERT_TRUE(supervisor_.Start(core_, "1"));
  const pid_t pid = waitForCores(1).at(0);
  ASSERT_TRUE(supervisor_.Stop());
  EXPECT_FALSE(Running(pid));
  EXPECT_FALSE(supervisor_.CorePid());
  EXPECT_TRUE(supervisor_.Stop());
}

TEST_F(CoreSupervisorTest, StopOfACoreThatAlreadyEnded) {
  WriteFile(dir_ / "core-flags", "exit");
  ASSERT_TRUE(supervisor_.Start(core_, "1"));
  const pid_t pid = waitForCores(1).at(0);
  // It stays in the slot, ended, until the stop.
  ASSERT_TRUE(WaitFor([&] { return !Running(pid); }));
  EXPECT_EQ(supervisor_.CorePid(), pid);
  EXPECT_TRUE(supervisor_.Stop());
  EXPECT_FALSE(supervisor_.CorePid());
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the ended core was not reaped";
}

TEST_F(CoreSupervisorTest, CoreIgnoringSigtermIsKilledAfterTheGraceTime) {
  WriteFile(dir_ / "core-flags", "ignore-term");
  ASSERT_TRUE(supervisor_.Start(core_, "1"));
  const pid_t pid = waitForCores(1).at(0);
  ASSERT_TRUE(supervisor_.Stop());
  EXPECT_FALSE(Running(pid));
  EXPECT_FALSE(supervisor_.CorePid());
  EXPECT_EQ(log_.Entries(), std::vector<std::string>{"core " + std::to_string(pid) +
                                                     " did not end within 300 ms of SIGTERM; killing it\n"});
}

struct SpawnFailure {
  std::string name;
  std::function<void(const fs::path&)> breakCore;
  std::string text;
};

class CoreSpawnFailureTest : public CoreSupervisorTest, public ::testing::WithParamInterface<SpawnFailure> {};

TEST_P(CoreSpawnFailureTest, ReportedAndLoggedAfterTheOldCoreWasStopped) {
  WriteFile(dir_ / "core-stderr", "old core line\n");
  ASSERT_TRUE(supervisor_.Start(core_, "1"));
  const pid_t old = waitForCores(1).at(0);
  ASSERT_TRUE(logHolds({"old core line\n"}));
  GetParam().breakCore(core_);
  const auto started = supervisor_.Start(core_, "1");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), GetParam().text);
  EXPECT_FALSE(Running(old));
  EXPECT_FALSE(supervisor_.CorePid());
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{"old core line\n", GetParam().text + "\n"}));
}

INSTANTIATE_TEST_SUITE_P(
    Helper, CoreSpawnFailureTest,
    ::testing::Values(SpawnFailure{"missing", [](const fs::path& p) { fs::remove(p); },
                                   "No such file or directory (os error 2)"},
                      // Even root may execute a file only when some execute bit is set.
                      SpawnFailure{"not_executable", [](const fs::path& p) { fs::permissions(p, fs::perms(0644)); },
                                   "Permission denied (os error 13)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CoreSupervisorTest, ConcurrentStartsLeaveOneCore) {
  std::vector<std::thread> starters;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&, i] {
      if (supervisor_.Start(core_, std::to_string(i + 1))) ++ok;
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(ok.load(), 8);
  // A core stopped by a later start may be ended before it writes its record; the last one
  // stays and writes it.
  const auto last = supervisor_.CorePid();
  ASSERT_TRUE(last);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record(*last)); }));
  for (const pid_t pid : StartedCores(dir_.path())) {
    EXPECT_EQ(Running(pid), pid == *last) << "core " << pid;
    EXPECT_EQ(ReadRecord(record(pid)).at("others"), "") << "core " << pid << " ran beside another";
  }
}

}  // namespace
}  // namespace lunvo::helper
