/*
 * Builds a proxy from its config map by looking up a builder under the map's "type" text. The
 * registry starts with three built-in kinds and takes more through RegisterProxyKind, so a kind
 * has to be registered before the first map that uses it is parsed. The builder decodes the map
 * and makes the adapter, which ParseProxy wraps in multiplexing if asked to, then in the
 * auto-close layer, and finally in the Proxy.
 */
#include "adapter/parser.h"

#include <map>
#include <mutex>

#include "adapter/outbound/builtin.h"

namespace lunvo::adapter {

ProxyOptionFunc WithTunnelForAPI(std::shared_ptr<constant::Tunnel> tunnel) {
  return [tunnel](ProxyOption& o) { o.TunnelForAPI = tunnel; };
}

ProxyOptionFunc WithProviderName(std::string name) {
  return [name](ProxyOption& o) { o.ProviderName = name; };
}

const std::vector<std::string>& KnownProxyTypes() {
  static const std::vector<std::string> types = {
      "ss",       "ssr",    "snell",  "socks5",   "http",      "vmess",      "vless",       "trojan",
      "hysteria", "hysteria2", "tuic", "wireguard", "ssh",      "mieru",      "anytls",      "sudoku",
      "masque",   "openvpn", "tailscale", "gost-relay", "trusttunnel", "direct", "dns",       "reject"};
  return types;
}

namespace {

// The map is read and changed under mu once registry() has returned it.
struct Registry {
  std::mutex mu;
  std::map<std::string, ProxyKindBuilder> kinds;
};

Registry& registry() {
  // A function-local static is initialised once, on first use and under the language's own guard.
  // The built-in kinds therefore need no lock here, and registration from another file's static
  // initialiser finds a finished map.
  static Registry* r = [] {
    auto* reg = new Registry();  // process-wide, never destroyed
    reg->kinds["direct"] = MakeProxyKind<outbound::DirectOption>(
        [](const outbound::DirectOption& o) -> Result<outbound::ProxyAdapterPtr> { return outbound::NewDirectWithOption(o); });
    reg->kinds["dns"] = MakeProxyKind<outbound::DnsOption>(
        [](const outbound::DnsOption& o) -> Result<outbound::ProxyAdapterPtr> { return outbound::NewDnsWithOption(o); });
    reg->kinds["reject"] = MakeProxyKind<outbound::RejectOption>(
        [](const outbound::RejectOption& o) -> Result<outbound::ProxyAdapterPtr> { return outbound::NewRejectWithOption(o); });
    return reg;
  }();
  return *r;
}

}  // namespace

bool RegisterProxyKind(std::string type, ProxyKindBuilder builder) {
  const auto& known = KnownProxyTypes();
  if (std::find(known.begin(), known.end(), type) == known.end()) return false;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.kinds[std::move(type)] = std::move(builder);
  return true;
}

Result<constant::ProxyPtr> ParseProxy(const YAML::Node& mapping, const std::vector<ProxyOptionFunc>& options) {
  std::string type;
  try {
    // A node that is not a map, a missing key and a type that is not a scalar all end in "missing
    // type".
    YAML::Node t = mapping.IsMap() ? mapping["type"] : YAML::Node();
    if (!t || !t.IsScalar()) return Fail("missing type");
    type = t.Scalar();
  } catch (const YAML::Exception&) {
    return Fail("missing type");
  }
  ProxyOption opt;
  // Applied in order, so a later option overrides an earlier one that sets the same field.
  for (const auto& f : options) f(opt);
  ProxyKindBuilder builder;
  {
    auto& r = registry();
    // The builder is copied out so that the lock is not held while it runs. A builder that parses
    // or registers another proxy would otherwise block on this non-recursive mutex.
    std::lock_guard lk(r.mu);
    if (auto it = r.kinds.find(type); it != r.kinds.end()) builder = it->second;
  }
  if (!builder) return Failf("unsupport proxy type: {}", type);
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  auto adapter = builder(mapping, opt, decoder);
  if (!adapter) return Fail(adapter.error());
  outbound::ProxyAdapterPtr a = std::move(*adapter);

  YAML::Node smux;
  try {
    smux = mapping["smux"];
  } catch (const YAML::Exception&) {
  }
  if (smux && smux.IsMap()) {
    SingMuxOption muxOpt;
    // Decoded before Enabled is looked at, so a malformed block fails the proxy even when
    // multiplexing is off. A "smux" value that is not a map is ignored.
    if (auto r = decoder.Decode(smux, &muxOpt); !r) return Fail(r.error());
    if (muxOpt.Enabled) {
      auto muxed = outbound::NewSingMux(muxOpt, std::move(a));
      if (!muxed) return Fail(muxed.error());
      a = std::move(*muxed);
    }
  }
  // The auto-close layer goes on last, so it encloses the multiplexing layer as well.
  return constant::ProxyPtr(NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(a))));
}

}  // namespace lunvo::adapter
