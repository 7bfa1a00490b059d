#include "dns/doh.h"

#include <fmt/format.h>

#include "common/base/base64.h"
#include "component/ca/config.h"
#include "log/log.h"

namespace lunvo::dns {

namespace {

// The user information of a URL text ("user:password"), empty without one.
std::pair<size_t, size_t> userInfoSpan(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {0, 0};
  const size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return {0, 0};
  return {start, start + at};
}

bool has(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

std::string Base64URL(std::span<const uint8_t> data) { return EncodeBase64(data, Base64Alphabet::URL, false); }

std::string RedactURL(std::string_view url) {
  auto [b, e] = userInfoSpan(url);
  if (b == e) return std::string(url);
  const std::string_view info = url.substr(b, e - b);
  const size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, b + colon + 1)) + "xxxxx" + std::string(url.substr(e));
}

Result<std::shared_ptr<DnsOverHTTPS>> NewDoHClient(std::string_view url, component::resolver::ResolverPtr r,
                                                   bool prefer_h3, const std::map<std::string, std::string>& params,
                                                   constant::ProxyAdapterPtr proxy_adapter, std::string proxy_name) {
  auto u = component::http::ParseURL(url);
  if (!u) return std::unexpected(u.error());
  std::vector<std::string> versions = {"http/1.1", "h2"};
  if (prefer_h3) versions.emplace_back("h3");
  if (auto it = params.find("h3"); it != params.end() && it->second == "true") versions = {"h3"};
  // An empty user information ("https://@host") sends no credentials.
  const bool credentials = u->HasUser && (u->HasPassword || !u->User.empty());
  const std::string info = credentials ? u->User + ":" + u->Password : "";
  auto skip = params.find("skip-cert-verify");
  return std::make_shared<DnsOverHTTPS>(*u, info, std::move(versions),
                                        newDNSDialer(std::move(r), std::move(proxy_adapter), std::move(proxy_name)),
                                        RedactURL(url), skip != params.end() && skip->second == "true");
}

DnsOverHTTPS::DnsOverHTTPS(component::http::URL url, std::string user_info, std::vector<std::string> http_versions,
                           tunnel::DNSDialerPtr dialer, std::string printed, bool skip_cert_verify)
    : url_(std::move(url)),
      http_versions_(std::move(http_versions)),
      dialer_(std::move(dialer)),
      addr_(std::move(printed)),
      skip_cert_verify_(skip_cert_verify) {
  if (!user_info.empty()) {
    authorization_ = "Basic " + EncodeBase64(user_info);
  }
}

DnsOverHTTPS::~DnsOverHTTPS() {
  std::lock_guard lk(client_mu_);
  if (client_) client_->CloseConnections();
}

void DnsOverHTTPS::ResetConnection() {
  ClientPtr old;
  {
    std::lock_guard lk(client_mu_);
    old = std::exchange(client_, nullptr);
  }
  if (old) old->CloseConnections();
}

bool DnsOverHTTPS::UsedH2ForTest() {
  std::lock_guard lk(client_mu_);
  auto* h2 = dynamic_cast<H2Transport*>(client_.get());
  return h2 && h2->UsedH2ForTest();
}

Result<DnsOverHTTPS::ClientPtr> DnsOverHTTPS::createClient() {
  ++clients_made_;
  const bool plain = url_.Scheme == "http";
  if (!plain) {
    if (has(http_versions_, "h3")) {
      log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, "HTTP/3 is not available in this build");
    }
    if (!has(http_versions_, "http/1.1") && !has(http_versions_, "h2")) {
      return Fail(Errorf("[{}] initializing http transport: %w",
                         Error::New("HTTP1/1 and HTTP2 are not supported by this upstream"), addr_));
    }
  }
  component::http::ClientOptions o;
  auto dialer = dialer_;
  o.Dial = [dialer](Context ctx, std::string network, std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  o.Timeout = std::chrono::seconds(5);
  o.IdleConnTimeout = std::chrono::seconds(300);
  o.MaxIdleConns = 2;
  if (plain) return std::make_shared<H1Transport>(std::move(o));
  component::tls::Config base;
  base.InsecureSkipVerify = skip_cert_verify_;
  base.MinVersion = component::tls::VersionTLS12;
  for (const auto& v : http_versions_) {
    if (v != "h3") base.NextProtos.push_back(v);
  }
  component::ca::Option opt;
  opt.TLSConfig = base;
  auto cfg = component::ca::GetTLSConfig(opt);
  if (!cfg) return Fail(Errorf("[{}] initializing http transport: %w", cfg.error(), addr_));
  std::optional<component::http::ClientOptions> h1;
  if (has(http_versions_, "http/1.1")) {
    h1 = o;
    h1->TLS = *cfg;
    h1->TLS->NextProtos = {"http/1.1"};
  }
  if (!has(http_versions_, "h2")) return std::make_shared<H1Transport>(std::move(*h1));
  return std::make_shared<H2Transport>(o.Dial, std::move(*cfg), std::move(h1));
}

Result<std::pair<DnsOverHTTPS::ClientPtr, bool>> DnsOverHTTPS::getClient() {
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard lk(client_mu_);
  if (client_) return std::pair{client_, true};
  const auto waited = std::chrono::steady_clock::now() - start;
  if (waited > std::chrono::seconds(30)) {
    return Failf("timeout exceeded: {}s", std::chrono::duration_cast<std::chrono::seconds>(waited).count());
  }
  log::Debugln("creating a new http client");
  auto c = createClient();
  client_ = c ? *c : nullptr;
  if (!c) return std::unexpected(c.error());
  return std::pair{*c, false};
}

Result<DnsOverHTTPS::ClientPtr> DnsOverHTTPS::resetClient(const Error& err) {
  std::lock_guard lk(client_mu_);
  if (client_) client_->CloseConnections();
  log::Debugln("re-creating the http client due to {}", err.message());
  auto c = createClient();
  client_ = c ? *c : nullptr;
  return c;
}

Task<Result<MsgPtr>> DnsOverHTTPS::exchangeHTTPS(Context ctx, ClientPtr client, const Msg& q) {
  auto packed = Pack(q);
  if (!packed) co_return std::unexpected(Errorf("packing message: %w", packed.error()));
  component::http::Request req;
  req.Method = "GET";
  req.Url = url_;
  req.Url.RawQuery = "dns=" + Base64URL(*packed);
  req.Headers = {{"Accept", "application/dns-message"}, {"User-Agent", ""}};
  if (!authorization_.empty()) req.Headers.emplace_back("Authorization", authorization_);
  auto resp = co_await client->Do(ctx, std::move(req));
  if (!resp) co_return std::unexpected(Errorf("requesting {}: %w", resp.error(), addr_));
  if (resp->StatusCode != 200) {
    co_return std::unexpected(Error::New(fmt::format("expected status {}, got {} from {}", 200, resp->StatusCode, addr_)));
  }
  auto m = Unpack({reinterpret_cast<const uint8_t*>(resp->Body.data()), resp->Body.size()});
  if (!m) co_return std::unexpected(Errorf("unpacking response from {}: body is {}: %w", m.error(), addr_, resp->Body));
  if (m->hdr.id != 0) co_return std::unexpected(Error::New("id mismatch"));
  co_return std::make_shared<Msg>(std::move(*m));
}

Task<Result<MsgPtr>> DnsOverHTTPS::ExchangeContext(Context ctx, MsgPtr query) {
  co_await QuietCancellation();
  Msg copy = *query;
  copy.hdr.id = 0;
  auto got = getClient();
  if (!got) co_return std::unexpected(Errorf("failed to init http client: %w", got.error()));
  auto [client, cached] = *got;
  auto r = co_await exchangeHTTPS(ctx, client, copy);
  for (int retries = 0; cached && !r && r.error().Timeout() && retries < 2; ++retries) {
    auto fresh = resetClient(r.error());
    if (!fresh) co_return std::unexpected(Errorf("failed to reset http client: %w", fresh.error()));
    client = *fresh;
    r = co_await exchangeHTTPS(ctx, client, copy);
  }
  if (!r) {
    const Error& e = r.error();
    if (e.Is(errors::Canceled()) || e.Is(errors::ContextDeadline())) co_return std::unexpected(e);
    auto reset = resetClient(e);
    co_return std::unexpected(
        Errorf("%w (resErr:{})", e, reset ? std::string("<nil>") : reset.error().message()));
  }
  (*r)->hdr.id = query->hdr.id;
  co_return r;
}

}  // namespace lunvo::dns
