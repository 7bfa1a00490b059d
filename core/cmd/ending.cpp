/*
 * Carries a termination signal out of its handler and bounds clean-up in time. The handler writes
 * the signal number as one byte to a pipe, and a detached thread blocked in read passes it to the
 * callback.
 */
#include "cmd/ending.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

namespace lunvo::cmd {
namespace {

std::atomic<int> signalPipe{-1};

// Only async-signal-safe work: the number goes down the pipe to the watching thread.
void onTermination(int signal) {
  // The write may change errno under the interrupted code, so it is put back.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  if (const int fd = signalPipe.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

bool RunWithin(std::function<void()> work, std::chrono::milliseconds limit) {
  // Shared with the thread, so a late work still has a live promise to set after the wait gave up.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

Result<void> WatchTerminationSignals(std::function<void(int)> onSignal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  // Set before the handlers are installed, so the first signal already finds the pipe.
  signalPipe = fds[1];
  std::thread([readFd = fds[0], onSignal = std::move(onSignal)] {
    unsigned char byte = 0;
    ssize_t n;
    do {
      n = ::read(readFd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) onSignal(byte);
  }).detach();
  struct sigaction sa{};
  sa.sa_handler = onTermination;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT}) {
    if (::sigaction(s, &sa, nullptr) != 0) return Fail(SysError("sigaction", errno));
  }
  return {};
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
