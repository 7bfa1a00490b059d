/*
 * Reads the head of a VLESS request and frames the reply to it. ReadRequest takes exactly the
 * bytes of the head, in wire order, so the payload is left unread on the connection. It passes the
 * addons block to DecodeAddons, which walks it as protobuf fields. On the way back,
 * ServerConn::Write puts the response head before the first data.
 */
#include "listener/sing_vless/request.h"

#include <vector>

#include "common/net/read_full.h"

namespace lunvo::listener::sing_vless {
namespace {

// Takes seven bits per byte, lowest group first, and moves b past what it used: 0xac 0x02 gives 44
// + (2 << 7) = 300. Fails when the input runs out or the tenth byte still has its continuation bit
// set.
bool varint(std::span<const std::byte>& b, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (b.empty()) return false;
    const uint8_t c = uint8_t(b[0]);
    b = b.subspan(1);
    v |= uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

Error badAddons() { return Error::New("vless: malformed addons"); }

}  // namespace

Result<transport::vless::Addons> DecodeAddons(std::span<const std::byte> b) {
  transport::vless::Addons a;
  while (!b.empty()) {
    uint64_t tag = 0;
    if (!varint(b, tag)) return Fail(badAddons());
    // The low three bits are the wire type and the rest the field number: 0x0a is field 1, type 2.
    // Unknown fields are skipped by their wire type.
    const uint64_t field = tag >> 3;
    switch (tag & 7) {
      case 0: {
        uint64_t skip = 0;
        if (!varint(b, skip)) return Fail(badAddons());
        break;
      }
      case 1:
        if (b.size() < 8) return Fail(badAddons());
        b = b.subspan(8);
        break;
      case 2: {
        uint64_t n = 0;
        // n is compared as 64 bits before it is narrowed, so the string and the subspan stay
        // inside b.
        if (!varint(b, n) || n > b.size()) return Fail(badAddons());
        std::string v(reinterpret_cast<const char*>(b.data()), size_t(n));
        b = b.subspan(size_t(n));
        if (field == 1) a.Flow = std::move(v);
        if (field == 2) a.Seed = std::move(v);
        break;
      }
      case 5:
        if (b.size() < 4) return Fail(badAddons());
        b = b.subspan(4);
        break;
      default: return Fail(badAddons());
    }
  }
  return a;
}

Task<Result<Request>> ReadRequest(NetConn& conn) {
  using common::net::ReadFull;
  std::array<std::byte, 18> head{};  // version, user, addons length
  if (auto r = co_await ReadFull(conn, head); !r) co_return std::unexpected(r.error());
  if (head[0] != std::byte{0}) co_return Fail(fmt::format("unknown version: {}", int(head[0])));
  Request req;
  std::memcpy(req.User.data(), head.data() + 1, 16);
  if (const size_t n = size_t(head[17]); n > 0) {
    std::vector<std::byte> addons(n);
    if (auto r = co_await ReadFull(conn, addons); !r) co_return std::unexpected(r.error());
    auto a = DecodeAddons(addons);
    if (!a) co_return std::unexpected(a.error());
    req.Addons = std::move(*a);
  }
  std::array<std::byte, 1> cmd{};
  if (auto r = co_await ReadFull(conn, cmd); !r) co_return std::unexpected(r.error());
  req.Command = uint8_t(cmd[0]);
  // A mux request carries no port or address, so reading on would eat payload. Destination keeps
  // its default.
  if (req.Command == transport::vless::kCommandMux) co_return req;
  std::array<std::byte, 3> pa{};  // port, address type
  if (auto r = co_await ReadFull(conn, pa); !r) co_return std::unexpected(r.error());
  // The port is big-endian: 0x01 0xbb gives 443.
  const uint16_t port = uint16_t(uint16_t(pa[0]) << 8 | uint16_t(pa[1]));
  const std::string net = req.Command == transport::vless::kCommandUDP ? "udp" : "tcp";
  // Fits the longest domain: one length byte plus 255 characters.
  std::array<std::byte, 256> addr{};
  switch (uint8_t(pa[2])) {
    case transport::vless::kAtypIPv4:
    case transport::vless::kAtypIPv6: {
      const size_t n = uint8_t(pa[2]) == transport::vless::kAtypIPv4 ? 4 : 16;
      if (auto r = co_await ReadFull(conn, std::span(addr).first(n)); !r) co_return std::unexpected(r.error());
      req.Destination = Addr::FromIp(net, IpAddr::FromSlice(std::span(reinterpret_cast<const uint8_t*>(addr.data()), n)), port);
      break;
    }
    case transport::vless::kAtypDomain: {
      if (auto r = co_await ReadFull(conn, std::span(addr).first(1)); !r) co_return std::unexpected(r.error());
      const size_t n = size_t(addr[0]);
      if (auto r = co_await ReadFull(conn, std::span(addr).subspan(1, n)); !r) co_return std::unexpected(r.error());
      req.Destination = Addr::Socks(std::string_view(reinterpret_cast<const char*>(addr.data()) + 1, n), port, net);
      break;
    }
    default: co_return Fail(fmt::format("vless: unknown address type: {}", int(pa[2])));
  }
  co_return req;
}

Task<Result<size_t>> ServerConn::Write(std::span<const std::byte> b) {
  if (responded_) co_return co_await inner_->Write(b);
  // The two leading bytes stay zero: version 0 and no addons. They go out in one write with the
  // data, and the returned count leaves them out.
  std::vector<std::byte> first(2 + b.size());
  std::memcpy(first.data() + 2, b.data(), b.size());
  auto w = co_await inner_->Write(first);
  if (!w) co_return std::unexpected(w.error());
  responded_ = true;
  co_return b.size();
}

}  // namespace lunvo::listener::sing_vless
