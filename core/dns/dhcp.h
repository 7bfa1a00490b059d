#pragma once
// The upstream whose servers the DHCP server of one interface names: learned with one DHCP
// DISCOVER, asked as plain UDP upstreams bound to that interface, and learned again after an
// hour or when the interface's IPv4 address changes (checked at most every 20 s, and only when
// questions arrive).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/deadline/pipe_deadline.h"
#include "dns/client.h"

namespace lunvo::dns {

inline constexpr std::chrono::seconds kDhcpIfaceCheckInterval{20};
inline constexpr std::chrono::hours kDhcpLookupInterval{1};
inline constexpr std::chrono::seconds kDhcpLookupTimeout{60};

class DhcpClient final : public DnsClient, public std::enable_shared_from_this<DhcpClient> {
public:
  // The two outside steps, replaceable in tests: the interface's IPv4 address, and the DHCP
  // exchange that names the servers.
  struct Hooks {
    std::function<Result<Prefix>(const std::string& iface)> ifaceAddr;
    std::function<Task<Result<std::vector<IpAddr>>>(Context ctx, std::string iface)> lookup;
  };
  explicit DhcpClient(std::string ifaceName, Hooks hooks = {});

  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override;
  // The learned servers' addresses joined by ","; empty before the first lookup.
  std::string Address() const override;
  void ResetConnection() override;

  // The step before every exchange: the learned servers, starting a lookup when one is due and
  // waiting for a running one while nothing was learned yet. A stored error wins over servers.
  Task<Result<DnsClients>> Resolve(Context ctx);

private:
  Result<bool> invalidate();  // under lock_; true when a lookup is due
  static Task<void> lookupTask(std::shared_ptr<DhcpClient> self);

  std::string ifaceName_;
  Hooks hooks_;
  mutable std::mutex lock_;
  MonoTime ifaceInvalidate_{};                        // guarded by lock_
  MonoTime dnsInvalidate_{};                          // guarded by lock_
  std::optional<Prefix> ifaceAddr_;                   // guarded by lock_
  common::net::deadline::EventPtr done_;              // guarded by lock_; set while a lookup runs
  std::optional<DnsClients> clients_;                 // guarded by lock_
  Error err_;                                         // guarded by lock_
  Error ifaceErr_;  // the last failed interface check until a check succeeds or a lookup ends; guarded by lock_
};

}  // namespace lunvo::dns
