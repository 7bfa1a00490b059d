/*
 * Lifts the soft descriptor limit through setrlimit, asking /proc for a number only when the hard
 * limit is unlimited.
 */
#include "cmd/fd_limit.h"

#include <cerrno>
#include <fstream>

namespace lunvo::cmd {
namespace {

// /proc/sys/fs/nr_open: what an unlimited hard limit stands for.
rlim_t kernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t n = 0;
  if (in >> n && n > 0) return n;
  // 1048576, when the file is unreadable or gives zero.
  return 1 << 20;
}

}  // namespace

Result<rlimit> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(SysError("getrlimit", errno));
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? kernelCeiling() : lim.rlim_max;
  // Never lowers a finite soft limit already at the target.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return lim;
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(SysError("setrlimit", errno));
  return lim;
}

}  // namespace lunvo::cmd
