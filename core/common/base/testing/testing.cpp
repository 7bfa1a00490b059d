/*
 * Gives tests bounded waits, a connected loopback socket pair and a view of the process's
 * descriptors. Both waits poll against a steady-clock deadline, one blocking its thread, the other
 * suspending its coroutine. The descriptor counts share one directory walk and differ in their
 * predicate.
 */
#include "common/base/testing/testing.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <string_view>

namespace lunvo::common::base::testing {

namespace {
constexpr std::chrono::milliseconds kLookEvery{5};
}  // namespace

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // Looks once more at the deadline, as the state may have arrived since the loop's check.
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(kLookEvery);
  }
  return true;
}

Task<bool> EventuallyAsync(std::function<bool()> cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) co_return cond();
    const bool slept = co_await Sleep(kLookEvery);
    if (!slept) co_return cond();
  }
  co_return true;
}

std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> tcpPair(asio::io_context& io) {
  using tcp = asio::ip::tcp;
  // Port 0 lets the kernel pick a free one; the listen backlog completes the connect before accept
  // runs, so one thread can do both.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(io);
  c.connect(acc.local_endpoint());
  tcp::socket s = acc.accept();
  return {std::make_unique<TcpConn>(std::move(c)), std::make_unique<TcpConn>(std::move(s))};
}

namespace {
// The entries of /proc/self/fd (this process's open descriptors) for which counts(dir, name)
// holds.
template <typename Pred>
int countOpen(Pred counts) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) n += counts(d, e->d_name) ? 1 : 0;
    closedir(d);
  }
  return n;
}
}  // namespace

int openDescriptors() {
  // Useful as a difference between two calls: the count also takes in ".", ".." and the descriptor
  // opendir holds.
  return countOpen([](DIR*, const char*) { return true; });
}

int openPipes() {
  return countOpen([](DIR* d, const char* name) {
    char target[64];
    // readlinkat writes no terminator, hence the explicit length below.
    const ssize_t len = readlinkat(dirfd(d), name, target, sizeof target);
    return len > 0 && std::string_view(target, size_t(len)).starts_with("pipe:");
  });
}

int intOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, opt, &v, &len) != 0) return -1000 - errno;
  return v;
}

}  // namespace lunvo::common::base::testing
