/*
 * Wraps one connection layer by layer into the client's tunnel: TLS if configured, then a
 * WebSocket, then an smux stream if asked for. Each layer takes over the one below, and the first
 * step that fails ends the chain with its error.
 */
#include "transport/gost/gost.h"

#include "transport/v2rayplugin/v2ray.h"
#include "transport/gost/mux.h"
#include "transport/v2rayplugin/websocket.h"

namespace lunvo::transport::gost {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, 'A' (0x41) to 'a' (0x61), so one range
  // check serves both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return out;  // not a valid name: left as given
  }
  bool upper = true;
  for (auto& c : out) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

component::tls::Config BaseTLSConfig(const Option& o, bool skipCertVerify) {
  component::tls::Config c;
  c.ServerName = o.Host;
  for (const auto& [k, v] : o.Headers) {
    if (CanonicalHeaderKey(k) == "Host" && !v.empty()) c.ServerName = v;
  }
  c.InsecureSkipVerify = skipCertVerify;
  c.NextProtos = {"http/1.1"};
  return c;
}

Task<Result<NetConnPtr>> NewGostWebsocket(NetConnPtr conn, Option o, Context ctx) {
  if (o.TLS) {
    auto t = co_await v2rayplugin::ClientTLS(ctx, std::move(conn), *o.TLS, o.ECHConfig);
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
  }
  std::map<std::string, std::string> headers;
  // Names differing only in case share one key here, and the last in map order wins: "HOST" sorts
  // before "host", so the value of "host" stays.
  for (const auto& [k, v] : o.Headers) headers[CanonicalHeaderKey(k)] = v;
  v2rayplugin::WebsocketOption ws{.Host = o.Host, .Path = o.Path, .Headers = std::move(headers), .HttpUpgrade = false};
  auto c = co_await v2rayplugin::DialWebsocket(std::move(conn), std::move(ws));
  if (!c) co_return Fail(c.error());
  if (!o.Mux) co_return std::move(*c);
  co_return co_await NewMuxConn(std::move(*c));
}

}  // namespace lunvo::transport::gost
