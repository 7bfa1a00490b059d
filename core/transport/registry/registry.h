#pragma once
// The client transports found by name: each transport registers, from its own package, the
// function that wraps an open connection to the server (NetConn -> NetConn, under a context,
// with the transport's own settings record); an outbound picks the one its "network" names.
// Our libraries are static, so a transport's registration is a function somebody calls.

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport {

// Wraps conn; options holds the transport's settings record (a copy is taken before the first
// suspension, so the caller's record need not outlive the call).
using ClientWrapFn = std::function<Task<Result<NetConnPtr>>(Context ctx, NetConnPtr conn, const std::any& options)>;

struct ClientTransport {
  ClientWrapFn Wrap;
  // The transport runs its own TLS handshake from its settings (WebSocket), so no TLS layer goes
  // beneath it.
  bool OwnTLS = false;
};

// False (and nothing changes) when the name is taken or the function is empty.
bool RegisterClientTransport(std::string name, ClientTransport transport);
// Absent for a name nobody registered.
std::optional<ClientTransport> FindClientTransport(std::string_view name);
// The registered names, sorted.
std::vector<std::string> ClientTransportNames();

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
