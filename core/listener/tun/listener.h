#pragma once
// The running TUN inbound: New builds the adapter, its routes and the network stack from the
// settings and hands every flow to the dispatcher; Close leaves the machine as it was found.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/base/error.h"
#include "constant/tunnel.h"
#include "listener/config/tun.h"
#include "listener/tun/device.h"
#include "listener/tun/finder.h"
#include "listener/tun/tun_handler.h"

namespace lunvo::listener::tun {

inline constexpr int kCreateAttempts = 3;

class Listener {
public:
  ~Listener();
  // The last close error, or none. Idempotent.
  Result<void> Close();
  // Installs this inbound's dialer-side finder again when none is installed.
  void OnReload();
  const std::string& Address() const { return addrStr_; }
  // The settings as started (adapter name, gso-max-size and auto-redirect filled in).
  const config::Tun& Options() const { return options_; }
  const std::vector<std::string>& DnsServerIp() const { return dnsServerIp_; }
  const std::string& TunName() const { return tunName_; }

private:
  friend Result<std::shared_ptr<Listener>> New(config::Tun, constant::Tunnel&, adapter::inbound::Additions,
                                               DeviceLayerPtr);
  std::mutex mu_;
  bool closed_ = false;
  config::Tun options_;
  TunHandlerPtr handler_;
  std::string tunName_;
  std::string addrStr_;
  DevicePtr tunIf_;
  StackPtr tunStack_;
  NetworkUpdateMonitorPtr networkUpdateMonitor_;
  DefaultInterfaceMonitorPtr defaultInterfaceMonitor_;
  std::shared_ptr<const component::dialer::InterfaceFinder> cDialerInterfaceFinder_;
  std::vector<std::string> dnsServerIp_;
  bool dnsBlacklisted_ = false;
};
using ListenerPtr = std::shared_ptr<Listener>;

// additions empty: the inbound name "DEFAULT-TUN". layer: the device layer to build on.
Result<ListenerPtr> New(config::Tun options, constant::Tunnel& tunnel, adapter::inbound::Additions additions = {},
                        DeviceLayerPtr layer = LinuxDeviceLayer());

// Up to three attempts: one that failed within a second ends them at once; a slower failure
// logs "Start Tun interface timeout: <error> [retrying n/3]" and is tried again.
Result<DevicePtr> CreateDeviceWithRetry(DeviceLayer& layer, const DeviceOptions& options);

// Queues of the system and mixed stacks' adapter: LUNVO_TUN_QUEUES (1 to 16) when set, else
// the CPUs the process may use, at most 4.
int TunQueues();

// DISABLE_OVERRIDE_ANDROID_VPN and the like: "1", "t", "T", "TRUE", "true", "True".
bool EnvBool(const char* name);

}  // namespace lunvo::listener::tun
