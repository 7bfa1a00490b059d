#pragma once
// The packet-address encoding: a UDP stream opened to a reserved destination name, in which
// every datagram starts with its own address (type 1 IPv4 or 2 IPv6, the address bytes, the
// port big-endian), so one stream serves every destination of a flow.

#include <string_view>

#include "common/base/netconn.h"
#include "common/base/stream_packet_conn.h"

namespace lunvo::transport::vmess {

// The destination name that marks a packet-address stream; the request names it on port 443.
inline constexpr std::string_view kPacketAddrHost = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kPacketAddrPort = 443;

// The address prefix followed by payload; only IP destinations can be written.
Result<std::vector<std::byte>> EncodePacketAddr(const Addr& to, std::span<const std::byte> payload);
// The address at the front of b and the prefix's length.
Result<std::pair<Addr, size_t>> DecodePacketAddr(std::span<const std::byte> b);

// Datagrams with their addresses over inner, a packet connection to the reserved destination.
class PacketAddrConn final : public NetPacketConn {
public:
  explicit PacketAddrConn(NetPacketConnPtr&& inner) : inner_(std::move(inner)) {}

  // A datagram whose payload is longer than buf fails with "short buffer".
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  NetPacketConn* Upstream() const override { return inner_.get(); }

private:
  NetPacketConnPtr inner_;
};

// Datagrams over a stream that keeps their bounds (a VMess UDP stream: one write is one
// datagram, one read gives one datagram); the destination was fixed when the stream opened,
// so addresses are ignored on writes and reads report remote.
class DatagramStreamConn final : public StreamPacketConn {
public:
  DatagramStreamConn(NetConnPtr&& stream, Addr remote) : StreamPacketConn(std::move(stream)), remote_(std::move(remote)) {}

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr&) override { return conn_->Write(buf); }

private:
  Addr remote_;
};

}  // namespace lunvo::transport::vmess
