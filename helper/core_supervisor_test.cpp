/*
 * Starts real processes through CoreSupervisor and judges them from outside, by the record files
 * the test core leaves, by /proc and by the log. The readers of standard error are coroutines on
 * the io_context, so the fixture runs it on its own thread while the tests block in Start and
 * Stop. Files such as "core-stderr" and "core-flags" steer the test core and are therefore written
 * before the start they are meant for. Records and log lines arrive some time after Start returns,
 * so the tests wait for them before judging.
 */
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
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: a core is started as another user";
    }
    auto nobody = ResolveCoreUser(65534);
    ASSERT_TRUE(nobody) << nobody.error();
    user_ = *nobody;
    testing::CopyExecutable(kTestCoreBinary, core_);
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // TearDown also runs after SetUp was skipped or failed, and then no thread or core was
    // started.
    if (!io_thread_.joinable()) return;
    (void)supervisor_.Stop();
    // The core is stopped first, since destroying the supervisor would not end it. Then stop()
    // makes run() return even if a reader still waits on its pipe, and the join must come before
    // the members that thread uses are destroyed.
    work_.reset();
    io_.stop();
    io_thread_.join();
  }

  // The test core, opened as the start route opens it.
  std::expected<CoreFile, int> openCore() const {
    // Start takes a plain errno, so the problem is reduced to one. An unsafe result would carry
    // errno 0 and means the test's own set-up is wrong, hence the expectation.
    auto file = OpenCheckedCore(core_);
    if (file) return std::move(*file);
    EXPECT_FALSE(file.error().unsafe) << file.error().reason;
    return std::unexpected(file.error().err);
  }
  std::expected<void, std::string> start(const std::string& arg) { return supervisor_.Start(openCore(), arg, user_); }

  // Waits until `n` cores have written their start record; gives their pids, newest last.
  std::vector<pid_t> waitForCores(std::size_t n) {
    // A timeout is recorded as a failure but does not end the test: the list returned may then be
    // shorter than n. It may also be longer, so tests that need an exact number check the size.
    EXPECT_TRUE(WaitFor([&] { return StartedCores(dir_.path()).size() >= n; })) << "cores never started";
    auto pids = StartedCores(dir_.path());
    // Records are ordered by modification time, oldest first, because process ids may wrap round
    // and give no reliable order.
    std::sort(pids.begin(), pids.end(), [this](pid_t a, pid_t b) {
      return fs::last_write_time(record(a)) < fs::last_write_time(record(b));
    });
    return pids;
  }
  fs::path record(pid_t pid) const { return records_ / ("started-" + std::to_string(pid)); }
  bool logHolds(const std::vector<std::string>& want) {
    // Compares the whole log, so an extra or misplaced line fails too. It returns at the first
    // match and would not notice a line added later.
    return WaitFor([&] { return log_.Entries() == want; }, 5s);
  }

  testing::TempDir dir_;
  fs::path core_ = dir_ / "LunvoCore";
  fs::path records_ = testing::Records(dir_.path());
  CoreUser user_;
  boost::asio::io_context io_;
  // Keeps run() from returning while no reader has been spawned yet.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
  LogRing log_;
  // Declared last because it refers to io_ and log_. The short SIGTERM grace keeps the test of an
  // unresponsive core quick, and its 300 ms appears in the expected log text.
  CoreSupervisor supervisor_{io_.get_executor(), log_, CoreSupervisor::Timing{300ms, 2000ms}};
};

class CoreArgumentTest : public CoreSupervisorTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CoreArgumentTest, CoreReceivesExactlyItsOneArgument) {
  ASSERT_TRUE(start(GetParam()));
  const auto pids = waitForCores(1);
  ASSERT_EQ(pids.size(), 1U);
  const auto rec = ReadRecord(record(pids[0]));
  // Two, because the program path is passed as argument 0.
  EXPECT_EQ(rec.at("argc"), "2");
  EXPECT_EQ(rec.at("arg"), GetParam());
  EXPECT_EQ(supervisor_.CorePid(), pids[0]);
}

