/*
 * Turns a connected stream into a WebSocket client connection: optional TLS, an HTTP upgrade, then
 * framing, or the bare stream in HTTP-upgrade mode. StreamWebsocketConn first moves an early-data
 * size from the path's query into the config. With a positive size it returns a wrapper whose
 * first write runs the handshake and carries its leading bytes in the request; otherwise the
 * handshake runs at once. Both ways go through handshake(), which ties the connection to a context
 * during the exchange. The wrapper guards its state and connection pointers with one mutex, never
 * held across a co_await.
 */
#include "transport/ws/ws_client.h"

#include <cctype>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "common/base/socket_conn.h"
#include "common/net/buffered_conn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/helpers.h"
#include "component/http/url.h"
#include "log/log.h"
#include "transport/tls/tls.h"
#include "common/base/base64.h"
#include "common/base/percent.h"
#include "transport/ws/ws_conn.h"

namespace lunvo::transport::ws {

namespace {

// Query-component decoding: "+" is a blank; a broken escape fails.
std::optional<std::string> queryUnescape(std::string_view s) { return PercentDecode(s, {.plusIsSpace = true}); }

// Counterpart of queryUnescape, used to rebuild the query: "a b&" becomes "a+b%26".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct ParsedPath {
  std::string path, query, fragment;
  // Tells "/a#" from "/a", so that a rewritten path keeps an empty fragment.
  bool has_fragment = false;
};

// Splits without decoding: "/ws?ed=2048#x" gives "/ws", "ed=2048" and "x". The fragment is cut
// first, so a "?" behind "#" belongs to it. Only the path part is checked for control characters
// and escapes.
Result<ParsedPath> parsePath(const std::string& text) {
  ParsedPath p;
  std::string_view s = text;
  if (auto h = s.find('#'); h != std::string_view::npos) {
    p.fragment = std::string(s.substr(h + 1));
    p.has_fragment = true;
    s = s.substr(0, h);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return Fail("net/url: invalid control character in URL");
  }
  // Percent escapes in the path must be well formed.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two characters must follow the percent sign; "/a%4" fails here and reports "%4".
      if (i + 2 >= s.size()) return Failf("invalid URL escape {:?}", std::string(s.substr(i)));
      if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) || !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) return Failf("invalid URL escape {:?}", std::string(s.substr(i, 3)));
    }
  }
  p.path = std::string(s);
  return p;
}

// Go's strconv.Atoi: an optional sign and decimal digits, within 64 bits.
std::optional<int64_t> atoi(std::string_view s) {
  // from_chars takes a minus sign but no plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping before the end, as in "12x", is a failure, and so is a value beyond 64 bits.
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Takes "ed" out of the query and turns it into early-data settings: "/ws?b=2&ed=2048&a=1" sets
// MaxEarlyData to 2048 and leaves "/ws?a=1&b=2", sorted because the values sit in a map. Without a
// usable "ed" the config, including the order of its query, stays untouched.
void ApplyEarlyDataPath(WebsocketConfig& cfg) {
  auto p = parsePath(cfg.Path);
  if (!p) return;
  std::map<std::string, std::vector<std::string>> values;
  std::string_view q = p->query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = queryUnescape(pair.substr(0, eq));
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // A pair with a broken escape is skipped, so it is also absent from a rewritten query.
    if (!k || !v) continue;
    values[*k].push_back(*v);
  }
  auto it = values.find("ed");
  if (it == values.end() || it->second.empty() || it->second.front().empty()) return;
  // Only the first "ed" counts, though the erase below removes every one.
  auto n = atoi(it->second.front());
  if (!n) return;
  // Narrowed to int by clamping, not by wrapping. Zero or a negative number is stored too, and
  // StreamWebsocketConn then does the handshake at once.
  cfg.MaxEarlyData = int(std::clamp<int64_t>(*n, INT32_MIN, INT32_MAX));
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  values.erase(it);
  std::string enc;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!enc.empty()) enc += '&';
      enc += queryEscape(k) + "=" + queryEscape(v);
    }
  }
  cfg.Path = p->path + (enc.empty() ? "" : "?" + enc) + (p->has_fragment ? "#" + p->fragment : "");
}

