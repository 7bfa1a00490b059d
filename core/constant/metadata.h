#pragma once
// Metadata: the record of one proxied connection or UDP flow, from the inbound that accepted it
// until it is closed. The inbound fills source, destination and inbound facts; the dispatcher
// adds the DNS mode, resolved IP, sniffed host and process; rule matching adds GeoIP and ASN
// facts; the tracker adds RemoteDst.
//
// Ownership: the handling of one connection owns the record and later holders (tracker, packet
// adapter, connection context) share it through MetadataPtr. It has no lock: the handling task
// is the only writer while the record is completed and matched, and paths that must change the
// destination for one purpose do it on a copy (Pure, Clone).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/base/addr.h"
#include "common/base/error.h"
#include "common/base/netip.h"
#include "constant/dns.h"
#include "constant/inbound_type.h"
#include "constant/network.h"

namespace lunvo::constant {

struct Metadata {
  // Member types are written qualified where a member shares its type's name.
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  IpAddr SrcIP;
  IpAddr DstIP;  // unset while only a host name is known
  // Country codes; empty optional = never filled (written as JSON null).
  std::optional<std::vector<std::string>> SrcGeoIP;
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  IpAddr InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;  // empty when the destination is given as an IP
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  uint8_t DSCP = 0;
  // The address objects exactly as the inbound received them; never written to JSON.
  std::shared_ptr<const Addr> RawSrcAddr;
  std::shared_ptr<const Addr> RawDstAddr;
  std::string SniffHost;  // a sniffed domain that did not replace Host

  // The destination without port: Host, else the DstIP text, else "<nil>".
  std::string String() const;
  // String() and DstPort joined as host:port ("[2001:db8::1]:53" for an IPv6 host).
  std::string RemoteAddress() const;
  // SrcIP and SrcPort joined as host:port; an unset SrcIP reads "invalid IP".
  std::string SourceAddress() const;
  // The source as logs show it: "orvane" for the engine's own connections, else the source
  // address with the owning process and uid when known ("10.0.0.2:5000(curl, uid=1000)").
  std::string SourceDetail() const;
  // DstIP (IPv4-mapped turned into IPv4) with DstPort; unset DstIP stays unset.
  lunvo::AddrPort AddrPort() const;
  // The UDP destination; empty unless NetWork is UDP and DstIP is set.
  std::optional<Addr> UDPAddr() const;

  // Fills the destination from an address object (nullptr: nothing changes, no error): its raw
  // address first when that works, else its IP-and-port or domain-and-port when the port is not
  // 0, else its text through SetRemoteAddress. A failure leaves the record unchanged.
  Result<void> SetRemoteAddr(const Addr* addr);
  Result<void> SetRemoteAddr(const Addr& addr) { return SetRemoteAddr(&addr); }
  // Fills the destination from "host:port". An IP host empties Host and sets DstIP (unmapped);
  // a name sets Host and unsets DstIP. A port that is not a 16-bit decimal number reads as 0.
  // Fails only when host and port cannot be split, and then changes nothing.
  Result<void> SetRemoteAddress(std::string_view addr);

  // Exchanges the source and destination IPs, ports, ASN texts and GeoIP lists (rule sets that
  // match on the source do this around the match); Host and the rest stay.
  void SwapSrcDst();

  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool Resolved() const { return DstIP.IsValid(); }
  // The host domain rules match: the sniffed host when there is one, else Host.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }

  // A new record holding a member-by-member copy.
  std::shared_ptr<Metadata> Clone() const { return std::make_shared<Metadata>(*this); }

  // The JSON object of the connection listing (ports as strings, never-filled GeoIP lists as
  // null, raw addresses left out).
  nlohmann::ordered_json ToJSON() const;
  std::string MarshalJSON() const;
};

using MetadataPtr = std::shared_ptr<Metadata>;

// The record an outbound should dial: for a redir-host or hosts destination with a known IP, a
// copy without Host (so the outbound connects to the IP the mapping gave, not to the name);
// otherwise m itself.
MetadataPtr Pure(const MetadataPtr& m);

void to_json(nlohmann::ordered_json& j, const Metadata& m);

}  // namespace lunvo::constant
