#pragma once
// The client transports found by name, each registered from its own package; an outbound picks
// the one its "network" names. Two shapes:
// - per dial (`Wrap`): a function that wraps the connection the outbound opened to the server
//   (NetConn -> NetConn, under a context, with the transport's own settings record): TLS,
//   WebSocket, HTTP/2, the HTTP/1 obfuscation;
// - pooled (`Make`): a transport object made once with its outbound from the settings record,
//   asked for a connection on every dial (it dials the server itself, through the functions its
//   record carries) and closed with the outbound: gRPC (one shared HTTP/2 connection) and XHTTP
//   (kept HTTP/1.1 connections and HTTP/2 sessions).
// Our libraries are static, so a transport's registration is a function somebody calls.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport {

// Wraps conn; options holds the transport's settings record (a copy is taken before the first
// suspension, so the caller's record need not outlive the call).
using ClientWrapFn = std::function<Task<Result<NetConnPtr>>(Context ctx, NetConnPtr conn, const std::any& options)>;

// A transport that lives with its outbound (see above). Dial and Close may be called from any
// thread; Close ends what the transport keeps, and later dials fail or start afresh as the
// transport defines.
class PooledTransport {
public:
  virtual ~PooledTransport() = default;
  // One more connection to the server through the transport.
  virtual Task<Result<NetConnPtr>> Dial(Context ctx) = 0;
  virtual Result<void> Close() = 0;
};
using PooledTransportPtr = std::shared_ptr<PooledTransport>;
// Makes an outbound's transport from its settings record (the transport's own type).
using PooledTransportMaker = std::function<Result<PooledTransportPtr>(const std::any& options)>;

struct ClientTransport {
  // Exactly one of the two is set.
  ClientWrapFn Wrap{};
  PooledTransportMaker Make{};
  // The transport runs its own TLS handshake from its settings (WebSocket), so no TLS layer goes
  // beneath it.
  bool OwnTLS = false;
};

// False (and nothing changes) when the name is taken, or the transport has neither or both of
// its functions.
bool RegisterClientTransport(std::string name, ClientTransport transport);
// Absent for a name nobody registered.
std::optional<ClientTransport> FindClientTransport(std::string_view name);
// The registered names, sorted.
std::vector<std::string> ClientTransportNames();
// The pooled transport registered under name, made from options; a name nobody registered fails
// with "<name>: transport is not registered", a per-dial transport with "<name>: transport is
// not pooled".
Result<PooledTransportPtr> MakePooledTransport(std::string_view name, const std::any& options);

namespace detail {
Task<Result<NetConnPtr>> WrongOptions(std::string name);
}

// A wrapper for a transport whose settings record is Options: fn gets its own copy; a record
// of another type fails the call with "<name>: transport settings of the wrong type".
template <typename Options, typename Fn>
ClientWrapFn TypedClientWrap(std::string name, Fn fn) {
  return [name = std::move(name), fn = std::move(fn)](Context ctx, NetConnPtr conn,
                                                      const std::any& options) -> Task<Result<NetConnPtr>> {
    const auto* o = std::any_cast<Options>(&options);
    if (!o) {
      (void)conn->Close();
      return detail::WrongOptions(name);
    }
    return fn(std::move(ctx), std::move(conn), Options(*o));
  };
}

}  // namespace lunvo::transport

namespace lunvo::transport {

// A maker for a pooled transport whose settings record is Options; a record of another type
// fails with "<name>: transport settings of the wrong type".
template <typename Options, typename Fn>
PooledTransportMaker TypedPooledMaker(std::string name, Fn fn) {
  return [name = std::move(name), fn = std::move(fn)](const std::any& options) -> Result<PooledTransportPtr> {
    const auto* o = std::any_cast<Options>(&options);
    if (!o) return Failf("{}: transport settings of the wrong type", name);
    return fn(*o);
  };
}

}  // namespace lunvo::transport