Result<httpobfs::RequestHead> BuildWebsocketRequest(const WebsocketConfig& cfg, const std::string& key,
                                          const std::optional<std::string>& early) {
  auto p = parsePath(cfg.Path);
  if (!p) return std::unexpected(Errorf("parse url {} error: %w", p.error(), cfg.Path));
  std::string path = p->path;
  if (path.empty() || path.front() != '/') path = "/" + path;
  httpobfs::RequestHead req;
  req.Method = "GET";
  req.Host = cfg.Host;
  for (const auto& [k, vs] : cfg.Headers) {
    // Canonical names merge differently spelled headers, so "host" from the config is found as
    // "Host" below.
    auto& dst = req.Headers[httpobfs::CanonicalHeaderKey(k)];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  // Set after the configured headers are copied, so these two replace whatever the config gave.
  req.Headers["Connection"] = {"Upgrade"};
  req.Headers["Upgrade"] = {"websocket"};
  // A configured Host header wins over cfg.Host; it moves to req.Host and leaves the header map.
  if (auto h = req.Headers.find("Host"); h != req.Headers.end()) {
    if (!h->second.empty()) req.Host = h->second.front();
    req.Headers.erase(h);
  }
  // handshake() leaves the key empty in HTTP-upgrade mode, and the WebSocket headers are then
  // omitted.
  if (!key.empty()) {
    req.Headers["Sec-Websocket-Key"] = {key};
    req.Headers["Sec-Websocket-Version"] = {"13"};
  }
  // Early data travels in the named header or, without a name, at the end of the path, before the
  // query.
  if (early) {
    if (!cfg.EarlyDataHeaderName.empty()) req.Headers[httpobfs::CanonicalHeaderKey(cfg.EarlyDataHeaderName)] = {*early};
    else path += *early;
  }
  // The query goes out as written, and the fragment is not sent.
  req.Target = component::http::EscapedPath(path) + (p->query.empty() ? "" : "?" + p->query);
  return req;
}

namespace {

// Requires status 101 and both upgrade headers, compared without regard to case, so "Upgrade" and
// "upgrade" both pass.
Result<void> checkUpgrade(const httpobfs::ResponseHead& resp) {
  auto eqFold = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
  };
  if (resp.StatusCode != 101 || !eqFold(httpobfs::HeaderGet(resp.Headers, "Connection"), "upgrade") ||
      !eqFold(httpobfs::HeaderGet(resp.Headers, "Upgrade"), "websocket")) {
    return Failf("unexpected status: {}", resp.Status);
  }
  return {};
}

// Used for fast open, where exchange() returns before the answer is read. The head must be read
// through the buffered layer, so that bytes arriving right behind it stay available to later
// reads.
Task<Result<void>> readUpgradeResponse(NetConn& inner) {
  auto* bc = dynamic_cast<common::net::BufferedConn*>(&inner);
  if (!bc) co_return std::unexpected(Error::New("websocket: response reader lost"));
  auto resp = co_await httpobfs::ReadResponseHead(*bc);
  if (!resp) co_return std::unexpected(resp.error());
  co_return checkUpgrade(*resp);
}

// Steps after the request is built: write it, read and check the answer. The connection stays
// the caller's unless the exchange succeeds (after a failure it may come back inside the
// read-ahead layer), so whatever the caller tied to it is undone before it is freed.
Task<Result<NetConnPtr>> exchange(NetConnPtr& conn, const WebsocketConfig& cfg, const httpobfs::RequestHead& req,
                                  std::string key) {
  const std::string head = req.Encode();
  if (auto w = co_await conn->Write(std::as_bytes(std::span(head))); !w) co_return std::unexpected(w.error());
  // Empties the caller's conn; from here on each failure has to go through fail, which puts the
  // connection back.
  auto bc = common::net::NewBufferedConn(std::move(conn));
  auto fail = [&conn, &bc](Error e) {
    conn = std::move(bc);
    return std::unexpected(std::move(e));
  };
  if (cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen) {
    co_return common::net::NewEarlyConn(std::move(bc), &readUpgradeResponse);
  }
  auto resp = co_await httpobfs::ReadResponseHead(*bc);
  if (!resp) co_return fail(resp.error());
  if (auto c = checkUpgrade(*resp); !c) co_return fail(c.error());
  // HTTP-upgrade mode uses the stream as it is, without frames.
  if (cfg.V2rayHttpUpgrade) co_return NetConnPtr(std::move(bc));
  if (log::Level() == log::LogLevel::Debug) {
    const std::string accept = httpobfs::HeaderGet(resp->Headers, "Sec-Websocket-Accept");
    if (accept.size() != 28) co_return fail(Error::New(fmt::format("unexpected Sec-Websocket-Accept length: {}", accept.size())));
    if (accept != common::net::GetWebSocketSecAccept(key)) co_return fail(Error::New("unexpected Sec-Websocket-Accept"));
  }
  // Servers write a download in small frames, each its own segment for a reader that keeps up:
  // the socket below reads in batches, so this side wakes (and the server wakes it) once per
  // batch rather than once per frame.
  for (NetConn* c = bc.get(); c; c = c->Upstream()) {
    if (auto* tcp = dynamic_cast<TcpConn*>(c)) {
      tcp->EnableReadBatching();
      break;
    }
  }
  // The framing layer gets the buffered connection itself, since the first frames may already have
  // been read along with the head.
  co_return common::net::NewDeadlineConn(std::make_unique<WebsocketConn>(std::move(bc), WsSide::kClient));
}

Task<Result<NetConnPtr>> handshake(Context ctx, NetConnPtr conn, WebsocketConfig cfg, std::optional<std::string> early) {
  // Checked up front so that a bad path fails before any TLS traffic.
  if (auto p = parsePath(cfg.Path); !p) co_return std::unexpected(Errorf("parse url {} error: %w", p.error(), cfg.Path));
  if (cfg.TLS) {
    component::tls::Config tc;
    if (cfg.TLSConfig) tc = *cfg.TLSConfig;
    else tc.NextProtos = {"http/1.1"};
    // Certificate checks need a name, so the host fills an empty one, except where verification is
    // off.
    if (tc.ServerName.empty() && !tc.InsecureSkipVerify) tc.ServerName = cfg.Host;
    if (auto fp = tls::GetFingerprint(cfg.ClientFingerprint); fp) {
      auto tconn = co_await tls::FingerprintTLSHandshake(ctx, std::move(conn), std::move(tc), *fp, cfg.ECHConfig, true);
      if (!tconn) co_return std::unexpected(tconn.error());
      conn = std::move(*tconn);
    } else {
      auto tconn = co_await tls::PlainTLSHandshake(ctx, std::move(conn), std::move(tc), cfg.ECHConfig);
      if (!tconn) co_return std::unexpected(tconn.error());
      conn = std::move(*tconn);
    }
  }
  std::string key;
  if (!cfg.V2rayHttpUpgrade) {
    std::array<std::byte, 16> raw{};
    // Sixteen random bytes, 24 characters in base64, as the WebSocket handshake asks for.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size())) != 1) {
      co_return std::unexpected(Errorf("rand read error: %w", Error::New("random source failed")));
    }
    key = EncodeBase64(raw);
  }
  auto req = BuildWebsocketRequest(cfg, key, early);
  if (!req) co_return std::unexpected(req.error());
  // Installed after TLS, when conn has its final value, so it covers just the HTTP exchange.
  auto finish = common::net::SetupContextForConn(ctx, *conn);
  auto r = co_await exchange(conn, cfg, *req, key);
  Error err = r ? Error{} : r.error();
  finish(&err);  // before conn (kept on failure) goes: the context's close may be under way
  // Tested only after finish, which was given a pointer to err and can set it.
  if (err) co_return std::unexpected(err);
  co_return std::move(*r);
}

