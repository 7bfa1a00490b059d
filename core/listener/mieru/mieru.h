#pragma once
// The mieru server inbound: our mieru server library bound to the configured ports, with every
// authenticated request served by Handle on a task of its own.

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/inbound/server_entries.h"
#include "listener/inbound/server_runner.h"
#include "transport/mieru/server.h"

namespace lunvo::listener::mieru {

class Listener final : public inbound::RunningServer {
public:
  // Stores cfg in a new library server and starts it ("failed to store mieru server config:
  // %w", "failed to start mieru server: %w"); a failure leaves no socket open. Without a
  // listener factory in cfg, the inbound listen settings of adapter/inbound are used.
  static Result<std::shared_ptr<Listener>> New(transport::mieru::ServerConfig cfg, constant::Tunnel& tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener() override;
  std::vector<std::string> AddrList() const override { return server_->AddrList(); }
  // Stops the server when it runs (its error); the accept task ends with it.
  Result<void> Close() override;

private:
  Listener() = default;
  std::shared_ptr<transport::mieru::Server> server_;
};

// The library configuration of a "mieru" entry: one binding per range of its port list, its
// users, the decoded traffic pattern, the mandatory user hint when asked, and its listen
// address as the host every binding listens on.
Result<transport::mieru::ServerConfig> ServerConfigOf(const inbound::MieruOption& option);

// The "mieru" listener kind.
// (`listener/servers` enters it in LunvoCore's table).
inbound::ServerRegistration Server();
// Registers Server() alone (a test of this package).
void Register();

}  // namespace lunvo::listener::mieru
