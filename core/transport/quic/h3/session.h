#pragma once
// HTTP/3 over the engine's QUIC connections, on libnghttp3: a client session that opens one
// request stream per request, and a server session that hands every request to a handler. Bodies
// stream both ways with flow control (a slow reader holds its writer back, stream by stream).
//
// A session has no thread and no lock of its own: everything it does, nghttp3 included, runs on
// its QUIC connection's executor, and every operation offered here hops there and honours its
// awaiter's cancellation. Streams end with errors that keep their kind: a lost connection gives
// the QUIC layer's reason (quic::ErrPeerClosed(), quic::ErrIdleTimeout()...), a peer's reset
// quic::ErrStreamReset(), a server going away ErrGoaway().

#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/base/netconn.h"
#include "component/h3/settings.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::quic::h3 {

// Field names are lower-case, as HTTP/3 carries them; pseudo-headers (":status", ":path") first.
using Headers = std::vector<std::pair<std::string, std::string>>;
// The first value of name, "" when absent.
std::string HeaderValue(const Headers& h, std::string_view name);

// The server refuses new requests (GOAWAY); a request it will not process fails with this.
const Error& ErrGoaway();  // "h3: server is going away"

struct Impl;
struct StreamState;

// One request/response exchange.
class Stream {
public:
  Stream(std::shared_ptr<Impl> im, std::shared_ptr<StreamState> st) : im_(std::move(im)), st_(std::move(st)) {}
  // Resets the stream (H3_REQUEST_CANCELLED) unless our side was ended or the stream is gone.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Client: the final response head (":status" first). Server: the request head.
  Task<Result<Headers>> Head();
  // Body bytes; errors::EOF_() once the peer ended its body.
  Task<Result<size_t>> Read(std::span<std::byte> b);
  // Returns once the session holds every byte; the session holds a bounded amount per stream,
  // so a peer that does not read holds the writer back.
  Task<Result<size_t>> Write(std::span<const std::byte> b);
  // Ends our body once what was written is sent.
  void CloseWrite();
  // Abandons the stream both ways (H3_REQUEST_CANCELLED).
  void Reset();
  // Server: sends the response head; the body follows through Write and ends with CloseWrite.
  Task<Result<void>> Respond(Headers headers);
  int64_t Id() const;

private:
  std::shared_ptr<Impl> im_;
  std::shared_ptr<StreamState> st_;
};
using StreamPtr = std::shared_ptr<Stream>;

// Protocols that share a connection with HTTP/3 (Hysteria 2's proxied streams) open
// bidirectional streams of their own, told apart by their first variable-length integer, where
// an HTTP/3 request stream starts with a frame type. A server session reads that integer of
// every new bidirectional stream of the peer before HTTP/3 sees the stream.
struct StreamHijacker {
  // True when the stream that starts with frameType is not HTTP/3's.
  std::function<bool(uint64_t frameType)> Claims;
  // Gets every claimed stream, whose first integer has been read already: the stream's next
  // byte is the one after it. HTTP/3 never sees the stream. Called on the connection's executor,
  // so it must not block (it starts a task for the stream).
  std::function<void(uint64_t frameType, std::unique_ptr<transport::quic::Stream> stream)> Take;
};

struct SessionOptions {
  // Server: sees the peer's new bidirectional streams first (none: every stream is HTTP/3's).
  StreamHijacker Hijacker;
};

class Session {
public:
  using Handler = std::function<Task<void>(StreamPtr)>;
  // Opens the control and QPACK streams on conn and starts the session's tasks on its executor.
  // The application may open bidirectional streams of its own on conn (Connection()->OpenStream())
  // beside the session's requests; the session leaves them alone.
  static Task<Result<std::shared_ptr<Session>>> Client(transport::quic::ConnectionPtr conn, SessionOptions opts = {});
  // A handler runs for every request once its head arrived; it answers with Respond, Write and
  // CloseWrite (a stream it drops unanswered is reset).
  static Task<Result<std::shared_ptr<Session>>> Server(transport::quic::ConnectionPtr conn, Handler handler,
                                                       SessionOptions opts = {});
  explicit Session(std::shared_ptr<Impl> im) : im_(std::move(im)) {}
  // Closes the connection (H3_NO_ERROR).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Client: opens a request stream (":method", ":scheme", ":authority", ":path" first). Without
  // a body the request ends with its head. Waits for the peer's stream credit (cancellable).
  Task<Result<StreamPtr>> Open(Headers headers, bool has_body);
  // Server: sends GOAWAY; requests already taken go on, later ones are refused.
  void Shutdown();
  // Closes the connection and fails every open stream. Idempotent, any thread.
  void Close();
  // The connection is up and (client) the server still takes new requests.
  bool Accepting() const;
  bool Alive() const;
  // Requests open now.
  size_t OpenStreams() const;
  // Completes when the session ended; gives why.
  Task<Error> Done();
  const transport::quic::ConnectionPtr& Connection() const;

private:
  std::shared_ptr<Impl> im_;
};
using SessionPtr = std::shared_ptr<Session>;

// Our HTTP/3 server on a QUIC listener (whose ALPN list offers "h3"): a session per connection.
class Server {
public:
  // Every session is made with opts.
  Server(transport::quic::ListenerPtr listener, Session::Handler handler, SessionOptions opts = {});
  // Closes the listener and every session.
  ~Server();
  void Close();
  Addr ListenAddr() const;
  // Sends GOAWAY on every session.
  void Shutdown();
  // Closes every session's connection as a server going away does, the listener stays.
  void CloseSessions();
  // Sessions served since the start.
  size_t SessionsMadeForTest() const;

  struct State;

private:
  std::shared_ptr<State> st_;
};

}  // namespace lunvo::transport::quic::h3
