#pragma once
// The general settings of a configuration and the process-wide holder through which a parse
// switches them on for its own duration (the geodata mode, interface, routing mark and the rest
// are read from the running settings while proxies and rules are built).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/netip.h"
#include "component/process/process.h"
#include "log/level.h"
#include "tunnel/tunnel.h"

namespace lunvo::config {

struct GeoXUrl {
  std::string GeoIp, Mmdb, ASN, GeoSite;
  friend bool operator==(const GeoXUrl&, const GeoXUrl&) = default;
};

// The general settings of one configuration (the inbound part, then the engine switches).
struct General {
  int64_t Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  std::string ShadowSocksConfig, VmessConfig;
  std::vector<std::string> Authentication;  // never filled by the parse
  std::vector<Prefix> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false, InboundMPTCP = false;

  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader, GeositeMatcher;
  bool TCPConcurrent = false;
  component::process::FindProcessMode FindProcessMode = component::process::FindProcessMode::Strict;
  bool Sniffing = false;  // never filled by the parse
  std::string GlobalClientFingerprint, GlobalUA;
  bool ETagSupport = false;
  int64_t KeepAliveIdle = 0, KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
};

// The process-wide general settings as the control plane applies them. The configuration
// package only reads and switches them; the control plane installs the holder that acts on
// the engine. Parses and applies must not overlap: the control plane holds Lock() around both.
class GeneralControl {
public:
  virtual ~GeneralControl() = default;
  virtual General Get() const = 0;
  // Applies g to the process without log lines.
  virtual void Apply(const General& g) = 0;
  std::mutex& Lock() { return lock_; }

private:
  std::mutex lock_;
};

// The installed holder; at start one that only remembers the last applied settings.
std::shared_ptr<GeneralControl> DefaultGeneralControl();
void SetGeneralControl(std::shared_ptr<GeneralControl> control);

// Takes the running settings, applies g, and returns the function that puts the taken
// settings back the same way.
std::function<void()> temporaryUpdateGeneral(const General& g);

}  // namespace lunvo::config
