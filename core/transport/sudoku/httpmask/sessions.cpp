// Tunnel sessions of the "stream" and "poll" modes: one half pipe per session joins the
// session's pushes (uploads) and pulls (downloads) to the tunnel stream handed back from
// HandleConn; the "stream" mode also takes a single POST that is a whole tunnel by itself.
#include <openssl/rand.h>

#include <cstring>

#include "common/base/base64.h"
#include "component/http/body_reader.h"
#include "log/log.h"
#include "transport/sudoku/httpmask/server.h"

namespace lunvo::transport::sudoku::httpmask {

namespace {

// Bounds how long one delivery may wait for the tunnel's reader. A poll push applies it to each
// line anew, not to the request as a whole.
constexpr auto kPushWriteTimeout = std::chrono::seconds(30);
// Shortest pause between two looks at a session, so that one about to expire is not polled in a
// tight loop.
constexpr auto kReapFloor = std::chrono::milliseconds(50);

// Sent by pulls and by the single-request tunnel. The length of the body is unknown when it goes
// out, so the answer is chunked and has no Content-Length.
const std::string kPullHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";

// Takes a view, so the text has to live until the write is done. Callers await it at once, which
// keeps even a temporary string alive long enough.
Task<Result<void>> writeText(NetConn& c, std::string_view s) {
  auto r = co_await c.Write(std::as_bytes(std::span(s)));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// Frames data as a size in hex, a line end, the bytes and another line end: "xyz" becomes
// "3\r\nxyz\r\n". Callers must not pass empty data, as "0\r\n\r\n" is the mark that ends a chunked
// body.
std::string chunk(std::span<const std::byte> data) {
  // Room for the 16 hex digits of a 64-bit size, the line end and the terminating zero, 19
  // characters in all.
  char size[20];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<size_t>(n));
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  out += "\r\n";
  return out;
}

// Ends a request whose connection is still solely owned. The outcome is Done even if the client
// did not take the answer, since nothing is left to hand on.
Task<Result<HandleOutcome>> plainDone(NetConnPtr conn, int code, std::string_view message) {
  co_await WriteSimpleHTTPResponse(*conn, code, message);
  (void)conn->Close();
  co_return HandleOutcome{HandleResult::Done, nullptr};
}

// The counterpart of plainDone for push, where the body reader holds the same connection. The
// pointer is taken by value so the connection lasts until the answer is written.
Task<Result<HandleOutcome>> answerShared(std::shared_ptr<NetConn> conn, int code, std::string_view message) {
  co_await WriteSimpleHTTPResponse(*conn, code, message);
  (void)conn->Close();
  co_return HandleOutcome{HandleResult::Done, nullptr};
}

// One push delivered to the session under the push write limit.
Task<bool> deliverPush(common::net::deadline::PipeEnd& end, std::span<const std::byte> data) {
  (void)end.SetWriteDeadline(std::chrono::steady_clock::now() + kPushWriteTimeout);
  auto w = co_await end.Write(data);
  (void)end.SetWriteDeadline(kNoDeadline);
  co_return static_cast<bool>(w);
}

// The token is how later requests find their session, so it comes from the cryptographic random
// source. If that fails no session is opened and the client gets a 500.
Result<std::string> newSessionToken() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail("random source failed");
  return EncodeB64URL(b);
}

// The single-request tunnel: reads come from the request body, every write is one chunk of the
// streamed answer, Close ends the chunked body.
class BodyConn final : public NetConn, public WriteCloser {
public:
  BodyConn(std::shared_ptr<NetConn> conn, std::unique_ptr<BodyReader> body)
      : conn_(std::move(conn)), body_(std::move(body)) {}
  ~BodyConn() override { (void)Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override { co_return co_await body_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // An empty write must send nothing, because an empty chunk would end the answer early.
    if (b.empty()) co_return size_t{0};
    const std::string c = chunk(b);
    auto w = co_await writeText(*conn_, c);
    if (!w) co_return Fail(w.error());
    // Reports the caller's bytes, not the framed length: "pong" counts as 4 although 9 bytes went
    // out.
    co_return b.size();
  }
  Result<void> CloseWrite() override {
    // Ends the answer but leaves the connection open, so the rest of the request body can still be
    // read.
    endBody(false);
    return {};
  }
  Result<void> Close() override {
    endBody(true);
    return {};
  }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }

private:
  // Static and holding the connection by shared pointer, so it can finish after the BodyConn is
  // destroyed. The 5 s write deadline keeps a client that no longer reads from holding it for
  // ever.
  static Task<void> finish(std::shared_ptr<NetConn> conn, bool close) {
    (void)conn->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    (void)co_await writeText(*conn, "0\r\n\r\n");
    if (close) (void)conn->Close();
  }
  // The last chunk goes out from a task of its own, so Close never waits on the network; a
  // Close after a CloseWrite closes at once.
  void endBody(bool close) {
    // The exchange lets only the first caller send the last chunk, however often CloseWrite, Close
    // and the destructor are called.
    if (ended_.exchange(true)) {
      if (close) (void)conn_->Close();
      return;
    }
    auto exec = conn_->GetExecutor();
    asio::co_spawn(exec, finish(conn_, close), logOnError);
  }
  std::shared_ptr<NetConn> conn_;
  std::unique_ptr<BodyReader> body_;
  std::atomic<bool> ended_{false};
};

// Reads through a shared connection it does not own.
class BorrowedConn final : public NetConn {
public:
  // The body reader's chain needs a connection it can own, while the answer is written to the same
  // one. This wrapper lets both hold it. Close is passed on as well, and then ends the connection
  // for everyone.
  explicit BorrowedConn(std::shared_ptr<NetConn> c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }

private:
  std::shared_ptr<NetConn> c_;
};

}  // namespace

