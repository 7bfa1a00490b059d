/*
 * Opens TCP tunnels through an HTTP proxy with the CONNECT method. The stream dial of the base
 * class connects to the proxy and calls StreamConnContext, which adds TLS when configured, sends
 * the request and reads the response head. Only status 200 yields a connection; other answers
 * become errors. NewHttp prepares the TLS settings once, so bad ones fail when the adapter is
 * built and not at the first dial.
 */
#include "adapter/outbound/http/http.h"

#include "adapter/parser.h"
#include "common/base/base64.h"
#include "common/net/buffered_conn.h"
#include "component/ca/config.h"
#include "component/http/response_head.h"

namespace lunvo::adapter::outbound {

namespace {

// Upper bound in bytes for the proxy's response head; going over it gives the TooLarge fault.
constexpr size_t kHeadLimit = 4096;

// The CONNECT target: the host name when set, else the IP (IPv6 bracketed), and the port.
std::string targetOf(const constant::Metadata& m) { return m.RemoteAddress(); }

}  // namespace

std::string BuildConnectRequest(const std::string& target, const std::map<std::string, std::string>& headers,
                                const std::string& user, const std::string& password) {
  std::map<std::string, std::string> h;  // exact names: "user-agent" and "User-Agent" are two
  h["User-Agent"] = "Lunvo-http-client/1.1";
  h["Proxy-Connection"] = "Keep-Alive";
  h["Host"] = target;
  // Configured headers replace the defaults above when the name matches exactly, Host included.
  for (const auto& [k, v] : headers) h[k] = v;
  // Set last, so it wins over a configured header of the same name. Both parts are needed: a user
  // without a password sends nothing. "u" and "p" give "Basic dTpw".
  if (!user.empty() && !password.empty()) h["Proxy-Authorization"] = "Basic " + EncodeBase64(user + ":" + password);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  // The map is sorted, so headers go out in byte order of their names, not in the order they were
  // added.
  for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
  req += "\r\n";
  return req;
}

Http::Http(BaseOption base, const HttpOption& option, std::optional<component::tls::Config> tls)
    : StreamAdapter(std::move(base), option), option_(option), tls_(std::move(tls)) {}

// The context is unused because Handshake in the base class already races this coroutine against
// it.
Task<Result<NetConnPtr>> Http::StreamConnContext(Context, NetConnPtr conn, constant::MetadataPtr metadata) {
  if (tls_) {
    auto t = co_await WrapTLS(std::move(conn), *tls_);
    if (!t) co_return Fail(t.error());
    // From here on conn is the TLS layer, so the request, the response and the tunnel all run
    // inside it.
    conn = std::move(*t);
  }
  const std::string req = BuildConnectRequest(targetOf(*metadata), option_.Headers, option_.UserName, option_.Password);
  if (auto w = co_await conn->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());

  // The head is read within a bound: a proxy that never ends its head cannot make us buffer
  // without limit.
  component::http::ResponseHeadReader reader(kHeadLimit);
  if (auto r = co_await reader.Read(*conn); !r) {
    // An error without a head fault, such as a failed read, is passed on as it is; faults in the
    // head get fixed texts.
    const auto f = component::http::FaultOf(r.error());
    if (!f) co_return Fail(r.error());
    switch (f->fault) {
      case component::http::HeadFault::TooLarge: co_return Fail("HTTP response head too large");
      case component::http::HeadFault::BadStatusCode: co_return Fail("malformed HTTP status code");
      default: co_return Fail("malformed HTTP response");
    }
  }
  const auto& head = reader.Head();
  switch (head.StatusCode) {
    case 200: break;
    case 407: co_return Fail("HTTP need auth");
    case 405: co_return Fail("CONNECT method not allowed by proxy");
    default:
      // Nine characters cover "HTTP/1.1 " with its space, leaving the code and the reason.
      if (head.StatusCode >= 500) co_return Fail(head.StatusLine.substr(9));  // "503 Service Unavailable"
      co_return Failf("can not connect remote err code: {}", head.StatusCode);
  }
  // The destination may speak first, and its bytes can arrive together with the head. They are
  // already off the connection, so they must be handed on with it or the tunnel would lose them.
  if (auto rest = reader.Rest(); !rest.empty()) {
    auto owned = buf::Buffer::Owned(rest.size());
    owned.Write(rest);
    co_return common::net::NewCachedConn(std::move(conn), std::move(owned));
  }
  co_return std::move(conn);
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  std::optional<component::tls::Config> tls;
  if (option.TLS) {
    component::tls::Config base;
    // Without an SNI the server's own host is the name used for TLS.
    base.ServerName = option.SNI.empty() ? option.Server : option.SNI;
    base.InsecureSkipVerify = option.SkipCertVerify;
    auto cfg = component::ca::GetTLSConfig({.TLSConfig = base,
                                            .Fingerprint = option.Fingerprint,
                                            .ZeroTrust = false,
                                            .Certificate = option.Certificate,
                                            .PrivateKey = option.PrivateKey});
    if (!cfg) return Fail(cfg.error());
    tls = std::move(*cfg);
  }
  auto addr = JoinHostPort(option.Server, option.Port);
  // UDP is off, since CONNECT carries a byte stream.
  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::Http, false);
  return std::make_shared<Http>(std::move(base), option, std::move(tls));
}

void RegisterHttp() {
  RegisterProxyKind("http", MakeProxyKind<HttpOption>([](const HttpOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewHttp(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
