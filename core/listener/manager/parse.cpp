#include <charconv>
#include <functional>
#include <mutex>

#include "listener/inbound/local.h"
#include "listener/inbound/server_entries.h"
#include "listener/manager/manager.h"

namespace lunvo::listener {

namespace {

using common::structure::TextNode;
using inbound::InboundDecoder;

std::mutex& tunEntryMu() {
  static std::mutex mu;
  return mu;
}
TunEntryMaker& tunEntryMakerSlot() {
  static TunEntryMaker maker;
  return maker;
}
TunEntryMaker tunEntryMaker() {
  std::lock_guard lock(tunEntryMu());
  return tunEntryMakerSlot();
}

// A TUN entry while no TUN inbound is part of the build: compared by its keys, and its Listen
// fails naming the kind.
class ServerEntry final : public constant::InboundListener, public inbound::Kinded {
public:
  class Options final : public inbound::OptionConfig {
  public:
    Options(std::shared_ptr<inbound::BaseOption> base, inbound::Json rest) : base_(std::move(base)), rest_(std::move(rest)) {}
    inbound::Json ToJSON() const override {
      inbound::Json j = inbound::ToJson(*base_);
      for (auto& [k, v] : rest_.items()) j[k] = v;
      return j;
    }
    const inbound::BaseOption& Base() const override { return *base_; }

  private:
    std::shared_ptr<inbound::BaseOption> base_;
    inbound::Json rest_;
  };

