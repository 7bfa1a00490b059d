#pragma once
// The byte-stream connection XHTTP makes of its requests, on both ends: reads come from one
// side (a download response body, or the session's upload queue) and writes go to the other
// (an upload request body, the packet-up writer, or a download response). Close closes the
// writer, then the reader, then runs the close action; a deadline closes the whole connection.

#include <functional>
#include <memory>
#include <mutex>

#include "common/base/netconn.h"

namespace lunvo::transport::xhttp {

class StreamWriter {
public:
  virtual ~StreamWriter() = default;
  virtual Task<Result<size_t>> Write(std::span<const std::byte> b) = 0;
  virtual Result<void> Close() = 0;
};
class StreamReader {
public:
  virtual ~StreamReader() = default;
  virtual Task<Result<size_t>> Read(std::span<std::byte> b) = 0;
  virtual Result<void> Close() = 0;
};
using StreamWriterPtr = std::shared_ptr<StreamWriter>;
using StreamReaderPtr = std::shared_ptr<StreamReader>;

// A NetConn seen as either side.
StreamWriterPtr WriterOf(std::shared_ptr<NetConn> c);
StreamReaderPtr ReaderOf(std::shared_ptr<NetConn> c);

class Conn final : public NetConn {
public:
  struct State;
  Conn(StreamWriterPtr writer, StreamReaderPtr reader, std::function<void()> onClose, asio::any_io_executor ex);
  ~Conn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  // A time closes the whole connection when it comes (at once when past); kNoDeadline disarms.
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return SetDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  void SetAddrs(Addr local, Addr remote);
  // Runs f once, at the first SetDeadline(kNoDeadline): the inbound clears the handshake
  // deadline of a connection once it accepted the client on it.
  void SetOnDeadlineCleared(std::function<void()> f);
  // Closing from another owner (the server handler) closes this connection for every holder.
  std::shared_ptr<State> Shared() const { return st_; }
  static Result<void> CloseShared(const std::shared_ptr<State>& st);

private:
  std::shared_ptr<State> st_;
  asio::any_io_executor ex_;
};

}  // namespace lunvo::transport::xhttp
