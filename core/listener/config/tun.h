#pragma once
// The settings the TUN inbound and the top-level TUIC server are started with, as the
// configuration fills them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/netip.h"
#include "constant/tun.h"
#include "listener/config/servers.h"

namespace lunvo::listener::config {

// Plain data with no checks of its own, so whoever fills it keeps its rules. Each scalar has an
// initialiser: a default Tun is switched off and holds no indeterminate value, and its lists start
// empty. It is an aggregate, so a designated initialiser must name members in the order declared
// here, and moving one can break such code.
struct Tun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::GVisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  // This list and the next share one element type, so the compiler cannot catch a prefix of the
  // wrong family; the filler keeps them apart.
  std::vector<Prefix> Inet4Address;
  std::vector<Prefix> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<IpAddr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  // Ranges stay as text and are not parsed here, so a malformed one shows only where the text is
  // read.
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  // The type carries no unit, so filler and reader have to agree on one.
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  std::vector<Prefix> Inet4RouteAddress;
  std::vector<Prefix> Inet6RouteAddress;
  std::vector<Prefix> Inet4RouteExcludeAddress;
  std::vector<Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;
};

// The TUIC server record (TuicServer) is in listener/config/servers.h.

}  // namespace lunvo::listener::config
