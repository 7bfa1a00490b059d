/*
 * Connects the TUN listener to the listener manager through two callbacks that share one device
 * layer. The factory path takes a settings record, builds a listener with New and wraps it in a
 * SlotInbound, which forwards calls to it; the other path turns a YAML mapping into an entry.
 */
#include "listener/tun/slot.h"

#include "listener/tun/entry.h"

namespace lunvo::listener::tun {
namespace {

class SlotInbound final : public listener::TunInbound {
public:
  explicit SlotInbound(ListenerPtr l) : l_(std::move(l)) {}
  Result<void> Close() override { return l_->Close(); }
  void OnReload() override { l_->OnReload(); }
  std::string Address() const override { return l_->Address(); }

private:
  ListenerPtr l_;
};

}  // namespace

bool TunSettingsRecord::Equal(const listener::TunSettings& other) const {
  // The pointer form of dynamic_cast gives null for another kind of settings, where a reference
  // cast would throw.
  const auto* o = dynamic_cast<const TunSettingsRecord*>(&other);
  return o != nullptr && tun::Equal(tun_, o->tun_);
}

void RegisterTun(DeviceLayerPtr layer) {
  // The layer is captured by value, so the stored callback keeps its own copy after RegisterTun
  // returns.
  SetTunFactory([layer](const listener::TunSettings& settings,
                        constant::Tunnel& tunnel) -> Result<std::shared_ptr<listener::TunInbound>> {
    const auto* record = dynamic_cast<const TunSettingsRecord*>(&settings);
    if (record == nullptr) return Fail("TUN settings of an unknown kind");
    auto l = New(record->Tun(), tunnel, {}, layer);
    if (!l) return Fail(l.error());
    return std::shared_ptr<listener::TunInbound>(std::make_shared<SlotInbound>(*l));
  });
  SetTunEntryMaker([layer](const YAML::Node& mapping, std::shared_ptr<inbound::BaseOption> base,
                           constant::InboundConfigPtr config) { return NewTunEntry(mapping, *base, config, layer); });
}

}  // namespace lunvo::listener::tun
