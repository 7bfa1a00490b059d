/*
 * Turns one mapping of the listeners list into an inbound that can be started and closed.
 * NewTunEntry decodes the mapping into an option record and wraps it in an entry, Listen builds
 * the running listener from the entry's settings, and Address and Close act on that listener under
 * a mutex.
 */
#include "listener/tun/entry.h"

#include <mutex>

#include "log/log.h"

namespace lunvo {

// The target is assigned only after a successful parse, so bad text leaves its old value in place.
Result<void> UnmarshalText(Prefix& p, std::string_view text) {
  auto parsed = Prefix::Parse(text);
  if (!parsed) return Failf("invalid prefix: {}", text);
  p = *parsed;
  return {};
}

Result<void> UnmarshalText(IpAddr& ip, std::string_view text) {
  auto parsed = IpAddr::Parse(text);
  if (!parsed) return Failf("invalid IP address: {}", text);
  ip = *parsed;
  return {};
}

}  // namespace lunvo

namespace lunvo::listener::tun {
namespace {

class TunEntry final : public constant::InboundListener, public inbound::Kinded {
public:
  TunEntry(std::shared_ptr<TunOption> option, inbound::Base base, constant::InboundConfigPtr config,
           DeviceLayerPtr layer)
      : option_(std::move(option)), base_(std::move(base)), config_(std::move(config)), layer_(std::move(layer)) {
    // Copies just the tun part of the record. Enable is described with the key "-", so it is
    // switched on here and not by the mapping.
    settings_ = static_cast<const config::Tun&>(*option_);
    settings_.Enable = true;
  }
  ~TunEntry() override { (void)Close(); }

  std::string Kind() const override { return "tun"; }
  std::string Address() const override {
    std::lock_guard lock(mu_);
    return running_ ? running_->Address() : "";
  }
  // The pointer is copied under the lock and closed outside it, so a slow close does not hold up
  // Address. Before a successful Listen there is nothing to close and the result is success.
  Result<void> Close() override {
    ListenerPtr l;
    {
      std::lock_guard lock(mu_);
      l = running_;
    }
    return l ? l->Close() : Result<void>{};
  }
  constant::InboundConfigPtr Config() const override { return config_; }
  Result<void> Listen(constant::Tunnel& tunnel) override {
    auto l = New(settings_, tunnel, base_.Additions(), layer_);
    if (!l) return Fail(l.error());
    {
      std::lock_guard lock(mu_);
      running_ = *l;
    }
    log::Infoln("Tun[{}] proxy listening at: {}", Name(), (*l)->Address());
    return {};
  }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

private:
  // Declared before base_, so it is destroyed after it.
  std::shared_ptr<TunOption> option_;  // base_ points into it
  inbound::Base base_;
  constant::InboundConfigPtr config_;
  DeviceLayerPtr layer_;
  config::Tun settings_;
  mutable std::mutex mu_;
  ListenerPtr running_;
};

}  // namespace

Result<constant::InboundListenerPtr> NewTunEntry(const YAML::Node& mapping, const inbound::BaseOption& base,
                                                 constant::InboundConfigPtr config, DeviceLayerPtr layer) {
  auto option = std::make_shared<TunOption>();
  // Set before decoding, so a mapping without the key keeps this default.
  option->DNSHijack = {"0.0.0.0:53"};
  if (auto r = inbound::InboundDecoder().Decode(mapping, option.get()); !r) return Fail(r.error());
  // The common keys as the manager read them.
  static_cast<inbound::BaseOption&>(*option) = base;
  // Built once the common keys are in place. The record is on the heap, so moving the shared
  // pointer into the entry does not move what the base points to.
  auto b = inbound::Base::New(*option);
  if (!b) return Fail(b.error());
  return constant::InboundListenerPtr(
      std::make_shared<TunEntry>(std::move(option), std::move(*b), std::move(config), std::move(layer)));
}

}  // namespace lunvo::listener::tun
