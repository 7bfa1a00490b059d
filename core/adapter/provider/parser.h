#pragma once
// The proxy-list parser of providers: content (a YAML "proxies" list, else a share-link
// subscription) to proxies, with name filters, type exclusion, a provider-wide dialer proxy
// and override rules. One proxy that does not build fails the whole list, so the provider
// keeps its previous one.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/regex/regex.h"
#include "common/structure/structure.h"
#include "constant/adapter.h"
#include "constant/tunnel.h"

namespace lunvo::adapter::provider {

struct OverrideProxyNameSchema {
  std::string Pattern;
  std::string Target;
};
LUNVO_DESCRIBE(OverrideProxyNameSchema, "provider", LUNVO_FIELD(Pattern, "pattern"), LUNVO_FIELD(Target, "target"))

struct OverrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTCP;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int64_t> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::vector<OverrideProxyNameSchema> ProxyName;
};
LUNVO_DESCRIBE(OverrideSchema, "provider", LUNVO_FIELD(TFO, "tfo,omitempty"), LUNVO_FIELD(MPTCP, "mptcp,omitempty"),
               LUNVO_FIELD(UDP, "udp,omitempty"), LUNVO_FIELD(UDPOverTCP, "udp-over-tcp,omitempty"),
               LUNVO_FIELD(Up, "up,omitempty"), LUNVO_FIELD(Down, "down,omitempty"),
               LUNVO_FIELD(DialerProxy, "dialer-proxy,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Interface, "interface-name,omitempty"), LUNVO_FIELD(RoutingMark, "routing-mark,omitempty"),
               LUNVO_FIELD(IPVersion, "ip-version,omitempty"),
               LUNVO_FIELD(AdditionalPrefix, "additional-prefix,omitempty"),
               LUNVO_FIELD(AdditionalSuffix, "additional-suffix,omitempty"),
               LUNVO_FIELD(ProxyName, "proxy-name,omitempty"))

// The override with its name rules compiled.
class Override {
public:
  static Result<Override> Compile(const OverrideSchema& schema);
  // Writes the given keys into the proxy map, then renames it; "proxy name replace error: %w".
  Result<void> Apply(YAML::Node& mapping) const;

private:
  OverrideSchema schema_;
  std::vector<std::pair<common::regex::Regexp, std::string>> names_;
};

using ProxiesParser = std::function<Result<std::vector<constant::ProxyPtr>>(std::span<const uint8_t>)>;

// "invalid filter regex: %w", "invalid excludeFilter regex: %w" or an override pattern error.
Result<ProxiesParser> NewProxiesParser(std::string name, std::shared_ptr<constant::Tunnel> tunnel,
                                       std::string filter, std::string excludeFilter, std::string excludeType,
                                       std::string dialerProxy, std::optional<OverrideSchema> override);

// A scalar that a YAML reader would hand over as a text (quoted, or not a number, boolean or
// null in the core schema).
bool IsTextScalar(const YAML::Node& n);

// Splits at every c; pieces are not trimmed.
std::vector<std::string> SplitAll(std::string_view s, char c);

}  // namespace lunvo::adapter::provider
