#pragma once
// Many streams over one handshaken Sudoku connection (frame format in frame.h). Only the client
// opens streams; the server accepts them with the open frame's payload (the target address).
//
// The protocol has no flow control, so what a peer can make us hold is capped: unread data per
// stream (kMuxMaxStreamBuffered) and per session (kMuxMaxSessionBuffered, open payloads waiting
// for AcceptStream included), and opens not yet accepted (kMuxMaxPendingOpens). A data frame
// that would pass a buffer cap resets its stream: the reset and a close go to the peer, the
// stream's unread data is dropped and its reads fail with the reset's reason. An open past the
// pending cap is reset before it becomes a stream. The read loop never waits on a reader or on
// the writer: resets go out from tasks of their own.
//
// A session is open until its connection fails, a frame is malformed (length or type), or
// Close; then every stream is closed with the session's reason (the first error recorded),
// reads drain what was queued and report it, and every later operation fails with it. A
// stream closed by the peer's close frame reads end-of-stream after its data; one closed by a
// reset reads the reset's reason. Streams and sessions may be used from any task.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport::sudoku::multiplex {

class Session;
using SessionPtr = std::shared_ptr<Session>;

// A running session over conn (owned from here on), its read loop started on the connection's
// executor; "nil conn" without a connection.
Result<SessionPtr> NewClientSession(NetConnPtr conn);
Result<SessionPtr> NewServerSession(NetConnPtr conn);

struct AcceptedStream {
  NetConnPtr stream;
  std::vector<uint8_t> payload;  // the open frame's payload
};

class Session {
public:
  struct State;
  explicit Session(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Closes the session: streams still open end with it.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new stream, its open frame (carrying payload) sent. The session's close error when
  // closed; "mux open failed: %w" when the open frame could not be sent; "mux payload too
  // large: %d" (inside that) for a payload over the frame limit. Client sessions only open
  // meaningful streams: a server's open is reset by its peer.
  Task<Result<NetConnPtr>> OpenStream(std::span<const uint8_t> payload);
  // The next stream the peer opened, with its open payload; "accept is not supported on client
  // sessions", or the session's close error once it is closed.
  Task<Result<AcceptedStream>> AcceptStream();

  bool IsClosed() const;
  // Closes with the closed-pipe error (when no other reason came first).
  void Close();
  // The reason the session closed; empty while open.
  Error CloseError() const;

  // Streams registered (open, or opened by the peer and not yet accepted).
  size_t NumStreams() const;
  // Received bytes held for streams and pending opens, not yet read or accepted.
  size_t Buffered() const;
  // Opens received and not yet accepted.
  size_t PendingOpens() const;

private:
  std::shared_ptr<State> s_;
};

}  // namespace lunvo::transport::sudoku::multiplex
