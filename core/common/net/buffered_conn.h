#pragma once
// Connections that change only how reading begins:
// - BufferedConn: a 4096-byte read-ahead in front of a connection, so code can Peek at the
//   first bytes and hand the connection on with them still unread;
// - CachedConn: bytes obtained before the connection was handed on are read first;
// - EarlyConn: the peer's response to a request already written is read and checked on the
//   first read; writes go out at once.
// All forward everything else, and answer the unwrap and cached-read conventions so a relay
// drains what they hold and then reads the wrapped connection directly.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/net/forwarding_conn.h"
#include "common/pool/alloc.h"

namespace lunvo::common::net {

// What ReadByte, Peek and Discard give when the connection answers 100 reads in a row with no
// data and no error: "bufio: 100 reads in a row gave no data and no error".
const Error& ErrNoProgress();

// A buffered reader over a connection it borrows: fixed buffer, peek, byte reads with one step
// back, discard. Read reads the connection at most once, so a read of it that gives no data and
// no error gives 0 (and nothing for UnreadByte to restore); the others try again up to 100 times,
// then fail with ErrNoProgress().
class BufReader {
public:
  static constexpr size_t kSize = 4096;
  explicit BufReader(NetConn& source);

  Task<Result<size_t>> Read(std::span<std::byte> b);
  Task<Result<std::byte>> ReadByte();
  // Fails with "bufio: invalid use of UnreadByte" unless the last operation was a byte read.
  Result<void> UnreadByte();
  // The next n bytes, not consumed; valid until the next reading operation. n beyond the buffer
  // gives the unread bytes and "bufio: buffer full"; a failing connection, what is there and the
  // error.
  Task<std::pair<std::span<const std::byte>, Error>> Peek(size_t n);
  Task<Result<size_t>> Discard(size_t n);
  size_t Buffered() const { return w_ - r_; }
  std::span<const std::byte> Unread() const { return {buf_.data() + r_, w_ - r_}; }
  // Drops up to n unread bytes without reading the connection.
  void Consume(size_t n) {
    r_ += std::min(n, w_ - r_);
    last_byte_ = -1;
  }
  // Appends bytes to the unread ones when they fit (moving those to the front if needed).
  bool AppendData(std::span<const std::byte> b);

private:
  // Moves the unread bytes to the front and reads the connection once into the free space.
  Task<Error> fillOnce();
  // fillOnce until some byte arrives; ErrNoProgress() after 100 empty reads in a row.
  Task<Error> fill();
  NetConn& src_;
  pool::Region buf_;
  size_t r_ = 0, w_ = 0;
  int last_byte_ = -1;  // the byte the last byte read gave, for UnreadByte; -1: none
  Error err_;           // a connection error met while filling, for the next read
};

class BufferedConn final : public ForwardingConn {
public:
  explicit BufferedConn(NetConnPtr&& inner);
  // Takes a reader that has been reading from inner; Peeked() starts true.
  BufferedConn(NetConnPtr&& inner, std::shared_ptr<BufReader> reader);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  std::optional<buf::Buffer> ReadCached() override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

  Task<Result<std::byte>> ReadByte();
  Result<void> UnreadByte();
  Task<std::pair<std::span<const std::byte>, Error>> Peek(size_t n);
  Task<Result<size_t>> Discard(size_t n);
  size_t Buffered() const { return r_ ? r_->Buffered() : 0; }
  bool AppendData(std::span<const std::byte> b) { return r_ && r_->AppendData(b); }
  // The read-ahead reader, for parsers that read through it (nullptr once ReadCached dropped it).
  const std::shared_ptr<BufReader>& Reader() const { return r_; }
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }

private:
  std::shared_ptr<BufReader> r_;
  bool peeked_ = false;
};
using BufferedConnPtr = std::unique_ptr<BufferedConn>;

// conn itself when it is a BufferedConn (its state kept), else a new one around it.
BufferedConnPtr NewBufferedConn(NetConnPtr&& conn);
// conn unchanged when reader holds nothing or is conn's own reader; else a BufferedConn with
// that reader (Peeked() true).
NetConnPtr WarpConnWithBioReader(NetConnPtr&& conn, std::shared_ptr<BufReader> reader);

class CachedConn final : public ForwardingConn {
public:
  CachedConn(NetConnPtr&& inner, buf::Buffer&& data) : ForwardingConn(std::move(inner)), data_(std::move(data)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  std::optional<buf::Buffer> ReadCached() override;
  bool ReaderReplaceable() const override { return data_.IsEmpty(); }
  bool WriterReplaceable() const override { return true; }

private:
  buf::Buffer data_;  // the bytes not yet handed out
};
NetConnPtr NewCachedConn(NetConnPtr&& conn, buf::Buffer&& data);

class EarlyConn final : public ForwardingConn {
public:
  // Reads and checks the peer's response on the connection it is given.
  using ResponseFn = std::function<Task<Result<void>>(NetConn& inner)>;
  EarlyConn(NetConnPtr&& inner, ResponseFn fn);
  // A response still running is ended by closing the connection, which it then keeps alive
  // until it returns.
  ~EarlyConn() override;

  // Runs the response function once, as a task of its own: a caller that is cancelled stops
  // waiting (errors::Canceled()) but the response goes on, and a later caller waits for the
  // same run. Every caller gets its outcome; after Close, callers that have no outcome yet get
  // errors::NetClosed().
  Task<Result<void>> Response();
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  Result<void> Close() override;
  bool Success() const;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }
  bool WriterReplaceable() const override { return true; }

  struct State;

private:
  std::shared_ptr<State> st_;  // shared with the response task
};
NetConnPtr NewEarlyConn(NetConnPtr&& conn, EarlyConn::ResponseFn fn);

}  // namespace lunvo::common::net
