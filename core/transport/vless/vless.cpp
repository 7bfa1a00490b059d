/*
 * Frames a stream for VLESS by putting a request header in front of the first bytes written and
 * taking a response header off before the first bytes read. DstAddrOf turns an address into its
 * wire form and EncodeRequest joins it with the user id, addons and payload. Conn keeps one flag
 * per direction, so a read does not wait for a write or the reverse, and once a flag is set that
 * direction passes straight to the inner connection. NewConn stacks Vision on top when the flow
 * asks for it. PacketConn adds only length prefixes.
 */
#include "transport/vless/vless.h"

#include <cstring>

#include "common/net/read_full.h"
#include "common/pool/alloc.h"
#include "transport/vless/vision/conn.h"

namespace lunvo::transport::vless {

namespace {
// Base-128 with the low seven bits first; a set high bit means another byte follows. 200 goes out
// as C8 01, and 16 as the single byte 10.
void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += char(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out += char(v);
}
}  // namespace

std::string Addons::Encode() const {
  std::string out;
  if (!Flow.empty()) {
    // Field number 1 shifted left by three, plus wire type 2 for length-delimited data, gives 0A;
    // field 2 gives 12 below.
    out += char(0x0A);
    varint(out, Flow.size());
    out += Flow;
  }
  if (!Seed.empty()) {
    out += char(0x12);
    varint(out, Seed.size());
    out += Seed;
  }
  return out;
}

const Error& ErrShortBuffer() {
  // Allocated once and never deleted, so the reference stays valid even while statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}

Result<DstAddr> DstAddrOf(const Addr& addr, bool udp) {
  DstAddr d;
  d.UDP = udp;
  d.Port = addr.Port();
  if (addr.IsIp()) {
    const IpAddr& ip = addr.Ip();
    if (ip.Is4() || ip.Is4In6()) {
      d.AddrType = kAtypIPv4;
      auto b = ip.As4();
      d.Addr.assign(b.begin(), b.end());
    } else {
      d.AddrType = kAtypIPv6;
      d.Addr.assign(ip.Bytes().begin(), ip.Bytes().end());
    }
    return d;
  }
  if (!addr.IsFqdn() || addr.Fqdn().empty()) return Failf("vless: address {} has no host", addr.String());
  const std::string& name = addr.Fqdn();
  // The length travels in one byte, so 255 still fits while 256 would wrap to 0.
  if (name.size() > 255) return Failf("vless: host name of {} bytes is longer than 255", name.size());
  d.AddrType = kAtypDomain;
  d.Addr.push_back(uint8_t(name.size()));
  d.Addr.insert(d.Addr.end(), name.begin(), name.end());
  return d;
}

Result<std::vector<std::byte>> EncodeRequest(const Client& client, const DstAddr& dst, std::span<const std::byte> payload) {
  std::string addons;
  if (client.addons) addons = client.addons->Encode();
  if (addons.size() > 255) return Failf("vless: addons of {} bytes do not fit", addons.size());
  std::vector<std::byte> b;
  // 22 is the fixed part: version 1, uuid 16, addons length 1, command 1, port 2 and address type
  // 1.
  b.reserve(22 + addons.size() + dst.Addr.size() + payload.size());
  auto push = [&b](uint8_t v) { b.push_back(std::byte(v)); };
  push(0);
  for (uint8_t u : client.uuid) push(u);
  push(uint8_t(addons.size()));
  for (char c : addons) push(uint8_t(c));
  // A mux request ends at its command byte; the port and address in dst are ignored.
  if (dst.Mux) {
    push(kCommandMux);
  } else {
    push(dst.UDP ? kCommandUDP : kCommandTCP);
    // High byte first: port 443 is 01 BB.
    push(uint8_t(dst.Port >> 8));
    push(uint8_t(dst.Port));
    push(dst.AddrType);
    for (uint8_t v : dst.Addr) push(v);
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Conn::Conn(NetConnPtr&& inner, const Client& client, DstAddr dst)
    : common::net::ForwardingConn(std::move(inner)), client_(client), dst_(std::move(dst)) {}

// Header and data leave in one inner write, and an empty b still sends the header.
Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  if (sent_) co_return co_await inner_->Write(b);
  auto req = EncodeRequest(client_, dst_, b);
  if (!req) co_return std::unexpected(req.error());
  auto w = co_await inner_->Write(*req);
  if (!w) co_return std::unexpected(w.error());
  sent_ = true;
  // The inner count includes the header, so the caller gets the size of its own data instead.
  co_return b.size();
}

Task<Result<void>> Conn::WriteBuffer(buf::Buffer&& b) {
  // Owned by the coroutine frame, so the buffer outlives any suspension of the writes below.
  buf::Buffer owned = std::move(b);
  if (sent_) co_return co_await inner_->WriteBuffer(std::move(owned));
  auto w = co_await Write(owned.Bytes());
  if (!w) co_return std::unexpected(w.error());
  co_return Result<void>{};
}

Task<Result<void>> Conn::recvResponse() {
  // Read into a member over as many calls as it takes: a read that times out or is cancelled
  // inside the response keeps its place for the next call.
  if (resp_got_ < 2) {
    if (auto r = co_await common::net::ReadFullFrom(*inner_, std::span(resp_).first(2), resp_got_); !r) {
      co_return std::unexpected(r.error());
    }
    if (resp_[0] != std::byte{0}) co_return std::unexpected(Error::New("unexpected response version"));
  }
  // A response starting 00 03 gives n = 5. resp_got_ counts from the start of the header, so the
  // second read continues after the two bytes already held. The largest n, 257, just fills resp_.
  const size_t n = 2 + size_t(uint8_t(resp_[1]));  // the addons are skipped, unread
  if (auto r = co_await common::net::ReadFullFrom(*inner_, std::span(resp_).first(n), resp_got_); !r) {
    co_return std::unexpected(r.error());
  }
  received_ = true;
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (!received_) {
    if (auto r = co_await recvResponse(); !r) co_return std::unexpected(r.error());
  }
  co_return co_await inner_->Read(b);
}

Task<Result<void>> Conn::ReadBuffer(buf::Buffer& b) {
  if (!received_) {
    if (auto r = co_await recvResponse(); !r) co_return std::unexpected(r.error());
  }
  co_return co_await inner_->ReadBuffer(b);
}

Result<NetConnPtr> NewConn(NetConnPtr&& conn, const Client& client, DstAddr dst) {
  // Taken before the move; the pointer stays good because only ownership passes into the wrapper.
  // Vision gets it to reach the connection under the VLESS framing.
  NetConn* below = conn.get();
  NetConnPtr v = std::make_unique<Conn>(std::move(conn), client, std::move(dst));
  if (!client.addons || client.addons->Flow != kFlowVision) return v;
  auto vc = vision::NewConn(std::move(v), below, client.uuid);
  if (!vc) {
    (void)v->Close();
    return Fail(vc.error());
  }
  return std::move(*vc);
}

namespace {
Task<Result<size_t>> readLength(NetConn& c) {
  std::array<std::byte, 2> h{};
  if (auto r = co_await common::net::ReadFull(c, h); !r) co_return std::unexpected(r.error());
  co_return (size_t(uint8_t(h[0])) << 8) | uint8_t(h[1]);
}
}  // namespace

Task<Result<std::pair<size_t, Addr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto l = co_await readLength(*conn_);
  if (!l) co_return std::unexpected(l.error());
  if (*l > buf.size()) {
    // Read the datagram whole and drop it, so the stream stays at a length field.
    auto sink = pool::Get(int64_t(*l));
    if (auto r = co_await common::net::ReadFull(*conn_, std::span(sink.data(), *l)); !r) {
      co_return std::unexpected(r.error());
    }
    co_return std::unexpected(ErrShortBuffer());
  }
  if (auto r = co_await common::net::ReadFull(*conn_, buf.first(*l)); !r) co_return std::unexpected(r.error());
  // The frames carry no source address, so the fixed remote is reported.
  co_return std::make_pair(*l, remote_);
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const Addr&) {
  if (buf.size() > 65535) co_return std::unexpected(Error::New(fmt::format("vless: datagram of {} bytes is too long", buf.size())));
  // Big-endian length; the check above keeps it within two bytes. Nothing else may be written
  // between it and the body, or the peer loses the datagram boundaries.
  std::array<std::byte, 2> h{std::byte(buf.size() >> 8), std::byte(buf.size())};
  if (auto w = co_await conn_->Write(h); !w) co_return std::unexpected(w.error());
  co_return co_await conn_->Write(buf);
}

Task<Result<PacketRead>> PacketConn::WaitReadFrom() {
  auto l = co_await readLength(*conn_);
  if (!l) co_return std::unexpected(l.error());
  // Sized from the length just read, so this path has no short-buffer case.
  auto b = buf::NewSize(*l);
  if (auto r = co_await common::net::ReadFull(*conn_, b.FreeBytes().first(*l)); !r) co_return std::unexpected(r.error());
  // The bytes were read into free space; this makes them part of the buffer's content, and only
  // after the whole datagram has arrived.
  b.Extend(*l);
  co_return PacketRead{std::move(b), remote_};
}

}  // namespace lunvo::transport::vless
