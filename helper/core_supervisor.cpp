#include "core_supervisor.h"

#include "async.h"
#include "start_check.h"
#include "stderr_lines.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

extern char** environ;

// g++ 12 (under some inlining choices, e.g. with sanitizers) sees Asio's coroutine frame
// allocation and its matching frame delete as a mismatched pair; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::helper {
namespace {

using Clock = std::chrono::steady_clock;

// Reaps `pid` if it has ended, waiting at most until `deadline`.
bool reapBy(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      return true;
    }
    if (r < 0 && errno != EINTR) {
      return false;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

asio::awaitable<void> pumpCoreStderr(asio::posix::stream_descriptor pipe, LogRing* log) {
  StderrLines lines([log](std::string_view line) { log->Append(line); });
  std::array<char, 8192> buf{};
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_result);
    if (n > 0 && !lines.Feed(std::string_view(buf.data(), n))) {
      co_return;  // an invalid line: nothing more of this core is logged
    }
    if (ec == asio::error::eof) {
      lines.Finish();
      co_return;
    }
    if (ec) {
      co_return;
    }
  }
}

class SpawnSetup {
public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard error is the pipe's write end; every descriptor from 3 up is closed in the child
  // (ours are close-on-exec already; this also covers one opened by a library without the flag).
  // The signal mask is cleared: threads of a pool start with every signal blocked, and a core
  // inheriting that mask would never see SIGTERM.
  int prepare(int stderr_fd) {
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    sigset_t none;
    sigemptyset(&none);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

CoreSupervisor::CoreSupervisor(asio::any_io_executor io, LogRing& log, Timing timing)
    : io_(std::move(io)), log_(log), timing_(timing) {}

std::optional<pid_t> CoreSupervisor::CorePid() const {
  std::lock_guard lock(mu_);
  return core_;
}

void CoreSupervisor::report(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  log_.Append(text);
}

std::expected<void, std::string> CoreSupervisor::stopLocked() {
  const auto pid = core_;
  core_.reset();
  if (!pid) {
    return {};
  }
  ::kill(*pid, SIGTERM);
  if (reapBy(*pid, Clock::now() + timing_.term_grace)) {
    return {};
  }
  report("core " + std::to_string(*pid) + " did not end within " +
         std::to_string(timing_.term_grace.count()) + " ms of SIGTERM; killing it");
  ::kill(*pid, SIGKILL);
  if (reapBy(*pid, Clock::now() + timing_.kill_grace)) {
    return {};
  }
  const auto text = "core " + std::to_string(*pid) + " did not end after SIGKILL";
  report(text);
  return std::unexpected(text);
}

std::expected<void, std::string> CoreSupervisor::Stop() {
  std::lock_guard lock(mu_);
  return stopLocked();
}

std::expected<void, std::string> CoreSupervisor::Start(const std::filesystem::path& program,
                                                       const std::string& arg) {
  std::lock_guard lock(mu_);
  // Whether the old core could be ended or not, the new one is started: a core that survives
  // SIGKILL is stuck in the kernel, and the failure is already in the log.
  (void)stopLocked();

  auto fail = [this](int err) -> std::expected<void, std::string> {
    const auto text = OsErrorText(err);
    log_.Append(text);
    return std::unexpected(text);
  };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(errno);
  }
  SpawnSetup setup;
  if (int rc = setup.prepare(fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(rc);
  }
  const std::string path = program.string();
  std::array<char*, 3> argv{const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(rc);
  }
  core_ = pid;
  asio::posix::stream_descriptor pipe(io_, fds[0]);
  asio::co_spawn(io_, pumpCoreStderr(std::move(pipe), &log_), LogOnError{"core standard error reader"});
  return {};
}

}  // namespace lunvo::helper
