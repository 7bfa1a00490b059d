#pragma once
// HTTP/2 over any stream connection, on libnghttp2: a client session that opens request streams
// with streamed bodies, and a server session that hands every request stream to a handler.
// One task reads the connection and one writes it; streams read and write through the session
// with flow control (a stream's window reopens as its reader takes bytes).

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::component::h2 {

using Headers = std::vector<std::pair<std::string, std::string>>;
// The first value of name (exact, lower-case as HTTP/2 carries names), "" when absent.
std::string HeaderValue(const Headers& h, std::string_view name);

class Session;
struct StreamState;

// The HTTP/2 error code with which the peer reset the stream that failed with err (found
// through any wrapping); nothing for every other error. REFUSED_STREAM (7) means the peer did
// no work on it, so the request may be sent again.
std::optional<uint32_t> StreamResetCode(const Error& err);
inline constexpr uint32_t kRefusedStream = 7;

// One request/response exchange. Reads give the peer's body; writes send ours.
class Stream {
public:
  Stream(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st) : s_(std::move(s)), st_(std::move(st)) {}
  ~Stream();
  // Client: the response head (":status" among the headers). Server: the request head.
  Task<Result<Headers>> Head();
  // Body bytes; errors::EOF_() once the peer ended its side; "h2: stream reset" and the like
  // when the stream or the connection broke.
  Task<Result<size_t>> Read(std::span<std::byte> b);
  // Completes once the stream is gone: both sides ended, reset by either peer, or the session
  // ended. Waits on the read side's wake-ups, so not while a Read of the stream waits.
  Task<void> Closed();
  // Returns once the session has taken every byte (flow control may make it wait).
  Task<Result<size_t>> Write(std::span<const std::byte> b);
  // Ends our side of the body (END_STREAM once what was written is sent).
  void CloseWrite();
  // Abandons the stream (RST_STREAM CANCEL) unless both sides already ended.
  void Reset();
  // Server: sends the response head; the body follows through Write.
  Result<void> Respond(const Headers& headers);
  int32_t Id() const;
  // The session's Authenticated.
  void Authenticated();
  Addr SessionLocalAddr() const;
  Addr SessionRemoteAddr() const;

private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<StreamState> st_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
public:
  using Handler = std::function<Task<void>(StreamPtr)>;
  // Starts the session's tasks on conn's executor. The client sends its preface at once.
  static std::shared_ptr<Session> Client(NetConnPtr conn);
  // Streams a server lets a client have open at once (SETTINGS_MAX_CONCURRENT_STREAMS); a
  // stream past it is refused. Each one may hold up to its window of unread bytes.
  static constexpr uint32_t kServerMaxConcurrentStreams = 100;
  // Unread bytes a server takes on one connection before the client must wait (the connection's
  // flow-control window): what one client connection can make a server hold.
  static constexpr int32_t kServerConnWindow = 4 << 20;
  struct ServerOptions {
    // Announce SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 8441): requests may then be CONNECT with
    // a ":protocol" pseudo-header, whose stream stays open both ways after the response.
    bool ExtendedConnect = false;
    uint32_t MaxConcurrentStreams = kServerMaxConcurrentStreams;
    // The session ends at this time unless a stream was authenticated before it (Authenticated);
    // kNoDeadline: no such deadline.
    Deadline HandshakeDeadline = kNoDeadline;
    // Once authenticated (or without a handshake deadline), the session ends when it has had no
    // open stream for this long; zero: never.
    std::chrono::steady_clock::duration IdleTimeout{0};
  };
  static std::shared_ptr<Session> Server(NetConnPtr conn, Handler handler, ServerOptions opts);
  static std::shared_ptr<Session> Server(NetConnPtr conn, Handler handler) {
    return Server(std::move(conn), std::move(handler), ServerOptions{});
  }
  ~Session();

  // Client: opens a stream (":method", ":scheme", ":authority", ":path" first in headers).
  Result<StreamPtr> Open(const Headers& headers, bool has_body);
  // Ends the connection and every stream.
  void Close();
  bool Alive() const;
  Addr LocalAddr() const { return local_; }
  Addr RemoteAddr() const { return remote_; }
  size_t OpenStreams() const;
  // Alive and still taking new streams (no GOAWAY from the peer).
  bool Accepting() const;
  // The peer's limit on streams open at once (streams past it wait in the session).
  uint32_t PeerMaxConcurrentStreams() const;
  // When bytes last arrived from the peer (the session's start before any did).
  std::chrono::steady_clock::time_point LastReceived() const;
  // Server: a stream of this session carried a client that the protocol behind it accepted;
  // the handshake deadline no longer applies (the idle deadline does). Any thread; idempotent.
  void Authenticated();
  // Sends a PING now (keep-alive).
  void Ping();
  // Completes when the session ended.
  Task<void> Done();

  struct Impl;

private:
  Session() = default;
  friend class Stream;
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
  Addr local_, remote_;
};

}  // namespace lunvo::component::h2
