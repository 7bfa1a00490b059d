#include "dns/doh.h"

#include <fmt/format.h>

#include "common/base/base64.h"
#include "component/ca/config.h"
#include "component/http/tls_conn.h"
#include "dns/doq.h"
#include "log/log.h"
#include "transport/quic/dial_quic.h"

namespace lunvo::dns {

// g++ 12 pairs Asio's frame allocator with the wrong delete in this file's coroutine ramps and
// warns; the frame's new and delete are Asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// The user information of a URL text ("user:password"), empty without one.
std::pair<size_t, size_t> userInfoSpan(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {0, 0};
  const size_t start = scheme + 3;
  // The search stops where path, query or fragment begins, so an "@" in those is not taken for the
  // separator.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The last "@" counts, which leaves an unescaped one inside the password as part of it.
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return {0, 0};
  return {start, start + at};
}

bool has(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

namespace quic = transport::quic;

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
// Tags that tell probeH3 which of the two probes sent a report.
constexpr int kProbeQUIC = 0;
constexpr int kProbeTLS = 1;

// Address-validation tokens of this upstream's one server origin.
constexpr size_t kTokenOrigins = 1;
constexpr size_t kTokensPerOrigin = 10;

quic::TokenStorePtr newTokenStore() { return std::make_shared<quic::TokenStore>(kTokenOrigins, kTokensPerOrigin); }

// A fresh QUIC configuration: keep-alive every 20 s, an empty token store and an empty session
// store of this upstream alone (its tickets are what 0-RTT rides on).
quic::Config newQUICConfig() {
  quic::Config c;
  c.KeepAlivePeriod = std::chrono::seconds(20);
  c.Tokens = newTokenStore();
  c.Sessions = std::make_shared<quic::SessionCache>();
  return c;
}

std::string elapsedText(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

// Time-outs of the network, connections of QUIC that ended without fault and refused 0-RTT
// data, on a client that was already in use: a fresh client may well succeed.
bool shouldRetry(const Error& err) {
  return err.Timeout() || isQUICRetryError(err) || err.Is(transport::quic::h3::ErrEarlyDataRejected());
}

}  // namespace

// The dns parameter of a DNS-over-HTTPS GET is base64url without padding, hence the alphabet and
// the false.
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
  // Replaces the list instead of adding to it: with h3=true there is no TCP version to fall back
  // to, and probeH3 then skips the race.
  if (auto it = params.find("h3"); it != params.end() && it->second == "true") versions = {"h3"};
  // An empty user information ("https://@host") sends no credentials.
  const bool credentials = u->HasUser && (u->HasPassword || !u->User.empty());
  // The colon stays even with an empty password, because Basic authentication encodes
  // "user:password" as one text.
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
      skip_cert_verify_(skip_cert_verify),
      creating_(DefaultRuntime().ConnIo()),
      quic_config_(newQUICConfig()) {
  if (!user_info.empty()) {
    authorization_ = "Basic " + EncodeBase64(user_info);
  }
}

DnsOverHTTPS::~DnsOverHTTPS() { (void)Close(); }

// Copies the pointer under the lock and closes outside it. client_ stays set, unlike in
// ResetConnection; a closed HTTP/3 transport answers later requests with a closed error.
Result<void> DnsOverHTTPS::Close() {
  ClientPtr c;
  {
    std::lock_guard lk(client_mu_);
    c = client_;
  }
  if (!c) return {};
  c->CloseIdleConnections();
  if (auto* h3 = dynamic_cast<Http3Transport*>(c.get())) return h3->Close();
  c->CloseConnections();
  return {};
}

// Accepts null, since callers pass whatever client_ held. A close error is only logged, because
// the old transport is being given up anyway.
void DnsOverHTTPS::closeClient(const ClientPtr& c) {
  if (!c) return;
  if (auto* h3 = dynamic_cast<Http3Transport*>(c.get())) {
    if (auto r = h3->Close(); !r) log::Warnln("warning: failed to close the old http client: {}", r.error().message());
    return;
  }
  c->CloseConnections();
}

void DnsOverHTTPS::ResetConnection() {
  ClientPtr old;
  {
    std::lock_guard lk(client_mu_);
    // With client_ empty the next question builds a new transport. Exchanges under way keep the
    // old object alive through their own pointer, though its connections get closed.
    old = std::exchange(client_, nullptr);
  }
  closeClient(old);
}

// A dynamic_cast of a null client_ gives null, so this is false before the first client exists.
bool DnsOverHTTPS::UsedH2ForTest() {
  std::lock_guard lk(client_mu_);
  auto* h2 = dynamic_cast<H2Transport*>(client_.get());
  return h2 && h2->UsedH2ForTest();
}

bool DnsOverHTTPS::UsesH3ForTest() {
  std::lock_guard lk(client_mu_);
  return dynamic_cast<Http3Transport*>(client_.get()) != nullptr;
}

// Returns -1 without an HTTP/3 transport, which keeps that case apart from zero early requests.
int DnsOverHTTPS::EarlyRequestsForTest() {
  std::lock_guard lk(client_mu_);
  auto* h3 = dynamic_cast<Http3Transport*>(client_.get());
  return h3 ? h3->EarlyRequestsForTest() : -1;
}

int DnsOverHTTPS::H3DialsForTest() {
  std::lock_guard lk(client_mu_);
  auto* h3 = dynamic_cast<Http3Transport*>(client_.get());
  return h3 ? h3->DialsForTest() : -1;
}

// Returns a copy that a dial may alter. The copy still points to the shared token and session
// stores, so what one connection learns helps the next.
quic::Config DnsOverHTTPS::getQUICConfig() {
  std::lock_guard lk(quic_config_guard_);
  return quic_config_;
}

// Puts new stores in place of the old ones and keeps the other settings. Dials that already copied
// the configuration go on with the old stores.
void DnsOverHTTPS::resetQUICConfig() {
  ++quic_resets_;
  std::lock_guard lk(quic_config_guard_);
  quic::Config fresh = quic_config_;
  fresh.Tokens = newTokenStore();
  fresh.Sessions = std::make_shared<quic::SessionCache>();
  quic_config_ = std::move(fresh);
}

// Picks the transport in order: HTTP/1.1 for a plain http URL, HTTP/3 when listed and its probe
// favours it, then HTTP/2 or HTTP/1.1 over TLS. The caller must hold the creation gate.
Task<Result<DnsOverHTTPS::ClientPtr>> DnsOverHTTPS::createClient(Context ctx) {
  co_await QuietCancellation();
  ++clients_made_;
  const bool plain = url_.Scheme == "http";
  component::http::ClientOptions o;
  auto dialer = dialer_;
  // Captures the dialer itself and not this object, so the transport's callback does not depend on
  // the upstream's lifetime.
  o.Dial = [dialer](Context ctx, std::string network, std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  o.Timeout = kRequestTimeout;
  o.IdleConnTimeout = std::chrono::seconds(300);
  o.MaxIdleConns = 2;
  if (plain) co_return std::make_shared<H1Transport>(std::move(o));
  component::tls::Config base;
  base.InsecureSkipVerify = skip_cert_verify_;
  base.MinVersion = component::tls::VersionTLS12;
  base.NextProtos = http_versions_;
  component::ca::Option opt;
  opt.TLSConfig = base;
  auto cfg = component::ca::GetTLSConfig(opt);
  if (!cfg) co_return Fail(Errorf("[{}] initializing http transport: %w", cfg.error(), addr_));
  std::string whyNotH3 = "<nil>";
  // A failed or slower HTTP/3 probe is no error yet: its reason is kept for the log and the TCP
  // versions are tried.
  if (has(http_versions_, "h3")) {
    auto h3 = co_await createTransportH3(ctx, *cfg);
    if (h3) {
      log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", addr_);
      co_return std::move(*h3);
    }
    whyNotH3 = h3.error().message();
  }
  log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, whyNotH3);
  // Reached when only "h3" was listed and it could not be used.
  if (!has(http_versions_, "http/1.1") && !has(http_versions_, "h2")) {
    co_return Fail(Errorf("[{}] initializing http transport: %w",
                          Error::New("HTTP1/1 and HTTP2 are not supported by this upstream"), addr_));
  }
  // TLS offers what TCP can carry: "h3" is for QUIC alone.
  std::erase(cfg->NextProtos, "h3");
  std::optional<component::http::ClientOptions> h1;
  // HTTP/1.1 gets options of its own that offer just "http/1.1". With both versions listed, the
  // main TLS configuration offers the two of them while this copy offers one.
  if (has(http_versions_, "http/1.1")) {
    h1 = o;
    h1->TLS = *cfg;
    h1->TLS->NextProtos = {"http/1.1"};
  }
  // The check above leaves "http/1.1" as the one remaining choice here, so h1 holds a value.
  if (!has(http_versions_, "h2")) co_return std::make_shared<H1Transport>(std::move(*h1));
  co_return std::make_shared<H2Transport>(o.Dial, std::move(*cfg), std::move(h1));
}

Task<Result<DnsOverHTTPS::ClientPtr>> DnsOverHTTPS::createTransportH3(Context ctx, component::tls::Config tls) {
  co_await QuietCancellation();
  if (!has(http_versions_, "h3")) co_return Fail("HTTP3 support is not enabled");
  auto addr = co_await probeH3(ctx, tls);
  if (!addr) co_return Fail(addr.error());
  transport::quic::h3::TransportOptions o;
  // Whatever origin the transport asks for, the connection goes to the probed address.
  std::weak_ptr<DnsOverHTTPS> weak = weak_from_this();
  std::string target = *addr;
  o.Dial = [weak, target, tls](Context dctx, std::string) -> Task<Result<quic::ConnectionPtr>> {
    return dialFor(weak, std::move(dctx), target, tls);
  };
  co_return std::make_shared<Http3Transport>(std::move(o));
}

// Takes its arguments by value, so the coroutine does not rely on the callback that started it.
// The locked pointer keeps the upstream alive for the dial, and a vanished upstream gives a closed
// error. The QUIC configuration is read at each dial, so later dials see a reset.
Task<Result<quic::ConnectionPtr>> DnsOverHTTPS::dialFor(std::weak_ptr<DnsOverHTTPS> weak, Context ctx, std::string addr,
                                                        component::tls::Config tls) {
  co_await QuietCancellation();
  auto self = weak.lock();
  if (!self) co_return Fail(errors::NetClosed());
  co_return co_await self->dialQuic(std::move(ctx), std::move(addr), std::move(tls), self->getQUICConfig());
}

// Returns the address to use for QUIC, or an error when TCP should be used. The caller treats both
// a failed probe and a lost race as that error.
Task<Result<std::string>> DnsOverHTTPS::probeH3(Context ctx, component::tls::Config tls) {
  co_await QuietCancellation();
  // A "connection" of the dialer resolves the server the way the dialer routes it.
  std::string udp = "udp";
  std::string target = JoinHostPort(url_.Host, url_.Port.empty() ? "443" : url_.Port);
  auto probe = co_await dialer_->DialContext(ctx, udp, target);
  if (!probe) co_return Fail(Errorf("failed to dial: %w", probe.error()));
  const std::string addr = (*probe)->RemoteAddr().String();
  (void)(*probe)->Close();
  // With no TCP version listed there is nothing to compare, so the address is returned without a
  // race.
  if (has(http_versions_, "h3") && !has(http_versions_, "http/1.1") && !has(http_versions_, "h2")) co_return addr;
  // The probes only measure: no ticket is taken from the cache or left in it.
  component::tls::Config clone = tls;
  auto ex = co_await asio::this_coro::executor;
  // Room for both reports lets the slower probe send without a receiver after the race is decided.
  auto out = std::make_shared<Channel<std::pair<int, Result<void>>>>(ex, 2);
  // The race is ours: the loser is stopped as soon as the first report decides.
  auto [race, stop] = Context::WithCancel(ctx);
  // The probes can outlive this coroutine, so each gets a strong pointer to the upstream.
  auto self = shared_from_this();
  asio::co_spawn(ex, probeQUIC(self, race, addr, clone, out), logOnError);
  asio::co_spawn(ex, probeTLS(self, race, clone, out), logOnError);
  auto [ec, first] = co_await out->async_receive(use_result);
  stop();
  if (ec) co_return Fail(FromErrorCode(ec));
  auto& [who, res] = first;
  // The first report decides, whether good or bad. QUIC succeeding first or TLS failing first
  // selects QUIC; QUIC failing first or TLS succeeding first selects TCP. After a TLS failure QUIC
  // is chosen without having proved itself.
  if (who == kProbeQUIC) {
    if (!res) co_return Fail(res.error());
    co_return addr;
  }
  if (!res) {
    log::Debugln("probing TLS: {}", res.error().message());
    co_return addr;
  }
  co_return Fail("TLS was faster than QUIC, prefer it");
}

Task<void> DnsOverHTTPS::probeQUIC(std::shared_ptr<DnsOverHTTPS> self, Context ctx, std::string addr,
                                   component::tls::Config tls, std::shared_ptr<Channel<std::pair<int, Result<void>>>> out) {
  co_await QuietCancellation();
  const auto start = std::chrono::steady_clock::now();
  auto cfg = self->getQUICConfig();
  // Not from the upstream's store: a probe neither spends a ticket nor leaves one.
  cfg.Sessions = nullptr;
  auto c = co_await self->dialQuic(ctx, addr, std::move(tls), std::move(cfg));
  if (!c) {
    out->try_send(error_code{}, std::pair{kProbeQUIC, Result<void>(Fail(Errorf("opening QUIC connection to {}: %w", c.error(), self->addr_)))});
    co_return;
  }
  (void)(*c)->CloseWithError(0, "");
  out->try_send(error_code{}, std::pair{kProbeQUIC, Result<void>{}});
  log::Debugln("elapsed on establishing a QUIC connection: {}", elapsedText(start));
}

Task<void> DnsOverHTTPS::probeTLS(std::shared_ptr<DnsOverHTTPS> self, Context ctx, component::tls::Config tls,
                                  std::shared_ptr<Channel<std::pair<int, Result<void>>>> out) {
  co_await QuietCancellation();
  const auto start = std::chrono::steady_clock::now();
  // tls is this probe's own copy, so the QUIC probe's list is untouched.
  std::erase(tls.NextProtos, "h3");
  auto c = co_await self->tlsDial(ctx, std::move(tls));
  if (!c) {
    out->try_send(error_code{}, std::pair{kProbeTLS, Result<void>(Fail(Errorf("opening TLS connection: %w", c.error())))});
    co_return;
  }
  (void)(*c)->Close();
  out->try_send(error_code{}, std::pair{kProbeTLS, Result<void>{}});
  log::Debugln("elapsed on establishing a TLS connection: {}", elapsedText(start));
}

Task<Result<NetConnPtr>> DnsOverHTTPS::tlsDial(Context ctx, component::tls::Config tls) {
  co_await QuietCancellation();
  std::string tcp = "tcp";
  std::string target = JoinHostPort(url_.Host, url_.Port.empty() ? "443" : url_.Port);
  auto raw = co_await dialer_->DialContext(ctx, tcp, target);
  if (!raw) co_return Fail(raw.error());
  // The name is filled in only when the configuration has none; dialQuic sets it regardless.
  if (tls.ServerName.empty()) tls.ServerName = url_.Host;
  // These 10 s cover the handshake alone; the TCP dial before it is bounded by the caller's
  // context.
  auto [hctx, cancel] = Context::WithTimeout(ctx, kTLSHandshakeTimeout);
  auto hs = component::http::ClientHandshake(std::move(*raw), std::move(tls));
  co_return co_await WithContext(hctx, std::move(hs));
}

Task<Result<quic::ConnectionPtr>> DnsOverHTTPS::dialQuic(Context ctx, std::string addr, component::tls::Config tls,
                                                        quic::Config cfg) {
  co_await QuietCancellation();
  auto remote = AddrPort::Parse(addr);
  if (!remote) co_return Fail("dialing QUIC: " + addr + " is not an address");
  tls.ServerName = url_.Host;
  tls.NextProtos = {"h3"};
  auto socket = quic::PacketDialerOf([d = dialer_, addr](Context c, AddrPort) {
    return d->ListenPacket(std::move(c), "udp", addr);
  });
  auto r = co_await quic::DialOver(ctx, std::move(socket), *remote, std::move(tls), std::move(cfg), true);
  if (!r) co_return Fail(r.error().error);
  co_return std::move(r->Conn);
}

Task<Result<std::pair<DnsOverHTTPS::ClientPtr, bool>>> DnsOverHTTPS::getClient(Context ctx) {
  co_await QuietCancellation();
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(client_mu_);
    if (client_) co_return std::pair{client_, true};
  }
  auto turn = co_await creating_.Scoped();
  if (!turn) co_return Fail(errors::Canceled());
  {
    std::lock_guard lk(client_mu_);
    if (client_) co_return std::pair{client_, true};
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  if (waited > std::chrono::seconds(30)) {
    co_return Failf("timeout exceeded: {}s", std::chrono::duration_cast<std::chrono::seconds>(waited).count());
  }
  log::Debugln("creating a new http client");
  auto c = co_await createClient(ctx);
  {
    std::lock_guard lk(client_mu_);
    client_ = c ? *c : nullptr;
  }
  if (!c) co_return Fail(c.error());
  co_return std::pair{*c, false};
}

Task<Result<DnsOverHTTPS::ClientPtr>> DnsOverHTTPS::resetClient(Context ctx, Error err) {
  co_await QuietCancellation();
  auto turn = co_await creating_.Scoped();
  if (!turn) co_return Fail(errors::Canceled());
  if (err.Is(transport::quic::h3::ErrEarlyDataRejected())) resetQUICConfig();
  ClientPtr old;
  {
    std::lock_guard lk(client_mu_);
    old = std::exchange(client_, nullptr);
  }
  closeClient(old);
  log::Debugln("re-creating the http client due to {}", err.message());
  auto c = co_await createClient(ctx);
  std::lock_guard lk(client_mu_);
  client_ = c ? *c : nullptr;
  co_return c;
}

// q is a reference and must outlive this coroutine; ExchangeContext keeps its copy in its own
// frame while it awaits.
Task<Result<MsgPtr>> DnsOverHTTPS::exchangeHTTPS(Context ctx, ClientPtr client, const Msg& q) {
  auto packed = Pack(q);
  if (!packed) co_return std::unexpected(Errorf("packing message: %w", packed.error()));
  component::http::Request req;
  // Over HTTP/3 the query may go as 0-RTT data: a DNS GET is safe to replay.
  req.Method = dynamic_cast<Http3Transport*>(client.get()) ? "GET_0RTT" : "GET";
  req.Url = url_;
  req.Url.RawQuery = "dns=" + Base64URL(*packed);
  req.Headers = {{"Accept", "application/dns-message"}, {"User-Agent", ""}};
  if (!authorization_.empty()) req.Headers.emplace_back("Authorization", authorization_);
  auto resp = co_await client->Do(ctx, std::move(req));
  if (!resp) {
    // Separates a failure while reading the body from one of the request itself, for the error
    // text only.
    if (component::http::IsBodyReadError(resp.error()))
      co_return std::unexpected(Errorf("reading {}: %w", resp.error(), addr_));
    co_return std::unexpected(Errorf("requesting {}: %w", resp.error(), addr_));
  }
  if (resp->StatusCode != 200) {
    co_return std::unexpected(Error::New(fmt::format("expected status {}, got {} from {}", 200, resp->StatusCode, addr_)));
  }
  auto m = Unpack({reinterpret_cast<const uint8_t*>(resp->Body.data()), resp->Body.size()});
  if (!m) co_return std::unexpected(Errorf("unpacking response from {}: body is {}: %w", m.error(), addr_, resp->Body));
  // The question went out with id 0, so the answer has to carry 0 as well.
  if (m->hdr.id != 0) co_return std::unexpected(Error::New("id mismatch"));
  co_return std::make_shared<Msg>(std::move(*m));
}

Task<Result<MsgPtr>> DnsOverHTTPS::ExchangeContext(Context ctx, MsgPtr query) {
  co_await QuietCancellation();
  // The caller's message is shared and its id is needed again at the end, so the change is made on
  // a copy.
  Msg copy = *query;
  // A fixed id gives equal questions equal URLs, which lets HTTP caches serve them. A query with
  // id 4711 goes out as 0 and its answer is returned as 4711.
  copy.hdr.id = 0;
  auto got = co_await getClient(ctx);
  if (!got) co_return std::unexpected(Errorf("failed to init http client: %w", got.error()));
  auto [client, cached] = *got;
  auto r = co_await exchangeHTTPS(ctx, client, copy);
  // At most two retries, three sends in all, each on a newly built client. A client made for this
  // very question gets no retry, and an error of another kind ends the loop.
  for (int retries = 0; cached && !r && shouldRetry(r.error()) && retries < 2; ++retries) {
    auto fresh = co_await resetClient(ctx, r.error());
    if (!fresh) co_return std::unexpected(Errorf("failed to reset http client: %w", fresh.error()));
    client = *fresh;
    r = co_await exchangeHTTPS(ctx, client, copy);
  }
  if (!r) {
    const Error e = r.error();
    // The caller stopping or running out of time says nothing against the client, so it is kept.
    if (e.Is(errors::Canceled()) || e.Is(errors::ContextDeadline())) co_return std::unexpected(e);
    // Rebuilds the client for later questions; this one still gets its own error, with the outcome
    // of the reset appended.
    auto reset = co_await resetClient(ctx, e);
    co_return std::unexpected(
        Errorf("%w (resErr:{})", e, reset ? std::string("<nil>") : reset.error().message()));
  }
  (*r)->hdr.id = query->hdr.id;
  co_return r;
}

Task<Result<component::http::Response>> Http3Transport::Do(Context ctx, component::http::Request req) {
  co_await QuietCancellation();
  if (closed_) co_return Fail(errors::NetClosed());
  // Each whole request (connection, request and answer) within the request time-out.
  auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestTimeout);
  auto cached = co_await base_.RoundTrip(rctx, req, true);
  if (cached || !cached.error().Is(transport::quic::h3::ErrNoCachedConn())) co_return cached;
  if (closed_) co_return Fail(errors::NetClosed());
  co_return co_await base_.RoundTrip(rctx, std::move(req), false);
}

void Http3Transport::CloseIdleConnections() {
  if (!closed_) base_.CloseIdleConnections();
}

Result<void> Http3Transport::Close() {
  // Set before the base is closed, so a request that comes in afterwards is refused instead of
  // opening a connection.
  closed_ = true;
  return base_.Close();
}

#pragma GCC diagnostic pop

}  // namespace lunvo::dns
