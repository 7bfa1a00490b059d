#include "transport/sudoku/httpmask/server.h"

#include <cstring>

#include "common/base/clock.h"

namespace lunvo::transport::sudoku::httpmask {

namespace {
// One absolute deadline covers the first four bytes and the whole head, so a peer sending slowly
// does not gain time with each read. HandleConn clears it afterwards so it cannot cut off later
// traffic.
constexpr auto kHeadTimeout = std::chrono::seconds(5);

std::vector<std::byte> toBytes(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}
}  // namespace

std::string SimpleHTTPResponse(int code, std::string_view message) {
  // An empty message falls back to the reason phrase. Trailing line ends are stripped before the
  // length is computed, so "not found\n" is announced as 9 bytes.
  std::string body(message.empty() ? ReasonPhrase(code) : message);
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(ReasonPhrase(code)) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

Task<void> WriteSimpleHTTPResponse(NetConn& w, int code, std::string_view message) {
  const std::string s = SimpleHTTPResponse(code, message);
  (void)co_await w.Write(std::as_bytes(std::span(s)));
}

std::shared_ptr<TunnelServer> TunnelServer::New(TunnelServerOptions opts) {
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<TunnelServer>(new TunnelServer(std::move(opts)));
}

TunnelServer::TunnelServer(TunnelServerOptions o)
    : mode_(NormalizeTunnelMode(o.Mode)),
      path_root_(NormalizePathRoot(o.PathRoot)),
      pass_through_on_reject_(o.PassThroughOnReject),
      auth_(TunnelAuth::New(o.AuthKey, o.AuthSkew)),
      pull_read_timeout_(o.PullReadTimeout.count() > 0 ? o.PullReadTimeout : std::chrono::seconds(10)),
      session_ttl_(o.SessionTTL.count() > 0 ? o.SessionTTL : std::chrono::seconds(120)),
      early_(std::move(o.EarlyHandshake)),
      timer_(o.Timer ? std::move(o.Timer) : SystemTimer()) {}

TunnelServer::~TunnelServer() { CloseAllSessions(); }

Task<Result<HandleOutcome>> TunnelServer::HandleConn(NetConnPtr&& c) {
  NetConnPtr conn = std::move(c);
  if (!conn) co_return Fail("nil conn");
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kHeadTimeout);
  std::vector<std::byte> first(4);
  size_t got = 0;
  Error rerr;
  while (got < 4) {
    // A read may return fewer bytes than asked, for example 1 and then 3, so the loop fills the
    // remaining span until four are there.
    auto n = co_await conn->Read(std::span(first).subspan(got));
    if (!n) {
      rerr = n.error();
      break;
    }
    got += *n;
  }
  if (got < 4 || !LooksLikeHTTPRequestStart(first)) {
    (void)conn->SetReadDeadline(kNoDeadline);
    // Only a stream that gave no byte at all is an error; one to three bytes followed by a failure
    // are passed on.
    if (got == 0) {
      (void)conn->Close();
      co_return Fail(rerr);
    }
    // Cuts the unused zero bytes off, which would otherwise be replayed as data.
    first.resize(got);
    co_return HandleOutcome{HandleResult::PassThrough,
                            std::make_unique<PreBufferedConn>(std::move(conn), std::move(first), false)};
  }

  // first is copied rather than moved because the replay check after a failed parse compares
  // against it.
  auto pb = std::make_unique<PreBufferedConn>(std::move(conn), first, false);
  ReadHeadResult rh;
  {
    // The scope ends the reader, which refers to pb, before the inner connection is taken out of
    // pb.
    common::net::BufReader r(*pb);
    rh = co_await ReadHTTPHeader(r);
  }
  conn = pb->TakeInner();
  (void)conn->SetReadDeadline(kNoDeadline);
  if (rh.err.Is(ErrHeaderTooLarge())) {
    // Passing such a stream on would hand the handshake a head with a line missing.
    (void)conn->Close();
    co_return Fail(rh.err);
  }
  if (!rh.head) {
    std::vector<std::byte> replay = toBytes(rh.recorded);
    // If the recorded text does not begin with the four bytes read at the start, they are put back
    // in front so the replay does not lose them.
    if (replay.size() < 4 || std::memcmp(replay.data(), first.data(), 4) != 0) {
      replay.insert(replay.begin(), first.begin(), first.end());
    }
    replay.insert(replay.end(), rh.rest.begin(), rh.rest.end());
    co_return HandleOutcome{HandleResult::PassThrough,
                            std::make_unique<PreBufferedConn>(std::move(conn), std::move(replay), false)};
  }

  Request req{std::move(conn), std::move(*rh.head), std::move(rh.recorded), std::move(rh.rest)};
  std::string kind = ToLower(Trim(req.head.Get("x-sudoku-tunnel")));
  // Without the header, the kind can still be found from the token, provided authentication is
  // configured and the path is a mask path below the root.
  if (kind.empty() && auth_) {
    if (auto t = ParseRequestTarget(req.head.target)) {
      auto [path, ok] = StripPathRoot(path_root_, t->path);
      if (ok && IsMaskPath(path)) {
        const std::string tok = TokenOf(req.head.Get("authorization"), ParseQuery(t->rawQuery));
        const bool s = VerifyToken(auth_, tok, "stream", req.head.method, path);
        const bool p = VerifyToken(auth_, tok, "poll", req.head.method, path);
        // The token is checked against both modes and decides only if exactly one accepts it. If
        // neither or both do, kind stays empty and the request is passed through.
        if (s != p) kind = s ? "stream" : "poll";
      }
    }
  }
  // No tunnel was named, so the head and the bytes after it are replayed unchanged.
  if (kind.empty()) {
    std::vector<std::byte> replay = toBytes(req.recorded);
    replay.insert(replay.end(), req.rest.begin(), req.rest.end());
    co_return HandleOutcome{HandleResult::PassThrough,
                            std::make_unique<PreBufferedConn>(std::move(req.conn), std::move(replay), false)};
  }
  if (mode_ == TunnelMode::Legacy) co_return co_await reject(std::move(req), 404, "not found");
  const bool autoMode = mode_ == TunnelMode::Auto;
  if (kind == "ws" && (mode_ == TunnelMode::WS || autoMode)) co_return co_await handleWS(std::move(req));
  if (kind == "poll" && (mode_ == TunnelMode::Poll || autoMode)) co_return co_await handlePoll(std::move(req));
  if (kind == "stream" && (mode_ == TunnelMode::Stream || autoMode)) co_return co_await handleStream(std::move(req));
  // Reached by an unknown kind or one the configured mode does not serve, such as "ws" on a server
  // set to stream.
  co_return co_await reject(std::move(req), 404, "not found");
}

// The final true passed to PreBufferedConn marks the connection as rejected; the ordinary
// pass-through paths give false.
Task<Result<HandleOutcome>> TunnelServer::reject(Request req, int code, std::string_view message) {
  if (pass_through_on_reject_) {
    std::vector<std::byte> replay = toBytes(req.recorded);
    replay.insert(replay.end(), req.rest.begin(), req.rest.end());
    co_return HandleOutcome{HandleResult::PassThrough,
                            std::make_unique<PreBufferedConn>(std::move(req.conn), std::move(replay), true)};
  }
  co_await WriteSimpleHTTPResponse(*req.conn, code, message);
  (void)req.conn->Close();
  co_return HandleOutcome{HandleResult::Done, nullptr};
}

}  // namespace lunvo::transport::sudoku::httpmask
