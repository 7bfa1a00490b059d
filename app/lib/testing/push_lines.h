#pragma once
// Core push lines as the core writes them, for the application's benchmarks: a push's message
// travels as the JSON text inside the envelope's "data".
#include <cstddef>
#include <string>

#include "common/json.h"

namespace lunvo::app::testing {

inline std::string pushLine(const Json& message) {
  return Json{{"id", ""}, {"method", "message"}, {"data", message.dump()}}.dump();
}

// The i-th connection of a browsing session, as a "request" push carries it.
inline Json requestConnection(std::size_t i) {
  Json conn = Json::object();
  conn["id"] = "c0a80001-" + std::to_string(i);
  conn["metadata"] = Json{{"network", "tcp"}, {"type", "HTTPS"}, {"sourceIP", "127.0.0.1"},
                          {"destinationIP", "93.184.216." + std::to_string(i % 250)}, {"sourcePort", "53211"},
                          {"destinationPort", "443"}, {"inboundIP", "127.0.0.1"}, {"inboundPort", "7890"},
                          {"inboundName", "DEFAULT-MIXED"}, {"host", "www.example" + std::to_string(i) + ".com"},
                          {"dnsMode", "normal"}, {"uid", 1000}, {"process", "firefox"},
                          {"processPath", "/usr/lib/firefox/firefox"}, {"remoteDestination", "93.184.216.34"},
                          {"sniffHost", ""}};
  conn["upload"] = 512;
  conn["download"] = 4096;
  conn["start"] = "2024-05-06T07:08:09.123456789+08:00";
  conn["chains"] = Json::array({"HK-01", "Proxy"});
  conn["providerChains"] = Json::array({"", ""});
  conn["rule"] = "DomainSuffix";
  conn["rulePayload"] = "example.com";
  return conn;
}

}  // namespace lunvo::app::testing
