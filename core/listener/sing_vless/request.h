#pragma once
// The VLESS request as the server reads it, and the stream the handler sees: the response (a
// zero version and no addons) rides in front of the first bytes the server writes.
//
// Request, numbers big-endian: version 0 (1) | user UUID (16) | addons length L (1) | addons
// (L, a protobuf message: 1 Flow text, 2 Seed bytes) | command (1: 1 TCP, 2 UDP, 3 multiplex) |
// then, unless the command is 3: port (2) | address type (1: IPv4, 2 name, 3 IPv6) | address.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "common/base/netconn.h"
#include "common/net/forwarding_conn.h"
#include "transport/vless/vless.h"

namespace lunvo::listener::sing_vless {

struct Request {
  std::array<uint8_t, 16> User{};
  transport::vless::Addons Addons;
  uint8_t Command = 0;
  Addr Destination;  // unset for command 3
};

// Decodes the protobuf addons message (unknown fields are skipped).
Result<transport::vless::Addons> DecodeAddons(std::span<const std::byte> b);

// Reads one request from conn. Fails with "unknown version: N", a bad address type or addons,
// or the read's error.
Task<Result<Request>> ReadRequest(NetConn& conn);

// The stream the handler gets: the response goes out with the first write.
class ServerConn final : public common::net::ForwardingConn {
public:
  explicit ServerConn(NetConnPtr&& stream) : BasicForwardingConn(std::move(stream)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return responded_; }
  size_t FrontHeadroom() const { return responded_ ? 0 : 2; }

private:
  std::atomic<bool> responded_{false};
};

}  // namespace lunvo::listener::sing_vless