Task<Result<HandleOutcome>> TunnelServer::handleStream(Request req) {
  co_return co_await handleSessionRequest(std::move(req), TunnelMode::Stream);
}
Task<Result<HandleOutcome>> TunnelServer::handlePoll(Request req) {
  co_return co_await handleSessionRequest(std::move(req), TunnelMode::Poll);
}

// Checks run from the outside in: target, path, token, and only then method and query. An unknown
// path and a wrong token get the same 404, so the two cannot be told apart from the answer.
Task<Result<HandleOutcome>> TunnelServer::handleSessionRequest(Request req, TunnelMode mode) {
  auto t = ParseRequestTarget(req.head.target);
  if (!t) co_return co_await reject(std::move(req), 400, "bad request");
  auto [path, ok] = StripPathRoot(path_root_, t->path);
  if (!ok || !IsMaskPath(path)) co_return co_await reject(std::move(req), 404, "not found");
  const Query q = ParseQuery(t->rawQuery);
  const std::string m(ModeName(mode));
  // The token is checked against the path without the configured root and the method exactly as
  // sent, before the upper-casing below.
  if (!VerifyToken(auth_, TokenOf(req.head.Get("authorization"), q), m, req.head.method, path)) {
    co_return co_await reject(std::move(req), 404, "not found");
  }
  const std::string id = FirstValue(q, "token");
  const bool close = FirstValue(q, "close") == "1";
  const bool fin = FirstValue(q, "fin") == "1";
  const std::string method = [&] {
    std::string u = req.head.method;
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  if (method == "GET") {
    if (id.empty()) {
      if (path != "/session") co_return co_await reject(std::move(req), 400, "bad request");
      auto early = ParseEarlyDataQuery(q);
      if (!early) co_return co_await reject(std::move(req), 400, "bad request");
      co_return co_await sessionAuthorize(std::move(req.conn), std::move(*early));
    }
    if (path != "/stream") co_return co_await reject(std::move(req), 400, "bad request");
    // pull() would answer an unknown id itself with 403. With pass-through on, the id is checked
    // here, while the request is still whole and can be handed on.
    if (pass_through_on_reject_ && !sessionHas(id)) co_return co_await reject(std::move(req), 404, "not found");
    co_return co_await pull(std::move(req.conn), id, mode);
  }
  if (method == "POST") {
    if (!id.empty() && path == "/api/v1/upload") {
      if (pass_through_on_reject_ && !sessionHas(id)) co_return co_await reject(std::move(req), 404, "not found");
      // close is tested before fin, so a request with both removes the session. Neither looks at a
      // body, and neither treats an unknown id as an error.
      if (close) {
        sessionClose(id);
        co_return co_await plainDone(std::move(req.conn), 200, "");
      }
      if (fin) {
        sessionCloseWrite(id);
        co_return co_await plainDone(std::move(req.conn), 200, "");
      }
      co_return co_await push(std::move(req.conn), id, req.head, std::move(req.rest), mode);
    }
    // Reached by a POST that is not an upload for a session. In stream mode it becomes a tunnel of
    // its own; in poll mode it falls through to the 400.
    if (mode == TunnelMode::Stream) co_return co_await singleRequestTunnel(std::move(req));
  }
  co_return co_await reject(std::move(req), 400, "bad request");
}

Task<Result<HandleOutcome>> TunnelServer::sessionAuthorize(NetConnPtr conn, std::vector<uint8_t> early) {
  auto id = newSessionToken();
  if (!id) co_return co_await plainDone(std::move(conn), 500, "internal error");
  if (SessionCount() >= kMaxSessions) co_return co_await plainDone(std::move(conn), 503, "too many sessions");
  auto [tunnelEnd, sessionEnd] = common::net::deadline::Pipe(conn->GetExecutor(), common::net::deadline::Halves::Separate);
  NetConnPtr tunnel = std::move(tunnelEnd);
  std::vector<uint8_t> response;
  if (!early.empty() && early_ && early_->Prepare) {
    auto prepared = co_await early_->Prepare(std::move(early));
    if (!prepared) {
      (void)tunnel->Close();
      (void)sessionEnd->Close();
      if (pass_through_on_reject_) {
        co_return HandleOutcome{HandleResult::PassThrough,
                                std::make_unique<PreBufferedConn>(std::move(conn), std::vector<std::byte>{}, true)};
      }
      co_return co_await plainDone(std::move(conn), 404, "not found");
    }
    if (prepared->WrapConn) {
      auto w = prepared->WrapConn(tunnel);
      if (!w) {
        if (tunnel) (void)tunnel->Close();
        (void)sessionEnd->Close();
        co_return co_await plainDone(std::move(conn), 500, "internal error");
      }
      if (*w) tunnel = std::make_unique<EarlyHandshakeConn>(std::move(*w), prepared->UserHash);
    }
    response = std::move(prepared->ResponsePayload);
  }
  // Checked again under the lock: two openings may race for the last place.
  bool full = false;
  {
    std::lock_guard lk(mu_);
    if (sessions_.size() >= kMaxSessions) {
      full = true;
    } else {
      sessions_[*id] = Session{std::shared_ptr<common::net::deadline::PipeEnd>(std::move(sessionEnd)), timer_->Now(), false};
    }
  }
  if (full) {
    (void)tunnel->Close();
    co_return co_await plainDone(std::move(conn), 503, "too many sessions");
  }
  asio::co_spawn(conn->GetExecutor(), reapLater(weak_from_this(), *id), logOnError);
  std::string body = "token=" + *id;
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  if (!response.empty()) body += "\ned=" + EncodeB64URL(response);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
                             "Pragma: no-cache\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)co_await writeText(*conn, answer);
  (void)conn->Close();
  co_return HandleOutcome{HandleResult::StartTunnel, std::move(tunnel)};
}

// Delivers an upload to the session. A stream push is read whole and delivered in one write, so a
// refused one leaves no trace; a poll push is delivered line by line, so the lines before a bad
// one have already gone through.
Task<Result<HandleOutcome>> TunnelServer::push(NetConnPtr conn, const std::string& id, const HTTPRequestHeader& head,
                                               std::vector<std::byte> rest, TunnelMode mode) {
  auto end = sessionGet(id);
  if (!end) co_return co_await plainDone(std::move(conn), 403, "forbidden");
  auto shared = std::shared_ptr<NetConn>(std::move(conn));
  auto body = BodyReader::FromFields(std::make_unique<PreBufferedConn>(std::make_unique<BorrowedConn>(shared),
                                                                       std::move(rest), false),
                                     head.Get("transfer-encoding"), head.Get("content-length"));
  if (!body) co_return co_await answerShared(shared, 400, "bad request");
  if (mode == TunnelMode::Stream) {
    // Reads one byte more than is allowed, which is what tells a body of exactly the limit from a
    // longer one.
    auto data = co_await (*body)->ReadUpTo(kMaxPushBody + 1);
    if (!data) co_return co_await answerShared(shared, 400, "bad request");
    if (data->size() > kMaxPushBody) co_return co_await answerShared(shared, 413, "too large");
    if (!data->empty()) {
      const bool ok = co_await deliverPush(*end, std::as_bytes(std::span(*data)));
      // After a failed delivery the upstream would have a gap, so the whole session is dropped and
      // the client is told with 410.
      if (!ok) sessionClose(id);
      if (!ok) co_return co_await answerShared(shared, 410, "gone");
    }
    co_return co_await answerShared(shared, 200, "");
  }
  auto data = co_await (*body)->ReadUpTo(kMaxPushBody);
  if (!data) co_return co_await answerShared(shared, 400, "bad request");
  std::string_view all = *data;
  while (!all.empty()) {
    const auto nl = all.find('\n');
    const std::string_view piece = Trim(all.substr(0, nl));
    // Without a further line end the piece was the rest of the text, and the empty view ends the
    // loop. The last line therefore needs no line end: "YWJj\nZGVm" gives two pieces.
    all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    if (piece.empty()) continue;
    auto raw = DecodeBase64(piece, {});
    if (!raw) co_return co_await answerShared(shared, 400, "bad request");
    if (raw->empty()) continue;
    const bool ok = co_await deliverPush(*end, std::as_bytes(std::span(*raw)));
    if (!ok) sessionClose(id);
    if (!ok) co_return co_await answerShared(shared, 410, "gone");
  }
  co_return co_await answerShared(shared, 200, "");
}

// Streams what the tunnel writes until the session idles, ends or fails, or the client leaves.
// Ending one pull is routine: after a timeout the session stays, and the client continues with a
// new request.
Task<Result<HandleOutcome>> TunnelServer::pull(NetConnPtr conn, const std::string& id, TunnelMode mode) {
  auto end = sessionGet(id);
  if (!end) co_return co_await plainDone(std::move(conn), 403, "forbidden");
  // Has to come before the head is written, since no other status can be sent after the 200.
  if (downstreamEnded(id)) co_return co_await plainDone(std::move(conn), 410, "gone");
  if (auto w = co_await writeText(*conn, kPullHead); !w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  std::vector<std::byte> buf(kPullChunk);
  Error endErr;
  bool clientGone = false;
  for (;;) {
    (void)end->SetReadDeadline(std::chrono::steady_clock::now() + pull_read_timeout_);
    // The deadline is renewed before each read, so it measures the gap between data and not the
    // length of the pull. A busy download may run on past it.
    auto n = co_await end->Read(buf);
    if (!n) {
      endErr = n.error();
      break;
    }
    // An empty read must not be framed, because in stream mode it would become the chunk that ends
    // the body.
    if (*n == 0) continue;
    const auto data = std::span(buf).first(*n);
    // In poll mode each read becomes one base64 line inside a chunk: "xyz" goes out as "eHl6" and
    // a line end, with the size 5.
    std::string c = mode == TunnelMode::Stream ? chunk(data) : [&] {
      std::string line = EncodeBase64(data) + "\n";
      return chunk(std::as_bytes(std::span(line)));
    }();
    if (auto w = co_await writeText(*conn, c); !w) {
      // The client is gone: reading on would take bytes from the session that no one gets.
      clientGone = true;
      break;
    }
  }
  // Leaves before the end of the session is examined, since endErr was never set on this path. The
  // session stays open for the next pull.
  if (clientGone) {
    (void)conn->Close();
    co_return HandleOutcome{HandleResult::Done, nullptr};
  }
  // A timeout leaves the session as it is. EOF means the tunnel has finished writing, which is
  // noted so that later pulls get 410 while pushes go on. A closed pipe needs nothing more, and
  // other errors remove the session.
  if (endErr.Timeout() || endErr.Is(errors::DeadlineExceeded())) {
    if (mode == TunnelMode::Poll) {
      const std::string nl = "\n";
      (void)co_await writeText(*conn, chunk(std::as_bytes(std::span(nl))));
    }
  } else if (endErr.Is(errors::EOF_())) {
    endDownstream(id);
  } else if (!endErr.Is(errors::ClosedPipe()) && !endErr.Is(errors::NetClosed())) {
    sessionClose(id);
  }
  (void)co_await writeText(*conn, "0\r\n\r\n");
  (void)conn->Close();
  co_return HandleOutcome{HandleResult::Done, nullptr};
}

Task<Result<HandleOutcome>> TunnelServer::singleRequestTunnel(Request req) {
  // The head goes out before the body fields are looked at, so the client can start reading before
  // it has sent any data. Faulty framing can then no longer get a status, and the connection is
  // just closed.
  if (auto w = co_await writeText(*req.conn, kPullHead); !w) {
    (void)req.conn->Close();
    co_return Fail(w.error());
  }
  auto shared = std::shared_ptr<NetConn>(std::move(req.conn));
  auto body = BodyReader::FromFields(std::make_unique<PreBufferedConn>(std::make_unique<BorrowedConn>(shared),
                                                                       std::move(req.rest), false),
                                     req.head.Get("transfer-encoding"), req.head.Get("content-length"));
  if (!body) {
    (void)shared->Close();
    co_return Fail(body.error());
  }
  co_return HandleOutcome{HandleResult::StartTunnel, std::make_unique<BodyConn>(shared, std::move(*body))};
}

bool TunnelServer::sessionHas(const std::string& id) const {
  std::lock_guard lk(mu_);
  return sessions_.contains(id);
}

bool TunnelServer::downstreamEnded(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it != sessions_.end() && it->second.downstreamEnded;
}

void TunnelServer::endDownstream(const std::string& id) {
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.downstreamEnded = true;
}

std::shared_ptr<common::net::deadline::PipeEnd> TunnelServer::sessionGet(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second.lastActive = timer_->Now();
  return it->second.end;
}

void TunnelServer::sessionClose(const std::string& id) {
  std::shared_ptr<common::net::deadline::PipeEnd> end;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    end = std::move(it->second.end);
    sessions_.erase(it);
  }
  (void)end->Close();
}

void TunnelServer::sessionCloseWrite(const std::string& id) {
  // Goes through sessionGet, so half-closing also counts as activity. The entry stays, because the
  // download direction is still in use.
  if (auto end = sessionGet(id)) (void)end->CloseWrite();
}

size_t TunnelServer::SessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void TunnelServer::CloseAllSessions() {
  std::unordered_map<std::string, Session> all;
  {
    std::lock_guard lk(mu_);
    // Empties the table in one step and closes the ends outside the lock. Reapers still sleeping
    // find their id gone at the next look and end.
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) (void)s.end->Close();
}

Task<void> TunnelServer::reapLater(std::weak_ptr<TunnelServer> self, std::string id) {
  std::chrono::steady_clock::duration wait;
  TimerPtr timer;
  {
    auto s = self.lock();
    if (!s) co_return;
    wait = s->session_ttl_;
    timer = s->timer_;
  }
  for (;;) {
    const bool slept = co_await timer->Sleep(wait);
    if (!slept) co_return;
    auto s = self.lock();
    if (!s) co_return;
    std::shared_ptr<common::net::deadline::PipeEnd> end;
    {
      std::lock_guard lk(s->mu_);
      auto it = s->sessions_.find(id);
      if (it == s->sessions_.end()) co_return;
      const auto idle = timer->Now() - it->second.lastActive;
      if (idle >= s->session_ttl_) {
        end = std::move(it->second.end);
        s->sessions_.erase(it);
      } else {
        wait = std::max<std::chrono::steady_clock::duration>(s->session_ttl_ - idle, kReapFloor);
      }
    }
    if (end) {
      (void)end->Close();
      co_return;
    }
  }
}

}  // namespace lunvo::transport::sudoku::httpmask
