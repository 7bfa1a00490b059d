#pragma once
// The front shared by the HTTP, SOCKS and mixed listeners: opens the TCP socket, optionally puts
// TLS in front of it, accepts on a task of its own, applies LAN admission and the skip-auth
// prefixes, and hands each connection to the kind's handler on a new task.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "constant/tunnel.h"
#include "listener/auth/auth.h"
#include "listener/config/auth_server.h"
#include "adapter/inbound/inbound.h"
#include "adapter/inbound/listen.h"
#include "listener/kit/kit.h"

namespace lunvo::listener::front {

using AdditionsPtr = std::shared_ptr<const adapter::inbound::Additions>;
// Serves one accepted connection; owns it. The connection comes with the handshake deadline
// (kit::HandshakeDeadline() from its accept) set; the handler clears it (kNoDeadline) once the
// handshake is done, before it hands the connection on.
using ConnHandler = std::function<Task<void>(NetConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                                             AdditionsPtr additions)>;

// Puts the server side of TLS in front of an accepted connection (the handshake included); a
// failed handshake closes the connection.
using ConnWrapper = std::function<Task<Result<NetConnPtr>>(NetConnPtr)>;

class Listener {
public:
  // defaultName: the inbound name of a listener made without additions.
  static Result<std::shared_ptr<Listener>> New(const config::AuthServer& cfg, constant::Tunnel& tunnel,
                                               adapter::inbound::Additions additions, std::string defaultName, ConnHandler handler);
  ~Listener();
  // The bound address ("127.0.0.1:7890"; a configured port 0 shows the port chosen).
  std::string Address() const;
  // The configured listen text.
  std::string RawAddress() const { return raw_; }
  Result<void> Close();

private:
  Listener() = default;
  static Task<void> acceptLoop(std::shared_ptr<Listener> self);
  static Task<void> serve(NetConnPtr conn, ConnWrapper wrap, ConnHandler handler, constant::Tunnel* tunnel,
                          auth::AuthStorePtr store, AdditionsPtr additions);
  std::shared_ptr<NetListener> listener_;
  std::string raw_;
  bool isDefault_ = false;
  auth::AuthStorePtr store_;
  AdditionsPtr additions_;
  ConnHandler handler_;
  ConnWrapper wrap_;
  bool reality_ = false;  // the listener is wrapped by REALITY (WrapListener)
  constant::Tunnel* tunnel_ = nullptr;
};

// The TLS server wrapper for cfg's certificate, key, client-certificate settings and ECH keys (served
// through the ECH front of component/tlsserver, which refuses a client-certificate policy); no wrapper
// (an empty function) when cfg has no certificate or has a REALITY key, which refuses a
// certificate and a client-certificate policy. Exposed for tests.
Result<ConnWrapper> NewTLSWrapper(const config::AuthServer& cfg);

// With a REALITY key, listener wrapped so that Accept gives only REALITY clients (every other
// connection is relayed to the configured dest through tunnel); otherwise listener unchanged.
Result<NetListenerPtr> WrapListener(const config::AuthServer& cfg, NetListenerPtr&& listener,
                                    std::shared_ptr<constant::Tunnel> tunnel);

}  // namespace lunvo::listener::front
