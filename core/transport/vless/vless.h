#pragma once
// The client side of the VLESS framing: the request header sent with the first write, the
// response header consumed before the first read, and UDP datagrams over one stream.

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "common/base/stream_packet_conn.h"
#include "common/base/netconn.h"
#include "common/net/forwarding_conn.h"
#include "common/net/helpers.h"

namespace lunvo::transport::vless {

inline constexpr uint8_t kCommandTCP = 1, kCommandUDP = 2, kCommandMux = 3;
inline constexpr uint8_t kAtypIPv4 = 1, kAtypDomain = 2, kAtypIPv6 = 3;
inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

// The protobuf message both headers carry: field 1 Flow (string), field 2 Seed (bytes).
struct Addons {
  std::string Flow;
  std::string Seed;
  // proto3 encoding: empty fields are left out.
  std::string Encode() const;
};

struct Client {
  std::array<uint8_t, 16> uuid{};
  std::optional<Addons> addons;
};

struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = kAtypIPv4;
  std::vector<uint8_t> Addr;  // 4 bytes, length byte + name, or 16 bytes
  uint16_t Port = 0;
  bool Mux = false;
};

// The destination of addr in VLESS form; a name longer than 255 bytes fails.
Result<DstAddr> DstAddrOf(const Addr& addr, bool udp);

// The request header followed by payload.
Result<std::vector<std::byte>> EncodeRequest(const Client& client, const DstAddr& dst, std::span<const std::byte> payload);

class Conn final : public common::net::ForwardingConn, public common::net::HandshakeNeeder {
public:
  Conn(NetConnPtr&& inner, const Client& client, DstAddr dst);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override;
  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return sent_; }
  bool NeedHandshake() const override { return !sent_; }

private:
  Task<Result<void>> recvResponse();

  Client client_;
  DstAddr dst_;
  std::atomic<bool> received_{false};
  std::atomic<bool> sent_{false};
  std::array<std::byte, 2 + 255> resp_{};  // the response header: version, addons length, addons
  size_t resp_got_ = 0;                     // bytes of it read so far
};

// conn wrapped for client and dst; with the flow xtls-rprx-vision, inside Vision, which needs a
// finished TLS 1.3 layer at the top of conn's chain (see vision::NewConn). On failure the
// stack made of conn is closed.
Result<NetConnPtr> NewConn(NetConnPtr&& conn, const Client& client, DstAddr dst);

// UDP datagrams over a VLESS stream to one destination: each one a 2-byte length and its bytes.
class PacketConn final : public StreamPacketConn {
public:
  PacketConn(NetConnPtr&& conn, Addr remote) : StreamPacketConn(std::move(conn)), remote_(std::move(remote)) {}

  // A datagram longer than buf is read and dropped, and the call fails with "short buffer";
  // the next read starts at the next datagram.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  // to is ignored: the destination was fixed by the request. Datagrams over 65535 bytes fail.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  Task<Result<PacketRead>> WaitReadFrom() override;

private:
  Addr remote_;
};

// "short buffer"
const Error& ErrShortBuffer();

}  // namespace lunvo::transport::vless
