#pragma once
// One multiplexed session of any of the three protocols, as the client and the server use it.
// smux runs version 1 without keep-alive; yamux has per-stream windows; h2mux is HTTP/2 where
// every stream is a CONNECT request answered with status 200, its bodies the two directions.

#include <memory>

#include "common/base/netconn.h"
#include "transport/mux/protocol.h"

namespace lunvo::transport::mux {

class Session {
public:
  virtual ~Session() = default;
  // A new stream; errors of the protocol pass unchanged.
  virtual Task<Result<NetConnPtr>> Open() = 0;
  // The next stream of the peer (server side).
  virtual Task<Result<NetConnPtr>> Accept() = 0;
  // Ends the carrier and every stream; idempotent, from any thread.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Open and still able to open a stream.
  virtual bool CanTakeNewRequest() const = 0;
  virtual size_t NumStreams() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// conn is owned from here on (closed on failure).
Result<SessionPtr> NewClientSession(NetConnPtr conn, Protocol protocol);
Result<SessionPtr> NewServerSession(NetConnPtr conn, Protocol protocol);

}  // namespace lunvo::transport::mux
