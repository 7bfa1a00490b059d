/*
 * Parses, prints, compares and classifies IP addresses, prefixes and address-port pairs, and
 * converts addresses and endpoints to and from Asio types. Text goes through parseV4 or parseV6
 * into a 16-byte array with a bit length of 0, 32 or 128, and later calls pick the family by that
 * length. IPv4 fills the first four bytes and leaves the other twelve zero, which equality and
 * ordering rely on. Prefix and AddrPort build on IpAddr, and AddrPort::Parse first cuts its text
 * with SplitHostPort. Bad text gives nullopt, or an error from SplitHostPort.
 */
#include "common/base/netip.h"

#include <charconv>
#include <cstring>

#include <net/if.h>

#include <fmt/format.h>

namespace lunvo {

namespace {

// Is4In6 tests for these twelve bytes and As16 writes them, so Unmap undoes As16.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Accepts exactly four decimal fields and consumes the whole text, so "1.2.3" and "1.2.3.4.5" both
// fail.
std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + unsigned(s[i] - '0');
      // Checked after each digit, so a long run of digits stops at the first value over 255 and v
      // cannot overflow.
      if (v > 255) return std::nullopt;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return std::nullopt;  // no leading zeros
    out[field++] = static_cast<uint8_t>(v);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the left and remembers in ellipsis the byte index where "::" stood; the gap is
// opened only at the end, once the number of groups after it is known. The caller has already cut
// off a zone.
std::optional<std::array<uint8_t, 16>> parseV6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  int i = 0;  // byte index
  // A leading "::" is taken here because the loop expects each round to start with a hex digit; a
  // single leading ":" therefore fails there with off == 0.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    // Reads up to five digits so that a group that is too long shows up as off == 5 and is
    // refused, instead of being split after the fourth.
    while (off < s.size() && off < 5) {
      int h = hexval(s[off]);
      if (h < 0) break;
      acc = acc * 16 + unsigned(h);
      ++off;
    }
    if (off == 0 || off > 4 || acc > 0xffff) {
      return std::nullopt;
    }
    if (off < s.size() && s[off] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      // With "::" present the IPv4 part may start at an earlier byte, since the later shift moves
      // it to the end, but its four bytes must still fit.
      if (i + 4 > 16) return std::nullopt;
      // s has not been advanced yet, so parseV4 sees the first field again from its first digit,
      // this time as decimal.
      auto v4 = parseV4(s);
      if (!v4) return std::nullopt;
      std::memcpy(ip.data() + i, v4->data(), 4);
      i += 4;
      s = {};
      break;
    }
    ip[i] = uint8_t(acc >> 8);
    ip[i + 1] = uint8_t(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    // A lone trailing colon, as in "1:", is refused; this also guarantees that s[0] exists after
    // the colon is removed.
    if (s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left over after 16 bytes means a ninth group, as in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    // Moves the groups after "::" to the end, then zeroes the gap. For "2001:db8::1", ellipsis is
    // 4, i is 6 and n is 10: bytes 4 and 5 go to 14 and 15, and bytes 4 to 13 become zero. Going
    // from high to low keeps an overlapping move from overwriting bytes not yet copied.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

IpAddr IpAddr::V4(std::array<uint8_t, 4> b) {
  IpAddr a;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  a.bits_ = 32;
  return a;
}

IpAddr IpAddr::V4(uint32_t v) {
  return V4(std::array<uint8_t, 4>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

IpAddr IpAddr::V6(std::array<uint8_t, 16> b, std::string zone) {
  IpAddr a;
  a.bytes_ = b;
  a.bits_ = 128;
  a.zone_ = std::move(zone);
  return a;
}

IpAddr IpAddr::FromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return V4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), b.data(), 16);
    return V6(a);
  }
  return {};
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  // The colon alone decides the family. A zone on an IPv4 address therefore reaches parseV4 and
  // fails there.
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseV4(text);
    if (!v4) return std::nullopt;
    return V4(*v4);
  }
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto v6 = parseV6(text);
  if (!v6) return std::nullopt;
  return V6(*v6, std::move(zone));
}

// The scope number becomes an interface name if the system knows one, else its decimal text;
// ToAsio accepts both forms.
IpAddr IpAddr::FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return V4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  std::string zone;
  if (v6.scope_id() != 0) {
    char name[IF_NAMESIZE] = {};
    zone = if_indextoname(static_cast<unsigned>(v6.scope_id()), name) ? std::string(name)
                                                                      : std::to_string(v6.scope_id());
  }
  return V6(v6.to_bytes(), std::move(zone));
}

