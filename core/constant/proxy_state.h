#pragma once
// The small records a proxy reports about itself: its settings (ProxyInfo) and its health
// (DelayHistory entries and per-URL ProxyState).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/base/clock.h"

namespace lunvo::constant {

// Copied by the proxy model into a proxy's JSON ("xudp", "tfo", "mptcp", "smux", "interface",
// "routing-mark", "provider-name", "dialer-proxy"); it has no JSON form of its own.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::string ProviderName;  // empty for proxies of the configuration itself
  std::string DialerProxy;
  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

// One delay test result. JSON: {"time": RFC 3339 with up to nine fraction digits and the local
// zone offset, "delay": milliseconds}; delay 0 means the test failed.
struct DelayHistory {
  WallTime Time;
  uint16_t Delay = 0;
  friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};

// A proxy's health for one test URL. JSON: {"alive", "history"} with the history oldest first.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
  friend bool operator==(const ProxyState&, const ProxyState&) = default;
};

// "2006-01-02T15:04:05.123456789+08:00": the time at the given offset from UTC, trailing zeros
// of the fraction dropped (no fraction at all when it is 0), "Z" for offset 0.
std::string FormatRFC3339Nano(WallTime t, int offset_seconds);
// The same in the process's local zone, as delay histories are written.
std::string FormatRFC3339NanoLocal(WallTime t);

void to_json(nlohmann::ordered_json& j, const DelayHistory& h);
void to_json(nlohmann::ordered_json& j, const ProxyState& s);

}  // namespace lunvo::constant
