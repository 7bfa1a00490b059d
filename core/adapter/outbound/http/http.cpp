#include "adapter/outbound/http/http.h"

#include <charconv>
#include <cstring>

#include "adapter/parser.h"
#include "common/base/base64.h"
#include "common/net/buffered_conn.h"
#include "component/ca/config.h"

namespace lunvo::adapter::outbound {

namespace {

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
  for (const auto& [k, v] : headers) h[k] = v;
  if (!user.empty() && !password.empty()) h["Proxy-Authorization"] = "Basic " + EncodeBase64(user + ":" + password);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
  req += "\r\n";
  return req;
}

Result<StatusLine> ParseStatusLine(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return Fail("malformed HTTP response");
  int code = 0;
  auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, code);
  if (ec != std::errc() || p != line.data() + 12 || (line.size() > 12 && line[12] != ' '))
    return Fail("malformed HTTP status code");
  return StatusLine{code, std::string(line.substr(9))};
}

Http::Http(BaseOption base, const HttpOption& option, std::optional<component::tls::Config> tls)
    : StreamAdapter(std::move(base), option), option_(option), tls_(std::move(tls)) {}

Task<Result<NetConnPtr>> Http::StreamConnContext(Context, NetConnPtr conn, constant::MetadataPtr metadata) {
  if (tls_) {
    auto t = co_await WrapTLS(std::move(conn), *tls_);
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
  }
  const std::string req = BuildConnectRequest(targetOf(*metadata), option_.Headers, option_.UserName, option_.Password);
  if (auto w = co_await conn->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());

  // The head is read through a bounded buffer: a proxy that never ends its head cannot make
  // us buffer without limit.
  auto buf = std::make_unique<std::array<std::byte, kHeadLimit>>();
  size_t have = 0, headEnd = std::string_view::npos;
  while (headEnd == std::string_view::npos) {
    if (have == buf->size()) co_return Fail("HTTP response head too large");
    auto n = co_await conn->Read(std::span(*buf).subspan(have));
    if (!n) co_return Fail(n.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : n.error());
    if (*n == 0) co_return Fail(errors::UnexpectedEOF());
    const size_t from = have >= 3 ? have - 3 : 0;
    have += *n;
    std::string_view sv(reinterpret_cast<const char*>(buf->data()), have);
    auto at = sv.find("\r\n\r\n", from);
    if (at != std::string_view::npos) headEnd = at + 4;
  }
  auto status = ParseStatusLine(std::string_view(reinterpret_cast<const char*>(buf->data()), headEnd));
  if (!status) co_return Fail(status.error());
  switch (status->code) {
    case 200: break;
    case 407: co_return Fail("HTTP need auth");
    case 405: co_return Fail("CONNECT method not allowed by proxy");
    default:
      if (status->code >= 500) co_return Fail(status->text);
      co_return Failf("can not connect remote err code: {}", status->code);
  }
  if (have > headEnd) {
    auto rest = std::span(*buf).subspan(headEnd, have - headEnd);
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
