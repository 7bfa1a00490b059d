/*
 * Turns a TUN configuration into forms that can be compared, matched against and printed, working
 * on its arguments alone with no state kept between calls. Sort and Equal work as a pair: Equal
 * compares lists element by element, so configurations whose sets differ merely in order match
 * once both have been sorted. The parsers return a Result and stop at the first bad input:
 * parseNumber feeds ParseRange, which feeds MergeRanges, and ParseDnsHijack feeds PlanDns.
 */
#include "listener/tun/settings.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "constant/tun.h"

namespace lunvo::listener::tun {
namespace {

bool prefixLess(const Prefix& a, const Prefix& b) {
  if (a.Addr().BitLen() != b.Addr().BitLen()) return a.Addr().BitLen() < b.Addr().BitLen();
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.Addr() < b.Addr();
}

void sortPrefixes(std::vector<Prefix>& v) { std::sort(v.begin(), v.end(), prefixLess); }
template <typename T>
void sortPlain(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
}

// An unsigned number as the configuration writes it: decimal, or base 16, 8 or 2 after 0x, 0o
// or 0b; a leading 0 alone means octal.
Result<uint32_t> parseNumber(std::string_view text, int bits) {
  auto syntax = [&] { return Fail(fmt::format("parsing {:?}: invalid syntax", text)); };
  std::string_view digits = text;
  int base = 10;
  // A base prefix counts if at least one character follows it. A bare "0x" falls through to the
  // octal branch, where the remaining "x" fails as invalid syntax.
  if (digits.size() > 2 && digits[0] == '0') {
    char p = static_cast<char>(digits[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'o') base = 8;
    else if (p == 'b') base = 2;
    if (base != 10) digits.remove_prefix(2);
  }
  // A lone "0" stays decimal thanks to the size test; "010" is read as "10" in base 8, giving 8,
  // and "09" fails on the 9.
  if (base == 10 && digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range) return Fail(fmt::format("parsing {:?}: value out of range", text));
  // std::from_chars stops at the first foreign character without an error, so the end pointer has
  // to be checked to refuse trailing text such as "12a".
  if (ec != std::errc() || end != digits.data() + digits.size()) return syntax();
  // The value is read in 64 bits and limited here: with bits = 16 the largest is 65535. Callers
  // must keep bits at 32 or less, as the cast below would drop higher bits.
  if (bits < 64 && value > ((uint64_t{1} << bits) - 1)) {
    return Fail(fmt::format("parsing {:?}: value out of range", text));
  }
  return static_cast<uint32_t>(value);
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void Sort(config::Tun& t) {
  // A braced list deduces one pointer type, so the string lists share this loop while the uid
  // lists need calls of their own.
  for (auto* v : {&t.DNSHijack, &t.RouteAddressSet, &t.RouteExcludeAddressSet, &t.IncludeInterface,
                  &t.ExcludeInterface, &t.IncludeUIDRange, &t.ExcludeUIDRange, &t.IncludePackage, &t.ExcludePackage,
                  &t.IncludeMACAddress, &t.ExcludeMACAddress}) {
    sortPlain(*v);
  }
  sortPlain(t.IncludeUID);
  sortPlain(t.ExcludeUID);
  sortPlain(t.IncludeAndroidUser);
  for (auto* v : {&t.Inet4Address, &t.Inet6Address, &t.RouteAddress, &t.RouteExcludeAddress, &t.Inet4RouteAddress,
                  &t.Inet6RouteAddress, &t.Inet4RouteExcludeAddress, &t.Inet6RouteExcludeAddress}) {
    sortPrefixes(*v);
  }
}

bool Equal(const config::Tun& a, const config::Tun& b) {
  // Every field but the loopback addresses and the exclude-port lists, which take effect
  // without a restart.
  auto key = [](const config::Tun& t) {
    // std::tie holds references, so no list is copied. A field added to config::Tun is ignored by
    // the comparison until it is listed here.
    return std::tie(t.Enable, t.Device, t.Stack, t.DNSHijack, t.AutoRoute, t.AutoDetectInterface, t.MTU, t.GSO,
                    t.GSOMaxSize, t.Inet4Address, t.Inet6Address, t.IPRoute2TableIndex, t.IPRoute2RuleIndex,
                    t.AutoRedirect, t.AutoRedirectInputMark, t.AutoRedirectOutputMark,
                    t.AutoRedirectIPRoute2FallbackRuleIndex, t.StrictRoute, t.RouteAddress, t.RouteAddressSet,
                    t.RouteExcludeAddress, t.RouteExcludeAddressSet, t.IncludeInterface, t.ExcludeInterface,
                    t.IncludeUID, t.IncludeUIDRange, t.ExcludeUID, t.ExcludeUIDRange, t.IncludeAndroidUser,
                    t.IncludePackage, t.ExcludePackage, t.IncludeMACAddress, t.ExcludeMACAddress,
                    t.EndpointIndependentNat, t.UDPTimeout, t.DisableICMPForwarding, t.FileDescriptor,
                    t.Inet4RouteAddress, t.Inet6RouteAddress, t.Inet4RouteExcludeAddress, t.Inet6RouteExcludeAddress,
                    t.RecvMsgX, t.SendMsgX);
  };
  return key(a) == key(b);
}

Result<Range> ParseRange(std::string_view text, int bits) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return Fail("missing ':' in range: " + std::string(text));
  if (colon == 0) return Fail("missing range start: " + std::string(text));
  if (colon == text.size() - 1) return Fail("missing range end: " + std::string(text));
  // The split is at the first colon, so a second one lands in the end part and fails as invalid
  // syntax. The two bounds are not compared with each other.
  auto start = parseNumber(text.substr(0, colon), bits);
  if (!start) return Fail(Errorf("parse range start: %w", start.error()));
  auto end = parseNumber(text.substr(colon + 1), bits);
  if (!end) return Fail(Errorf("parse range end: %w", end.error()));
  return Range{*start, *end};
}

Result<std::vector<Range>> MergeRanges(const std::vector<uint32_t>& singles, const std::vector<std::string>& texts,
                                       std::string_view what, int bits) {
  std::vector<Range> out;
  out.reserve(singles.size() + texts.size());
  for (uint32_t v : singles) out.push_back({v, v});
  for (const auto& text : texts) {
    auto r = ParseRange(text, bits);
    if (!r) return Fail(Errorf("{}: %w", r.error(), what));
    out.push_back(*r);
  }
  return out;
}

Result<HardwareAddr> ParseMAC(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("address {}: invalid MAC address", s)); };
  HardwareAddr out;
  // The shortest accepted form, 6 bytes in dot notation, has 14 characters; this check also keeps
  // the reads of s[2] and s[4] in bounds.
  if (s.size() < 14) return bad();
  if (s[2] == ':' || s[2] == '-') {
    // xx:xx:xx:... or xx-xx-xx-...
    if ((s.size() + 1) % 3 != 0) return bad();
    // Each byte takes three characters except the last, which has no separator: 17 characters give
    // (17 + 1) / 3 = 6 bytes.
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return bad();
    for (size_t i = 0; i < n; ++i) {
      size_t x = i * 3;
      int hi = hexVal(s[x]), lo = hexVal(s[x + 1]);
      if (hi < 0 || lo < 0) return bad();
      if (i + 1 < n && s[x + 2] != s[2]) return bad();
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
  }
  if (s[4] == '.') {
    // xxxx.xxxx.xxxx
    if ((s.size() + 1) % 5 != 0) return bad();
    // A group of four digits holds two bytes and takes five characters with its dot: 14 characters
    // give 2 * 15 / 5 = 6 bytes.
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return bad();
    for (size_t i = 0; i < n; i += 2) {
      size_t x = (i / 2) * 5;
      int d[4];
      for (int k = 0; k < 4; ++k) {
        d[k] = hexVal(s[x + k]);
        if (d[k] < 0) return bad();
      }
      if (i + 2 < n && s[x + 4] != '.') return bad();
      out.push_back(static_cast<uint8_t>(d[0] << 4 | d[1]));
      out.push_back(static_cast<uint8_t>(d[2] << 4 | d[3]));
    }
    return out;
  }
  return bad();
}

Result<AddrPort> ParseDnsHijack(std::string_view text) {
  std::string s(text);
  if (auto scheme = s.find("://"); scheme != std::string::npos) s.erase(0, scheme + 3);
  if (auto any = s.find("any"); any != std::string::npos) s.replace(any, 3, "0.0.0.0");
  // Just the error of this split is used: it reports a missing port with its cause kept, before
  // the parse below refuses host names.
  auto hp = SplitHostPort(s);
  if (!hp) return Fail(Errorf("parse dns-hijack url error: %w", hp.error()));
  auto ap = AddrPort::Parse(s);
  if (!ap) {
    return Fail(Errorf("parse dns-hijack url error: %w", Error::New(fmt::format("invalid address and port {:?}", s))));
  }
  return *ap;
}

Result<DnsPlan> PlanDns(const config::Tun& t) {
  DnsPlan plan;
  for (const auto& entry : t.DNSHijack) {
    auto ap = ParseDnsHijack(entry);
    if (!ap) return Fail(ap.error());
    plan.Hijack.push_back(*ap);
  }
  for (const auto* list : {&t.Inet4Address, &t.Inet6Address}) {
    for (const auto& prefix : *list) {
      IpAddr dns = prefix.Addr().Next();
      if (!dns.IsValid()) continue;
      plan.DnsServerIp.push_back(dns.String());
      plan.Hijack.emplace_back(dns, 53);
    }
  }
  return plan;
}

std::string AddressText(const config::Tun& t, std::string_view name) {
  auto list = [](const std::vector<Prefix>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ' ';
      s += v[i].String();
    }
    return s + "]";
  };
  std::string shown(name);
  if (t.FileDescriptor > 0) shown = fmt::format("{}(fd={})", name, t.FileDescriptor);
  // An MTU of 0 is shown as the default, 9000.
  return fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", shown, list(t.Inet4Address),
                     list(t.Inet6Address), t.MTU == 0 ? kDefaultMTU : t.MTU, t.AutoRoute, false,
                     constant::String(t.Stack));
}

}  // namespace lunvo::listener::tun
