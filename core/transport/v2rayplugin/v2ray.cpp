#include "transport/v2rayplugin/v2ray.h"

#include "component/http/tls_conn.h"
#include "transport/v2rayplugin/mux.h"
#include "transport/v2rayplugin/websocket.h"

namespace lunvo::transport::v2rayplugin {

component::tls::Config BaseTLSConfig(const Option& o, bool skipCertVerify) {
  component::tls::Config c;
  c.ServerName = o.Host;
  for (const auto& [k, v] : o.Headers) {
    std::string lower = k;
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "host" && !v.empty()) c.ServerName = v;
  }
  c.InsecureSkipVerify = skipCertVerify;
  c.NextProtos = {"http/1.1"};
  return c;
}

Task<Result<NetConnPtr>> NewV2rayObfs(NetConnPtr conn, Option o) {
  if (o.TLS) {
    auto t = co_await component::http::ClientHandshake(std::move(conn), *o.TLS);
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
  }
  WebsocketOption ws{.Host = o.Host, .Path = o.Path, .Headers = o.Headers, .HttpUpgrade = o.V2rayHttpUpgrade};
  auto c = co_await DialWebsocket(std::move(conn), std::move(ws));
  if (!c) co_return Fail(c.error());
  if (!o.Mux) co_return std::move(*c);
  co_return NewMux(std::move(*c), MuxOption{.ID = 0, .Port = 0, .Host = "127.0.0.1", .Type = ""});
}

}  // namespace lunvo::transport::v2rayplugin
