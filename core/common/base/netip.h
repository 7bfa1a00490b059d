#pragma once
// IP address, prefix and address-port value types. An IPv4 address is kept as IPv4; an
// IPv4-mapped IPv6 address stays IPv6 until Unmap() is asked for (parsing "::ffff:1.2.3.4"
// gives the mapped IPv6 form, as every caller that must unmap says so). Text forms follow
// RFC 5952 for IPv6; a zone is written after "%".

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/base/error.h"

namespace lunvo {

class IpAddr {
public:
  IpAddr() = default;  // unset ("invalid") address
  static IpAddr V4(std::array<uint8_t, 4> b);
  static IpAddr V4(uint32_t host_order);
  static IpAddr V6(std::array<uint8_t, 16> b, std::string zone = {});
  // From 4 or 16 raw bytes; anything else gives an unset address.
  static IpAddr FromSlice(std::span<const uint8_t> b);
  static std::optional<IpAddr> Parse(std::string_view text);  // accepts zones ("fe80::1%eth0")
  static IpAddr FromAsio(const boost::asio::ip::address& a);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  int BitLen() const { return bits_; }
  const std::string& Zone() const { return zone_; }
  IpAddr WithZone(std::string zone) const;
  // IPv4-mapped IPv6 addresses become IPv4; every other address is returned as it is.
  IpAddr Unmap() const;
  // IPv4 addresses as IPv4-mapped IPv6.
  IpAddr As16() const;

  // The address bytes: 4 for IPv4, 16 for IPv6; empty when unset.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), static_cast<size_t>(bits_ / 8)}; }
  std::array<uint8_t, 4> As4() const;  // only for Is4() or Is4In6()
  uint32_t V4Uint() const;             // host order; only for Is4()

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsGlobalUnicast() const;

  IpAddr Next() const;  // unset after the last address
  IpAddr Prev() const;

  // "invalid IP" for an unset address, as log lines show it.
  std::string String() const;
  boost::asio::ip::address ToAsio() const;

  friend bool operator==(const IpAddr& a, const IpAddr& b) = default;
  // Order: unset < IPv4 < IPv6, then bytes, then zone.
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b);

private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t bits_ = 0;  // 0 unset, 32, 128
  std::string zone_;
};

class Prefix {
public:
  Prefix() = default;
  Prefix(IpAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  static std::optional<Prefix> Parse(std::string_view text);  // "10.0.0.0/8"

  const IpAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  Prefix Masked() const;
  bool Contains(const IpAddr& ip) const;  // same family only; zones never match
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;

private:
  IpAddr addr_;
  int bits_ = -1;
};

class AddrPort {
public:
  AddrPort() = default;
  AddrPort(IpAddr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
  // "1.2.3.4:80" or "[::1]:80"
  static std::optional<AddrPort> Parse(std::string_view text);
  static AddrPort FromAsio(const boost::asio::ip::tcp::endpoint& e);
  static AddrPort FromAsio(const boost::asio::ip::udp::endpoint& e);

  const IpAddr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  std::string String() const;
  boost::asio::ip::tcp::endpoint ToTcp() const;
  boost::asio::ip::udp::endpoint ToUdp() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend auto operator<=>(const AddrPort& a, const AddrPort& b) {
    if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
    return a.port_ <=> b.port_;
  }

private:
  IpAddr addr_;
  uint16_t port_ = 0;
};

// "host:port" with "[" "]" around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

struct HostPort {
  std::string host;
  std::string port;
};
// Go's net.SplitHostPort, with its error texts ("address %s: missing port in address",
// "address %s: too many colons in address", "address %s: missing ']' in address",
// "address %s: unexpected '[' in address", "address %s: unexpected ']' in address").
// A hostport without a port fails with an error that wraps ErrMissingPort(), so callers test
// that kind with Is() and not by its text.
Result<HostPort> SplitHostPort(std::string_view hostport);
// "missing port in address".
const Error& ErrMissingPort();

}  // namespace lunvo

template <>
struct std::hash<lunvo::IpAddr> {
  size_t operator()(const lunvo::IpAddr& a) const noexcept;
};
template <>
struct std::hash<lunvo::AddrPort> {
  size_t operator()(const lunvo::AddrPort& a) const noexcept;
};
