/*
 * Resolves where a tunnel's requests go and picks the way to carry it. The normalising functions
 * separate the address to dial from the name shown in the URL, Host header and TLS. Both dial
 * paths then hand a round tripper to dialMode, which opens a stream or poll session or tries one
 * after the other; WebSocket goes to DialWS. The error helpers classify failures as worth
 * repeating or final.
 */
#include "transport/sudoku/httpmask/client.h"

#include "common/base/netip.h"
#include "transport/sudoku/httpmask/round_tripper.h"
#include "transport/sudoku/httpmask/tunnel_conn.h"

namespace lunvo::transport::sudoku::httpmask {

namespace {

using namespace std::chrono_literals;

// Only its address matters: it marks status errors, so HTTPStatusError and StatusCodeOf must use
// this same object.
int statusTagAnchor;

std::string joinHostPort(std::string_view h, std::string_view p) { return JoinHostPort(h, p); }

}  // namespace

Error HTTPStatusError(int code, std::string_view status) {
  return Error::Tagged(status.empty() ? "bad status" : "bad status: " + std::string(status), &statusTagAnchor, {},
                       std::make_shared<const int>(code));
}

// The cast relies on HTTPStatusError being what attaches this tag, with a const int as its detail.
int StatusCodeOf(const Error& e) {
  Error t = e.FindTag(&statusTagAnchor);
  if (!t || !t.Detail()) return -1;
  return *static_cast<const int*>(t.Detail().get());
}

bool IsRetryableStatusCode(int code) { return code == 408 || code == 429 || code >= 500; }

// Cancellation and deadline are tested first, so an ended context is final even if the error would
// also match a later test, such as Timeout. Closed or reset connections and timeouts are worth
// another try.
bool IsRetryableRequestError(const Error& e) {
  if (!e) return false;
  if (e.Is(errors::Canceled()) || e.Is(errors::ContextDeadline())) return false;
  if (e.Is(errors::EOF_()) || e.Is(errors::UnexpectedEOF())) return true;
  if (ToLower(e.message()).find("server closed idle connection") != std::string::npos) return true;
  if (e.HasCode(std::errc::broken_pipe) || e.HasCode(std::errc::connection_reset)) return true;
  if (e.Is(errors::ClosedPipe()) || e.Is(errors::NetClosed())) return true;
  return e.Timeout();
}

// The override changes the name that is presented, but not the host that is dialled; its port, if
// it has one, applies to both. Server "a:443" with override "b:8443" gives URL host "b:8443" and
// dial address "a:8443". The server address itself must have a port.
Result<HTTPClientTarget> NormalizeHTTPDialTarget(std::string_view s, bool tls, std::string_view o) {
  auto hp = SplitHostPort(s);
  if (!hp) return Fail(Errorf("invalid server address {:?}: %w", hp.error(), std::string(s)));
  HTTPClientTarget t;
  t.scheme = tls ? "https" : "http";
  std::string name = hp->host, port = hp->port;
  if (!o.empty()) {
    auto op = SplitHostPort(o);
    if (!op) {
      // An override that does not split is taken whole as the name, and the server's port stays.
      name = std::string(o);
    } else {
      name = op->host.empty() ? std::string(o) : op->host;
      if (!op->port.empty()) port = op->port;
    }
  }
  t.urlHost = joinHostPort(name, port);
  t.dialAddr = joinHostPort(hp->host, port);
  t.serverName = TrimPortForHost(name);
  t.headerHost = CanonicalHeaderHost(t.urlHost, t.scheme);
  return t;
}

Result<HTTPClientTarget> NormalizeWSDialTarget(std::string_view a, bool tls, std::string_view o) {
  std::string_view addr = Trim(a);
  std::string scheme = tls ? "wss" : "ws";
  std::string hp(addr);
  if (const auto sep = addr.find("://"); sep != std::string_view::npos) {
    const std::string sch = ToLower(Trim(addr.substr(0, sep)));
    if (sch == "ws" || sch == "wss") {
      scheme = sch;
      std::string_view rest = addr.substr(sep + 3);
      hp = std::string(rest.substr(0, rest.find_first_of("/?#")));
    }
  }
  std::string host, port;
  auto split = SplitHostPort(hp);
  if (!split) {
    // Only text without any colon counts as a bare host that gets the default port; anything else
    // that fails to split is an error.
    if (hp.find(':') != std::string::npos) {
      return Fail(Errorf("invalid server address {:?}: %w", split.error(), std::string(a)));
    }
    host = hp;
    port = scheme == "wss" ? "443" : "80";
  } else {
    host = split->host;
    port = split->port;
  }
  std::string name = host;
  if (!o.empty()) {
    auto op = SplitHostPort(o);
    if (!op) {
      name = std::string(o);
    } else {
      if (!op->port.empty()) port = op->port;
      name = op->host.empty() ? std::string(o) : op->host;
    }
  }
  HTTPClientTarget t;
  t.scheme = scheme;
  t.urlHost = joinHostPort(name, port);
  t.dialAddr = joinHostPort(host, port);
  t.serverName = TrimPortForHost(name);
  // The canonical form is asked for under the matching HTTP scheme, since a WebSocket opens as an
  // HTTP request.
  t.headerHost = CanonicalHeaderHost(t.urlHost, scheme == "wss" ? "https" : "http");
  return t;
}

namespace {

// opts is a reference held across suspensions; it stays valid because each caller keeps it in its
// own coroutine frame while awaiting.
Task<Result<NetConnPtr>> dialMode(Context ctx, std::shared_ptr<HTTPRoundTripper> rt, TunnelMode mode,
                                  const TunnelDialOptions& opts) {
  if (mode == TunnelMode::Poll) co_return co_await DialSession(ctx, rt, TunnelMode::Poll, opts);
  if (mode == TunnelMode::Auto) {
    Error streamErr;
    {
      // The stream attempt gets three seconds at most, so a path that stalls streaming still
      // leaves time for poll, which runs under the caller's full context.
      auto [sctx, cancel] = Context::WithTimeout(ctx, 3s);
      auto s = co_await DialSession(sctx, rt, TunnelMode::Stream, opts);
      if (s) co_return s;
      streamErr = s.error();
    }
    auto p = co_await DialSession(ctx, rt, TunnelMode::Poll, opts);
    if (p) co_return p;
    // Only the poll error is wrapped; the stream error survives as text, so checks such as
    // StatusCodeOf see the poll failure alone.
    co_return Fail(Errorf("auto tunnel failed: stream: {}; poll: %w", p.error(), streamErr.message()));
  }
  co_return co_await DialSession(ctx, rt, TunnelMode::Stream, opts);
}

}  // namespace

// Target and dial function are fixed here for all later tunnels, which share one round tripper.
// maxIdleConns has no effect.
Result<std::shared_ptr<TunnelClient>> TunnelClient::New(std::string_view serverAddr, bool tls,
                                                        std::string_view hostOverride, component::http::DialFunc dial,
                                                        int maxIdleConns) {
  (void)maxIdleConns;
  if (!dial) return Fail("httpmask: DialContext is nil");
  auto t = NormalizeHTTPDialTarget(serverAddr, tls, hostOverride);
  if (!t) return Fail(t.error());
  auto c = std::make_shared<TunnelClient>();
  c->rt_ = std::make_shared<HTTPRoundTripper>(std::move(*t), std::move(dial));
  return c;
}

void TunnelClient::CloseIdleConnections() {
  if (rt_) rt_->CloseIdleConnections();
}

// The target, TLS and dial settings in opts are ignored in favour of those given to New.
Task<Result<NetConnPtr>> TunnelClient::DialTunnel(Context ctx, TunnelDialOptions opts) {
  if (!rt_) co_return Fail("nil tunnel client");
  const TunnelMode mode = NormalizeTunnelMode(opts.Mode);
  if (mode == TunnelMode::Legacy) co_return Fail("legacy mode does not use http tunnel");
  if (mode == TunnelMode::WS) co_return Fail("ws mode does not support TunnelClient reuse");
  co_return co_await dialMode(ctx, rt_, mode, opts);
}

Task<Result<NetConnPtr>> DialTunnel(Context ctx, std::string serverAddr, TunnelDialOptions opts) {
  const TunnelMode mode = NormalizeTunnelMode(opts.Mode);
  if (mode == TunnelMode::Legacy) co_return Fail("legacy mode does not use http tunnel");
  // Leaves before the DialContext check and the HTTP address rules, so neither is applied to ws
  // here.
  if (mode == TunnelMode::WS) co_return co_await DialWS(ctx, std::move(serverAddr), std::move(opts));
  if (!opts.DialContext) co_return Fail("httpmask: DialContext is nil");
  auto t = NormalizeHTTPDialTarget(serverAddr, opts.TLSEnabled, opts.HostOverride);
  if (!t) co_return Fail(t.error());
  // A round tripper of its own per call, so unlike TunnelClient no connections are shared between
  // dials.
  auto rt = std::make_shared<HTTPRoundTripper>(std::move(*t), opts.DialContext);
  co_return co_await dialMode(ctx, rt, mode, opts);
}

}  // namespace lunvo::transport::sudoku::httpmask