// The deferred form: the handshake runs with the first write, carrying its first bytes.
class EarlyDataConn final : public NetConn, public common::net::HandshakeNeeder {
public:
  EarlyDataConn(NetConnPtr&& underlay, WebsocketConfig cfg)
      : underlay_(std::move(underlay)), cfg_(std::move(cfg)), ready_(underlay_->GetExecutor()) {
    // The handshake may start long after the dialing call has returned, so it runs under a context
    // of its own that Close can cancel.
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx_ = c;
    cancel_ = std::move(cancel);
  }
  ~EarlyDataConn() override { (void)Close(); }

  bool NeedHandshake() const override {
    std::lock_guard lk(mu_);
    return state_ != State::kDialed;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    NetConn* c = nullptr;
    NetConnPtr underlay;
    {
      std::lock_guard lk(mu_);
      if (state_ == State::kClosed) co_return std::unexpected(errors::ClosedPipe());
      if (state_ == State::kDialed) c = conn_.get();
      else if (state_ == State::kHandshaking) co_return std::unexpected(Error::New("websocket: concurrent first writes"));
      else {
        // Claimed under the lock, so a second write meanwhile gets an error, and Close can see
        // that the underlay is no longer here.
        state_ = State::kHandshaking;
        underlay = std::move(underlay_);
      }
    }
    if (c) co_return co_await c->Write(b);
    // With a limit of 2048, a first write of 3000 bytes puts 2048 in the request and sends 952
    // after the handshake. An empty write still runs the handshake.
    const size_t n = std::min(b.size(), size_t(std::max(cfg_.MaxEarlyData, 0)));
    // The URL alphabet without padding suits both places the data can go, a header value or the
    // path.
    std::optional<std::string> early = EncodeBase64(b.first(n), Base64Alphabet::URL, false);
    auto r = co_await handshake(ctx_, std::move(underlay), cfg_, std::move(early));
    if (!r) {
      (void)Close();
      co_return std::unexpected(Errorf("failed to dial WebSocket: %w", r.error()));
    }
    {
      std::lock_guard lk(mu_);
      // Close may have run during the handshake; the new connection is then closed instead of
      // being installed.
      if (state_ == State::kClosed) {
        (void)(*r)->Close();
        co_return std::unexpected(errors::ClosedPipe());
      }
      conn_ = std::move(*r);
      state_ = State::kDialed;
      c = conn_.get();
    }
    // Only after conn_ and the state are set, since a reader woken earlier would take the
    // connection for closed.
    ready_.Set();
    if (n < b.size()) {
      auto w = co_await c->Write(b.subspan(n));
      if (!w) co_return std::unexpected(w.error());
    }
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Reading never starts the handshake; it waits until a write has finished one or Close has
    // run.
    co_await ready_.Wait();
    NetConn* c = nullptr;
    {
      std::lock_guard lk(mu_);
      if (state_ != State::kDialed) co_return std::unexpected(errors::ClosedPipe());
      c = conn_.get();
    }
    co_return co_await c->Read(b);
  }

