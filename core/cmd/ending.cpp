#include "cmd/ending.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <memory>

namespace lunvo::cmd {

bool RunWithin(asio::thread_pool& pool, std::function<void()> work, std::chrono::milliseconds limit) {
  // Shared with the work: a late one outlives this call.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(pool.get_executor(), [work = std::move(work), done] {
    work();
    done->set_value();
  });
  return finished.wait_for(limit) == std::future_status::ready;
}

Result<std::unique_ptr<asio::signal_set>> CatchTerminationSignals(asio::any_io_executor ex) {
  auto signals = std::make_unique<asio::signal_set>(ex);
  for (int s : {SIGTERM, SIGINT}) {
    error_code ec;
    signals->add(s, ec);
    if (ec) return Fail(Error::FromCode("sigaction: " + ec.message(), ec));
    // Asio installs its handler without SA_RESTART, so a signal would fail the blocking calls
    // of other threads (the dial, a file read on the blocking pool) with EINTR: the same
    // handler stays, with restart.
    struct sigaction sa{};
    if (::sigaction(s, nullptr, &sa) != 0) return Fail(SysError("sigaction", errno));
    sa.sa_flags |= SA_RESTART;
    if (::sigaction(s, &sa, nullptr) != 0) return Fail(SysError("sigaction", errno));
  }
  return signals;
}

Task<int> NextTerminationSignal(asio::signal_set& signals) {
  co_await QuietCancellation();
  auto [ec, signal] = co_await signals.async_wait(use_result);
  if (ec) co_return 0;
  co_return signal;
}

void DieOf(int signal) {
  // A blocked signal would only stay pending, hence the unblocking before raise; should raise
  // return, SIGTERM (15) exits with 143.
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace lunvo::cmd
