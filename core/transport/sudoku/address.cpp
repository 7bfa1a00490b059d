#include "transport/sudoku/address.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/base/netip.h"
#include "transport/socks5/socks5.h"

namespace lunvo::transport::sudoku {

namespace {

// Go's strconv.ParseUint(s, 10, 16) with its error texts.
Result<uint16_t> parsePort(std::string_view s) {
  unsigned long v = 0;
  const auto* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v, 10);
  // Syntax is judged before range, so an overlong number followed by a letter counts as invalid
  // syntax. An overflow ending at the last character passes through to the range check, as does
  // "70000".
  if (s.empty() || s.front() == '-' || s.front() == '+' || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      p != end) {
    return Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", s);
  }
  // On overflow from_chars leaves v at 0, so the error code has to be tested as well as the value.
  if (ec == std::errc::result_out_of_range || v > 0xffff) {
    return Failf("strconv.ParseUint: parsing \"{}\": value out of range", s);
  }
  return static_cast<uint16_t>(v);
}

std::string joinHost(std::string host, uint16_t port) { return JoinHostPort(host, port); }

size_t addrLen(uint8_t type, std::span<const uint8_t> rest, bool& known) {
  known = true;
  switch (type) {
    case kAddrIPv4: return 4;
    case kAddrIPv6: return 16;
    // The count includes the length byte itself: a three-letter name gives 4. With nothing after
    // the type, 1 stands for the length byte still needed.
    case kAddrDomain: return rest.empty() ? 1 : 1 + rest[0];
    default: known = false; return 0;
  }
}

std::string hostOf(const socks5::AddrParts& p) {
  if (p.type == kAddrIPv4) return IpAddr::FromSlice(p.host).String();
  if (p.type == kAddrIPv6) {
    const IpAddr ip = IpAddr::FromSlice(p.host);
    return ip.Is4In6() ? ip.Unmap().String() : ip.String();
  }
  return std::string(reinterpret_cast<const char*>(p.host.data()), p.host.size());
}

}  // namespace

Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return Fail(port.error());
  std::string_view host = hp->host;
  if (const auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  if (auto ip = IpAddr::Parse(host)) return socks5::AddrFromIp(*ip, *port);
  auto out = socks5::AddrFromDomain(host, *port);
  if (!out) return Fail("domain too long");
  return std::move(*out);
}

Result<DecodedAddress> DecodeAddress(std::span<const uint8_t> b) {
  if (auto p = socks5::SplitAddrParts(b)) return DecodedAddress{joinHost(hostOf(*p), p->port), p->size};
  // Not a whole address: which field ends first decides the error.
  if (b.empty()) return Fail(errors::EOF_());
  const uint8_t type = b[0];
  bool known = false;
  const auto rest = b.subspan(1);
  const size_t n = addrLen(type, rest, known);
  if (!known) return Failf("unknown address type: {}", type);
  if (rest.empty()) return Fail(errors::EOF_());
  // A domain's name is a field of its own after the length byte.
  if (type == kAddrDomain && rest.size() == 1 && n > 1) return Fail(errors::EOF_());
  if (rest.size() < n) return Fail(errors::UnexpectedEOF());
  if (rest.size() == n) return Fail(errors::EOF_());
  return Fail(errors::UnexpectedEOF());
}

Task<Result<std::string>> ReadAddress(NetConn& conn) {
  static constexpr socks5::ReadAddrRules rules{
      .unknownType = [](uint8_t type) { return Error::New(fmt::format("unknown address type: {}", type)); },
      .portApart = true,
  };
  auto a = co_await socks5::ReadAddr0(conn, rules);
  if (!a) co_return Fail(a.error());
  auto d = DecodeAddress(*a);
  if (!d) co_return Fail(d.error());
  co_return std::move(d->hostport);
}

}  // namespace lunvo::transport::sudoku
