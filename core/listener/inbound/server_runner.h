#pragma once
// How a protocol-server entry starts its server: each server package offers its registration
// (`Server()`: its kind, runner and top-level slot, if any), which `RegisterServer` enters; an
// entry whose kind has no runner fails Listen with "<kind> inbound server is not available in
// this build". `listener/servers` holds the one table of the packages LunvoCore registers (our
// libraries are static, so nothing registers itself).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "constant/tunnel.h"
#include "listener/inbound/base.h"

namespace lunvo::listener::inbound {

// A server a runner started: its listening addresses and its Close (which tries to close every
// socket it opened and returns the last error it saw).
class RunningServer {
public:
  virtual ~RunningServer() = default;
  // The local addresses, one per listening socket ("host:port").
  virtual std::vector<std::string> AddrList() const = 0;
  virtual Result<void> Close() = 0;
};
using RunningServerPtr = std::shared_ptr<RunningServer>;

// What a runner gets of its entry: the typed option record (get it with OptionOf<Option>), the
// entry's name and the additions to stamp on every connection.
struct ServerStart {
  const OptionConfig& config;
  std::string name;
  adapter::inbound::Additions additions;
  constant::Tunnel& tunnel;
};

template <typename Option>
const Option* OptionOf(const ServerStart& s) {
  auto* c = dynamic_cast<const Config<Option>*>(&s.config);
  return c ? &c->option() : nullptr;
}

using ServerRunner = std::function<Result<RunningServerPtr>(const ServerStart&)>;

// False (and nothing changes) when the kind has a runner already or the runner is empty.
bool RegisterServerRunner(std::string kind, ServerRunner runner);
// Empty when nobody registered the kind.
ServerRunner FindServerRunner(std::string_view kind);

// What a protocol-server package gives the engine, from its own folder: the kind of its
// "listeners" entries, their runner, and for the kinds the top-level settings also start
// ("ss-config", "vmess-config", "tuic-server") the installer of that slot's server maker.
struct ServerRegistration {
  std::string_view kind;
  Result<RunningServerPtr> (*run)(const ServerStart& start) = nullptr;
  void (*installSlot)() = nullptr;
};
// Registers the runner and installs the slot; false when the kind had a runner already (the
// slot is installed again: the same maker).
bool RegisterServer(const ServerRegistration& server);

}  // namespace lunvo::listener::inbound
