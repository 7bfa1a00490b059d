#pragma once
// The server side of the HTTP mask. For each accepted connection HandleConn decides, in one
// pass, whether it carries raw Sudoku bytes or an HTTP request naming no tunnel (passed on with
// every byte replayed), a tunnel control request (answered and consumed), the opening of a
// tunnel (a byte stream carried by HTTP requests or by WebSocket messages is handed back), or a
// request that does not fit (answered with a short plain HTTP answer, or handed back marked
// rejected for a fallback).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/netconn.h"
#include "component/http/reason.h"
#include "component/http/request_head.h"
#include "transport/sudoku/httpmask/auth.h"
#include "transport/sudoku/httpmask/early.h"
#include "common/net/deadline/pipe.h"
#include "transport/sudoku/httpmask/mask.h"
#include "transport/sudoku/httpmask/timer.h"

namespace lunvo::transport::sudoku::httpmask {

// Limits of the server. A session table past kMaxSessions refuses new sessions; a request head
// past kMaxRecordedHead closes the connection.
inline constexpr size_t kMaxSessions = 1024;
using component::http::kMaxRecordedHead;
inline constexpr size_t kPullChunk = 32768;
inline constexpr size_t kMaxPushBody = 1 << 20;

enum class HandleResult { PassThrough = 0, StartTunnel = 1, Done = 2 };

struct HandleOutcome {
  HandleResult result = HandleResult::Done;
  NetConnPtr conn;  // PassThrough and StartTunnel only
};

struct TunnelServerOptions {
  std::string Mode;
  std::string PathRoot;
  std::string AuthKey;
  std::chrono::seconds AuthSkew{0};  // 0 or less: 60 s
  bool PassThroughOnReject = false;
  std::chrono::milliseconds PullReadTimeout{0};  // 0 or less: 10 s
  std::chrono::milliseconds SessionTTL{0};       // 0 or less: 120 s
  TunnelServerEarlyHandshakePtr EarlyHandshake;
  TimerPtr Timer;  // null: the system's
};

// The request head reader and the reason phrases are the engine's generic HTTP/1 pieces.
using component::http::ErrHeaderTooLarge;
using component::http::HTTPRequestHeader;
using component::http::ReadHeadResult;
using component::http::ReadHTTPHeader;
using component::http::ReasonPhrase;

// The plain answer: status line with the standard reason, text/plain body, "Connection: close".
std::string SimpleHTTPResponse(int code, std::string_view message);
Task<void> WriteSimpleHTTPResponse(NetConn& w, int code, std::string_view message);

// "upgrade" is websocket and "connection" lists upgrade (both without regard to case).
bool LooksLikeWebSocketUpgrade(const std::map<std::string, std::string>& lowerHeaders);

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
public:
  static std::shared_ptr<TunnelServer> New(TunnelServerOptions opts);
  ~TunnelServer();

  // Classifies conn (see the top of this file). On an error conn is closed and nothing is
  // returned. It may take as long as a pull answer streams.
  Task<Result<HandleOutcome>> HandleConn(NetConnPtr&& conn);

  TunnelMode Mode() const { return mode_; }
  const std::string& PathRoot() const { return path_root_; }
  size_t SessionCount() const;
  // Closes every session (their tunnel streams read end of stream).
  void CloseAllSessions();

  // The per-request inputs a tunnel handler takes.
  struct Request {
    NetConnPtr conn;
    HTTPRequestHeader head;
    std::string recorded;
    std::vector<std::byte> rest;
  };

private:
  friend struct SessionHandlers;
  friend struct WSHandler;
  explicit TunnelServer(TunnelServerOptions opts);

  Task<Result<HandleOutcome>> handleStream(Request req);
  Task<Result<HandleOutcome>> handlePoll(Request req);
  Task<Result<HandleOutcome>> handleWS(Request req);
  Task<Result<HandleOutcome>> handleSessionRequest(Request req, TunnelMode mode);
  // The rejection rule: passed on marked rejected, or answered plainly and closed.
  Task<Result<HandleOutcome>> reject(Request req, int code, std::string_view message);
  Task<Result<HandleOutcome>> sessionAuthorize(NetConnPtr conn, std::vector<uint8_t> early);
  Task<Result<HandleOutcome>> push(NetConnPtr conn, const std::string& id, const HTTPRequestHeader& head,
                                   std::vector<std::byte> rest, TunnelMode mode);
  Task<Result<HandleOutcome>> pull(NetConnPtr conn, const std::string& id, TunnelMode mode);
  Task<Result<HandleOutcome>> singleRequestTunnel(Request req);

  struct Session {
    std::shared_ptr<common::net::deadline::PipeEnd> end;
    std::chrono::steady_clock::time_point lastActive;
    // The tunnel stream finished writing: every downstream byte has been pulled, so later
    // pulls are told the downstream is over instead of waiting for bytes that never come.
    bool downstreamEnded = false;
  };
  bool sessionHas(const std::string& id) const;
  bool downstreamEnded(const std::string& id) const;
  void endDownstream(const std::string& id);
  std::shared_ptr<common::net::deadline::PipeEnd> sessionGet(const std::string& id);
  void sessionClose(const std::string& id);
  void sessionCloseWrite(const std::string& id);
  static Task<void> reapLater(std::weak_ptr<TunnelServer> self, std::string id);

  TunnelMode mode_;
  std::string path_root_;
  bool pass_through_on_reject_;
  TunnelAuthPtr auth_;
  std::chrono::milliseconds pull_read_timeout_;
  std::chrono::milliseconds session_ttl_;
  TunnelServerEarlyHandshakePtr early_;
  TimerPtr timer_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;  // guarded by mu_
};
using TunnelServerPtr = std::shared_ptr<TunnelServer>;

}  // namespace lunvo::transport::sudoku::httpmask
