#pragma once
// Plain-socket pieces the benchmarks share: the process's resident memory, a timed bulk
// transfer between two connected sockets, and the accept loop of the bare relays they measure
// against. Blocking calls only: they run on threads of their own, never on the engine's.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <vector>

namespace lunvo::testing {

// The process's resident memory in KiB, from /proc/self/statm.
inline long ResidentKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

inline constexpr size_t kBulkChunk = 256 * 1024;

// Writes total bytes on fd in blocking writes, then half-closes it. A failed write ends the
// benchmark: its figures would mean nothing.
inline void SendAll(int fd, size_t total) {
  std::vector<char> buf(kBulkChunk, 'x');
  size_t left = total;
  while (left > 0) {
    ssize_t n = ::write(fd, buf.data(), std::min(left, buf.size()));
    if (n <= 0) {
      std::perror("write");
      std::exit(1);
    }
    left -= size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
}

// Reads fd until its end; gives the byte count.
inline size_t DrainAll(int fd) {
  std::vector<char> buf(kBulkChunk);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}

// Seconds to send total bytes on sendFd while another thread drains recvFd to its end. Bytes
// lost on the way end the benchmark.
inline double TimeTransfer(int sendFd, int recvFd, size_t total) {
  const auto start = std::chrono::steady_clock::now();
  auto rx = std::async(std::launch::async, [recvFd] { return DrainAll(recvFd); });
  SendAll(sendFd, total);
  const size_t got = rx.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got != total) {
    std::fprintf(stderr, "transfer lost bytes: %zu of %zu\n", got, total);
    std::exit(1);
  }
  return secs;
}

// Hands every connection accepted on listenFd to serve (which owns the descriptor), until the
// socket is shut down.
template <typename Serve>
void AcceptEach(int listenFd, Serve&& serve) {
  for (;;) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    serve(c);
  }
}

}  // namespace lunvo::testing
