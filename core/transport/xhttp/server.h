#pragma once
// The XHTTP server handler: recognises the requests of the three modes on the configured host
// and path, joins the requests of one session, puts packet-up uploads back in order through
// the session's upload queue, and hands one byte-stream connection per XHTTP connection to the
// connection callback. Requests outside the path go to the fallback handler when there is one.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "transport/xhttp/config.h"
#include "transport/xhttp/http.h"
#include "transport/xhttp/upload_queue.h"

namespace lunvo::transport::xhttp {

using ConnHandler = std::function<void(NetConnPtr conn)>;
class Conn;

// Sessions (and stream-one connections) whose connection the inbound has not yet accepted,
// at once per handler: what unauthenticated clients can hold. A new one past it ends the oldest
// still waiting (a client of ours is accepted within a round trip, so only a session that has
// waited through this many newer ones goes), and is answered 503 only when none can be ended.
inline constexpr size_t kMaxSessionsInProgress = 128;

// How long a connection handed on may move no byte in either direction before it ends: a
// client that vanished without closing (no FIN reaches us through the HTTP layer) would keep
// its session, queue and requests for good.
inline constexpr std::chrono::minutes kSessionIdleTimeout{5};

// "xhttp: too many sessions in progress"
const Error& ErrTooManySessions();

// What bounds a handler that faces clients not yet authenticated.
struct ServerLimits {
  // How long a session (or a stream-one connection) has, from its first request, to carry a
  // client the inbound accepts (the inbound clears the deadline of the connection handed to
  // it); it ends then. Absent: a session waits 30 s for its download and the connection handed
  // on gets no deadline.
  std::function<std::chrono::steady_clock::duration()> HandshakeTimeout;
  size_t MaxInProgress = kMaxSessionsInProgress;
  // Payload bytes each session's upload queue holds before further uploads wait.
  int64_t MaxBufferedBytes = UploadQueue::kMaxBufferedBytes;
  // A session's (or stream-one) connection that moves no byte either way for this long ends;
  // zero: never.
  std::chrono::steady_clock::duration IdleTimeout = kSessionIdleTimeout;
};

// Host names compared without regard to case, ports ignored.
bool EqualHost(std::string_view a, std::string_view b);

class RequestHandler : public std::enable_shared_from_this<RequestHandler> {
public:
  // Fails with the first error of the padding, post size, stream-up interval and buffered-post
  // ranges.
  static Result<std::shared_ptr<RequestHandler>> New(Config config, ConnHandler connHandler, Handler fallback,
                                                     ServerLimits limits = {});
  ~RequestHandler();

  Task<void> ServeHTTP(ServerExchange& ex);
  // The handler as an HTTP handler (it keeps this object alive).
  Handler AsHandler();
  size_t SessionCount() const;
  // Sessions and stream-one connections not yet accepted by the inbound.
  size_t InProgressCount() const;
  // The payload bytes the session's queue counts now (-1: no such session).
  int64_t BufferedBytesForTest(const std::string& id) const;
  // How long a session waits for its download request (30 s; shorter in tests).
  void SetSessionWaitForTest(std::chrono::milliseconds d) { sessionWait_ = d; }

  struct Session;

private:
  RequestHandler() = default;
  // Null when a new session would pass the bound on sessions in progress.
  std::shared_ptr<Session> upsertSession(const std::string& id);
  void deleteSession(const std::string& id);
  // Under mu_: a session (or stream-one connection) counted as in progress, or null past the
  // bound when no session waiting can make room. A session that makes room no longer counts, and
  // *evicted is what ends it, for the caller to run once mu_ is released.
  std::shared_ptr<Session> newInProgressLocked(std::function<void()>* evicted);
  // Ends the session under id when it is still s (evicted to make room).
  void evictSession(const std::string& id, const std::weak_ptr<Session>& s);
  // Under mu_: the session no longer counts as in progress.
  void settleLocked(Session& s);
  // The inbound accepted the session's client.
  void authenticated(const std::shared_ptr<Session>& s);
  // Gives the connection handed on for s its handshake deadline and the hook that marks s
  // authenticated.
  void watch(Conn& conn, const std::shared_ptr<Session>& s, Deadline deadline);
  static Task<void> removeLater(std::weak_ptr<RequestHandler> self, std::string id, std::shared_ptr<Session> s,
                                std::chrono::steady_clock::duration wait);
  Task<void> streamUp(ServerExchange& ex, std::shared_ptr<Session> s);
  Task<void> packetUp(ServerExchange& ex, std::shared_ptr<Session> s, const std::string& seq);
  Task<void> download(ServerExchange& ex, std::shared_ptr<Session> s, const std::string& id);
  Task<void> streamOne(ServerExchange& ex);
  Task<void> streamingAnswer(ServerExchange& ex, bool sse);

  Config config_;
  ConnHandler connHandler_;
  Handler fallback_;
  std::chrono::milliseconds sessionWait_{std::chrono::seconds(30)};
  ServerLimits limits_;
  Range xPaddingBytes_, scMaxEachPostBytes_, scStreamUpServerSecs_, scMaxBufferedPosts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by mu_
  size_t inProgress_ = 0;                                      // guarded by mu_
  std::deque<std::weak_ptr<Session>> order_;  // guarded by mu_: sessions in progress, oldest first
};

}  // namespace lunvo::transport::xhttp