bool IpAddr::Is4In6() const {
  return Is6() && std::memcmp(bytes_.data(), kV4InV6Prefix.data(), 12) == 0;
}

// IPv4 has no zone, so on an IPv4 or unset address the argument is dropped.
IpAddr IpAddr::WithZone(std::string zone) const {
  IpAddr a = *this;
  if (a.Is6()) a.zone_ = std::move(zone);
  return a;
}

// The result is a new IPv4 address, so a zone on the mapped form is lost.
IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(std::array<uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IpAddr IpAddr::As16() const {
  if (!Is4()) return *this;
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), kV4InV6Prefix.data(), 12);
  std::memcpy(b.data() + 12, bytes_.data(), 4);
  return V6(b);
}

// Does not check the family: anything but IPv4 gives the last four bytes, which are an IPv4
// address only in the mapped form.
std::array<uint8_t, 4> IpAddr::As4() const {
  if (Is4()) return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

uint32_t IpAddr::V4Uint() const {
  return uint32_t(bytes_[0]) << 24 | uint32_t(bytes_[1]) << 16 | uint32_t(bytes_[2]) << 8 | bytes_[3];
}

bool IpAddr::IsLoopback() const {
  if (Is4()) return bytes_[0] == 127;
  if (Is6()) {
    static const std::array<uint8_t, 16> lo = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes_ == lo;
  }
  return false;
}

bool IpAddr::IsUnspecified() const {
  if (!IsValid()) return false;
  for (int i = 0; i < bits_ / 8; ++i)
    if (bytes_[i]) return false;
  return true;
}

bool IpAddr::IsPrivate() const {
  if (Is4()) {
    return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xf0) == 16) ||
           (bytes_[0] == 192 && bytes_[1] == 168);
  }
  if (Is6()) return (bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool IpAddr::IsMulticast() const {
  if (Is4()) return (bytes_[0] & 0xf0) == 0xe0;
  if (Is6()) return bytes_[0] == 0xff;
  return false;
}

bool IpAddr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  if (Is6()) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

// For IPv6 the low four bits of the second byte are the multicast scope; the flag bits above them
// are ignored, so ff12:: matches as ff02:: does.
bool IpAddr::IsLinkLocalMulticast() const {
  if (Is4()) return bytes_[0] == 224 && bytes_[1] == 0 && bytes_[2] == 0;
  if (Is6()) return bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
  return false;
}

bool IpAddr::IsInterfaceLocalMulticast() const {
  return Is6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x01;
}

bool IpAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (Is4() && V4Uint() == 0xffffffffu) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

IpAddr IpAddr::Next() const {
  if (!IsValid()) return {};
  IpAddr a = *this;
  for (int i = bits_ / 8 - 1; i >= 0; --i) {
    if (++a.bytes_[i] != 0) return a;
  }
  return {};
}

IpAddr IpAddr::Prev() const {
  if (!IsValid()) return {};
  IpAddr a = *this;
  for (int i = bits_ / 8 - 1; i >= 0; --i) {
    if (a.bytes_[i]-- != 0) return a;
  }
  return {};
}

std::string IpAddr::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (!Is6()) return "invalid IP";
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = uint16_t(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // The longest run of at least two zero groups is written "::" (the first on a tie).
    int best = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > bestLen && j - i >= 2) {
        best = i;
        bestLen = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        // The loop's own ++i adds the last step. For 2001:db8:0:0:1:0:0:1, best and bestLen are 2,
        // so i goes from 2 to 3 and then to group 4.
        i += bestLen - 1;
        continue;
      }
      // No separator goes before the first group or straight after "::", which already ends in a
      // colon.
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", g[i]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

boost::asio::ip::address IpAddr::ToAsio() const {
  if (Is4()) return boost::asio::ip::address_v4(As4());
  if (Is6()) {
    std::array<unsigned char, 16> b{};
    std::memcpy(b.data(), bytes_.data(), 16);
    unsigned long scope = 0;
    if (!zone_.empty()) {
      auto [p, ec] = std::from_chars(zone_.data(), zone_.data() + zone_.size(), scope);
      // A zone that is not wholly a number is looked up as an interface name; an unknown name
      // gives scope 0, which means no scope.
      if (ec != std::errc() || p != zone_.data() + zone_.size()) scope = if_nametoindex(zone_.c_str());
    }
    return boost::asio::ip::address_v6(b, scope);
  }
  return {};
}

// Comparing all 16 bytes is right for IPv4 too, because its unused bytes are zero. The zone
// decides last, so the order agrees with the defaulted equality.
std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
  if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
  if (auto c = std::memcmp(a.bytes_.data(), b.bytes_.data(), 16) <=> 0; c != 0) return c;
  return a.zone_.compare(b.zone_) <=> 0;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::Parse(text.substr(0, slash));
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  auto bitsText = text.substr(slash + 1);
  // Refuses leading zeros such as "/08", while a plain "/0" stays valid.
  if (bitsText.empty() || (bitsText.size() > 1 && bitsText[0] == '0')) return std::nullopt;
  int bits = 0;
  auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || p != bitsText.data() + bitsText.size()) return std::nullopt;
  if (bits < 0 || bits > ip->BitLen()) return std::nullopt;
  return Prefix(*ip, bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto bytes = addr_.Bytes();
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), bytes.data(), bytes.size());
  for (int i = 0; i < int(bytes.size()); ++i) {
    int keep = bits_ - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : uint8_t(b[i] & (0xff << (8 - keep)));
  }
  IpAddr m = addr_.Is4() ? IpAddr::V4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]}) : IpAddr::V6(b);
  return Prefix(m, bits_);
}

