#include "core_supervisor.h"

#include "async.h"
#include "spawn_core.h"
#include "start_check.h"
#include "stderr_lines.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fcntl.h>
#include <signal.h>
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

std::expected<void, std::string> CoreSupervisor::Start(const std::expected<CoreFile, int>& program,
                                                       const std::string& arg, const CoreUser& user) {
  std::lock_guard lock(mu_);
  // Whether the old core could be ended or not, the new one is started: a core that survives
  // SIGKILL is stuck in the kernel, and the failure is already in the log.
  (void)stopLocked();

  auto fail = [this](int err) -> std::expected<void, std::string> {
    const auto text = OsErrorText(err);
    log_.Append(text);
    return std::unexpected(text);
  };
  if (!program) {
    return fail(program.error());
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(errno);
  }
  const CoreSpawn spawn{program->fd(), {program->path().string(), arg}, CoreEnvironment(environ, user), fds[1], user};
  const auto pid = SpawnCore(spawn);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail(pid.error());
  }
  core_ = *pid;
  asio::posix::stream_descriptor pipe(io_, fds[0]);
  asio::co_spawn(io_, pumpCoreStderr(std::move(pipe), &log_), LogOnError{"core standard error reader"});
  return {};
}

}  // namespace lunvo::helper
