#pragma once
// One controller server: a listening socket (TCP, TLS or the Unix socket) and the sessions of
// the connections it accepts: HTTP/1.1, and over TLS HTTP/2 by ALPN, each under the head,
// handshake and idle deadlines (ServerTimeouts).

#include <memory>

#include <boost/asio/generic/stream_protocol.hpp>

#include "component/http/tls_conn.h"
#include "component/tlsserver/ech_server.h"
#include "hub/route/router.h"

namespace lunvo::hub::route {

using generic_stream = asio::generic::stream_protocol;
using Socket = generic_stream::socket;
using Acceptor = asio::basic_socket_acceptor<generic_stream>;

class Server {
public:
  virtual ~Server() = default;
  // The server of the Unix socket: only local processes with access to the file reach it.
  virtual void MarkUnix() = 0;
  // The registration of the listening port with the loop-back detector, dropped on Close, so
  // the engine's proxy refuses to dial the controller.
  virtual void HoldOwnPort(std::shared_ptr<void> registration) = 0;
  // Opened and bound by the caller before Start.
  virtual Acceptor& acceptor() = 0;
  virtual void Start() = 0;
  // Stops the listener and drops every open connection; connections a handler took over stay
  // open. Synchronous, idempotent and safe from any thread: the listening socket is released
  // before it returns, and the caller never waits on an io thread.
  virtual void Close() = 0;
};

// A server on ex routing through router; with tls, it serves TLS with that context, and with
// ech as well, through that Encrypted Client Hello front (whose context tls is).
std::shared_ptr<Server> NewServer(asio::any_io_executor ex, std::shared_ptr<Router> router,
                                  component::http::ServerContextPtr tls = nullptr,
                                  component::tlsserver::ECHServerPtr ech = nullptr);

}  // namespace lunvo::hub::route
