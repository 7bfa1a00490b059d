#include "cmd/channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>
#include <limits>

#include "log/log.h"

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

Result<uid_t> ParseUid(std::string_view text) {
  uint64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '+' || text.front() == '-' || ec != std::errc() ||
      p != text.data() + text.size() || value >= std::numeric_limits<uid_t>::max()) {
    return Failf("invalid uid \"{}\"", text);
  }
  return static_cast<uid_t>(value);
}

Result<void> CheckPeerUid(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(SysError("read peer credentials", errno));
  if (cred.uid != uid) return Failf("the control socket's peer runs as uid {}, not uid {}", cred.uid, uid);
  return {};
}

namespace {

// Cuts the bytes read into lines. Feed gives false once a line grows past the cap (the
// channel then ends).
class LineCutter {
public:
  explicit LineCutter(size_t maxLine) : maxLine_(maxLine) {}
  // Calls onLine with each line the bytes complete until it returns false (and then stops).
  template <typename OnLine>
  bool Feed(const char* buf, size_t n, OnLine&& onLine) {
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      if (pending_.size() + (i - start) > maxLine_) return false;
      pending_.append(buf + start, i - start);
      if (!onLine(pending_)) return false;
      pending_.clear();
      start = i + 1;
    }
    pending_.append(buf + start, n - start);
    return pending_.size() <= maxLine_;
  }

private:
  size_t maxLine_;
  std::string pending_;
};

constexpr size_t kReadChunk = 4096;

// One read of a descriptor that epoll refuses (a regular file): the bytes, none at its end.
Result<std::string> readChunk(int fd) {
  std::string buf(kReadChunk, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

// The complete lines of one read, in order; false in the second when the channel ends there
// (a line past the cap).
std::pair<std::vector<std::string>, bool> cut(LineCutter& cutter, const char* buf, size_t n) {
  std::vector<std::string> lines;
  const bool more = cutter.Feed(buf, n, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  return {std::move(lines), more};
}

// Hands the lines to onLine in order; false when it asked to stop or the channel ends.
Task<bool> deliver(std::pair<std::vector<std::string>, bool> got,
                   const std::function<Task<bool>(std::string)>& onLine) {
  for (auto& line : got.first) {
    auto handled = onLine(std::move(line));
    const bool more = co_await std::move(handled);
    if (!more) co_return false;
  }
  co_return got.second;
}

}  // namespace

void ReadLines(int fd, const std::function<bool(std::string_view)>& onLine, size_t maxLine) {
  char buf[kReadChunk];
  LineCutter cutter(maxLine);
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
    if (!cutter.Feed(buf, static_cast<size_t>(n), onLine)) return;
  }
}

Task<void> ReadLinesAsync(int fd, std::function<Task<bool>(std::string)> onLine, size_t maxLine) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  LineCutter cutter(maxLine);
  asio::posix::stream_descriptor stream(ex);
  error_code ec;
  stream.assign(fd, ec);
  if (!ec) {
    // The caller keeps the descriptor: it is handed back, not closed, however the read ends.
    struct Release {
      asio::posix::stream_descriptor& s;
      ~Release() {
        error_code ignored;
        s.cancel(ignored);
        (void)s.release();
      }
    } release{stream};
    std::string buf(kReadChunk, '\0');
    while (true) {
      // A cancellation that came while no wait was under way is only recorded: honour it here.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), use_result);
      if (rec || n == 0) co_return;
      auto got = cut(cutter, buf.data(), n);
      const bool more = co_await deliver(std::move(got), onLine);
      if (!more) co_return;
    }
  }
  // epoll takes no regular file: each read goes to the blocking pool.
  while (true) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    auto read = [fd] { return readChunk(fd); };
    auto chunk = co_await RunBlocking(std::move(read));
    if (!chunk || chunk->empty()) co_return;
    auto got = cut(cutter, chunk->data(), chunk->size());
    const bool more = co_await deliver(std::move(got), onLine);
    if (!more) co_return;
  }
}

LineSink::LineSink(asio::any_io_executor ex, int fd, SinkLimits limits)
    : limits_(limits), ex_(IsSerial(ex) ? ex : asio::any_io_executor(asio::make_strand(ex))), stream_(ex_, fd),
      fd_(fd) {
  // Writes made in place must never wait for the application.
  error_code ec;
  stream_.non_blocking(true, ec);
  direct_ = !ec;
}

void LineSink::Write(std::string line, LineKind kind) {
  std::lock_guard lk(mu_);
  if (failed_) return;
  const size_t limit = kind == LineKind::BulkPush ? limits_.BulkBytes : limits_.PushBytes;
  if (kind != LineKind::Reply && queuedBytes_ + line.size() > limit) {
    ++dropped_;
    return;
  }
  size_t written = 0;
  if (!writing_ && direct_ && !closed_) {
    // Nothing waits before this line: it goes out at once from the caller's thread, with no
    // trip through the sink's executor (the socket takes it whole unless the application lags).
    for (;;) {
      const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        if (written == line.size()) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      failed_ = true;
      return;
    }
  }
  queuedBytes_ += line.size();
  if (queue_.empty()) frontWritten_ = written;
  queue_.push_back(std::move(line));
  if (writing_) return;
  writing_ = true;
  asio::post(ex_, [self = shared_from_this()] { self->startWrite(); });
}

// On the sink's executor, with writing_ set and a line at the front. The lines waiting by now leave
// together, in order, in one gathered write (a push per new connection would otherwise cost a
// system call and a trip through the executor each).
void LineSink::startWrite() {
  std::vector<asio::const_buffer> lines;
  {
    std::lock_guard lk(mu_);
    const size_t n = std::min(queue_.size(), kMaxLinesPerWrite);
    lines.reserve(n);
    // The deque keeps these strings in place while later lines are appended.
    for (size_t i = 0; i < n; ++i) lines.push_back(asio::buffer(queue_[i]) + (i == 0 ? frontWritten_ : 0));
    inFlight_ = n;
  }
  asio::async_write(stream_, lines, [self = shared_from_this()](error_code ec, size_t) { self->written(ec); });
}

void LineSink::written(error_code ec) {
  size_t dropped = 0;
  bool more = false;
  {
    std::lock_guard lk(mu_);
    for (; inFlight_ > 0; --inFlight_) {
      queuedBytes_ -= queue_.front().size();
      queue_.pop_front();
    }
    frontWritten_ = 0;
    if (ec || !stream_.is_open()) {
      queue_.clear();
      queuedBytes_ = 0;
      failed_ = true;
      writing_ = false;
      return;
    }
    // The stall is over once the backlog is down to half the bulk limit.
    if (dropped_ > 0 && queuedBytes_ <= limits_.BulkBytes / 2) dropped = std::exchange(dropped_, 0);
    more = !queue_.empty();
    writing_ = more;
  }
  if (dropped > 0) log::Warnln("[APP] the application read no replies for a while: {} pushes were dropped", dropped);
  if (more) startWrite();
}

void LineSink::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;  // no write in place from now on: the descriptor is closed on the executor
  }
  asio::post(ex_, [self = shared_from_this()] {
    error_code ec;
    self->stream_.close(ec);
  });
}

}  // namespace lunvo::cmd
