#include "adapter/inbound/inbound.h"

#include <array>

#include "common/base/atomic_shared_ptr.h"

namespace lunvo::adapter::inbound {

namespace {

// Removes all trailing dots, so "example.com." and "example.com" give the same Host; a name made
// of dots alone becomes empty.
std::string trimTrailingDots(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// The IP and port SetRemoteAddr reads from addr, when it reads one.
bool readAddr(const Addr& addr, IpAddr& ip, uint16_t& port) {
  // Reading into a scratch record keeps a failed read away from the caller's values. The IP may
  // still be unset on success, as SetRemoteAddr also takes host names, which is why clientIP
  // checks it again.
  constant::Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return false;
  ip = scratch.DstIP;
  port = scratch.DstPort;
  return true;
}

// Makes a separate heap copy, so the metadata does not depend on the connection the address came
// from.
std::shared_ptr<Addr> rawAddr(const Addr& a) { return std::make_shared<Addr>(a); }

}  // namespace

// The closure owns the name and assigns it by copy, so one Addition can be applied to several
// records.
Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialRules = name; };
}
Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialProxy = name; };
}
Addition WithSrcAddr(Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    IpAddr ip;
    uint16_t port = 0;
    if (!readAddr(addr, ip, port)) return;
    m.SrcIP = ip.Unmap();
    m.SrcPort = port;
  };
}
Addition WithInAddr(Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    IpAddr ip;
    uint16_t port = 0;
    if (!readAddr(addr, ip, port)) return;
    m.InIP = ip.Unmap();
    m.InPort = port;
  };
}
Addition WithDstAddr(Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { (void)m.SetRemoteAddr(addr); };
}
Addition Placeholder() {
  return [](constant::Metadata&) {};
}

void ApplyAdditions(constant::Metadata& metadata, const std::vector<Addition>& additions) {
  for (const auto& a : additions) {
    // Calling an empty std::function throws, so unset entries are passed over.
    if (a) a(metadata);
  }
}

constant::MetadataPtr parseAddr(const Addr& target) {
  auto m = std::make_shared<constant::Metadata>();
  if (target.IsIp()) {
    m->DstIP = target.Ip().Unmap();
  } else if (target.IsFqdn()) {
    m->Host = trimTrailingDots(target.Fqdn());
  } else {
    return m;
  }
  m->DstPort = target.Port();
  return m;
}

constant::MetadataPtr parseHTTPAddr(const component::http::Request& request) {
  auto m = std::make_shared<constant::Metadata>();
  std::string host = trimTrailingDots(request.Url.Host);
  // The default is 80 for CONNECT requests as well, since NewHTTPS uses this function too.
  std::string port = request.Url.Port.empty() ? "80" : request.Url.Port;
  (void)m->SetRemoteAddress(JoinHostPort(host, port));
  return m;
}

