#pragma once
// A yamux session over one reliable byte stream (frames in frame.h). Client sessions number
// their streams with odd ids, server sessions with even ones. Every stream has a receive window
// of 256 KiB: a sender never has more unacknowledged bytes in flight than the window it was
// granted, and a reader grants the window back (a window update) once it has taken half of it,
// so a stream nobody reads holds at most one window. Pings from the peer are answered; after
// the peer's go-away no new stream can be opened. Streams are half-closable: after the peer's
// FIN a stream still writes.

#include <cstdint>
#include <memory>

#include "common/base/netconn.h"

namespace lunvo::transport::yamux {

struct Config {
  size_t AcceptBacklog = 256;      // streams opened by the peer and not yet accepted
  uint32_t MaxFrameData = 32768;   // largest data frame we send
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

// conn is owned from here on.
SessionPtr Client(NetConnPtr conn, const Config& config = {});
SessionPtr Server(NetConnPtr conn, const Config& config = {});

class Session {
public:
  ~Session();
  // A new stream (its SYN sent). Streams have working read deadlines; closing one sends FIN.
  // "yamux: remote end is not accepting connections" after the peer's go-away.
  Task<Result<NetConnPtr>> OpenStream();
  // The next stream the peer opened (its ACK sent).
  Task<Result<NetConnPtr>> AcceptStream();
  // Sends a go-away (bounded by a short deadline), then closes the carrier; every stream ends.
  // Idempotent and safe from any thread.
  Result<void> Close();
  bool IsClosed() const;
  // Open and still able to open streams (no go-away from the peer, ids left).
  bool CanOpen() const;
  size_t NumStreams() const;

  struct State;

private:
  friend SessionPtr newSession(NetConnPtr conn, const Config& config, bool client);
  explicit Session(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace lunvo::transport::yamux