  // While the handshake runs neither pointer is held here, so cancelling is the only way to reach
  // the connection. A repeated call succeeds and does nothing. The pointers stay set, which lets c
  // be closed outside the lock.
  Result<void> Close() override {
    NetConn* c = nullptr;
    {
      std::lock_guard lk(mu_);
      if (state_ == State::kClosed) return {};
      const State was = state_;
      state_ = State::kClosed;
      if (was == State::kDialed) c = conn_.get();
      else if (was == State::kIdle) c = underlay_.get();
    }
    cancel_();  // ends a handshake under way, which closes its connection
    ready_.Set();
    return c ? c->Close() : Result<void>{};
  }

  Addr LocalAddr() const override {
    std::lock_guard lk(mu_);
    if (conn_) return conn_->LocalAddr();
    // Both pointers are null during the handshake, and the address is then empty.
    return underlay_ ? underlay_->LocalAddr() : Addr{};
  }
  Addr RemoteAddr() const override {
    std::lock_guard lk(mu_);
    if (conn_) return conn_->RemoteAddr();
    return underlay_ ? underlay_->RemoteAddr() : Addr{};
  }
  Result<void> SetDeadline(Deadline t) override {
    if (auto r = SetReadDeadline(t); !r) return r;
    return SetWriteDeadline(t);
  }
  Result<void> SetReadDeadline(Deadline t) override {
    std::lock_guard lk(mu_);
    return state_ == State::kDialed ? conn_->SetReadDeadline(t) : Result<void>{};
  }
  Result<void> SetWriteDeadline(Deadline t) override {
    std::lock_guard lk(mu_);
    return state_ == State::kDialed ? conn_->SetWriteDeadline(t) : Result<void>{};
  }
  asio::any_io_executor GetExecutor() const override { return ready_ex_; }
  NetConn* Upstream() const override {
    std::lock_guard lk(mu_);
    // Null while the handshake owns the connection.
    return conn_ ? conn_.get() : underlay_.get();
  }

private:
  enum class State { kIdle, kHandshaking, kDialed, kClosed };
  mutable std::mutex mu_;
  State state_ = State::kIdle;  // guarded by mu_
  NetConnPtr underlay_;         // guarded by mu_; moved into the handshake
  NetConnPtr conn_;             // guarded by mu_; set once dialed
  WebsocketConfig cfg_;
  common::net::deadline::Event ready_;  // set once dialed or closed
  // Captured at construction because underlay_ is emptied by the first write; this initializer
  // needs underlay_ to be declared earlier.
  asio::any_io_executor ready_ex_ = underlay_->GetExecutor();
  Context ctx_;
  Context::CancelFunc cancel_;
};

}  // namespace

Task<Result<NetConnPtr>> StreamWebsocketConn(Context ctx, NetConnPtr conn, WebsocketConfig cfg) {
  ApplyEarlyDataPath(cfg);
  if (cfg.MaxEarlyData <= 0) co_return co_await handshake(std::move(ctx), std::move(conn), std::move(cfg), std::nullopt);
  // Returns without sending anything, so a handshake error surfaces at the first write. The
  // caller's ctx plays no part in this case.
  co_return NetConnPtr(std::make_unique<EarlyDataConn>(std::move(conn), std::move(cfg)));
}

}  // namespace lunvo::transport::ws
