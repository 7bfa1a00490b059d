#pragma once
// Runs a piece of work in a forked child and reports its outcome with the child's peak resident
// memory, so a bounded-memory check counts only that work: the child's high-water mark is reset
// when it starts, and nothing the test program allocated earlier or later is counted.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/sanitized.h"

namespace lunvo::testing {

struct ChildRun {
  bool finished = false;  // the child wrote its outcome and exited (no crash, no time-out)
  std::string outcome;    // what the work returned
  long base_kb = -1;      // resident memory when the work started
  long peak_kb = -1;      // the child's peak resident memory while it worked

  // The figure a bound is checked against: the whole peak, or under a sanitizer (whose shadow
  // memory and quarantine a plain program does not have) what the work added to it.
  long BoundedKb() const {
#ifdef LUNVO_TESTING_SANITIZED
    return peak_kb - base_kb;
#else
    return peak_kb;
#endif
  }
};

inline long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

// work() returns a text (typically an error message) handed back as outcome. Outside the
// sanitizer trees the child's address space may grow by at most 2 GiB more than it had at the
// fork, so a regression fails in the child with an allocation error instead of taking the
// machine's memory; the limit leaves the peak far above any bound a test checks.
template <class F>
ChildRun RunInChild(F&& work, std::chrono::seconds limit = std::chrono::seconds(60)) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
#ifndef LUNVO_TESTING_SANITIZED
    if (const long vm = StatusKb("VmSize:"); vm > 0) {
      const rlim_t cap = rlim_t(vm) * 1024 + (rlim_t(2) << 30);
      struct rlimit rl{cap, cap};
      ::setrlimit(RLIMIT_AS, &rl);
    }
#endif
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the high-water mark
    const long base = StatusKb("VmRSS:");
    std::string out = work();
    const long peak = StatusKb("VmHWM:");
    std::string msg = std::to_string(base) + " " + std::to_string(peak) + "\n" + out;
    const char* p = msg.data();
    size_t left = msg.size();
    while (left > 0) {
      const ssize_t w = ::write(fds[1], p, left);
      if (w <= 0) break;
      p += w;
      left -= size_t(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    pollfd pfd{fds[0], POLLIN, 0};
    const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (::poll(&pfd, 1, ms) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);  // no effect when it has exited; it is not reaped yet, so the id is its own
  int status = 0;
  ::waitpid(pid, &status, 0);
  const size_t nl = got.find('\n');
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && nl != std::string::npos) {
    run.finished = true;
    run.base_kb = std::strtol(got.c_str(), nullptr, 10);
    run.peak_kb = std::strtol(got.c_str() + got.find(' '), nullptr, 10);
    run.outcome = got.substr(nl + 1);
  }
  return run;
}

}  // namespace lunvo::testing
