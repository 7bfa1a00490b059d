#include "transport/hysteria2/realm/stun.h"

#include <openssl/rand.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace lunvo::transport::hysteria2::realm {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// An address attribute's value; xorKey is the cookie and transaction id (null: not XORed).
std::optional<AddrPort> addressOf(std::span<const uint8_t> v, const uint8_t* xorKey) {
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  uint16_t port = be16(v.data() + 2);
  if (xorKey) port ^= uint16_t(kSTUNMagicCookie >> 16);
  if (family == 0x01 && v.size() == 8) {
    std::array<uint8_t, 4> a{};
    for (size_t i = 0; i < 4; ++i) a[i] = uint8_t(v[4 + i] ^ (xorKey ? xorKey[i] : 0));
    return AddrPort(IpAddr::V4(a), port);
  }
  if (family == 0x02 && v.size() == 20) {
    std::array<uint8_t, 16> a{};
    for (size_t i = 0; i < 16; ++i) a[i] = uint8_t(v[4 + i] ^ (xorKey ? xorKey[i] : 0));
    return AddrPort(IpAddr::V6(a), port);
  }
  return std::nullopt;
}

}  // namespace

std::string STUNServerAddress(std::string_view configured) {
  if (auto hp = SplitHostPort(configured); hp && !hp->port.empty()) return std::string(configured);
  std::string host(configured);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return JoinHostPort(host, kDefaultSTUNPort);
}

std::array<uint8_t, 20> BindingRequest(const TransactionID& id) {
  std::array<uint8_t, 20> m{};
  m[0] = uint8_t(kBindingRequest >> 8);
  m[1] = uint8_t(kBindingRequest);
  // length 0: no attributes
  m[4] = uint8_t(kSTUNMagicCookie >> 24);
  m[5] = uint8_t(kSTUNMagicCookie >> 16);
  m[6] = uint8_t(kSTUNMagicCookie >> 8);
  m[7] = uint8_t(kSTUNMagicCookie);
  std::copy(id.begin(), id.end(), m.begin() + 8);
  return m;
}

Result<AddrPort> ParseBindingResponse(std::span<const uint8_t> msg, const TransactionID& id) {
  if (msg.size() < 20) return Fail("stun: short message");
  const uint16_t type = be16(msg.data());
  const uint16_t length = be16(msg.data() + 2);
  if ((msg[0] & 0xC0) != 0) return Fail("stun: not a STUN message");
  if (be32(msg.data() + 4) != kSTUNMagicCookie) return Fail("stun: no magic cookie");
  if (!std::equal(id.begin(), id.end(), msg.begin() + 8)) return Fail("stun: another transaction");
  if (length % 4 != 0 || size_t(length) != msg.size() - 20) return Fail("stun: bad message length");
  if (type == kBindingError) return Fail("stun: binding error response");
  if (type != kBindingSuccess) return Fail(fmt::format("stun: unexpected message type {:#06x}", type));
  const uint8_t* key = msg.data() + 4;  // cookie then transaction id: the XOR key of addresses
  std::optional<AddrPort> mapped, xorMapped;
  size_t at = 20;
  while (at < msg.size()) {
    if (msg.size() - at < 4) return Fail("stun: truncated attribute");
    const uint16_t atype = be16(msg.data() + at);
    const size_t alen = be16(msg.data() + at + 2);
    const size_t padded = (alen + 3) & ~size_t(3);
    if (msg.size() - at - 4 < padded) return Fail("stun: truncated attribute");
    auto value = msg.subspan(at + 4, alen);
    if (atype == kXorMappedAddress && !xorMapped) {
      xorMapped = addressOf(value, key);
      if (!xorMapped) return Fail("stun: malformed XOR-MAPPED-ADDRESS");
    } else if (atype == kMappedAddress && !mapped) {
      mapped = addressOf(value, nullptr);
      if (!mapped) return Fail("stun: malformed MAPPED-ADDRESS");
    }
    at += 4 + padded;
  }
  if (xorMapped) return *xorMapped;
  if (mapped) return *mapped;
  return Fail("stun: no mapped address in the response");
}

namespace {

Task<Result<AddrPort>> awaitAnswer(NetPacketConn& pc, AddrPort server, TransactionID id) {
  std::array<std::byte, 1500> buf{};
  for (;;) {
    auto got = co_await pc.ReadFrom(buf);
    if (!got) co_return Fail(got.error());
    if (got->second.ToAddrPort() != server) continue;
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), got->first);
    auto r = ParseBindingResponse(bytes, id);
    if (r) co_return r;
    // An error response to this very request is an answer too.
    if (bytes.size() >= 20 && be16(bytes.data()) == kBindingError &&
        std::equal(id.begin(), id.end(), bytes.begin() + 8))
      co_return r;
  }
}

}  // namespace

Task<Result<AddrPort>> Discover(NetPacketConn& pc, AddrPort server, std::chrono::milliseconds rto, int attempts) {
  co_await QuietCancellation();
  TransactionID id{};
  if (RAND_bytes(id.data(), int(id.size())) != 1) co_return Fail("stun: no random transaction id");
  const auto req = BindingRequest(id);
  const Addr to = Addr::Udp(server);
  for (int i = 0; i < attempts; ++i) {
    auto w = co_await pc.WriteTo(std::as_bytes(std::span(req)), to);
    if (!w) co_return Fail(w.error().wrap("stun"));
    auto answer = awaitAnswer(pc, server, id);
    auto wait = Sleep(rto);
    auto r = co_await OnStrand(std::move(answer) || std::move(wait));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
  }
  co_return Fail(Error::NewTimeout(fmt::format("stun: no answer from {}", server.String())));
}

}  // namespace lunvo::transport::hysteria2::realm
