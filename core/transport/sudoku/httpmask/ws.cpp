// The "ws" mode: one Sudoku stream inside one WebSocket connection, on both sides. The frames
// are the engine's WebSocket stream; the opening exchange is ours, so that the client can carry
// its early handshake in the URL and read the server's in a field of the 101 answer.
#include <openssl/rand.h>

#include "common/base/base64.h"
#include "common/net/helpers.h"
#include "transport/httpobfs/http_head.h"
#include "transport/sudoku/httpmask/client.h"
#include "transport/sudoku/httpmask/round_tripper.h"
#include "transport/sudoku/httpmask/server.h"
#include "transport/ws/ws_conn.h"

namespace lunvo::transport::sudoku::httpmask {

namespace {

// Looks for want in a comma-separated header value. The pieces are trimmed and lower-cased but
// want is not, so it must be given in lower case. For "keep-alive, Upgrade" the first piece fails,
// the view moves past the comma, and " Upgrade" becomes "upgrade" and matches.
bool hasToken(std::string_view list, std::string_view want) {
  while (true) {
    const auto comma = list.find(',');
    // Without a comma find gives npos, and substr(0, npos) is the whole rest, so the last piece
    // needs no case of its own.
    if (ToLower(Trim(list.substr(0, comma))) == want) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

NetConnPtr wsStream(NetConnPtr&& conn, transport::ws::WsSide side) {
  return common::net::NewDeadlineConn(std::make_unique<transport::ws::WebsocketConn>(std::move(conn), side));
}

}  // namespace

// The map must hold lower-case names, as the lookup is exact. Connection is searched as a list,
// since clients often send "keep-alive, Upgrade", while Upgrade has to be the one word
// "websocket".
bool LooksLikeWebSocketUpgrade(const std::map<std::string, std::string>& headers) {
  auto up = headers.find("upgrade");
  auto conn = headers.find("connection");
  if (up == headers.end() || conn == headers.end()) return false;
  return ToLower(Trim(up->second)) == "websocket" && hasToken(conn->second, "upgrade");
}

Task<Result<HandleOutcome>> TunnelServer::handleWS(Request req) {
  auto t = ParseRequestTarget(req.head.target);
  if (!t) co_return co_await reject(std::move(req), 400, "bad request");
  auto [path, ok] = StripPathRoot(path_root_, t->path);
  if (!ok || path != "/ws") co_return co_await reject(std::move(req), 404, "not found");
  if (ToLower(Trim(req.head.method)) != "get") co_return co_await reject(std::move(req), 400, "bad request");
  if (!LooksLikeWebSocketUpgrade(req.head.headers)) co_return co_await reject(std::move(req), 400, "bad request");
  const Query q = ParseQuery(t->rawQuery);
  if (!VerifyToken(auth_, TokenOf(req.head.Get("authorization"), q), "ws", req.head.method, "/ws")) {
    co_return co_await reject(std::move(req), 404, "not found");
  }
  auto early = ParseEarlyDataQuery(q);
  if (!early) co_return co_await reject(std::move(req), 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prepared;
  if (!early->empty() && early_ && early_->Prepare) {
    auto p = co_await early_->Prepare(std::move(*early));
    if (!p) co_return co_await reject(std::move(req), 404, "not found");
    prepared = std::move(*p);
  }
  const std::string key = std::string(Trim(req.head.Get("sec-websocket-key")));
  if (key.empty() || Trim(req.head.Get("sec-websocket-version")) != "13") {
    // Refused the way RFC 6455 asks of a server that cannot take the version or key.
    std::string refuse = "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)co_await req.conn->Write(std::as_bytes(std::span(refuse)));
    (void)req.conn->Close();
    co_return HandleOutcome{HandleResult::Done, nullptr};
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                       common::net::GetWebSocketSecAccept(key) + "\r\n";
  if (prepared && !prepared->ResponsePayload.empty()) answer += "X-Sudoku-Early: " + EncodeB64URL(prepared->ResponsePayload) + "\r\n";
  answer += "\r\n";
  if (auto w = co_await req.conn->Write(std::as_bytes(std::span(answer))); !w) {
    (void)req.conn->Close();
    co_return HandleOutcome{HandleResult::Done, nullptr};
  }
  NetConnPtr stream =
      wsStream(std::make_unique<PreBufferedConn>(std::move(req.conn), std::move(req.rest), false), transport::ws::WsSide::kServer);
  if (prepared && prepared->WrapConn) {
    auto w = prepared->WrapConn(stream);
    if (!w) {
      if (stream) (void)stream->Close();
      co_return HandleOutcome{HandleResult::Done, nullptr};
    }
    if (*w) co_return HandleOutcome{HandleResult::StartTunnel, std::make_unique<EarlyHandshakeConn>(std::move(*w), prepared->UserHash)};
  }
  co_return HandleOutcome{HandleResult::StartTunnel, std::move(stream)};
}

namespace {

Task<Result<NetConnPtr>> dialWSInner(Context ctx, HTTPClientTarget target, TunnelDialOptions opts) {
  auto auth = TunnelAuth::New(opts.AuthKey, std::chrono::seconds(0));
  std::string path = JoinPathRoot(opts.PathRoot, "/ws");
  if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty()) {
    auto u = SetEarlyDataQuery(path, opts.EarlyHandshake->RequestPayload);
    if (!u) co_return Fail(u.error());
    path = *u;
  }
  Fields f;
  SetField(f, "User-Agent", std::string(PickRandom(MaskUserAgents())));
  SetField(f, "Accept", std::string(PickRandom(MaskAccepts())));
  SetField(f, "Accept-Language",
           std::string(PickRandom(MaskAcceptLanguages())));
  SetField(f, "Accept-Encoding",
           std::string(PickRandom(MaskAcceptEncodings())));
  SetField(f, "Cache-Control", "no-cache");
  SetField(f, "Pragma", "no-cache");
  SetField(f, "X-Sudoku-Tunnel", "ws");
  SetField(f, "X-Sudoku-Version", "1");
  ApplyTunnelAuth(f, path, auth, "ws", "GET", "/ws");

  uint8_t nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  const std::string key = EncodeBase64(std::span<const uint8_t>(nonce));
  httpobfs::RequestHead req;
  req.Method = "GET";
  req.Target = path;
  req.Host = target.headerHost;
  req.Headers["Upgrade"] = {"websocket"};
  req.Headers["Connection"] = {"Upgrade"};
  req.Headers["Sec-Websocket-Key"] = {key};
  req.Headers["Sec-Websocket-Version"] = {"13"};
  for (auto& [k, v] : f) req.Headers[httpobfs::CanonicalHeaderKey(k)] = {v};

  auto c = co_await DialTarget(ctx, opts.DialContext, target);
  if (!c) co_return Fail(c.error());
  const std::string head = req.Encode();
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(head))); !w) {
    (void)(*c)->Close();
    co_return Fail(w.error());
  }
  auto bc = common::net::NewBufferedConn(std::move(*c));
  auto resp = co_await httpobfs::ReadResponseHead(*bc);
  if (!resp) {
    (void)bc->Close();
    co_return Fail(resp.error());
  }
  if (resp->StatusCode != 101 || ToLower(httpobfs::HeaderGet(resp->Headers, "Upgrade")) != "websocket" ||
      httpobfs::HeaderGet(resp->Headers, "Sec-Websocket-Accept") != common::net::GetWebSocketSecAccept(key)) {
    (void)bc->Close();
    co_return Failf("websocket: bad handshake: {}", resp->Status);
  }
  if (opts.EarlyHandshake && opts.EarlyHandshake->HandleResponse) {
    for (const auto& [k, vs] : resp->Headers) {
      if (ToLower(k) != "x-sudoku-early") continue;
      for (const auto& v : vs) {
        auto d = DecodeB64URL(Trim(v));
        if (!d) {
          (void)bc->Close();
          co_return Fail("illegal base64 data in X-Sudoku-Early");
        }
        if (auto h = co_await opts.EarlyHandshake->HandleResponse(std::move(*d)); !h) {
          (void)bc->Close();
          co_return Fail(h.error());
        }
      }
    }
  }
  NetConnPtr stream = wsStream(std::move(bc), transport::ws::WsSide::kClient);
  co_return co_await ApplyEarlyHandshakeOrUpgrade(std::move(stream), opts.EarlyHandshake, opts.Upgrade);
}

}  // namespace

// Checks what can fail without a connection, then runs the dial. The writes and the reading of the
// answer are given no context of their own, so ctx reaches them through WithContext.
Task<Result<NetConnPtr>> DialWS(Context ctx, std::string serverAddr, TunnelDialOptions opts) {
  if (!opts.DialContext) co_return Fail("httpmask: DialContext is nil");
  auto t = NormalizeWSDialTarget(serverAddr, opts.TLSEnabled, opts.HostOverride);
  if (!t) co_return Fail(t.error());
  co_return co_await WithContext(ctx, dialWSInner(ctx, std::move(*t), std::move(opts)));
}

}  // namespace lunvo::transport::sudoku::httpmask
