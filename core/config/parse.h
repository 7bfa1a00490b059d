#pragma once
// The parse of a raw configuration into the running configuration, section by section in a
// fixed order; the first error ends it and nothing of the configuration escapes.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "component/auth/auth.h"
#include "component/resolver/hosts.h"
#include "component/sniffer/dispatcher.h"
#include "component/trie/domain.h"
#include "config/dns_section.h"
#include "config/general.h"
#include "config/raw.h"
#include "constant/listener.h"
#include "listener/config/tun.h"
#include "rules/logic/logic.h"
#include "tunnel/tunnel.h"

namespace lunvo::config {

struct Controller {
  std::string ExternalController, ExternalControllerTLS, ExternalControllerUnix, ExternalControllerPipe;
  std::string ExternalUI, ExternalUIURL, ExternalUIName, ExternalDohServer, Secret;
  struct Cors {
    std::vector<std::string> AllowOrigins;
    bool AllowPrivateNetwork = false;
  } Cors;
};

struct Experimental {
  bool QUICDisableGSO = false, QUICDisableECN = false, IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 0, Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false, StoreFakeIP = false;
};

struct TLS {
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> CustomTrustCert;
};

// The general settings with the TUN and TUIC-server records the parse adds.
struct GeneralConfig : General {
  listener::config::Tun Tun;
  listener::config::TuicServer TuicServer;
};

struct Config {
  GeneralConfig General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  std::shared_ptr<config::DNS> DNS;
  std::shared_ptr<component::trie::DomainTrie<component::resolver::HostValue>> Hosts;
  config::Profile Profile;
  std::vector<constant::RulePtr> Rules;
  rules::logic::SubRuleMapPtr SubRules;
  std::vector<component::auth::AuthUser> Users;
  tunnel::Proxies Proxies;
  std::map<std::string, constant::InboundListenerPtr> Listeners;
  tunnel::ProxyProviders Providers;
  tunnel::RuleProviders RuleProviders;
  std::vector<listener::config::Tunnel> Tunnels;
  component::sniffer::Config Sniffer;
  config::TLS TLS;
};

// The pieces of the engine the parse builds through; tests put recording fakes in their stead.
struct Builders {
  // A named inbound from its "listeners" entry.
  std::function<Result<constant::InboundListenerPtr>(const YAML::Node&)> Listener;
  // A rule provider from its name and "rule-providers" entry.
  std::function<Result<constant::provider::RuleProviderPtr>(const std::string&, const YAML::Node&)> RuleProvider;
  // A rule from its split line (keyword, payload, target, parameters) and the sub-rule lists.
  std::function<Result<constant::RulePtr>(const std::string&, const std::string&, const std::string&,
                                          const std::vector<std::string>&, const rules::logic::SubRuleMapPtr&)>
      Rule;
  // The dispatcher handed to proxies and providers.
  std::shared_ptr<constant::Tunnel> Tunnel;
};
// The engine's own builders: the listener manager's parser, the rule-provider builder (whose
// classical sets read their lines with the rule factory) and the rule factory.
Builders DefaultBuilders();

Result<std::unique_ptr<Config>> ParseRawConfig(RawConfig raw, const Builders& builders = DefaultBuilders());
Result<std::unique_ptr<Config>> Parse(std::string_view yaml, const Builders& builders = DefaultBuilders());

// Sections, in the order the parse runs them.
GeneralConfig parseGeneral(const RawConfig& raw);
Result<Controller> parseController(const RawConfig& raw);
struct ProxiesResult {
  tunnel::Proxies proxies;
  tunnel::ProxyProviders providers;
};
Result<ProxiesResult> parseProxies(RawConfig& raw, const Builders& builders);
// Reorders groups so every group comes after the groups its "proxies" name.
Result<void> proxyGroupsDagSort(std::vector<YAML::Node>& groups);
Result<void> validateDialerProxies(const tunnel::Proxies& proxies);
Result<std::map<std::string, constant::InboundListenerPtr>> parseListeners(const RawConfig& raw,
                                                                           const Builders& builders);
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines,
                                                  const tunnel::Proxies& proxies,
                                                  const tunnel::RuleProviders& ruleProviders,
                                                  const rules::logic::SubRuleMapPtr& subRules,
                                                  const std::string& format, const Builders& builders);
Result<rules::logic::SubRuleMapPtr> parseSubRules(const RawConfig& raw, const tunnel::Proxies& proxies,
                                                  const tunnel::RuleProviders& ruleProviders, const Builders& builders);
void parseTun(const RawTun& raw, const DNS& dns, GeneralConfig& general);
std::vector<component::auth::AuthUser> parseAuthentication(const std::vector<std::string>& entries);
Result<component::sniffer::Config> parseSniffer(const RawSniffer& raw, const tunnel::RuleProviders& ruleProviders);
// True when the machine has a global unicast IPv6 address (or the check is skipped).
bool verifyIP6();

}  // namespace lunvo::config
