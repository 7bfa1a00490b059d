#pragma once
// The toolkit every inbound listener and protocol server uses before it hands traffic to the
// dispatcher: builders that turn an accepted connection or a received datagram and its target
// address into a Metadata, the additions that fill listener-specific fields, and the client
// address checks for LAN access and for skipping authentication.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/addr.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"
#include "component/http/client.h"
#include "constant/inbound_type.h"
#include "constant/metadata.h"
#include "constant/udp_packet.h"

namespace lunvo::adapter::inbound {

// Fills fields of a new Metadata. A builder applies its own additions first, then the caller's
// in order, so the caller's override the builder's.
using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
// Source (respectively inbound) IP and port: the destination SetRemoteAddr reads from addr into
// a scratch record; nothing when that fails.
Addition WithSrcAddr(Addr addr);
Addition WithInAddr(Addr addr);
// The destination, through SetRemoteAddr on the record itself.
Addition WithDstAddr(Addr addr);
Addition Placeholder();

void ApplyAdditions(constant::Metadata& metadata, const std::vector<Addition>& additions);

// The destination of an address object: an IP (unmapped) or a domain name (trailing dots
// removed) with its port; any other address gives a record without destination.
constant::MetadataPtr parseAddr(const Addr& target);
// The destination of an HTTP request's URL host part; an empty port reads "80".
constant::MetadataPtr parseHTTPAddr(const component::http::Request& request);

// The builders give the connection (or datagram) back unchanged with a new Metadata. A protocol
// whose handshake carries the SOCKS address form decodes it first with transport/socks5's codec.
struct ConnMetadata {
  NetConnPtr conn;
  constant::MetadataPtr metadata;
};
ConnMetadata NewSocket(const Addr& target, NetConnPtr conn, constant::Type type,
                       const std::vector<Addition>& additions = {});
// The metadata comes from source (the client connection); conn is what is returned.
ConnMetadata NewHTTP(const Addr& target, const NetConn& source, NetConnPtr conn,
                     const std::vector<Addition>& additions = {});
ConnMetadata NewHTTPS(const component::http::Request& request, NetConnPtr conn,
                      const std::vector<Addition>& additions = {});
struct PacketMetadata {
  constant::UDPPacketPtr packet;
  constant::MetadataPtr metadata;
};
PacketMetadata NewPacket(const Addr& target, constant::UDPPacketPtr packet, constant::Type type,
                         const std::vector<Addition>& additions = {});

// ---- client address lists ("skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips") ----
// Each list is replaced whole.
using PrefixList = std::vector<Prefix>;
void SetSkipAuthPrefixes(PrefixList prefixes);
PrefixList SkipAuthPrefixes();
void SetAllowedIPs(PrefixList prefixes);
PrefixList AllowedIPs();
void SetDisAllowedIPs(PrefixList prefixes);

// False for an empty list or an invalid IP; the IP is compared unmapped and without its zone.
bool prefixesContains(const PrefixList& prefixes, const IpAddr& ip);
// True when the LAN lists admit the client: its IP lies in a LAN-allowed prefix and in no
// LAN-disallowed prefix. False for an address that does not read as an IP.
bool IsLanAccessAllowed(const Addr& addr);
// True when the client's IP lies in a skip-authentication prefix.
bool SkipAuthRemoteAddr(const Addr& addr);

}  // namespace lunvo::adapter::inbound
