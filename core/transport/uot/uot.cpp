/*
 * Carries UDP packets over a byte stream, where each packet becomes a frame of optional address,
 * two-byte big-endian length and payload. A request, one connect flag and a destination in the
 * SOCKS5 address form, comes before the first frame; frames use a different address form with its
 * own family codes. The client side encodes the request when PacketConn is built and sends it with
 * the first write, while the server side takes it from ReadRequest and passes it to
 * PacketConn::Server. In connect mode frames carry no address and the request's destination stands
 * for it. Reads and writes take separate locks, so one can wait without blocking the other.
 */
#include "transport/uot/uot.h"

#include <cstring>

#include "common/net/read_full.h"
#include "transport/socks5/socks5.h"

namespace lunvo::transport::uot {

namespace {

// PacketConn::ReadFrom switches on these same three values as literals, so a change here has to be
// made there too.
constexpr uint8_t kFamilyIPv4 = 0x00;
constexpr uint8_t kFamilyIPv6 = 0x01;
constexpr uint8_t kFamilyFqdn = 0x02;

// Also writes the payload length in EncodePacket. High byte first: 4000 goes out as 0F A0.
void putPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
}

// Host bytes of addr in the datagram address form, with the three family codes of that form.
Result<std::vector<uint8_t>> appendWith(std::vector<uint8_t> out, const Addr& addr, uint8_t v4, uint8_t v6,
                                        uint8_t fqdn) {
  if (addr.IsIp()) {
    // An IPv4 address mapped into IPv6 is sent as plain IPv4, so the family code and the number of
    // host bytes agree.
    const IpAddr ip = addr.Ip().Is4In6() ? addr.Ip().Unmap() : addr.Ip();
    out.push_back(ip.Is4() ? v4 : v6);
    auto b = ip.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (addr.IsFqdn() && !addr.Fqdn().empty()) {
    const std::string& name = addr.Fqdn();
    // The length goes into one byte; a name of 256 would be written as length 0.
    if (name.size() > 255) return Failf("udp over tcp: domain name too long: {}", name.size());
    out.push_back(fqdn);
    out.push_back(uint8_t(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  } else {
    // An empty domain name ends up here too, matching ParseAddr, which refuses a zero length.
    return Failf("udp over tcp: invalid address: {}", addr.String());
  }
  putPort(out, addr.Port());
  return out;
}

}  // namespace

// Version 0 counts as the current one; any other value that is not kVersion gets the legacy
// address.
std::string_view RequestDestination(uint8_t version) {
  if (version == 0 || version == kVersion) return kMagicAddress;
  return kLegacyMagicAddress;
}

Result<std::vector<uint8_t>> AppendAddr(std::vector<uint8_t> out, const Addr& addr) {
  return appendWith(std::move(out), addr, kFamilyIPv4, kFamilyIPv6, kFamilyFqdn);
}

Result<std::pair<Addr, size_t>> ParseAddr(std::span<const std::byte> p) {
  auto byte = [&](size_t i) { return uint8_t(p[i]); };
  if (p.empty()) return Fail("udp over tcp: short address");
  size_t hostLen = 0, off = 1;
  switch (byte(0)) {
    case kFamilyIPv4: hostLen = 4; break;
    case kFamilyIPv6: hostLen = 16; break;
    case kFamilyFqdn:
      if (p.size() < 2) return Fail("udp over tcp: short address");
      hostLen = byte(1);
      off = 2;
      if (hostLen == 0) return Fail("udp over tcp: empty domain name");
      break;
    default: return Failf("udp over tcp: unknown address family: {}", byte(0));
  }
  // One check covers host and port, so the reads below stay inside p. A name of 11 bytes needs 2 +
  // 11 + 2 = 15.
  if (p.size() < off + hostLen + 2) return Fail("udp over tcp: short address");
  const uint16_t port = uint16_t(byte(off + hostLen) << 8 | byte(off + hostLen + 1));
  const auto* host = reinterpret_cast<const uint8_t*>(p.data()) + off;
  Addr a;
  if (byte(0) == kFamilyFqdn) {
    a = Addr::Socks(std::string_view(reinterpret_cast<const char*>(host), hostLen), port, "udp");
  } else {
    a = Addr::FromIp("udp", IpAddr::FromSlice(std::span(host, hostLen)), port);
  }
  return std::pair{std::move(a), off + hostLen + 2};
}

// A null address leaves the address out, which is the connect mode frame.
Result<std::vector<uint8_t>> EncodePacket(const Addr* to, std::span<const std::byte> payload) {
  if (payload.size() > 0xffff) return Failf("udp over tcp: packet too long: {}", payload.size());
  std::vector<uint8_t> out;
  // Room for the largest frame: payload, length, family, name length, a 255-byte name and port.
  out.reserve(payload.size() + 2 + 1 + 1 + 255 + 2);
  if (to) {
    auto a = AppendAddr(std::move(out), *to);
    if (!a) return Fail(a.error());
    out = std::move(*a);
  }
  putPort(out, uint16_t(payload.size()));
  const auto* b = reinterpret_cast<const uint8_t*>(payload.data());
  out.insert(out.end(), b, b + payload.size());
  return out;
}

Result<std::vector<uint8_t>> EncodeRequest(const Request& request) {
  const Addr& d = request.Destination;
  if (d.IsFqdn() && d.Fqdn().size() > 255) return Failf("udp over tcp: domain name too long: {}", d.Fqdn().size());
  auto a = socks5::AddrFromAddr(d);
  if (!a) return Failf("udp over tcp: invalid address: {}", d.String());
  std::vector<uint8_t> out{uint8_t(request.IsConnect ? 1 : 0)};
  out.insert(out.end(), a->begin(), a->end());
  return out;
}

Task<Result<Request>> ReadRequest(NetConn& conn) {
  static constexpr socks5::ReadAddrRules rules{
      [](uint8_t type) { return Error::New(fmt::format("udp over tcp: unknown address type: {}", type)); },
      [] { return Error::New("udp over tcp: empty domain name"); },
  };
  // The flag and the address type are read first because the type decides how many bytes follow.
  std::array<std::byte, 2> head{};
  if (auto r = co_await common::net::ReadFull(conn, head); !r) co_return Fail(r.error());
  Request req;
  // Any non-zero flag means connect, though EncodeRequest writes only 1.
  req.IsConnect = uint8_t(head[0]) != 0;
  auto a = co_await socks5::ReadAddrAfterType(conn, uint8_t(head[1]), rules);
  if (!a) co_return Fail(a.error());
  req.Destination = *socks5::ToAddr(*a, "udp");  // the reader gives only whole addresses
  co_return req;
}

// The constructor gets no request, so nothing is queued for sending: this side has received the
// request and must not send it back.
std::unique_ptr<PacketConn> PacketConn::Server(NetConnPtr&& conn, std::optional<Request> request) {
  auto pc = std::make_unique<PacketConn>(std::move(conn), std::nullopt);
  if (request) {
    pc->connect_ = request->IsConnect;
    pc->destination_ = std::move(request->Destination);
  }
  return pc;
}

// The base class takes over the connection first, so the locks must get their executor from conn_;
// conn has been moved from by then.
PacketConn::PacketConn(NetConnPtr&& conn, std::optional<Request> request)
    : StreamPacketConn(std::move(conn)),
      readMu_(std::make_unique<AsyncMutex>(conn_->GetExecutor())),
      writeMu_(std::make_unique<AsyncMutex>(conn_->GetExecutor())) {
  if (request) {
    connect_ = request->IsConnect;
    destination_ = request->Destination;
    auto r = EncodeRequest(*request);
    if (r) {
      // Kept until the first WriteTo, so the peer sees no request before a packet is sent.
      pendingRequest_ = std::move(*r);
    } else {
      requestError_ = r.error();  // every write fails with it: packets never go out without it
    }
  }
}

// The lock is held for the whole frame, otherwise two readers could each take parts of the same
// one.
Task<Result<std::pair<size_t, Addr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto turn = co_await readMu_->Scoped();
  if (!turn) co_return std::unexpected(errors::Canceled());
  Addr from = destination_;
  if (!connect_) {
    // Family, then as many bytes as that family needs; the name's length byte comes first.
    std::array<std::byte, 1 + 1 + 255 + 2> head{};
    if (auto r = co_await common::net::ReadFull(*conn_, std::span(head).first(1)); !r) co_return Fail(r.error());
    // have counts the bytes already in head, need those still to come. A name of 11 bytes gives 2
    // and 13; the longest, 255, gives 2 + 257 = 259, exactly the size of head.
    size_t need = 0, have = 1;
    switch (uint8_t(head[0])) {
      case 0x00: need = 4 + 2; break;
      case 0x01: need = 16 + 2; break;
      case 0x02: {
        if (auto r = co_await common::net::ReadFull(*conn_, std::span(head).subspan(1, 1)); !r)
          co_return Fail(r.error());
        have = 2;
        need = size_t(uint8_t(head[1])) + 2;
        break;
      }
      default: co_return Failf("udp over tcp: unknown address family: {}", uint8_t(head[0]));
    }
    if (auto r = co_await common::net::ReadFull(*conn_, std::span(head).subspan(have, need)); !r)
      co_return Fail(r.error());
    // The length always suffices here, but an empty name still fails.
    auto a = ParseAddr(std::span(head).first(have + need));
    if (!a) co_return Fail(a.error());
    from = std::move(a->first);
  }
  std::array<std::byte, 2> len{};
  if (auto r = co_await common::net::ReadFull(*conn_, len); !r) co_return Fail(r.error());
  const size_t length = size_t(uint8_t(len[0])) << 8 | uint8_t(len[1]);
  // A 1500-byte packet read into 1000 bytes returns 1000, with no sign that 500 were dropped. A
  // length of 0 is a valid empty packet.
  const size_t n = std::min(length, buf.size());
  if (n > 0) {
    if (auto r = co_await common::net::ReadFull(*conn_, buf.first(n)); !r) co_return Fail(r.error());
  }
  // The tail that did not fit is read and dropped, so the next frame starts where it should.
  for (size_t rest = length - n; rest > 0;) {
    std::array<std::byte, 2048> sink{};
    const size_t k = std::min(rest, sink.size());
    if (auto r = co_await common::net::ReadFull(*conn_, std::span(sink).first(k)); !r) co_return Fail(r.error());
    rest -= k;
  }
  co_return std::pair{n, std::move(from)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  if (requestError_) co_return Fail(*requestError_);
  // Encoded before taking the lock, so a packet that cannot be framed fails without touching the
  // stream. In connect mode the address passed in is ignored.
  auto frame = EncodePacket(connect_ ? nullptr : &to, buf);
  if (!frame) co_return Fail(frame.error());
  auto turn = co_await writeMu_->Scoped();
  if (!turn) co_return std::unexpected(errors::Canceled());
  std::vector<uint8_t> out;
  // Checked under the lock, so of two simultaneous first writes only one puts the request in
  // front.
  if (!pendingRequest_.empty()) {
    // Copied, not moved: it is cleared only once the write succeeds, so after a failure the next
    // write still starts with it.
    out = pendingRequest_;
    out.insert(out.end(), frame->begin(), frame->end());
  } else {
    out = std::move(*frame);
  }
  auto w = co_await conn_->Write(std::as_bytes(std::span(out)));
  if (!w) co_return Fail(w.error());
  pendingRequest_.clear();
  // Counts the payload alone, without frame header or request.
  co_return buf.size();
}

}  // namespace lunvo::transport::uot
