/*
 * Packs UDP datagrams into length-prefixed frames on one byte stream and takes them apart again.
 * On the way out, WriteTo has EncodeXudpFrame build a complete frame, address included, and sends
 * it with one write. On the way in, ReadFrom takes the metadata length, the metadata and the data
 * off the stream in that order, and ParseFrameMeta interprets the middle part. The first
 * successful write opens the session, and the connection's own destination stands in wherever a
 * datagram names no address.
 */
#include "transport/vmess/xudp.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/net/buffered_conn.h"
#include "common/net/read_full.h"

namespace lunvo::transport::vmess {

namespace {

// Allocated once and left alive on purpose, so the reference stays valid even while other statics
// are being destroyed at exit.
const Error& errShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}

}  // namespace

Result<std::vector<uint8_t>> EncodeMuxAddr(const Addr& a) {
  std::vector<uint8_t> out{uint8_t(a.Port() >> 8), uint8_t(a.Port())};
  if (a.IsIp()) {
    const IpAddr ip = a.Ip().Unmap();
    out.push_back(ip.Is4() ? 1 : 3);
    out.insert(out.end(), ip.Bytes().begin(), ip.Bytes().end());
    return out;
  }
  if (!a.IsFqdn() || a.Fqdn().empty()) return Failf("xudp: address {} has no host", a.String());
  const std::string& name = a.Fqdn();
  // The length travels in one byte, where 256 would wrap to 0.
  if (name.size() > 255) return Failf("xudp: host name of {} bytes is longer than 255", name.size());
  out.push_back(2);
  out.push_back(uint8_t(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Result<std::pair<Addr, size_t>> DecodeMuxAddr(std::span<const uint8_t> b) {
  // Four bytes are enough to read the port, the type and, for a name, its length; each case then
  // checks its own full size. Bytes after the address are left to the caller, who gets the count
  // consumed: 7 for IPv4, 19 for IPv6, 15 for example.com.
  if (b.size() < 4) return Fail("xudp: address truncated");
  const uint16_t port = uint16_t((b[0] << 8) | b[1]);
  switch (b[2]) {
    case 1:
    case 3: {
      const size_t n = b[2] == 1 ? 4 : 16;
      if (b.size() < 3 + n) return Fail("xudp: address truncated");
      return std::pair{Addr::FromIp("udp", IpAddr::FromSlice(b.subspan(3, n)), port), 3 + n};
    }
    case 2: {
      const size_t n = b[3];
      if (n == 0 || b.size() < 4 + n) return Fail("xudp: address truncated");
      const std::string_view name(reinterpret_cast<const char*>(b.data() + 4), n);
      return std::pair{Addr::Socks(name, port, "udp"), 4 + n};
    }
    default:
      return Failf("xudp: unknown address type {}", b[2]);
  }
}

Result<std::vector<std::byte>> EncodeXudpFrame(bool first, const Addr& dst, const GlobalID& id,
                                               std::span<const std::byte> payload) {
  if (payload.size() > 65535) return Failf("xudp: datagram of {} bytes is too long", payload.size());
  auto addr = EncodeMuxAddr(dst);
  if (!addr) return Fail(addr.error());
  // The 5 counts the session id (2), status, option and network bytes. With an IPv4 address of 7
  // bytes that makes 12, or 20 with the id. The buffer is sized exactly from this, so a field
  // added below has to be counted here too.
  const size_t meta = 5 + addr->size() + (first ? id.size() : 0);
  std::vector<std::byte> out(2 + meta + 2 + payload.size());
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  *p++ = uint8_t(meta >> 8);
  *p++ = uint8_t(meta);
  *p++ = 0;  // session id 0: one session per stream
  *p++ = 0;
  *p++ = first ? kMuxStatusNew : kMuxStatusKeep;
  *p++ = kMuxOptionData;
  *p++ = kMuxNetworkUDP;
  std::memcpy(p, addr->data(), addr->size());
  p += addr->size();
  if (first) {
    std::memcpy(p, id.data(), id.size());
    p += id.size();
  }
  *p++ = uint8_t(payload.size() >> 8);
  *p++ = uint8_t(payload.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  return out;
}

Result<FrameMeta> ParseFrameMeta(std::span<const uint8_t> meta) {
  if (meta.size() < 4) return Failf("xudp: frame metadata of {} bytes", meta.size());
  FrameMeta m{.session = uint16_t((meta[0] << 8) | meta[1]), .status = meta[2], .option = meta[3], .addr = {}};
  if ((m.status == kMuxStatusNew || m.status == kMuxStatusKeep) && meta.size() > 4) {
    if (meta[4] == kMuxNetworkUDP) {
      // With exactly 5 bytes of metadata this span is empty and the decoder rejects it. Bytes
      // after the address, such as the global id of a "new" frame, are ignored.
      auto a = DecodeMuxAddr(meta.subspan(5));
      if (!a) return Fail(a.error());
      m.addr = std::move(a->first);
    }
  }
  return m;
}

GlobalID XudpGlobalID(std::string_view source) {
  // Drawn on the first call, and the static's initialisation is thread-safe. Ids are therefore
  // stable within one process but differ after a restart.
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    RAND_bytes(k.data(), int(k.size()));
    return k;
  }();
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(source.data()), source.size(),
       mac.data(), &len);
  GlobalID id{};
  // Only the first 8 of the 32 MAC bytes are kept.
  std::memcpy(id.data(), mac.data(), id.size());
  return id;
}

XudpPacketConn::XudpPacketConn(NetConnPtr&& stream, Addr dst, GlobalID id)
    // Frame heads are a few bytes: read ahead so each one costs no system call of its own.
    : StreamPacketConn(common::net::NewBufferedConn(std::move(stream))), dst_(std::move(dst)), id_(id) {}

Task<Result<size_t>> XudpPacketConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  // A destination without host and port falls back to the one given at construction.
  const Addr& target = to.HasAddrPort() ? to : dst_;
  auto frame = EncodeXudpFrame(!opened_, target, id_, buf);
  if (!frame) co_return std::unexpected(frame.error());
  auto w = co_await conn_->Write(*frame);
  if (!w) co_return std::unexpected(w.error());
  // Set only after a successful write, so if the first one fails the next attempt still sends a
  // "new" frame with the id.
  opened_ = true;
  co_return buf.size();
}

Task<Result<std::pair<size_t, Addr>>> XudpPacketConn::ReadFrom(std::span<std::byte> buf) {
  for (;;) {
    std::array<uint8_t, 2> lb{};
    if (auto r = co_await common::net::ReadFull(*conn_, std::as_writable_bytes(std::span(lb))); !r) {
      co_return std::unexpected(r.error());
    }
    const size_t ml = (size_t(lb[0]) << 8) | lb[1];
    std::vector<uint8_t> meta(ml);
    if (auto r = co_await common::net::ReadFull(*conn_, std::as_writable_bytes(std::span(meta))); !r) {
      co_return std::unexpected(r.error());
    }
    auto m = ParseFrameMeta(meta);
    if (!m) co_return std::unexpected(m.error());
    size_t dl = 0;
    // The data length is read before the frame is judged, because skipped frames can carry data
    // that has to be consumed as well.
    if (m->option & kMuxOptionData) {
      if (auto r = co_await common::net::ReadFull(*conn_, std::as_writable_bytes(std::span(lb))); !r) {
        co_return std::unexpected(r.error());
      }
      dl = (size_t(lb[0]) << 8) | lb[1];
    }
    if (m->status < kMuxStatusNew || m->status > kMuxStatusKeepAlive) {
      co_return std::unexpected(Error::New(fmt::format("xudp: unknown frame status {}", m->status)));
    }
    if (m->session == 0 && m->status == kMuxStatusEnd) co_return std::unexpected(errors::EOF_());
    // Only "keep" frames of session 0 with data reach the caller; a "new" frame from the server is
    // skipped like a keep-alive. A data length of 0 still counts as a datagram and returns 0
    // bytes.
    const bool deliver = m->session == 0 && m->status == kMuxStatusKeep && (m->option & kMuxOptionData);
    if (!deliver || dl > buf.size()) {
      // Skipped or too long for the caller: read the data whole so the next frame starts clean.
      std::vector<std::byte> sink(dl);
      if (auto r = co_await common::net::ReadFull(*conn_, sink); !r) co_return std::unexpected(r.error());
      if (deliver) co_return std::unexpected(errShortBuffer());
      continue;
    }
    if (auto r = co_await common::net::ReadFull(*conn_, buf.first(dl)); !r) co_return std::unexpected(r.error());
    co_return std::pair{dl, m->addr ? *m->addr : dst_};
  }
}

}  // namespace lunvo::transport::vmess
