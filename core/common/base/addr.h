#pragma once
// The network address object that connections report and dialers take: an IP and port, a
// domain name and port (a socket address that was never resolved), or an opaque text (pipe
// names, in-memory pipes). It may wrap a raw address it was made from.

#include <cstdint>
#include <memory>
#include <string>

#include "common/base/netip.h"

namespace lunvo {

class Addr {
public:
  enum class Kind : uint8_t { None, IpPort, Fqdn, Text };

  Addr() = default;
  static Addr Tcp(const AddrPort& ap) { return Addr("tcp", Kind::IpPort, ap.Addr(), {}, ap.Port()); }
  static Addr Udp(const AddrPort& ap) { return Addr("udp", Kind::IpPort, ap.Addr(), {}, ap.Port()); }
  // A socket address: domain name or IP literal with a port (the literal is parsed).
  static Addr Socks(std::string_view host, uint16_t port, std::string network = {});
  static Addr FromIp(std::string network, IpAddr ip, uint16_t port) {
    return Addr(std::move(network), Kind::IpPort, std::move(ip), {}, port);
  }
  static Addr Text(std::string network, std::string text) {
    Addr a;
    a.network_ = std::move(network);
    a.kind_ = Kind::Text;
    a.fqdn_ = std::move(text);
    return a;
  }

  Kind kind() const { return kind_; }
  bool IsValid() const { return kind_ != Kind::None; }
  bool IsIp() const { return kind_ == Kind::IpPort; }
  bool IsFqdn() const { return kind_ == Kind::Fqdn; }
  const std::string& Network() const { return network_; }
  const IpAddr& Ip() const { return ip_; }
  const std::string& Fqdn() const { return kind_ == Kind::Fqdn ? fqdn_ : empty(); }
  uint16_t Port() const { return port_; }
  // The IP-and-port pair; an unset IP for a domain address. Only IpPort and Fqdn addresses
  // can give one (HasAddrPort).
  bool HasAddrPort() const { return kind_ == Kind::IpPort || kind_ == Kind::Fqdn; }
  AddrPort ToAddrPort() const { return AddrPort(kind_ == Kind::IpPort ? ip_ : IpAddr(), port_); }
  // The host without port: the domain, the IP text or the opaque text.
  std::string Host() const;
  // "1.2.3.4:80", "[::1]:80", "example.com:443", or the opaque text; "<nil>" when empty.
  std::string String() const;

  // The address this one was made from (custom addresses keep the original).
  const std::shared_ptr<const Addr>& Raw() const { return raw_; }
  Addr WithRaw(std::shared_ptr<const Addr> raw) const {
    Addr a = *this;
    a.raw_ = std::move(raw);
    return a;
  }
  Addr WithNetwork(std::string network) const {
    Addr a = *this;
    a.network_ = std::move(network);
    return a;
  }

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.kind_ == b.kind_ && a.network_ == b.network_ && a.ip_ == b.ip_ && a.fqdn_ == b.fqdn_ &&
           a.port_ == b.port_;
  }

private:
  Addr(std::string network, Kind kind, IpAddr ip, std::string fqdn, uint16_t port)
      : network_(std::move(network)), kind_(kind), ip_(std::move(ip)), fqdn_(std::move(fqdn)), port_(port) {}
  static const std::string& empty() {
    static const std::string e;
    return e;
  }
  std::string network_;
  Kind kind_ = Kind::None;
  IpAddr ip_;
  std::string fqdn_;  // domain for Fqdn, text for Text
  uint16_t port_ = 0;
  std::shared_ptr<const Addr> raw_;
};

}  // namespace lunvo
