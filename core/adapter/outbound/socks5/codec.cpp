#include "adapter/outbound/socks5/codec.h"

#include <array>
#include <cstring>

#include "common/net/read_full.h"
#include "transport/socks5/socks5.h"

namespace lunvo::adapter::outbound::socks5 {

using common::net::ReadFull;

namespace {

namespace wire = transport::socks5;

// A view, not a copy: the vector has to outlive the Write that uses it, which holds for locals of
// the awaiting coroutine.
std::span<const std::byte> asBytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

// A whole address in SOCKS form as the reply's address.
SocksAddr fromParts(const wire::AddrParts& p) {
  SocksAddr a;
  a.type = p.type;
  if (p.type == wire::AtypDomainName) {
    a.host.assign(reinterpret_cast<const char*>(p.host.data()), p.host.size());
  } else {
    a.ip = IpAddr::FromSlice(p.host);
  }
  a.port = p.port;
  return a;
}

// The address part of a reply: type, address, port.
Task<Result<SocksAddr>> readAddr(NetConn& conn) {
  auto a = co_await wire::ReadAddr0(conn);
  if (!a) co_return Fail(a.error());
  co_return fromParts(*wire::SplitAddrParts(*a));  // ReadAddr0 gives only whole addresses
}

}  // namespace

Error SocksError(uint8_t status) { return wire::SocksError(status); }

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
  // An empty name is written as it is: the server is the one to refuse it.
  auto a = addr.IsFqdn() ? wire::AddrFromDomain(addr.Fqdn(), addr.Port()) : wire::AddrFromAddr(addr);
  if (!a) return {};
  return std::move(*a);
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
  auto parts = wire::SplitAddrParts(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  if (!parts) return Fail("failed to read UDP header");
  return std::pair{fromParts(*parts), parts->size};
}

Result<UDPPacket> DecodeUDPPacket(std::span<const std::byte> p) {
  auto v = wire::DecodeUDPPacket(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  if (!v) return Fail(v.error());
  return UDPPacket{fromParts(*wire::SplitAddrParts(v->addr)), 3 + v->addr.size()};
}

}  // namespace lunvo::adapter::outbound::socks5
