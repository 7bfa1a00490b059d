#pragma once
// The plain connection interfaces every wrapper, transport, listener and outbound stacks on.
//
// Contract shared by both interfaces:
// - at most one Read-side and one Write-side operation run at a time; Close, the deadline
//   setters and the unwrap queries may be called from any thread at any time;
// - Close is idempotent, closes every layer below, and makes pending and later operations fail
//   with errors::NetClosed() (or the layer's own closed error);
// - a deadline is a steady-clock time point (kNoDeadline: none); it applies to operations
//   already pending and to later ones, and a passed deadline fails them with
//   errors::DeadlineExceeded() ("i/o timeout", a time-out);
// - a clean end of stream is errors::EOF_();
// - every operation honours cancellation from the coroutine that awaits it (the losing side of
//   `||`): it ends promptly with errors::Canceled() and throws nothing. An operation that
//   completed keeps its result; a cancelled read moves no byte, so the connection stays usable;
//   a cancelled write may have written part of its buffer;
// - Close is synchronous and safe from destructors. A layer with a closing message (TLS
//   close_notify, a WebSocket close frame) sends it under a short deadline before closing the
//   layer below.
//
// Unwrap convention: Upstream() is the connection a wrapper wraps (nullptr for none).
// ReaderReplaceable() true means a copy loop may read Upstream() instead of this wrapper
// without losing data or behaviour; WriterReplaceable() the same for writes; the defaults
// (false) fit a wrapper that changes bytes. ReadCached() hands out bytes read ahead, once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/base/addr.h"
#include "common/base/async.h"
#include "common/buf/buffer.h"

namespace lunvo {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline{};

class NetConn {
public:
  virtual ~NetConn() = default;

  // Reads at least one byte into buf (buf not empty).
  virtual Task<Result<size_t>> Read(std::span<std::byte> buf) = 0;
  // Writes all of buf or fails; gives buf.size() on success.
  virtual Task<Result<size_t>> Write(std::span<const std::byte> buf) = 0;
  virtual Result<void> Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Result<void> SetDeadline(Deadline t) = 0;
  virtual Result<void> SetReadDeadline(Deadline t) = 0;
  virtual Result<void> SetWriteDeadline(Deadline t) = 0;
  // The executor the connection's I/O runs on.
  virtual asio::any_io_executor GetExecutor() const = 0;

  // Extended form: reads into the free space of a packet buffer and advances its end.
  virtual Task<Result<void>> ReadBuffer(buf::Buffer& b);
  // Writes the buffer's content and takes ownership of the buffer.
  virtual Task<Result<void>> WriteBuffer(buf::Buffer&& b);

  // Unwrap convention (see above).
  virtual NetConn* Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // True while replaceability is undecided; a copy loop asks again later.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  virtual std::optional<buf::Buffer> ReadCached() { return std::nullopt; }
  // The kernel TCP socket when this connection is exactly a plain TCP socket (splice path).
  virtual asio::ip::tcp::socket* RawTcpSocket() { return nullptr; }
};
using NetConnPtr = std::unique_ptr<NetConn>;

// Offered by layers that can end their write side and keep reading (half-close).
class WriteCloser {
public:
  virtual ~WriteCloser() = default;
  virtual Result<void> CloseWrite() = 0;
};
// Offered by layers that can end their read side.
class ReadCloser {
public:
  virtual ~ReadCloser() = default;
  virtual Result<void> CloseRead() = 0;
};

// A datagram read that hands over the buffer holding it: the buffer owns the bytes until the
// caller destroys or releases it.
struct PacketRead {
  buf::Buffer data;
  Addr from;
};

class NetPacketConn {
public:
  virtual ~NetPacketConn() = default;

  virtual Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) = 0;
  virtual Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) = 0;
  virtual Result<void> Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Result<void> SetDeadline(Deadline t) = 0;
  virtual Result<void> SetReadDeadline(Deadline t) = 0;
  virtual Result<void> SetWriteDeadline(Deadline t) = 0;
  virtual asio::any_io_executor GetExecutor() const = 0;

  // Buffer form: reads one datagram into the free space of b; gives its source.
  virtual Task<Result<Addr>> ReadPacket(buf::Buffer& b);
  // Writes the buffer's content as one datagram and takes ownership of the buffer.
  virtual Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to);
  // Zero-copy form: the callee's buffer is handed to the caller.
  virtual Task<Result<PacketRead>> WaitReadFrom();

  virtual NetPacketConn* Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // False when the connection already has working read deadlines.
  virtual bool NeedAdditionalReadDeadline() const { return false; }
  virtual asio::ip::udp::socket* RawUdpSocket() { return nullptr; }
};
using NetPacketConnPtr = std::unique_ptr<NetPacketConn>;

// A stream listener: Accept gives connected connections until Close; then Accept fails.
class NetListener {
public:
  virtual ~NetListener() = default;
  virtual Task<Result<NetConnPtr>> Accept() = 0;
  virtual Result<void> Close() = 0;
  virtual Addr ListenAddr() const = 0;
  virtual asio::any_io_executor GetExecutor() const = 0;
};
using NetListenerPtr = std::unique_ptr<NetListener>;

// Chain search: the first layer of c (c itself, then Upstream() repeatedly) that offers I.
template <typename I, typename C>
I* FindInChain(C* c) {
  for (; c; c = c->Upstream()) {
    if (auto* i = dynamic_cast<I*>(c)) return i;
  }
  return nullptr;
}

}  // namespace lunvo
