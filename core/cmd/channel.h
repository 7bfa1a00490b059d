#pragma once
// The connection back to the application: the dial by port or Unix-socket path, the check of
// the socket's owner, the reader of request lines and the serialised writer of reply lines.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/async.h"
#include "common/base/error.h"

namespace lunvo::cmd {

// True for an optional sign followed by decimal digits.
bool IsDecimalInteger(std::string_view s);
// A TCP connection to 127.0.0.1:<target> when target is a decimal integer, else a Unix-domain
// stream connection to the path target. The descriptor is blocking.
Result<int> Dial(const std::string& target);

// The uid in text (decimal digits only, no sign, within uid_t).
Result<uid_t> ParseUid(std::string_view text);
// Fails unless the peer of the connected Unix-domain socket fd runs as uid.
Result<void> CheckPeerUid(int fd, uid_t uid);

// The longest request line the reader takes: a longer one ends the channel.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

// Reads fd through a 4096-byte buffer and calls onLine with each line (without its '\n') until
// onLine returns false, the stream ends, a read fails or a line grows past maxLine bytes. A
// final line without '\n' is dropped.
void ReadLines(int fd, const std::function<bool(std::string_view)>& onLine, size_t maxLine = kMaxLineBytes);
// The same lines and ends, read without a thread of its own: a pipe, terminal or socket waits
// in the reactor of the awaiting coroutine's executor, a regular file (which epoll refuses) is
// read on the blocking pool. The next read waits for onLine's task. fd stays open (the caller
// closes it); a cancelled read ends at once.
Task<void> ReadLinesAsync(int fd, std::function<Task<bool>(std::string)> onLine, size_t maxLine = kMaxLineBytes);

// What a line carries, which decides whether it may be dropped while the application does not
// read: a reply never is; pushes are, the plentiful ones (logs, new connections) first.
enum class LineKind { Reply, Push, BulkPush };

struct SinkLimits {
  // Bytes waiting to be written past which bulk pushes are dropped.
  size_t BulkBytes = size_t{16} << 20;
  // Bytes waiting past which every push is dropped.
  size_t PushBytes = size_t{32} << 20;
};

// Writes whole lines to a descriptor it owns, in order, without blocking the caller: a line
// with nothing waiting before it is written at once from the caller's thread (the descriptor is
// made non-blocking); what the socket does not take waits, and the lines waiting when a write
// starts (up to kMaxLinesPerWrite) go out together in one gathered write on the sink's executor
// (one thread: the control thread in the core; any other executor is given a strand). What
// waits to be written is bounded by limits for pushes; the pushes dropped during one stall are
// counted and logged once it ends.
class LineSink : public std::enable_shared_from_this<LineSink> {
public:
  static constexpr size_t kMaxLinesPerWrite = 64;
  LineSink(asio::any_io_executor ex, int fd, SinkLimits limits = {});
  void Write(std::string line, LineKind kind = LineKind::Reply);
  void Close();

private:
  void startWrite();
  void written(error_code ec);
  SinkLimits limits_;
  asio::any_io_executor ex_;  // serial
  asio::posix::stream_descriptor stream_;
  const int fd_;         // stream_'s, for writes in place (read without touching stream_)
  bool direct_ = false;  // the descriptor is non-blocking, so a write in place never waits
  std::mutex mu_;
  // Under mu_; the front line is the one being written (a deque keeps it in place while lines
  // are appended).
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  size_t inFlight_ = 0;      // the lines at the front that the write under way carries
  size_t frontWritten_ = 0;  // the bytes of the front line already written in place
  bool closed_ = false;
  size_t dropped_ = 0;
  bool writing_ = false;
  bool failed_ = false;
};

}  // namespace lunvo::cmd
