#pragma once
// The "wireguard" outbound: a layer-3 adapter whose stack device is the tunnel side of our
// WireGuard engine. The engine and its client socket are made by the first dial or packet
// listen (the lazy start), which then applies the configuration text and brings the stack up;
// later dials refresh the peer addresses when "refresh-server-ip-interval" asks for it.

#include <functional>
#include <memory>

#include "adapter/outbound/layer3/layer3.h"
#include "adapter/outbound/wireguard/wireguard.h"
#include "common/base/atomic_shared_ptr.h"
#include "transport/wireguard/device.h"

namespace lunvo::adapter::outbound {

class WireGuard final : public layer3::Layer3Adapter {
public:
  // io: the io executor the stack device runs on; the engine's socket is opened there too.
  WireGuard(BaseOption base, const WireGuardOption& option, std::unique_ptr<WireGuardConfig> config,
            asio::any_io_executor io);
  ~WireGuard() override;

  // Opens the engine's socket and makes the engine once, then the configuration's start and
  // refresh; a failure to open the socket is retried by the next dial.
  Task<Result<void>> Start(Context ctx) override;
  // Closes the engine and the stack; never fails. Later dials fail.
  Result<void> Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  // The engine's protocol times for the engine the next start makes (tests shorten them).
  void SetTimers(transport::wireguard::Timers t) { timers_ = t; }
  // The engine once started, else null.
  std::shared_ptr<transport::wireguard::Device> Engine() const { return engine_.load(); }
  WireGuardConfig& Config() { return *config_; }

private:
  Task<Result<void>> makeEngine(Context ctx);

  std::string dialerProxy_;
  asio::any_io_executor io_;
  std::unique_ptr<WireGuardConfig> config_;
  constant::DialerPtr bindDialer_;  // the engine dialer behind the slow-down rule
  transport::wireguard::Timers timers_;
  AtomicSharedPtr<transport::wireguard::Device> engine_;
  std::unique_ptr<Channel<int>> engineSlot_;  // a one-token semaphore: the wait spans co_awaits
  std::atomic<bool> closed_{false};
};

// The engine socket's error sink for the adapter named name: a closed connection or a
// cancellation is logged at debug level ("[WG](name) connection closed: ..."), any other error
// at error level ("[WG](name) ...").
std::function<void(const Error&)> BindErrorHandler(std::string name);

// Builds the adapter from its option record: the checks and key decoding, the stack device
// ("create WireGuard device: <cause>") and the own resolver. Nothing is started.
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

// Registers the "wireguard" proxy type.
void RegisterWireGuard();

}  // namespace lunvo::adapter::outbound