namespace {

ConnMetadata newSocket(constant::MetadataPtr m, NetConnPtr conn, constant::Type type,
                       const std::vector<Addition>& additions) {
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  WithSrcAddr(conn->RemoteAddr())(*m);
  WithInAddr(conn->LocalAddr())(*m);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

PacketMetadata newPacket(constant::MetadataPtr m, constant::UDPPacketPtr packet, constant::Type type,
                         const std::vector<Addition>& additions) {
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  const Addr client = packet->LocalAddr();
  m->RawSrcAddr = rawAddr(client);
  if (m->DstIP.IsValid()) m->RawDstAddr = rawAddr(Addr::Udp(AddrPort(m->DstIP, m->DstPort)));
  WithSrcAddr(client)(*m);
  if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(packet.get())) WithInAddr(in->InAddr())(*m);
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

}  // namespace

ConnMetadata NewSocket(const Addr& target, NetConnPtr conn, constant::Type type,
                       const std::vector<Addition>& additions) {
  return newSocket(parseAddr(target), std::move(conn), type, additions);
}

PacketMetadata NewPacket(const Addr& target, constant::UDPPacketPtr packet, constant::Type type,
                         const std::vector<Addition>& additions) {
  return newPacket(parseAddr(target), std::move(packet), type, additions);
}

namespace {

ConnMetadata newHTTP(constant::MetadataPtr m, const NetConn& source, NetConnPtr conn,
                     const std::vector<Addition>& additions) {
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  m->RawSrcAddr = rawAddr(source.RemoteAddr());
  m->RawDstAddr = rawAddr(source.LocalAddr());
  WithSrcAddr(source.RemoteAddr())(*m);
  WithInAddr(source.LocalAddr())(*m);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

}  // namespace

ConnMetadata NewHTTP(const Addr& target, const NetConn& source, NetConnPtr conn,
                     const std::vector<Addition>& additions) {
  return newHTTP(parseAddr(target), source, std::move(conn), additions);
}

ConnMetadata NewHTTPS(const component::http::Request& request, NetConnPtr conn,
                      const std::vector<Addition>& additions) {
  auto m = parseHTTPAddr(request);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTPS;
  m->RawSrcAddr = rawAddr(conn->RemoteAddr());
  m->RawDstAddr = rawAddr(conn->LocalAddr());
  WithSrcAddr(conn->RemoteAddr())(*m);
  WithInAddr(conn->LocalAddr())(*m);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}


// ---- client address lists ----

namespace {

struct Lists {
  // Each list starts as an empty vector, not a null pointer, so the readers can dereference load()
  // unchecked.
  AtomicSharedPtr<const PrefixList> skipAuth{std::make_shared<const PrefixList>()};
  AtomicSharedPtr<const PrefixList> lanAllowed{std::make_shared<const PrefixList>()};
  AtomicSharedPtr<const PrefixList> lanDisallowed{std::make_shared<const PrefixList>()};
};

Lists& lists() {
  // Built on first use, and the language makes that initialization thread-safe.
  static Lists l;
  return l;
}

// The unmapped IP of a client address, when it reads as one.
std::optional<IpAddr> clientIP(const Addr& addr) {
  IpAddr ip;
  uint16_t port = 0;
  if (!readAddr(addr, ip, port) || !ip.IsValid()) return std::nullopt;
  return ip.Unmap();
}

}  // namespace

void SetSkipAuthPrefixes(PrefixList p) { lists().skipAuth.store(std::make_shared<const PrefixList>(std::move(p))); }
// Returns a copy; the loaded pointer keeps the old list alive until the copy is done, even if a
// setter replaces it meanwhile.
PrefixList SkipAuthPrefixes() { return *lists().skipAuth.load(); }
void SetAllowedIPs(PrefixList p) { lists().lanAllowed.store(std::make_shared<const PrefixList>(std::move(p))); }
PrefixList AllowedIPs() { return *lists().lanAllowed.load(); }
void SetDisAllowedIPs(PrefixList p) { lists().lanDisallowed.store(std::make_shared<const PrefixList>(std::move(p))); }

bool prefixesContains(const PrefixList& prefixes, const IpAddr& ip) {
  if (prefixes.empty() || !ip.IsValid()) return false;
  // A prefix is matched on address bits alone, so fe80::1%eth0 has to lose its zone to fall inside
  // fe80::/10.
  const IpAddr bare = ip.Unmap().WithZone("");
  for (const auto& p : prefixes) {
    if (p.Contains(bare)) return true;
  }
  return false;
}

bool IsLanAccessAllowed(const Addr& addr) {
  auto ip = clientIP(addr);
  if (!ip) return false;
  // The disallowed list wins over the allowed one, and an empty allowed list admits nobody.
  return prefixesContains(*lists().lanAllowed.load(), *ip) && !prefixesContains(*lists().lanDisallowed.load(), *ip);
}

bool SkipAuthRemoteAddr(const Addr& addr) {
  auto ip = clientIP(addr);
  // A client without a readable IP has to authenticate.
  if (!ip) return false;
  return prefixesContains(*lists().skipAuth.load(), *ip);
}

}  // namespace lunvo::adapter::inbound
