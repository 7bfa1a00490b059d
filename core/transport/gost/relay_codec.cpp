/*
 * Turns a relay request into bytes and checks the fixed head of the answer, with no I/O of its
 * own. EncodeRelayRequest collects the features in a separate buffer first, because their total
 * length has to stand in front of them. Each size is checked before it is narrowed into its one-
 * or two-byte field.
 */
#include "transport/gost/relay_codec.h"

#include <charconv>

#include "common/base/netip.h"
#include "transport/socks5/socks5.h"

namespace lunvo::transport::gost {

namespace {

// Keeps just the low 16 bits, so callers check the range first.
void putU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

Result<void> putFeature(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > 0xFFFF) return Fail("gost relay feature payload too large");
  out.push_back(type);
  putU16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view target) {
  auto hp = SplitHostPort(target);
  if (!hp) return Fail(Errorf("invalid relay target address {:?}: %w", hp.error(), std::string(target)));
  unsigned port = 0;
  const auto& ps = hp->port;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // from_chars stops at the first non-digit, so the end check rejects "80x". 65536 parses into the
  // unsigned but fails the range check; port 0 passes.
  if (ps.empty() || ec != std::errc{} || end != ps.data() + ps.size() || port > 0xFFFF) {
    return Failf("invalid relay target port in {:?}", std::string(target));
  }
  if (auto ip = IpAddr::Parse(hp->host)) return socks5::AddrFromIp(*ip, uint16_t(port));
  auto out = socks5::AddrFromDomain(hp->host, uint16_t(port));
  if (!out) return Fail("relay target host too long");
  return std::move(*out);
}

Result<std::vector<uint8_t>> EncodeRelayRequest(const RelayRequest& r) {
  if (r.username.size() > 255 || r.password.size() > 255) return Fail("gost relay username or password too long");
  std::vector<uint8_t> features;
  // One of the two is enough; the other goes out with length zero. Name "ab" without a password
  // gives 2, 'a', 'b', 0.
  if (!r.username.empty() || !r.password.empty()) {
    std::vector<uint8_t> user;
    user.push_back(uint8_t(r.username.size()));
    user.insert(user.end(), r.username.begin(), r.username.end());
    user.push_back(uint8_t(r.password.size()));
    user.insert(user.end(), r.password.begin(), r.password.end());
    if (auto f = putFeature(features, kFeatureUser, user); !f) return Fail(f.error());
  }
  if (r.target) {
    auto addr = EncodeRelayAddr(*r.target);
    if (!addr) return Fail(addr.error());
    if (auto f = putFeature(features, kFeatureAddr, *addr); !f) return Fail(f.error());
  }
  const std::array<uint8_t, 2> network{0, uint8_t(r.udp ? 1 : 0)};
  if (auto f = putFeature(features, kFeatureNetwork, network); !f) return Fail(f.error());
  if (features.size() > 0xFFFF) return Fail("gost relay feature list too large");
  std::vector<uint8_t> out{kRelayVersion, uint8_t(kCmdConnect | (r.udp ? kFlagUDP : 0))};
  putU16(out, features.size());
  out.insert(out.end(), features.begin(), features.end());
  return out;
}

std::string_view RelayStatusText(uint8_t status) {
  // Indexed by the status byte, so the order matters; 8 is the last known status and 9 already
  // gives "unknown".
  static constexpr std::string_view kTexts[] = {"ok",
                                                "bad request",
                                                "unauthorized",
                                                "forbidden",
                                                "timeout",
                                                "service unavailable",
                                                "host unreachable",
                                                "network unreachable",
                                                "internal server error"};
  return status < std::size(kTexts) ? kTexts[status] : "unknown";
}

Result<RelayResponseHead> ParseRelayResponseHead(std::span<const uint8_t, 4> h) {
  if (h[0] != kRelayVersion) return Failf("gost relay bad version: {}", h[0]);
  // A refusal ends here, before the feature length is looked at, so a returned head has status 0.
  if (h[1] != 0) return Failf("gost relay connect failed with status 0x{:02x} ({})", h[1], RelayStatusText(h[1]));
  return RelayResponseHead{.status = h[1], .features_length = uint16_t((h[2] << 8) | h[3])};
}

}  // namespace lunvo::transport::gost
