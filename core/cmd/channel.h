#pragma once
// The connection back to the application: the dial by port or Unix-socket path, the reader of
// request lines and the serialised writer of reply lines.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/async.h"
#include "common/base/error.h"

namespace lunvo::cmd {

// True for an optional sign followed by decimal digits.
bool IsDecimalInteger(std::string_view s);
// A TCP connection to 127.0.0.1:<target> when target is a decimal integer, else a Unix-domain
// stream connection to the path target. The descriptor is blocking.
Result<int> Dial(const std::string& target);

// Reads fd through a 4096-byte buffer and calls onLine with each line (without its '\n') until
// onLine returns false, the stream ends or a read fails. A final line without '\n' is dropped.
void ReadLines(int fd, const std::function<bool(std::string_view)>& onLine);

// Writes whole lines to a descriptor it owns, one after another, each with one write
// operation, without blocking the caller.
class LineSink : public std::enable_shared_from_this<LineSink> {
public:
  LineSink(asio::any_io_executor ex, int fd);
  void Write(std::string line);
  void Close();

private:
  void startWrite();
  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor stream_;
  std::deque<std::string> queue_;
  bool writing_ = false;
};

}  // namespace lunvo::cmd