// Spaces, quotes, backslashes and shell characters would arrive changed if the argument were split
// or went through a shell. The cases are named by index because test names may not hold such
// characters.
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
  // The mask belongs to a thread, so blocking signals on a separate one leaves the test's own
  // thread as it was.
  std::thread starter([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    started = start("1");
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
  // Had SIGTERM stayed blocked, it would have remained pending until SIGKILL ended the core, and
  // this record would be missing.
  EXPECT_TRUE(fs::exists(records_ / ("ended-" + std::to_string(pids[0]))));
}

// The core is the installing user's process, with the rights TUN needs and nothing else: not
// root's uid or groups, no other capability, and nothing to gain by executing a set-user-id
// program.
TEST_F(CoreSupervisorTest, CoreRunsAsTheUserWithOnlyTheThreeCapabilities) {
  ASSERT_TRUE(start("1"));
  const pid_t pid = waitForCores(1).at(0);
  const auto status = testing::ProcStatus(pid);
  // The four fields are the real, effective, saved and file-system ids. A saved id of 0 would let
  // the core become root again.
  EXPECT_EQ(status.at("Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(status.at("Gid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(status.at("Groups"), "65534");
  // 0x3400 is 0x0400 + 0x1000 + 0x2000, bits 10, 12 and 13: CAP_NET_BIND_SERVICE, CAP_NET_ADMIN
  // and CAP_NET_RAW. The ambient set matters because it is what a non-root process keeps across
  // the exec of an ordinary file.
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(status.at(set), "0000000000003400") << set;
  }
  EXPECT_EQ(status.at("NoNewPrivs"), "1");
  // Its data folder is the user's, and it knows whose control socket to accept.
  const auto rec = ReadRecord(record(pid));
  EXPECT_EQ(rec.at("home"), user_.home);
  EXPECT_EQ(rec.at("user"), user_.name);
  EXPECT_EQ(rec.at("peer_uid"), "65534");
}

// What runs is the file that was checked and opened, whatever the path names by the start.
TEST_F(CoreSupervisorTest, TheOpenedFileRunsWhateverThePathNowNames) {
  auto file = openCore();
  ASSERT_TRUE(file);
  testing::CopyExecutable("/bin/sleep", dir_ / "Other");
  // The rename gives the path a new inode, while the open descriptor still refers to the old one.
  // If the path were executed, sleep would run and leave no start record.
  fs::rename(dir_ / "Other", core_);
  ASSERT_TRUE(supervisor_.Start(file, "1", user_));
  const auto pids = waitForCores(1);
  ASSERT_EQ(pids.size(), 1U) << "the file put in its place ran";
  EXPECT_TRUE(Running(pids[0]));
}

TEST_F(CoreSupervisorTest, StandardErrorLinesReachTheLog) {
  // Four lines: the \r before a line end is dropped, the empty line is kept, and each entry is
  // stored with one \n.
  WriteFile(dir_ / "core-stderr", "a\nb\r\n\nc");
  WriteFile(dir_ / "core-flags", "exit");
  ASSERT_TRUE(start("1"));
  // "c" has no line end: it is logged when the core's end closes the stream.
  EXPECT_TRUE(logHolds({"a\n", "b\n", "\n", "c\n"})) << log_.Joined();
}

TEST_F(CoreSupervisorTest, InvalidUtf8EndsTheLogOfThatCoreOnly) {
  // \xC3 opens a two-byte sequence, but \x28 is no continuation byte. The reader stops there, so
  // neither the bad line nor the valid "y" after it is logged.
  WriteFile(dir_ / "core-stderr", "x\nbad \xC3\x28\ny\n");
  ASSERT_TRUE(start("1"));
  waitForCores(1);
  EXPECT_TRUE(logHolds({"x\n"})) << log_.Joined();
  WriteFile(dir_ / "core-stderr", "z\n");
  ASSERT_TRUE(start("1"));
  // Each start spawns a reader with its own line state, so the first core's bad input does not
  // silence the second.
  EXPECT_TRUE(logHolds({"x\n", "z\n"})) << log_.Joined();
}

TEST_F(CoreSupervisorTest, SecondStartEndsTheFirstCoreBeforeTheNewOneRuns) {
  ASSERT_TRUE(start("1"));
  const pid_t first = waitForCores(1).at(0);
  ASSERT_TRUE(start("2"));
  // Records outlast their cores, so two are expected although only one core still runs.
  const auto pids = waitForCores(2);
  ASSERT_EQ(pids.size(), 2U);
  EXPECT_EQ(pids[0], first);
  EXPECT_FALSE(Running(first));
  EXPECT_TRUE(fs::exists(records_ / ("ended-" + std::to_string(first)))) << "not ended by SIGTERM";
  const auto rec = ReadRecord(record(pids[1]));
  EXPECT_EQ(rec.at("others"), "") << "the first core was still running when the second started";
  EXPECT_EQ(rec.at("arg"), "2");
  EXPECT_TRUE(Running(pids[1]));
}

TEST_F(CoreSupervisorTest, StopEndsTheCoreAndEmptiesTheSlot) {
  EXPECT_TRUE(supervisor_.Stop()) << "no core: nothing to do";
  ASSERT_TRUE(start("1"));
  const pid_t pid = waitForCores(1).at(0);
  ASSERT_TRUE(supervisor_.Stop());
  EXPECT_FALSE(Running(pid));
  EXPECT_FALSE(supervisor_.CorePid());
  // The first Stop emptied the slot, so this one succeeds without sending a signal to a process id
  // that may since belong to another process.
  EXPECT_TRUE(supervisor_.Stop());
}

TEST_F(CoreSupervisorTest, StopOfACoreThatAlreadyEnded) {
  WriteFile(dir_ / "core-flags", "exit");
  ASSERT_TRUE(start("1"));
  const pid_t pid = waitForCores(1).at(0);
  // It stays in the slot, ended, until the stop.
  ASSERT_TRUE(WaitFor([&] { return !Running(pid); }));
  // Nothing reaps the core until Stop, so its id stays reserved and the SIGTERM sent then cannot
  // reach a stranger.
  EXPECT_EQ(supervisor_.CorePid(), pid);
  EXPECT_TRUE(supervisor_.Stop());
  EXPECT_FALSE(supervisor_.CorePid());
  // A zombie keeps its /proc entry until waitpid collects it, so a missing entry proves the
  // reaping.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the ended core was not reaped";
}

TEST_F(CoreSupervisorTest, CoreIgnoringSigtermIsKilledAfterTheGraceTime) {
  WriteFile(dir_ / "core-flags", "ignore-term");
  ASSERT_TRUE(start("1"));
  const pid_t pid = waitForCores(1).at(0);
  // Needing SIGKILL still counts as success, and the escalation shows only in the log.
  ASSERT_TRUE(supervisor_.Stop());
  EXPECT_FALSE(Running(pid));
  EXPECT_FALSE(supervisor_.CorePid());
  EXPECT_EQ(log_.Entries(), std::vector<std::string>{"core " + std::to_string(pid) +
                                                     " did not end within 300 ms of SIGTERM; killing it\n"});
}

// One way to make a start fail: breakCore spoils the file at the given path, and text is the exact
// error expected.
struct SpawnFailure {
  std::string name;
  std::function<void(const fs::path&)> breakCore;
  std::string text;
};

class CoreSpawnFailureTest : public CoreSupervisorTest, public ::testing::WithParamInterface<SpawnFailure> {};

TEST_P(CoreSpawnFailureTest, ReportedAndLoggedAfterTheOldCoreWasStopped) {
  WriteFile(dir_ / "core-stderr", "old core line\n");
  ASSERT_TRUE(start("1"));
  const pid_t old = waitForCores(1).at(0);
  // Waiting for the old core's line fixes the log order before the failure is added.
  ASSERT_TRUE(logHolds({"old core line\n"}));
  // The two cases fail at different points. The missing file fails in OpenCheckedCore and reaches
  // Start as errno 2. Mode 0644 passes those checks, so error 13 comes only from creating the
  // process.
  GetParam().breakCore(core_);
  const auto started = start("1");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), GetParam().text);
  // Start stops the old core before it looks at the new program, so a failed start leaves no core
  // at all.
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
      // Each thread opens its own descriptor, and the supervisor's lock then puts the starts in an
      // order that is not known beforehand. All eight succeed, each ending the core before it.
      if (start(std::to_string(i + 1))) ++ok;
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(ok.load(), 8);
  // A core stopped by a later start may be ended before it writes its record; the last one
  // stays and writes it.
  const auto last = supervisor_.CorePid();
  ASSERT_TRUE(last);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record(*last)); }));
  // Between one and eight records may exist, so the checks hold for whichever cores got that far:
  // only the last may run, and none may have seen another at its start.
  for (const pid_t pid : StartedCores(dir_.path())) {
    EXPECT_EQ(Running(pid), pid == *last) << "core " << pid;
    EXPECT_EQ(ReadRecord(record(pid)).at("others"), "") << "core " << pid << " ran beside another";
  }
}

}  // namespace
}  // namespace lunvo::helper
