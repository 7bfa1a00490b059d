#pragma once
// One direction of a bare relay for benchmarks: the smallest relay the kernel allows, with no
// event loop, to measure ours against in the same run.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace lunvo::testing {

// Moves in -> out through a 1 MiB pipe with blocking splice(2) calls until in ends, then
// half-closes out. False when no pipe could be made or a splice into out failed.
inline bool BareSplice(int in, int out) {
  constexpr size_t kPipe = 1024 * 1024;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  (void)::fcntl(p[1], F_SETPIPE_SZ, int(kPipe));
  bool ok = true;
  for (;;) {
    ssize_t n = ::splice(in, nullptr, p[1], nullptr, kPipe, SPLICE_F_MOVE);
    if (n <= 0) break;
    while (n > 0) {
      ssize_t m = ::splice(p[0], nullptr, out, nullptr, size_t(n), SPLICE_F_MOVE);
      if (m <= 0) {
        ok = false;
        break;
      }
      n -= m;
    }
    if (!ok) break;
  }
  ::shutdown(out, SHUT_WR);
  ::close(p[0]);
  ::close(p[1]);
  return ok;
}

}  // namespace lunvo::testing
