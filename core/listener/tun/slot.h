#pragma once
// The TUN inbound in the listener manager's TUN slot: the settings record as the slot compares
// it, and the maker the slot starts inbounds with.

#include <memory>

#include "listener/config/tun.h"
#include "listener/manager/manager.h"
#include "listener/tun/device.h"
#include "listener/tun/listener.h"

namespace lunvo::listener::tun {

class TunSettingsRecord final : public listener::TunSettings {
public:
  explicit TunSettingsRecord(config::Tun tun) : tun_(std::move(tun)) {}
  bool Enabled() const override { return tun_.Enable; }
  void SetEnabled(bool on) override { tun_.Enable = on; }
  void Sort() override { tun::Sort(tun_); }
  // Another kind of record is never equal.
  bool Equal(const listener::TunSettings& other) const override;
  std::shared_ptr<listener::TunSettings> Clone() const override { return std::make_shared<TunSettingsRecord>(tun_); }
  const config::Tun& Tun() const { return tun_; }

private:
  config::Tun tun_;
};

// Installs the maker of TUN inbounds (on the given device layer) in the manager's slot, and the
// maker of "tun" entries of the listeners list.
void RegisterTun(DeviceLayerPtr layer = LinuxDeviceLayer());

}  // namespace lunvo::listener::tun
