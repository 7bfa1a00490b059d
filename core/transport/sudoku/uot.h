#pragma once
// UDP datagrams over one handshaken Sudoku stream, after the start-UDP session message. Each
// datagram (integers big-endian):
//   address length A (2 bytes, 1..65535) | payload length P (2 bytes) | address (A bytes, the
//   address codec's encoding) | payload (P bytes)
// Client to server the address is the target, server to client the reply's source.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/async.h"
#include "common/base/netconn.h"

namespace lunvo::transport::sudoku {

inline constexpr size_t kMaxDatagramPayload = 65535;

// "short buffer": ReadFrom's buffer was smaller than the datagram (which was consumed whole).
const Error& ErrShortBuffer();

// Writes one datagram in a single write: "encode address: %w", "address too long: %d",
// "payload too large: %d" (nothing written for those), or the write's error.
Task<Result<void>> WriteDatagram(NetConn& w, std::string_view hostport, std::span<const std::byte> payload);

struct Datagram {
  std::string addr;  // "host:port"; domain names as they came
  std::vector<std::byte> payload;
};
// Reads one datagram: a read error as it came (EOF at a clean end between datagrams), "invalid
// address length: %d", "decode address: %w". After an error inside a datagram the stream's
// framing is lost: its owner ends the stream.
Task<Result<Datagram>> ReadDatagram(NetConn& r);

// A packet connection over such a stream, which it owns. Writes from several tasks keep each
// datagram whole; one task reads at a time. No failure closes the stream by itself.
class UoTPacketConn final : public NetPacketConn {
public:
  explicit UoTPacketConn(NetConnPtr&& conn);

  // The next datagram whose source is an IP address (an IPv4-mapped one given as IPv4); one
  // whose address is a name is skipped with a debug line. A buffer shorter than the payload
  // gives ErrShortBuffer() and loses that datagram only.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  // "address is nil" for an empty address, else the datagram's write error; the full length
  // on success.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  Result<void> Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  // The stream, for a reader that wants datagrams with their names (a server reads targets).
  NetConn& Stream() const { return *conn_; }

private:
  NetConnPtr conn_;
  Signal writeMu_;  // one-slot channel held while a datagram is written
};

}  // namespace lunvo::transport::sudoku
