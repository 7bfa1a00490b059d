#pragma once
// The packet connections of the UDP multiplexing tunnel (CONNECT to "_udp2"): every datagram of
// the client, to any destination, travels as one record of udp_frame.h on the tunnel's byte
// stream. The client writes records to destinations and reads records from sources; the server
// the other way round. Only IP addresses travel; a domain is refused before anything is written.
//
// A framing error (a length field that cannot be, a payload over 65,535 bytes, a body ending
// inside a record) closes the tunnel: the stream position is lost with it, so no later record
// could be read right. Every later read gives the same error.
//
// One task reads and one task writes at a time (the packet-connection contract); each datagram
// is one write on the tunnel, so a datagram is never split by another writer's bytes below.

#include <cstddef>
#include <span>
#include <vector>

#include "common/base/netconn.h"
#include "transport/trusttunnel/udp_frame.h"

namespace lunvo::transport::trusttunnel {

// "short buffer": the reader's buffer is smaller than the datagram's payload. That datagram is
// dropped; the tunnel keeps its position (the record was read whole) and stays usable.
Error ErrShortBuffer();

class TunnelPacketConn : public NetPacketConn {
public:
  ~TunnelPacketConn() override;

  // The next datagram: its payload into buf, and its address (client: the source; server: the
  // destination).
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  // The same in a buffer of its own, large enough for any datagram.
  Task<Result<PacketRead>> WaitReadFrom() override;
  // One datagram to (client) or from (server) the address: ErrOnlyIp() for a domain,
  // ErrUdpPayloadTooLong() over 65,535 bytes (nothing written for either), else the tunnel's
  // write error.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  // With FrontHeadroom() bytes of room in front of the payload the header is built there, and
  // the payload is not copied.
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override;

  Result<void> Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }

  // The room a writer should leave in front of a payload: 296 on the client, 40 on the server.
  size_t FrontHeadroom() const { return peer_ == Sender::Server ? kClientFrontHeadroom : kServerFrontHeadroom; }
  // The tunnel stream beneath.
  NetConn& Tunnel() const { return *conn_; }

protected:
  // peer: the side whose records this connection reads.
  TunnelPacketConn(NetConnPtr&& tunnel, Sender peer);

private:
  Task<Result<UdpDatagram>> next();
  Result<std::vector<uint8_t>> header(const Addr& to, size_t payloadLen) const;
  // Remembers a framing error and closes the tunnel.
  Error fail(Error e);

  NetConnPtr conn_;
  Sender peer_;
  DatagramReader reader_;
  Error failed_;
  std::vector<std::byte> chunk_;    // tunnel bytes read at once, fed to reader_
  std::vector<std::byte> scratch_;  // header and payload of a datagram written without headroom
};

// The client's connection: writes records to destinations, reads the server's records.
class ClientPacketConn final : public TunnelPacketConn {
public:
  explicit ClientPacketConn(NetConnPtr&& tunnel) : TunnelPacketConn(std::move(tunnel), Sender::Server) {}
};

// The server's connection: reads the client's records (their application name is dropped),
// writes records from sources.
class ServerPacketConn final : public TunnelPacketConn {
public:
  explicit ServerPacketConn(NetConnPtr&& tunnel) : TunnelPacketConn(std::move(tunnel), Sender::Client) {}
};

}  // namespace lunvo::transport::trusttunnel
