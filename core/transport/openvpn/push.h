#pragma once
// The server's PUSH_REPLY: tunnel addresses (subnet and point-to-point topologies), routes, DNS
// servers, the peer id, the negotiated data cipher and the keep-alive intervals.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netip.h"

namespace lunvo::transport::openvpn {

struct PushRoute {
  Prefix network;  // masked
  IpAddr gateway;  // unset when the option names none
  friend bool operator==(const PushRoute&, const PushRoute&) = default;
};

struct PushReply {
  std::string raw;
  std::string topology;     // as pushed; empty when the reply names none (net30)
  std::vector<Prefix> prefixes;  // the tunnel addresses, host bits kept
  IpAddr peerAddress;       // the remote end of a point-to-point ifconfig; unset with subnet
  std::vector<PushRoute> routes;
  IpAddr routeGateway;
  std::vector<IpAddr> dns;
  uint32_t peerID = 0xFFFFFF;
  std::string cipher;       // the data cipher the server chose; empty when none was pushed
  int ping = 0;             // seconds; 0 when not pushed
  int pingRestart = 0;
  bool redirect = false;
  bool blockIPv6 = false;
};

std::vector<std::string> SplitPushOptions(std::string_view text);
Result<PushReply> ParsePushReply(std::string_view text);
// subnet: mask is a netmask; otherwise it is the remote end and the address stands alone.
Result<Prefix> ParseIPv4Ifconfig(std::string_view address, std::string_view mask, bool subnet);

}  // namespace lunvo::transport::openvpn
