/*
 * Converts "host:port" text to a compact binary address and back. The binary form is a type byte,
 * the address and a big-endian port, where a domain carries a length byte before its name.
 * EncodeAddress writes this form and DecodeAddress parses it from memory. ReadAddress collects
 * exactly one address from a connection and leaves the parsing to DecodeAddress.
 */
#include "transport/sudoku/address.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/base/netip.h"
#include "common/net/read_full.h"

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

std::string hostOf(uint8_t type, std::span<const uint8_t> a) {
  if (type == kAddrIPv4) return IpAddr::FromSlice(a).String();
  if (type == kAddrIPv6) {
    const IpAddr ip = IpAddr::FromSlice(a);
    return ip.Is4In6() ? ip.Unmap().String() : ip.String();
  }
  // Skips the length byte in front of the name.
  return std::string(reinterpret_cast<const char*>(a.data()) + 1, a.size() - 1);
}

}  // namespace

Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return Fail(port.error());
  std::string_view host = hp->host;
  // The binary form has no field for a zone, so "fe80::1%eth0" is cut to "fe80::1" before parsing.
  if (const auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  std::vector<uint8_t> out;
  if (auto ip = IpAddr::Parse(host)) {
    if (ip->Is4() || ip->Is4In6()) {
      const auto b = ip->Unmap().As4();
      out.push_back(kAddrIPv4);
      out.insert(out.end(), b.begin(), b.end());
    } else {
      const auto b = ip->Bytes();
      out.push_back(kAddrIPv6);
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    // The length has to fit in one byte. "example.com:443" takes 15 bytes: type, length 11, the
    // name, then 0x01 and 0xBB.
    if (host.size() > 255) return Fail("domain too long");
    out.push_back(kAddrDomain);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(*port >> 8));
  out.push_back(static_cast<uint8_t>(*port));
  return out;
}

// A field with no bytes at all gives EOF, and one cut off partway gives UnexpectedEOF. Bytes after
// the port are allowed and ignored.
Result<DecodedAddress> DecodeAddress(std::span<const uint8_t> b) {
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
  const auto after = rest.subspan(n);
  if (after.empty()) return Fail(errors::EOF_());
  if (after.size() < 2) return Fail(errors::UnexpectedEOF());
  const uint16_t port = static_cast<uint16_t>(after[0] << 8 | after[1]);
  // The second value is the number of bytes used, so a caller can find what follows: 7 for a
  // three-letter domain.
  return DecodedAddress{joinHost(hostOf(type, rest.first(n)), port), 1 + n + 2};
}

Task<Result<std::string>> ReadAddress(NetConn& conn) {
  // Room for the longest case: type, length byte, 255 name bytes and port, 259 in all.
  std::array<uint8_t, 1 + 256 + 2> buf{};
  auto wb = [&](size_t off, size_t n) { return std::as_writable_bytes(std::span(buf).subspan(off, n)); };
  // Reads in small steps because the total size is known only after the type, and for domains the
  // length byte. Nothing beyond the port is taken from conn.
  auto r = co_await common::net::ReadFull(conn, wb(0, 1));
  if (!r) co_return Fail(r.error());
  size_t n = 0;
  size_t off = 1;
  if (buf[0] == kAddrIPv4) {
    n = 4;
  } else if (buf[0] == kAddrIPv6) {
    n = 16;
  } else if (buf[0] == kAddrDomain) {
    auto l = co_await common::net::ReadFull(conn, wb(1, 1));
    if (!l) co_return Fail(l.error());
    n = buf[1];
    off = 2;
  } else {
    co_return Failf("unknown address type: {}", buf[0]);
  }
  // A domain of length 0 has no name bytes to wait for, so the port is read next.
  if (n > 0) {
    auto a = co_await common::net::ReadFull(conn, wb(off, n));
    if (!a) co_return Fail(a.error());
  }
  auto p = co_await common::net::ReadFull(conn, wb(off + n, 2));
  if (!p) co_return Fail(p.error());
  auto d = DecodeAddress(std::span<const uint8_t>(buf.data(), off + n + 2));
  if (!d) co_return Fail(d.error());
  co_return std::move(d->hostport);
}

}  // namespace lunvo::transport::sudoku
