#include "cmd/channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace lunvo::cmd {

bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<int> Dial(const std::string& target) {
  if (IsDecimalInteger(target)) {
    const std::string address = "127.0.0.1:" + target;
    std::string_view digits = target;
    if (digits.front() == '+') digits.remove_prefix(1);
    int port = -1;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || p != digits.data() + digits.size() || port < 0 || port > 65535) {
      return Failf("dial tcp: address {}: invalid port", address);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(SysError("socket", errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(SysError("dial tcp " + address + ": connect", err));
    }
    return fd;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (target.size() >= sizeof sa.sun_path) return Failf("dial unix {}: path too long", target);
  std::memcpy(sa.sun_path, target.data(), target.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(SysError("dial unix " + target + ": connect", err));
  }
  return fd;
}

void ReadLines(int fd, const std::function<bool(std::string_view)>& onLine) {
  char buf[4096];
  std::string pending;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The writer's descriptor shares this one's flags and is non-blocking: wait for input.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (n <= 0) return;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      pending.append(buf + start, i - start);
      if (!onLine(pending)) return;
      pending.clear();
      start = i + 1;
    }
    pending.append(buf + start, static_cast<size_t>(n) - start);
  }
}

LineSink::LineSink(asio::any_io_executor ex, int fd) : strand_(asio::make_strand(ex)), stream_(strand_, fd) {}

void LineSink::Write(std::string line) {
  asio::post(strand_, [self = shared_from_this(), line = std::move(line)]() mutable {
    self->queue_.push_back(std::move(line));
    if (!self->writing_) self->startWrite();
  });
}

void LineSink::startWrite() {
  if (queue_.empty() || !stream_.is_open()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  asio::async_write(stream_, asio::buffer(queue_.front()), [self = shared_from_this()](error_code ec, size_t) {
    self->queue_.pop_front();
    if (ec) {
      self->queue_.clear();
      self->writing_ = false;
      return;
    }
    self->startWrite();
  });
}

void LineSink::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    error_code ec;
    self->stream_.close(ec);
  });
}

}  // namespace lunvo::cmd
