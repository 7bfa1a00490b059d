/*
 * Builds the client stack from the bottom up, each layer taking ownership of the connection below
 * it and handing back the new top. NewV2rayObfs drives it: optional TLS, then the WebSocket or
 * bare HTTP upgrade, then an optional Mux session. The first layer to fail ends the build with its
 * error.
 */
#include "transport/v2rayplugin/v2ray.h"

#include "component/http/tls_conn.h"
#include "transport/httpobfs/http_head.h"
#include "transport/tls/tls.h"
#include "transport/v2rayplugin/mux.h"
#include "transport/v2rayplugin/websocket.h"
#include "transport/ws/ws_client.h"

namespace lunvo::transport::v2rayplugin {

component::tls::Config BaseTLSConfig(const Option& o, bool skipCertVerify) {
  component::tls::Config c;
  c.ServerName = o.Host;
  for (const auto& [k, v] : o.Headers) {
    // Matched in lower case, so "HOST" counts too. With both "Host" and "host" present, the later
    // in map order, "host", wins; an empty value changes nothing.
    std::string lower = k;
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "host" && !v.empty()) c.ServerName = v;
  }
  c.InsecureSkipVerify = skipCertVerify;
  c.NextProtos = {"http/1.1"};
  return c;
}

Task<Result<NetConnPtr>> ClientTLS(Context ctx, NetConnPtr conn, component::tls::Config cfg,
                                   std::shared_ptr<const component::ech::Config> ech) {
  if (!ech) co_return co_await component::http::ClientHandshake(std::move(conn), std::move(cfg));
  // OpenSSL's client has no ECH, so ours runs the handshake, with a browser's hello.
  const auto id = tls::GetFingerprint("").value_or(component::tlsclient::ClientHelloID{"Chrome", "133"});
  co_return co_await tls::FingerprintTLSHandshake(std::move(ctx), std::move(conn), std::move(cfg), id, std::move(ech), true);
}

namespace {

// The HTTP upgrade with fast open: the shared WebSocket client writes the request and hands the
// stream back before the answer comes.
Task<Result<NetConnPtr>> fastOpenUpgrade(NetConnPtr conn, const Option& o) {
  // o is held by reference across the await, so the caller's Option must outlive this task;
  // NewV2rayObfs keeps it in its own frame.
  ws::WebsocketConfig cfg;
  cfg.Host = o.Host;
  cfg.Port = o.Port;
  cfg.Path = o.Path;
  for (const auto& [k, v] : o.Headers) cfg.Headers[httpobfs::CanonicalHeaderKey(k)].push_back(v);
  cfg.V2rayHttpUpgrade = true;
  cfg.V2rayHttpUpgradeFastOpen = true;
  auto c = co_await ws::StreamWebsocketConn(Context::Background(), std::move(conn), std::move(cfg));
  if (!c) co_return Fail(c.error());
  co_return std::move(*c);
}

}  // namespace

Task<Result<NetConnPtr>> NewV2rayObfs(NetConnPtr conn, Option o, Context ctx) {
  if (o.TLS) {
    auto t = co_await ClientTLS(ctx, std::move(conn), *o.TLS, o.ECHConfig);
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
  }
  Result<NetConnPtr> c = Fail("unset");
  // Fast open counts only together with the HTTP upgrade; set alone, it leads to the ordinary
  // WebSocket dial below.
  if (o.V2rayHttpUpgrade && o.V2rayHttpUpgradeFastOpen) {
    c = co_await fastOpenUpgrade(std::move(conn), o);
  } else {
    WebsocketOption ws{.Host = o.Host, .Path = o.Path, .Headers = o.Headers, .HttpUpgrade = o.V2rayHttpUpgrade};
    c = co_await DialWebsocket(std::move(conn), std::move(ws));
  }
  if (!c) co_return Fail(c.error());
  if (!o.Mux) co_return std::move(*c);
  co_return NewMux(std::move(*c), MuxOption{.ID = 0, .Port = 0, .Host = "127.0.0.1", .Type = ""});
}

}  // namespace lunvo::transport::v2rayplugin
