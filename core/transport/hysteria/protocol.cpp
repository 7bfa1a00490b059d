#include "transport/hysteria/protocol.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/base/netip.h"
#include "common/net/read_full.h"

namespace lunvo::transport::hysteria {

namespace {

constexpr size_t kMaxField = 0xFFFF;

void put8(Bytes& b, uint8_t v) { b.push_back(std::byte(v)); }
void put16(Bytes& b, uint16_t v) {
  put8(b, uint8_t(v >> 8));
  put8(b, uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}
void put64(Bytes& b, uint64_t v) {
  put32(b, uint32_t(v >> 32));
  put32(b, uint32_t(v));
}
void putBytes(Bytes& b, std::span<const std::byte> s) { b.insert(b.end(), s.begin(), s.end()); }
void putText(Bytes& b, std::string_view s) { putBytes(b, std::as_bytes(std::span(s.data(), s.size()))); }

uint16_t get16(const std::byte* p) { return uint16_t((uint16_t(p[0]) << 8) | uint16_t(p[1])); }
uint32_t get32(const std::byte* p) { return (uint32_t(get16(p)) << 16) | get16(p + 2); }
uint64_t get64(const std::byte* p) { return (uint64_t(get32(p)) << 32) | get32(p + 4); }

std::string textOf(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

Result<void> fits(std::string_view what, size_t n) {
  if (n > kMaxField) return std::unexpected(Error::New(fmt::format("hysteria: {} of {} bytes does not fit its 16-bit length", what, n)));
  return {};
}

Bytes hello(uint8_t first, uint64_t a, uint64_t b, std::span<const std::byte> tail) {
  Bytes out;
  out.reserve(kHelloFixedSize + tail.size());
  put8(out, first);
  put64(out, a);
  put64(out, b);
  put16(out, uint16_t(tail.size()));
  putBytes(out, tail);
  return out;
}

const Error& errShortWrite() {
  static const Error e = Error::New("short write");
  return e;
}

Task<Result<void>> writeAll(NetConn& w, Result<Bytes> enc) {
  if (!enc) co_return std::unexpected(enc.error());
  auto n = co_await w.Write(*enc);
  if (!n) co_return std::unexpected(n.error());
  if (*n != enc->size()) co_return std::unexpected(errShortWrite());
  co_return Result<void>{};
}

// The fixed part, then the variable bytes it announces at `lenAt`. An end inside the message is
// an unexpected end even when it falls between the two parts.
Task<Result<std::pair<Bytes, Bytes>>> readMessage(NetConn& r, size_t fixed, size_t lenAt) {
  Bytes head(fixed);
  if (auto ok = co_await common::net::ReadFull(r, head); !ok) co_return std::unexpected(ok.error());
  Bytes tail(get16(head.data() + lenAt));
  if (!tail.empty()) {
    auto ok = co_await common::net::ReadFull(r, tail);
    if (!ok) {
      if (ok.error().Is(errors::EOF_())) co_return std::unexpected(errors::UnexpectedEOF());
      co_return std::unexpected(ok.error());
    }
  }
  co_return std::pair{std::move(head), std::move(tail)};
}

}  // namespace

Result<Bytes> EncodeClientHello(uint64_t sendBPS, uint64_t recvBPS, std::span<const std::byte> auth) {
  if (auto ok = fits("auth", auth.size()); !ok) return std::unexpected(ok.error());
  return hello(kProtocolVersion, sendBPS, recvBPS, auth);
}

Result<Bytes> EncodeServerHello(const ServerHello& h) {
  if (auto ok = fits("message", h.Message.size()); !ok) return std::unexpected(ok.error());
  return hello(h.OK ? 1 : 0, h.SendBPS, h.RecvBPS, std::as_bytes(std::span(h.Message.data(), h.Message.size())));
}

Result<Bytes> EncodeClientRequest(bool udp, std::string_view host, uint16_t port) {
  if (auto ok = fits("host", host.size()); !ok) return std::unexpected(ok.error());
  Bytes out;
  out.reserve(5 + host.size());
  put8(out, udp ? 1 : 0);
  put16(out, uint16_t(host.size()));
  putText(out, host);
  put16(out, port);
  return out;
}

Result<Bytes> EncodeServerResponse(const ServerResponse& r) {
  if (auto ok = fits("message", r.Message.size()); !ok) return std::unexpected(ok.error());
  Bytes out;
  out.reserve(kResponseFixedSize + r.Message.size());
  put8(out, r.OK ? 1 : 0);
  put32(out, r.UDPSessionID);
  put16(out, uint16_t(r.Message.size()));
  putText(out, r.Message);
  return out;
}

Task<Result<void>> WriteClientHello(NetConn& w, uint64_t sendBPS, uint64_t recvBPS, std::span<const std::byte> auth) {
  return writeAll(w, EncodeClientHello(sendBPS, recvBPS, auth));
}
Task<Result<void>> WriteServerHello(NetConn& w, const ServerHello& h) { return writeAll(w, EncodeServerHello(h)); }
Task<Result<void>> WriteClientRequest(NetConn& w, bool udp, std::string_view host, uint16_t port) {
  return writeAll(w, EncodeClientRequest(udp, host, port));
}
Task<Result<void>> WriteServerResponse(NetConn& w, const ServerResponse& r) {
  return writeAll(w, EncodeServerResponse(r));
}

Task<Result<ClientHello>> ReadClientHello(NetConn& r) {
  auto m = co_await readMessage(r, kHelloFixedSize, 17);
  if (!m) co_return std::unexpected(m.error());
  const Bytes& h = m->first;
  if (uint8_t(h[0]) != kProtocolVersion)
    co_return std::unexpected(Error::New(fmt::format("hysteria: unsupported protocol version {}", uint8_t(h[0]))));
  co_return ClientHello{get64(h.data() + 1), get64(h.data() + 9), std::move(m->second)};
}

Task<Result<ServerHello>> ReadServerHello(NetConn& r) {
  auto m = co_await readMessage(r, kHelloFixedSize, 17);
  if (!m) co_return std::unexpected(m.error());
  const Bytes& h = m->first;
  co_return ServerHello{uint8_t(h[0]) == 1, get64(h.data() + 1), get64(h.data() + 9), textOf(m->second)};
}

Task<Result<ClientRequest>> ReadClientRequest(NetConn& r) {
  // The port follows the host, so the host length comes first and the port with the host.
  Bytes head(3);
  if (auto ok = co_await common::net::ReadFull(r, head); !ok) co_return std::unexpected(ok.error());
  Bytes rest(size_t(get16(head.data() + 1)) + 2);
  auto ok = co_await common::net::ReadFull(r, rest);
  if (!ok) {
    if (ok.error().Is(errors::EOF_())) co_return std::unexpected(errors::UnexpectedEOF());
    co_return std::unexpected(ok.error());
  }
  const size_t h = rest.size() - 2;
  co_return ClientRequest{uint8_t(head[0]) == 1, textOf(std::span(rest).first(h)), get16(rest.data() + h)};
}

Task<Result<ServerResponse>> ReadServerResponse(NetConn& r) {
  auto m = co_await readMessage(r, kResponseFixedSize, 5);
  if (!m) co_return std::unexpected(m.error());
  const Bytes& h = m->first;
  co_return ServerResponse{uint8_t(h[0]) == 1, get32(h.data() + 1), textOf(m->second)};
}

const Error& ErrInvalidDataLength() {
  static const Error e = Error::New("invalid data length");
  return e;
}

Result<Bytes> Pack(const UdpMessage& m) {
  if (auto ok = fits("host", m.Host.size()); !ok) return std::unexpected(ok.error());
  if (auto ok = fits("data", m.Data.size()); !ok) return std::unexpected(ok.error());
  Bytes out;
  out.reserve(m.Size());
  put32(out, m.SessionID);
  put16(out, uint16_t(m.Host.size()));
  putText(out, m.Host);
  put16(out, m.Port);
  put16(out, m.MsgID);
  put8(out, m.FragID);
  put8(out, m.FragCount);
  put16(out, uint16_t(m.Data.size()));
  putBytes(out, m.Data);
  return out;
}

Result<UdpMessage> Unpack(std::span<const std::byte> d) {
  // The fields in order; running out inside one is an unexpected end, before the first a plain one.
  auto shortRead = [&]() -> Result<UdpMessage> {
    return std::unexpected(d.empty() ? errors::EOF_() : errors::UnexpectedEOF());
  };
  if (d.size() < 6) return shortRead();
  UdpMessage m;
  m.SessionID = get32(d.data());
  const size_t h = get16(d.data() + 4);
  if (d.size() < 6 + h + 8) return shortRead();
  m.Host = textOf(d.subspan(6, h));
  const std::byte* p = d.data() + 6 + h;
  m.Port = get16(p);
  m.MsgID = get16(p + 2);
  m.FragID = uint8_t(p[4]);
  m.FragCount = uint8_t(p[5]);
  const size_t n = get16(p + 6);
  const size_t left = d.size() - (6 + h + 8);
  if (n != left) return std::unexpected(ErrInvalidDataLength());
  m.Data = d.subspan(6 + h + 8, n);
  return m;
}

Result<std::vector<UdpMessage>> FragUDPMessage(size_t maxSize, const UdpMessage& m) {
  if (m.Size() <= maxSize) return std::vector<UdpMessage>{m};
  const size_t overhead = m.Host.size() + kUdpMessageOverhead;
  if (maxSize <= overhead)
    return std::unexpected(Error::New(fmt::format(
        "hysteria: a datagram of at most {} bytes leaves no room for data beside a host of {} bytes", maxSize,
        m.Host.size())));
  const size_t room = maxSize - overhead;
  const size_t n = (m.Data.size() + room - 1) / room;
  if (n > 255)
    return std::unexpected(Error::New(fmt::format(
        "hysteria: a UDP payload of {} bytes needs {} fragments of {} bytes, more than 255", m.Data.size(), n, room)));
  std::vector<UdpMessage> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    UdpMessage f = m;
    f.FragID = uint8_t(i);
    f.FragCount = uint8_t(n);
    const size_t from = i * room;
    f.Data = m.Data.subspan(from, std::min(room, m.Data.size() - from));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UdpMessage> Defragger::Feed(UdpMessage m) {
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.MsgID != msgID_) {
    msgID_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    frags_[m.FragID] = Bytes(m.Data.begin(), m.Data.end());
    count_ = 1;
    return std::nullopt;
  }
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  frags_[m.FragID] = Bytes(m.Data.begin(), m.Data.end());
  if (++count_ != frags_.size()) return std::nullopt;
  size_t total = 0;
  for (const auto& f : frags_) total += f->size();
  auto joined = std::make_shared<Bytes>();
  joined->reserve(total);
  for (const auto& f : frags_) joined->insert(joined->end(), f->begin(), f->end());
  UdpMessage out;
  out.SessionID = m.SessionID;
  out.Host = std::move(m.Host);
  out.Port = m.Port;
  out.MsgID = m.MsgID;
  out.FragID = 0;
  out.FragCount = 1;
  out.Data = *joined;
  out.keep = std::move(joined);
  return out;
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport) {
  auto hp = lunvo::SplitHostPort(hostport);
  if (!hp) return std::unexpected(hp.error());
  unsigned port = 0;
  const char* b = hp->port.data();
  const char* e = b + hp->port.size();
  auto [ptr, ec] = std::from_chars(b, e, port);
  if (hp->port.empty() || ec != std::errc() || ptr != e || port > 0xFFFF)
    return std::unexpected(Error::New(fmt::format("invalid port \"{}\"", hp->port)));
  return std::pair{std::move(hp->host), uint16_t(port)};
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return lunvo::JoinHostPort(host, port); }

}  // namespace lunvo::transport::hysteria