  ServerEntry(std::string kind, inbound::Base base, std::shared_ptr<Options> cfg)
      : kind_(std::move(kind)), base_(std::move(base)), cfg_(std::move(cfg)) {}
  std::string Kind() const override { return kind_; }
  std::string Address() const override { return ""; }
  Result<void> Close() override { return {}; }
  constant::InboundConfigPtr Config() const override { return cfg_; }
  Result<void> Listen(constant::Tunnel&) override {
    return Failf("{} inbound server is not available in this build", kind_);
  }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

private:
  std::string kind_;
  inbound::Base base_;
  std::shared_ptr<Options> cfg_;
};

// The map's values other than the common keys, as JSON with sorted keys (a canonical form).
inbound::Json restOf(const YAML::Node& n) {
  if (n.IsMap()) {
    std::map<std::string, inbound::Json> sorted;
    for (const auto& kv : n) {
      std::string key = common::structure::UnderscoreToDash(kv.first.as<std::string>(""));
      if (key == "type" || key == "name" || key == "listen" || key == "port" || key == "rule" || key == "proxy") continue;
      sorted[key] = restOf(kv.second);
    }
    inbound::Json j = inbound::Json::object();
    for (auto& [k, v] : sorted) j[k] = std::move(v);
    return j;
  }
  if (n.IsSequence()) {
    inbound::Json a = inbound::Json::array();
    for (const auto& item : n) a.push_back(restOf(item));
    return a;
  }
  if (n.IsScalar()) return n.Scalar();
  return nullptr;
}

template <typename Option, typename Make>
Result<constant::InboundListenerPtr> decodeAndMake(const YAML::Node& m, Option option, Make make) {
  auto o = std::make_shared<Option>(std::move(option));
  if (auto r = InboundDecoder().Decode(m, o.get()); !r) return Fail(r.error());
  auto e = make(o);
  if (!e) return Fail(e.error());
  return constant::InboundListenerPtr(*e);
}

}  // namespace

void SetTunEntryMaker(TunEntryMaker maker) {
  std::lock_guard lock(tunEntryMu());
  tunEntryMakerSlot() = std::move(maker);
}

Result<constant::InboundListenerPtr> ParseListener(const YAML::Node& m) {
  const YAML::Node typeNode = m.IsMap() ? m["type"] : YAML::Node();
  if (!typeNode || !typeNode.IsScalar()) return Fail("missing type");
  // A number or a truth value written as "type" is not a text.
  {
    const std::string& raw = typeNode.Scalar();
    long long asNumber = 0;
    bool numeric = !raw.empty() && typeNode.Tag() != "!" &&
                   std::from_chars(raw.data(), raw.data() + raw.size(), asNumber).ptr == raw.data() + raw.size();
    if (numeric) return Fail("missing type");
  }
  const std::string type = typeNode.Scalar();
  if (type == "http") return decodeAndMake(m, inbound::HTTPOption{}, &inbound::NewHTTP);
  if (type == "socks") {
    inbound::SocksOption o;
    o.UDP = true;
    return decodeAndMake(m, o, &inbound::NewSocks);
  }
  if (type == "mixed") {
    inbound::MixedOption o;
    o.UDP = true;
    return decodeAndMake(m, o, &inbound::NewMixed);
  }
  if (type == "redir") return decodeAndMake(m, inbound::RedirOption{}, &inbound::NewRedir);
  if (type == "tproxy") {
    inbound::TProxyOption o;
    o.UDP = true;
    return decodeAndMake(m, o, &inbound::NewTProxy);
  }
  if (type == "tunnel") return decodeAndMake(m, inbound::TunnelOption{}, &inbound::NewTunnel);
  if (type == "shadowsocks") {
    inbound::ShadowSocksOption o;
    o.UDP = true;
    return decodeAndMake(m, o, &inbound::NewShadowSocks);
  }
  if (type == "vmess") return decodeAndMake(m, inbound::VmessOption{}, &inbound::NewVmess);
  if (type == "vless") return decodeAndMake(m, inbound::VlessOption{}, &inbound::NewVless);
  if (type == "trojan") return decodeAndMake(m, inbound::TrojanOption{}, &inbound::NewTrojan);
  if (type == "anytls") return decodeAndMake(m, inbound::AnyTLSOption{}, &inbound::NewAnyTLS);
  if (type == "tuic") {
    inbound::TuicOption o;
    o.CongestionController = "bbr";
    o.MaxIdleTime = 15000;
    o.AuthenticationTimeout = 1000;
    o.ALPN = {"h3"};
    o.MaxUdpRelayPacketSize = 1500;
    return decodeAndMake(m, o, &inbound::NewTuic);
  }
  if (type == "hysteria2") return decodeAndMake(m, inbound::Hysteria2Option{}, &inbound::NewHysteria2);
  if (type == "hysteria2-realm") {
    inbound::Hysteria2RealmServerOption o;
    o.MaxRealms = 65536;
    o.MaxRealmsPerIP = 4;
    o.RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
    o.ALPN = {"h2", "http/1.1"};
    return decodeAndMake(m, o, &inbound::NewHysteria2RealmServer);
  }
  if (type == "trusttunnel") return decodeAndMake(m, inbound::TrustTunnelOption{}, &inbound::NewTrustTunnel);
  if (type == "mieru") return decodeAndMake(m, inbound::MieruOption{}, &inbound::NewMieru);
  if (type == "sudoku") return decodeAndMake(m, inbound::SudokuOption{}, &inbound::NewSudoku);
  // TUN entries are read here until the TUN inbound brings its own record.
  if (type == "tun") {
    auto base = std::make_shared<inbound::BaseOption>();
    if (auto r = InboundDecoder().Decode(m, base.get()); !r) return Fail(r.error());
    auto b = inbound::Base::New(*base);
    if (!b) return Fail(b.error());
    inbound::Json rest = restOf(m);
    // The kind's defaults, so a left-out key compares equal to its explicit default.
    static const std::map<std::string, inbound::Json> defaults = {
        {"tun", {{"dns-hijack", {"0.0.0.0:53"}}}},
    };
    if (auto d = defaults.find(type); d != defaults.end()) {
      inbound::Json merged = inbound::Json::object();
      std::map<std::string, inbound::Json> sorted;
      for (auto& [k, v] : d->second.items()) sorted[k] = v;
      for (auto& [k, v] : rest.items()) sorted[k] = v;
      for (auto& [k, v] : sorted) merged[k] = v;
      rest = std::move(merged);
    }
    auto cfg = std::make_shared<ServerEntry::Options>(base, std::move(rest));
    if (auto maker = tunEntryMaker()) return maker(m, base, std::move(cfg));
    return constant::InboundListenerPtr(std::make_shared<ServerEntry>(type, std::move(*b), std::move(cfg)));
  }
  return Failf("unsupport proxy type: {}", type);
}

}  // namespace lunvo::listener
