#pragma once
// The XHTTP server handler: recognises the requests of the three modes on the configured host
// and path, joins the requests of one session, puts packet-up uploads back in order through
// the session's upload queue, and hands one byte-stream connection per XHTTP connection to the
// connection callback. Requests outside the path go to the fallback handler when there is one.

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

// Host names compared without regard to case, ports ignored.
bool EqualHost(std::string_view a, std::string_view b);

class RequestHandler : public std::enable_shared_from_this<RequestHandler> {
public:
  // Fails with the first error of the padding, post size, stream-up interval and buffered-post
  // ranges.
  static Result<std::shared_ptr<RequestHandler>> New(Config config, ConnHandler connHandler, Handler fallback);
  ~RequestHandler();

  Task<void> ServeHTTP(ServerExchange& ex);
  // The handler as an HTTP handler (it keeps this object alive).
  Handler AsHandler();
  size_t SessionCount() const;
  // How long a session waits for its download request (30 s; shorter in tests).
  void SetSessionWaitForTest(std::chrono::milliseconds d) { sessionWait_ = d; }

  struct Session;

private:
  RequestHandler() = default;
  std::shared_ptr<Session> upsertSession(const std::string& id);
  void deleteSession(const std::string& id);
  static Task<void> removeLater(std::weak_ptr<RequestHandler> self, std::string id, std::shared_ptr<Session> s,
                                std::chrono::milliseconds wait);
  Task<void> streamUp(ServerExchange& ex, std::shared_ptr<Session> s);
  Task<void> packetUp(ServerExchange& ex, std::shared_ptr<Session> s, const std::string& seq);
  Task<void> download(ServerExchange& ex, std::shared_ptr<Session> s, const std::string& id);
  Task<void> streamOne(ServerExchange& ex);
  Task<void> streamingAnswer(ServerExchange& ex, bool sse);

  Config config_;
  ConnHandler connHandler_;
  Handler fallback_;
  std::chrono::milliseconds sessionWait_{std::chrono::seconds(30)};
  Range xPaddingBytes_, scMaxEachPostBytes_, scStreamUpServerSecs_, scMaxBufferedPosts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by mu_
};

}  // namespace lunvo::transport::xhttp
