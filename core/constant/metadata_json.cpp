#include "constant/metadata.h"

#include <nlohmann/json.hpp>

namespace lunvo::constant {
namespace {

// An unset IP is the empty string in JSON (the log form "invalid IP" is not a value).
std::string ipText(const IpAddr& ip) { return ip.IsValid() ? ip.String() : std::string(); }

nlohmann::ordered_json geoList(const std::optional<std::vector<std::string>>& codes) {
  if (!codes) return nullptr;
  return nlohmann::ordered_json(*codes);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Metadata& m) {
  j = nlohmann::ordered_json::object();
  j["network"] = std::string(String(m.NetWork));
  j["type"] = std::string(String(m.Type));
  j["sourceIP"] = ipText(m.SrcIP);
  j["destinationIP"] = ipText(m.DstIP);
  j["sourceGeoIP"] = geoList(m.SrcGeoIP);
  j["destinationGeoIP"] = geoList(m.DstGeoIP);
  j["sourceIPASN"] = m.SrcIPASN;
  j["destinationIPASN"] = m.DstIPASN;
  // The application reads the ports as strings.
  j["sourcePort"] = std::to_string(m.SrcPort);
  j["destinationPort"] = std::to_string(m.DstPort);
  j["inboundIP"] = ipText(m.InIP);
  j["inboundPort"] = std::to_string(m.InPort);
  j["inboundName"] = m.InName;
  j["inboundUser"] = m.InUser;
  j["host"] = m.Host;
  j["dnsMode"] = std::string(String(m.DNSMode));
  j["uid"] = m.Uid;
  j["process"] = m.Process;
  j["processPath"] = m.ProcessPath;
  j["specialProxy"] = m.SpecialProxy;
  j["specialRules"] = m.SpecialRules;
  j["remoteDestination"] = m.RemoteDst;
  j["dscp"] = m.DSCP;
  j["sniffHost"] = m.SniffHost;
}

nlohmann::ordered_json Metadata::ToJSON() const {
  nlohmann::ordered_json j;
  to_json(j, *this);
  return j;
}

std::string Metadata::MarshalJSON() const {
  // Texts from the network may hold invalid UTF-8; replace rather than throw.
  return ToJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lunvo::constant
