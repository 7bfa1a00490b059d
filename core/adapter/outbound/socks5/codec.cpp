/*
 * Builds and parses SOCKS5 messages in two settings: a handshake over a stream, where exact byte
 * counts are read, and UDP headers in memory, where lengths are checked against the buffer.
 * ClientHandshake finishes by letting readAddr take the bound address off the stream, while
 * DecodeUDPPacket hands the bytes after its fixed header to ReadSocksAddr. Both parsers know the
 * same three address forms, so a change to the layout belongs in both. Nothing is kept between
 * calls.
 */
#include "adapter/outbound/socks5/codec.h"

#include <array>
#include <cstring>

#include "common/net/read_full.h"

namespace lunvo::adapter::outbound::socks5 {

using common::net::ReadFull;

namespace {

// A view, not a copy: the vector has to outlive the Write that uses it, which holds for locals of
// the awaiting coroutine.
std::span<const std::byte> asBytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

// The address part of a reply: type, address, port.
Task<Result<SocksAddr>> readAddr(NetConn& conn) {
  std::array<std::byte, 1> t{};
  if (auto r = co_await ReadFull(conn, t); !r) co_return Fail(r.error());
  SocksAddr a;
  a.type = uint8_t(t[0]);
  std::array<std::byte, 18> buf{};
  size_t n = 0;
  switch (a.type) {
    case kAtypIPv4: n = 4 + 2; break;
    case kAtypIPv6: n = 16 + 2; break;
    case kAtypDomain: {
      std::array<std::byte, 1> l{};
      if (auto r = co_await ReadFull(conn, l); !r) co_return Fail(r.error());
      // Takes the port along with the name: a length of 3 reads 5 bytes, the last two become the
      // port and are then cut off. The largest read is 257 bytes.
      std::string host(size_t(l[0]) + 2, '\0');
      if (auto r = co_await ReadFull(conn, std::as_writable_bytes(std::span(host))); !r) co_return Fail(r.error());
      a.port = uint16_t(uint8_t(host[host.size() - 2]) << 8 | uint8_t(host.back()));
      host.resize(host.size() - 2);
      a.host = std::move(host);
      co_return a;
    }
    // With an unknown type the length is unknown too, so reading cannot go on.
    default: co_return Fail(SocksError(8));
  }
  if (auto r = co_await ReadFull(conn, std::span(buf).first(n)); !r) co_return Fail(r.error());
  const auto* u = reinterpret_cast<const uint8_t*>(buf.data());
  a.ip = IpAddr::FromSlice(std::span(u, n - 2));
  a.port = uint16_t(u[n - 2] << 8 | u[n - 1]);
  co_return a;
}

}  // namespace

Error SocksError(uint8_t status) { return Error::New(fmt::format("SOCKS error: {}", status)); }

// Each step waits for the server's answer before the next is sent. On failure conn is left open
// and part-way through the exchange, so the caller has to drop it.
Task<Result<SocksAddr>> ClientHandshake(NetConn& conn, uint8_t cmd, std::span<const uint8_t> addr, const User& user) {
  // A single method is offered, 2 with a username and 0 without. A server that picks 0 although 2
  // was offered is accepted, and the credentials are then not sent.
  const bool offerAuth = !user.username.empty();
  const std::vector<uint8_t> greeting = {5, 1, uint8_t(offerAuth ? 2 : 0)};
  if (auto w = co_await conn.Write(asBytes(greeting)); !w) co_return Fail(w.error());
  std::array<std::byte, 2> reply{};
  if (auto r = co_await ReadFull(conn, reply); !r) co_return Fail(r.error());
  if (reply[0] != std::byte{5}) co_return Fail("SOCKS version error");
  const uint8_t method = uint8_t(reply[1]);
  if (method == 2) {
    if (!offerAuth) co_return Fail("auth failed");
    // Both fields are one length byte long: longer texts cannot be sent as they are.
    if (user.username.size() > 255 || user.password.size() > 255) co_return Fail("auth failed");
    // For "user" and "pass" this becomes 1, 4, the name, 4, the password: 11 bytes.
    std::vector<uint8_t> auth = {1, uint8_t(user.username.size())};
    auth.insert(auth.end(), user.username.begin(), user.username.end());
    auth.push_back(uint8_t(user.password.size()));
    auth.insert(auth.end(), user.password.begin(), user.password.end());
    if (auto w = co_await conn.Write(asBytes(auth)); !w) co_return Fail(w.error());
    if (auto r = co_await ReadFull(conn, reply); !r) co_return Fail(r.error());
    if (reply[1] != std::byte{0}) co_return Fail("rejected username/password");
  } else if (method != 0) {
    co_return Fail("SOCKS need auth");
  }
  std::vector<uint8_t> req = {5, cmd, 0};
  req.insert(req.end(), addr.begin(), addr.end());
  if (auto w = co_await conn.Write(asBytes(req)); !w) co_return Fail(w.error());
  std::array<std::byte, 3> head{};
  if (auto r = co_await ReadFull(conn, head); !r) co_return Fail(r.error());
  // The status is checked before the address is read, so a refusal is reported even if no address
  // follows.
  if (head[1] != std::byte{0}) co_return Fail(SocksError(uint8_t(head[1])));
  co_return co_await readAddr(conn);
}

std::vector<uint8_t> ParseAddrToSocksAddr(const Addr& addr) {
  std::vector<uint8_t> out;
  if (addr.IsIp()) {
    IpAddr ip = addr.Ip().Unmap();
    if (ip.Is4()) {
      out.push_back(kAtypIPv4);
    } else {
      out.push_back(kAtypIPv6);
    }
    auto b = ip.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (addr.IsFqdn()) {
    const std::string& h = addr.Fqdn();
    // The length has to fit in one byte; a longer name would be cut by the cast below.
    if (h.size() > 255) return {};
    out.push_back(kAtypDomain);
    out.push_back(uint8_t(h.size()));
    out.insert(out.end(), h.begin(), h.end());
  } else {
    return {};
  }
  // High byte first: port 443 gives 1 and 187.
  out.push_back(uint8_t(addr.Port() >> 8));
  out.push_back(uint8_t(addr.Port() & 0xff));
  return out;
}

std::optional<Addr> ToUDPAddr(const SocksAddr& a) {
  if (a.type != kAtypIPv4 && a.type != kAtypIPv6) return std::nullopt;
  return Addr::Udp(AddrPort(a.ip, a.port));
}

Result<std::vector<std::byte>> EncodeUDPPacket(std::span<const uint8_t> addr, std::span<const std::byte> payload) {
  if (addr.empty()) return Fail("address is invalid");
  // The vector starts zeroed, which already fills in the two reserved bytes and fragment number 0.
  // A 7-byte address and 100 bytes of payload make 110.
  std::vector<std::byte> out(3 + addr.size() + payload.size());
  std::memcpy(out.data() + 3, addr.data(), addr.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + 3 + addr.size(), payload.data(), payload.size());
  return out;
}

Result<std::pair<SocksAddr, size_t>> ReadSocksAddr(std::span<const std::byte> p) {
  if (p.empty()) return Fail("failed to read UDP header");
  const auto* u = reinterpret_cast<const uint8_t*>(p.data());
  SocksAddr a;
  a.type = u[0];
  size_t addrLen = 0;  // after the type byte, port included
  switch (u[0]) {
    case kAtypIPv4: addrLen = 4 + 2; break;
    case kAtypIPv6: addrLen = 16 + 2; break;
    case kAtypDomain:
      if (p.size() < 2) return Fail("failed to read UDP header");
      addrLen = 1 + size_t(u[1]) + 2;
      break;
    default: return Fail("failed to read UDP header");
  }
  // Checked before the address is touched: the name "ab" gives addrLen 1 + 2 + 2 = 5, so p needs 6
  // bytes with the type.
  if (p.size() < 1 + addrLen) return Fail("failed to read UDP header");
  const uint8_t* at = u + 1;
  if (u[0] == kAtypDomain) {
    a.host.assign(reinterpret_cast<const char*>(at + 1), u[1]);
  } else {
    a.ip = IpAddr::FromSlice(std::span(at, addrLen - 2));
  }
  a.port = uint16_t(at[addrLen - 2] << 8 | at[addrLen - 1]);
  return std::pair{std::move(a), 1 + addrLen};
}

Result<UDPPacket> DecodeUDPPacket(std::span<const std::byte> p) {
  // Covers the three header bytes read here; the exact length for the address type is checked in
  // ReadSocksAddr.
  if (p.size() < 5) return Fail("insufficient length of packet");
  if (p[0] != std::byte{0} || p[1] != std::byte{0}) return Fail("reserved fields should be zero");
  if (p[2] != std::byte{0}) return Fail("discarding fragmented payload");
  auto a = ReadSocksAddr(p.subspan(3));
  if (!a) return Fail(a.error());
  // The address length includes its type byte, so an IPv4 sender puts the payload at 3 + 7 = 10.
  return UDPPacket{std::move(a->first), 3 + a->second};
}

}  // namespace lunvo::adapter::outbound::socks5
