#include "spawn_core.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

namespace lunvo::helper {
namespace {

// The kernel's signal set is 64 bits, not glibc's 1024.
constexpr long kKernelSigsetSize = 8;

// What the child needs, laid out before the fork: it allocates nothing.
struct ChildPlan {
  int exec_fd;
  int stderr_fd;
  int report_fd;  // close-on-exec: the child writes its errno here when a step fails
  char* const* argv;
  char* const* envp;
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  std::size_t group_count;
};

[[noreturn]] void childFails(int report_fd) {
  const int err = errno;
  (void)::syscall(SYS_write, report_fd, &err, sizeof err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Closes every descriptor from 3 up except the two kept ones.
bool closeOthers(unsigned keep1, unsigned keep2) {
  if (keep1 > keep2) {
    const unsigned t = keep1;
    keep1 = keep2;
    keep2 = t;
  }
  const unsigned ranges[3][2] = {{3, keep1 - 1}, {keep1 + 1, keep2 - 1}, {keep2 + 1, UINT_MAX}};
  for (const auto& r : ranges) {
    if (r[0] <= r[1] && ::syscall(SYS_close_range, r[0], r[1], 0) != 0) {
      return false;
    }
  }
  return true;
}

// The kernel's own sigaction record (glibc's differs in layout).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// Signals the helper handles get their default action back before any is unblocked: a
// handler of the helper must never run in the child. Ignored ones stay ignored.
bool resetHandledSignals() {
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, kKernelSigsetSize) != 0) continue;
    if (old.handler == reinterpret_cast<void*>(SIG_DFL) || old.handler == reinterpret_cast<void*>(SIG_IGN)) continue;
    KernelSigaction dfl{};
    dfl.handler = reinterpret_cast<void*>(SIG_DFL);
    if (::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize) != 0) return false;
  }
  return true;
}

[[noreturn]] void runChild(const ChildPlan& p) {
  const int report = p.report_fd;
  if (!resetHandledSignals()) childFails(report);
  if (::syscall(SYS_dup3, p.stderr_fd, STDERR_FILENO, 0) < 0) childFails(report);
  // Pool threads block every signal; a core inheriting that mask would never see SIGTERM.
  const unsigned long none = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize) != 0) childFails(report);
  if (!closeOthers(static_cast<unsigned>(p.exec_fd), static_cast<unsigned>(report))) childFails(report);

  // Keep the permitted set across the change of uid, then cut it down to the three.
  if (::syscall(SYS_prctl, PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) childFails(report);
  if (::syscall(SYS_setgroups, p.group_count, p.groups) != 0) childFails(report);
  if (::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) childFails(report);
  if (::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) childFails(report);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  const auto low = static_cast<__u32>(kCoreCapabilities & 0xffffffffU);
  const auto high = static_cast<__u32>(kCoreCapabilities >> 32);
  data[0] = {low, low, low};
  data[1] = {high, high, high};
  if (::syscall(SYS_capset, &header, data) != 0) childFails(report);
  // Ambient capabilities are what a process keeps across exec of a file without capabilities.
  if (::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L) != 0) childFails(report);
  for (unsigned long cap = 0; cap < 64; ++cap) {
    if ((kCoreCapabilities >> cap) & 1U) {
      if (::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0L, 0L) != 0) childFails(report);
    }
  }
  if (::syscall(SYS_prctl, PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L) != 0) childFails(report);
  // Nothing the core executes (a set-user-id program, a file with capabilities) gains more.
  if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) childFails(report);

  ::syscall(SYS_execveat, p.exec_fd, "", p.argv, p.envp, AT_EMPTY_PATH);
  childFails(report);
}

bool dropped(std::string_view entry) {
  for (const std::string_view name : {"HOME=", "USER=", "LOGNAME=", "LUNVO_CONTROL_PEER_UID="}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> CoreEnvironment(char** base, const CoreUser& user) {
  std::vector<std::string> env;
  for (char** e = base; e != nullptr && *e != nullptr; ++e) {
    if (!dropped(*e)) env.emplace_back(*e);
  }
  env.push_back("HOME=" + user.home);
  env.push_back("USER=" + user.name);
  env.push_back("LOGNAME=" + user.name);
  std::string peer(kControlPeerUidVariable);
  peer += '=';
  peer.append(std::to_string(user.uid));
  env.push_back(std::move(peer));
  return env;
}

std::expected<pid_t, int> SpawnCore(const CoreSpawn& spawn) {
  std::vector<char*> argv;
  for (const auto& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spawn.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  const ChildPlan plan{spawn.exec_fd, spawn.stderr_fd, report[1], argv.data(), envp.data(),
                       spawn.user.uid, spawn.user.gid, spawn.user.groups.data(), spawn.user.groups.size()};
  const pid_t pid = ::fork();
  if (pid == 0) {
    runChild(plan);
  }
  const int fork_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(fork_err);
  }
  // The pipe ends without a byte when the exec succeeded (close-on-exec), or carries the errno.
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  if (got == 0) {
    return pid;
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(got == sizeof err && err != 0 ? err : EIO);
}

}  // namespace lunvo::helper
