#pragma once
// The two ends of a multiplexed Sudoku connection. The client, on a connection whose Sudoku
// handshake is done, sends the start-multiplex session message and opens one stream per dial,
// its open frame carrying the target address; the server, once it has read that message,
// accepts the streams and decodes their targets. Each end holds the session: destroying it (its
// last copy) closes the session and every stream over it.

#include <memory>
#include <string>
#include <string_view>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "transport/sudoku/multiplex/session.h"

namespace lunvo::transport::sudoku::multiplex {

class MultiplexClient {
public:
  explicit MultiplexClient(SessionPtr sess) : sess_(std::move(sess)) {}

  // A stream to target ("host:port"): "multiplex session is closed", "target address cannot be
  // empty", "encode target address failed: %w", the context's error when it has ended (nothing
  // is opened then), or the error of opening the stream.
  Task<Result<NetConnPtr>> Dial(const Context& ctx, std::string_view target);
  bool IsClosed() const;
  void Close();
  const SessionPtr& session() const { return sess_; }

private:
  SessionPtr sess_;
};
using MultiplexClientPtr = std::shared_ptr<MultiplexClient>;

// Sends the start message on conn and starts a client session over it: "nil conn", "write mux
// start failed: %w", "start multiplex session failed: %w". conn is closed on failure.
Task<Result<MultiplexClientPtr>> StartMultiplexClient(NetConnPtr conn);

struct AcceptedTCP {
  NetConnPtr stream;
  std::string target;  // "host:port"
};

class MultiplexServer {
public:
  explicit MultiplexServer(SessionPtr sess) : sess_(std::move(sess)) {}

  // The next stream and its target: "nil session", the session's close error, or the target's
  // decoding error (that stream is then closed; the session goes on).
  Task<Result<AcceptedTCP>> AcceptTCP();
  void Close();
  bool IsClosed() const;

private:
  SessionPtr sess_;
};
using MultiplexServerPtr = std::unique_ptr<MultiplexServer>;

// A server session over conn, whose start message was already read: "nil conn".
Result<MultiplexServerPtr> AcceptMultiplexServer(NetConnPtr conn);

}  // namespace lunvo::transport::sudoku::multiplex
