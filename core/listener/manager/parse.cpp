/*
 * Turns one YAML mapping from the listener configuration into an inbound listener object.
 * ParseListener validates the type text, makes sure the kinds are registered, and hands the node
 * to the parser found under that type. The tun kind is parsed here: its common fields are decoded,
 * the remaining keys are normalised to JSON, and both go to an installed maker or, without one,
 * into a placeholder entry. The maker is process-wide state behind a mutex, and it has to be set
 * before a tun entry is parsed to affect that entry.
 */
#include <charconv>
#include <functional>
#include <mutex>

#include "listener/inbound/local.h"
#include "listener/inbound/registry.h"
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
// Hold tunEntryMu while using the returned reference, since it points at the shared maker itself.
TunEntryMaker& tunEntryMakerSlot() {
  static TunEntryMaker maker;
  return maker;
}
// Returns a copy taken under the lock, so the maker later runs unlocked and may itself call
// SetTunEntryMaker without deadlocking.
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
      // The remaining keys are written last, so they win over a base field of the same name.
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
      // Both spellings meet in one key: dns_hijack and dns-hijack each become dns-hijack, and if a
      // map holds both, the later one wins.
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
  // Scalars stay text, so 9000 and "9000" give the same JSON string.
  if (n.IsScalar()) return n.Scalar();
  return nullptr;
}

// TUN entries are read here until the TUN inbound brings its own record.
Result<constant::InboundListenerPtr> parseTun(const YAML::Node& m) {
  auto base = std::make_shared<inbound::BaseOption>();
  if (auto r = InboundDecoder().Decode(m, base.get()); !r) return Fail(r.error());
  auto b = inbound::Base::New(*base);
  if (!b) return Fail(b.error());
  inbound::Json rest = restOf(m);
  // The kind's defaults, so a left-out key compares equal to its explicit default.
  static const std::map<std::string, inbound::Json> defaults = {
      {"tun", {{"dns-hijack", {"0.0.0.0:53"}}}},
  };
  if (auto d = defaults.find("tun"); d != defaults.end()) {
    inbound::Json merged = inbound::Json::object();
    std::map<std::string, inbound::Json> sorted;
    for (auto& [k, v] : d->second.items()) sorted[k] = v;
    // Written keys go in after the defaults and replace them whole: a configured dns-hijack list
    // is not joined with the default one.
    for (auto& [k, v] : rest.items()) sorted[k] = v;
    for (auto& [k, v] : sorted) merged[k] = v;
    rest = std::move(merged);
  }
  auto cfg = std::make_shared<ServerEntry::Options>(base, std::move(rest));
  // cfg is moved only when a maker exists, and that branch returns, so the fallback below still
  // owns a valid cfg.
  if (auto maker = tunEntryMaker()) return maker(m, base, std::move(cfg));
  return constant::InboundListenerPtr(std::make_shared<ServerEntry>("tun", std::move(*b), std::move(cfg)));
}

}  // namespace

void RegisterListenerKinds() {
  static std::once_flag once;
  // Concurrent first callers wait here until registration is complete, so none of them looks up a
  // kind in a half-filled registry.
  std::call_once(once, [] {
    inbound::RegisterLocalKinds();
    inbound::RegisterServerKinds();
    inbound::RegisterListenerKind("tun", &parseTun);
  });
}

// Replaces the maker for later parses only; entries already built are unaffected.
void SetTunEntryMaker(TunEntryMaker maker) {
  std::lock_guard lock(tunEntryMu());
  tunEntryMakerSlot() = std::move(maker);
}

Result<constant::InboundListenerPtr> ParseListener(const YAML::Node& m) {
  const YAML::Node typeNode = m.IsMap() ? m["type"] : YAML::Node();
  // The definedness test must come first, because yaml-cpp throws when asked for the type of a
  // missing key's node.
  if (!typeNode || !typeNode.IsScalar()) return Fail("missing type");
  // A number or a truth value written as "type" is not a text.
  {
    const std::string& raw = typeNode.Scalar();
    long long asNumber = 0;
    // yaml-cpp tags quoted scalars "!", so a quoted "12" counts as text while a plain 12 is
    // rejected. The whole text must be consumed: 12ab stops after two characters and passes on to
    // the kind lookup. Digits too large for long long are still consumed, hence rejected too.
    bool numeric = !raw.empty() && typeNode.Tag() != "!" &&
                   std::from_chars(raw.data(), raw.data() + raw.size(), asNumber).ptr == raw.data() + raw.size();
    if (numeric) return Fail("missing type");
  }
  const std::string type = typeNode.Scalar();
  RegisterListenerKinds();
  auto kind = inbound::FindListenerKind(type);
  if (!kind) return Failf("unsupport proxy type: {}", type);
  return kind(m);
}

}  // namespace lunvo::listener