bool Prefix::Contains(const IpAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.BitLen() != addr_.BitLen() || !ip.Zone().empty()) return false;
  auto a = addr_.Bytes();
  auto b = ip.Bytes();
  int full = bits_ / 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rest = bits_ % 8;
  // Must come before a[full] is read: for an IPv4 /32, full is 4, one past the end of the span.
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return std::nullopt;
  auto ip = IpAddr::Parse(hp->host);
  if (!ip) return std::nullopt;
  // Only bracketed IPv6 or plain IPv4 are address-port texts.
  if (ip->Is6() != (text.front() == '[')) return std::nullopt;
  unsigned port = 0;
  auto& ps = hp->port;
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || ec != std::errc() || p != ps.data() + ps.size() || port > 65535) return std::nullopt;
  return AddrPort(*ip, uint16_t(port));
}

AddrPort AddrPort::FromAsio(const boost::asio::ip::tcp::endpoint& e) {
  return AddrPort(IpAddr::FromAsio(e.address()), e.port());
}
AddrPort AddrPort::FromAsio(const boost::asio::ip::udp::endpoint& e) {
  return AddrPort(IpAddr::FromAsio(e.address()), e.port());
}

std::string AddrPort::String() const {
  if (addr_.Is4()) return addr_.String() + ":" + std::to_string(port_);
  if (addr_.Is6()) return "[" + addr_.String() + "]:" + std::to_string(port_);
  return "invalid AddrPort";
}

boost::asio::ip::tcp::endpoint AddrPort::ToTcp() const { return {addr_.ToAsio(), port_}; }
boost::asio::ip::udp::endpoint AddrPort::ToUdp() const { return {addr_.ToAsio(), port_}; }

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

// The object is never deleted, so the reference stays valid even while static objects are
// destroyed at exit.
const Error& ErrMissingPort() {
  static const Error& e = *new Error(Error::New("missing port in address"));
  return e;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("address {}: {}", hostport, why));
  };
  auto missingPort = [&] {
    return Fail(Error::Wrap(fmt::format("address {}: {}", hostport, ErrMissingPort().message()), ErrMissingPort()));
  };
  // The last colon separates the port. Empty input has none and returns here, before hostport[0]
  // is read.
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return missingPort();
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return missingPort();
    // The last colon must directly follow "]". "[::1]:80:90" has a colon there but not the last
    // one, so it has too many; "[a]b:80" has none there, so its port is missing.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return missingPort();
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k skip the brackets already accepted, so only stray ones are reported. Without brackets
  // both are 0 and the whole text is searched.
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

}  // namespace lunvo

// Mixes in the same three parts that equality compares, so equal addresses hash alike; a change to
// one must be matched in the other.
size_t std::hash<lunvo::IpAddr>::operator()(const lunvo::IpAddr& a) const noexcept {
  size_t h = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(a.Bytes().data()), a.Bytes().size()));
  return h ^ (std::hash<std::string>()(a.Zone()) << 1) ^ size_t(a.BitLen());
}

size_t std::hash<lunvo::AddrPort>::operator()(const lunvo::AddrPort& a) const noexcept {
  return std::hash<lunvo::IpAddr>()(a.Addr()) * 31 + a.Port();
}
