#include "listener/http/http.h"

#include <array>
#include <atomic>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/base64.h"
#include "common/base/strings.h"
#include "common/net/deadline/pipe.h"
#include "common/net/relay.h"
#include "listener/kit/kit.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace lunvo::listener::http {

namespace socks5 = transport::socks5;
using common::net::BufferedConn;
using common::net::BufReader;

Result<std::shared_ptr<Listener>> NewWithConfig(const config::AuthServer& cfg, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  return front::Listener::New(cfg, tunnel, std::move(additions), "DEFAULT-HTTP", &HandleConn);
}

// ---- header rules ----

bool keepAliveWish(const Request& req) {
  return AsciiLower(TrimSpace(req.Headers.Get("Proxy-Connection"))) == "keep-alive";
}

void applyClosingDecision(Response& resp, bool keepAlive) {
  if (!keepAlive) {
    resp.Close = true;
  } else if (resp.Body.kind == Framing::Length && resp.Body.length > 0) {
    resp.Close = false;
  }
  if (!resp.Close) {
    resp.Headers.Set("Proxy-Connection", "keep-alive");
    resp.Headers.Set("Connection", "keep-alive");
    resp.Headers.Set("Keep-Alive", "timeout=4");
  }
}

void removeProxyHeaders(Header& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

void removeHopByHopHeaders(Header& h) {
  removeProxyHeaders(h);
  h.Del("TE");
  h.Del("Trailers");
  h.Del("Transfer-Encoding");
  h.Del("Upgrade");
  auto connections = h.Values("Connection");
  h.Del("Connection");
  if (connections.empty()) return;
  std::string_view list = connections.front();
  while (!list.empty()) {
    auto comma = list.find(',');
    auto name = TrimSpace(list.substr(0, comma));
    if (!name.empty()) h.Del(name);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
}

void removeExtraHTTPHostPort(Request& req) {
  std::string host = req.Host.empty() ? req.Url.Host : req.Host;
  if (auto hp = SplitHostPort(host); hp && hp->port == "80") {
    host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  }
  req.Host = host;
  req.Url.Host = host;
}

bool isUpgradeRequest(const Request& req) {
  for (const auto& v : req.Headers.Values("Connection")) {
    std::string_view list = v;
    while (!list.empty()) {
      auto comma = list.find(',');
      if (EqualFold(TrimSpace(list.substr(0, comma)), "Upgrade")) return true;
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  return false;
}

std::string parseBasicProxyAuthorization(const Request& req) {
  std::string v = req.Headers.Get("Proxy-Authorization");
  if (v.size() < 6 || !EqualFold(std::string_view(v).substr(0, 6), "Basic ")) return "";
  return v.substr(6);
}

namespace {

// Standard base64 with padding, strictly.
Result<std::string> decodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return Fail("illegal base64 data at input byte " + std::to_string(s.size() / 4 * 4));
  Base64Error err;
  auto out = DecodeBase64(s, {}, &err);
  if (!out) return Fail("illegal base64 data at input byte " + std::to_string(err.at));
  return std::move(*out);
}

}  // namespace

Result<Login> decodeBasicProxyAuthorization(std::string_view credential) {
  auto plain = decodeBase64(credential);
  if (!plain) return Fail(plain.error());
  auto colon = plain->find(':');
  if (colon == std::string::npos) return Fail("invalid login");
  return Login{plain->substr(0, colon), plain->substr(colon + 1)};
}

namespace {

Response builtResponse(int code, const Request& req) {
  Response r;
  r.StatusCode = code;
  r.Reason = std::string(StatusText(code));
  r.ProtoMajor = req.ProtoMajor;
  r.ProtoMinor = req.ProtoMinor;
  return r;
}

struct AuthOutcome {
  std::optional<Response> refusal;
  std::string user;
};

AuthOutcome authenticate(const Request& req, const component::auth::AuthenticatorPtr& authenticator,
                         const std::string& client) {
  AuthOutcome out;
  std::string credential = parseBasicProxyAuthorization(req);
  if (credential.empty() && authenticator) {
    out.refusal = builtResponse(407, req);
    out.refusal->Headers.Set("Proxy-Authenticate", "Basic");
    return out;
  }
  auto login = decodeBasicProxyAuthorization(credential);
  if (!authenticator || (login && authenticator->Verify(login->user, login->pass))) {
    std::string user = login ? login->user : "";
    log::Debugln("Auth success from {} -> {}", client, user);
    out.user = std::move(user);
    return out;
  }
  log::Infoln("Auth failed from {}", client);
  out.refusal = builtResponse(403, req);
  return out;
}

Task<Result<void>> writeText(NetConn& w, const std::string& s) {
  auto r = co_await w.Write(std::as_bytes(std::span(s.data(), s.size())));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

using SteadyTime = std::chrono::steady_clock::time_point;

// An idle upstream connection with its read-ahead buffer.
struct Upstream {
  std::unique_ptr<BufferedConn> conn;
  SteadyTime idleSince;  // when it went back to the pool
  BufReader& reader() { return *conn->Reader(); }
};

// The per-connection state shared with the background peek.
struct ConnState {
  std::unique_ptr<BufferedConn> conn;
  constant::Tunnel* tunnel = nullptr;
  adapter::inbound::Additions additions;  // the listener's, then the user slot
  Context ctx;
  Context::CancelFunc cancel;
  // Idle upstream connections by upstream address. An address whose last idle connection left
  // has no entry: a long keep-alive connection naming many hosts would otherwise keep one for
  // each of them, and every request walks them all.
  std::map<std::string, std::vector<std::unique_ptr<Upstream>>> idle;
  // Set while the pool holds connections, due no later than the time the oldest of them has
  // been idle too long. It lives on the connection's executor (its io thread), as does
  // everything touching idle.
  std::unique_ptr<asio::steady_timer> idleTimer;
  bool idleTimerSet = false;
  std::unique_ptr<Signal> peekDone;  // one slot: the armed peek has ended
  bool peekArmed = false;
  ~ConnState();
};

// Entries of every client connection's pool together, for tests.
std::atomic<size_t> poolEntries{0};

ConnState::~ConnState() { poolEntries.fetch_sub(idle.size()); }

// Idle upstream connections a client connection keeps, over all upstreams together.
constexpr size_t kMaxIdleUpstreams = 100;

std::atomic<int64_t> idleUpstreamTimeoutNs{std::chrono::nanoseconds(kIdleUpstreamTimeout).count()};
std::chrono::nanoseconds idleUpstreamTimeout() { return std::chrono::nanoseconds(idleUpstreamTimeoutNs.load()); }

size_t idleCount(const ConnState& st) {
  size_t n = 0;
  for (const auto& [key, list] : st.idle) n += list.size();
  return n;
}

void closeIdle(ConnState& st) {
  for (auto& [key, list] : st.idle) {
    for (auto& u : list) (void)u->conn->Close();
  }
  poolEntries.fetch_sub(st.idle.size());
  st.idle.clear();
  st.idleTimer->cancel();
  st.idleTimerSet = false;
}

// Closes the pooled connections idle for the whole time-out; gives when the oldest one left
// went idle.
std::optional<SteadyTime> closeExpired(ConnState& st) {
  const auto now = std::chrono::steady_clock::now();
  const auto timeout = idleUpstreamTimeout();
  std::optional<SteadyTime> oldest;
  for (auto it = st.idle.begin(); it != st.idle.end();) {
    std::erase_if(it->second, [&](const std::unique_ptr<Upstream>& u) {
      if (now - u->idleSince >= timeout) {
        (void)u->conn->Close();
        return true;
      }
      if (!oldest || u->idleSince < *oldest) oldest = u->idleSince;
      return false;
    });
    if (it->second.empty()) {
      it = st.idle.erase(it);
      --poolEntries;
    } else {
      ++it;
    }
  }
  return oldest;
}

void setIdleTimer(const std::shared_ptr<ConnState>& st, SteadyTime due) {
  st->idleTimerSet = true;
  st->idleTimer->expires_at(due);
  // The timer does not keep the connection's state: a client connection that ended takes its
  // timer down with it.
  st->idleTimer->async_wait([weak = std::weak_ptr<ConnState>(st)](const error_code& ec) {
    auto state = weak.lock();
    if (ec || !state) return;  // cancelled: the pool was emptied or the timer set anew
    state->idleTimerSet = false;
    if (auto oldest = closeExpired(*state)) setIdleTimer(state, *oldest + idleUpstreamTimeout());
  });
}

void poolIdle(const std::shared_ptr<ConnState>& st, const std::string& key, std::unique_ptr<Upstream> up) {
  up->idleSince = std::chrono::steady_clock::now();
  const auto due = up->idleSince + idleUpstreamTimeout();
  auto [entry, added] = st->idle.try_emplace(key);
  if (added) ++poolEntries;
  entry->second.push_back(std::move(up));
  // A timer already set is due for an older connection.
  if (!st->idleTimerSet) setIdleTimer(st, due);
}

Task<void> peekTask(std::shared_ptr<ConnState> st) {
  auto [data, err] = co_await st->conn->Peek(1);
  // A client that closed (or whose read failed) aborts the request in flight.
  if (data.empty()) st->cancel();
  st->peekDone->try_send(error_code{});
}

void armPeek(const std::shared_ptr<ConnState>& st) {
  if (st->peekArmed) return;
  st->peekArmed = true;
  asio::co_spawn(st->conn->GetExecutor(), peekTask(st), logOnError);
}

// Waits for the armed peek to end, so that only one reader uses the connection.
Task<void> joinPeek(ConnState& st) {
  if (!st.peekArmed) co_return;
  co_await st.peekDone->async_receive(use_result);
  st.peekArmed = false;
}

// The target "host:port" of a request URL host, port 80 when none is given.
std::string withDefaultPort(const std::string& host) {
  if (auto hp = SplitHostPort(host); hp) return host;
  if (host.find(':') != std::string::npos && !host.starts_with("[")) return "[" + host + "]:80";
  return host + ":80";
}

// An upstream connection: a pipe whose far end the dispatcher takes as an HTTP connection.
Result<std::unique_ptr<Upstream>> dialUpstream(ConnState& st, const std::string& address) {
  auto target = socks5::ParseAddr(address);
  if (!target) return Fail(socks5::SocksError(socks5::ErrAddressNotSupported));
  auto [near, far] = common::net::deadline::Pipe(st.conn->GetExecutor());
  auto made = adapter::inbound::NewHTTP(*socks5::ToAddr(*target, "tcp"), *st.conn, std::move(far), st.additions);
  st.tunnel->HandleTCPConn(std::move(made.conn), std::move(made.metadata));
  auto up = std::make_unique<Upstream>();
  up->conn = std::make_unique<BufferedConn>(std::move(near));
  return up;
}

// A request that can be sent again as it is: no body, and a method without side effects.
bool isReplayable(const Request& req) {
  if (req.Body.kind != Framing::None) return false;
  return req.Method == "GET" || req.Method == "HEAD" || req.Method == "OPTIONS" || req.Method == "TRACE";
}

// Sends the request head and body upstream and reads the response head.
Task<Result<Response>> roundTrip(std::shared_ptr<ConnState> st, Upstream* up, Request* req) {
  auto head = WriteRequestHead(*req);
  if (auto w = co_await writeText(*up->conn, head); !w) co_return Fail(w.error());
  if (req->Body.kind == Framing::None) {
    armPeek(st);
  } else {
    auto copied = co_await CopyBody(*st->conn->Reader(), up->conn.get(), req->Body);
    if (!copied) co_return Fail(copied.error());
    armPeek(st);
  }
  co_return co_await ReadResponse(up->reader(), req->Method);
}

Task<void> handleUpgrade(std::unique_ptr<BufferedConn> conn, Request req, constant::Tunnel& tunnel,
                         adapter::inbound::Additions additions) {
  removeProxyHeaders(req.Headers);
  removeExtraHTTPHostPort(req);
  std::string address = withDefaultPort(req.Host);
  auto target = socks5::ParseAddr(address);
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  auto [nearEnd, far] = common::net::deadline::Pipe(conn->GetExecutor());
  auto made = adapter::inbound::NewHTTP(*socks5::ToAddr(*target, "tcp"), *conn, std::move(far), additions);
  tunnel.HandleTCPConn(std::move(made.conn), std::move(made.metadata));
  auto nearConn = std::make_unique<BufferedConn>(std::move(nearEnd));
  bool ok = false;
  Response resp;
  do {
    if (auto w = co_await writeText(*nearConn, WriteRequestHead(req)); !w) break;
    auto r = co_await ReadResponse(*nearConn->Reader(), req.Method);
    if (!r) break;
    resp = std::move(*r);
    removeProxyHeaders(resp.Headers);
    if (resp.StatusCode == 101) {
      resp.Body.kind = Framing::None;
      resp.Close = false;
    }
    if (auto w = co_await writeText(*conn, WriteResponseHead(resp)); !w) break;
    if (resp.StatusCode != 101) {
      (void)co_await CopyBody(*nearConn->Reader(), conn.get(), resp.Body);
      break;
    }
    ok = true;
  } while (false);
  if (ok) {
    co_await common::net::Relay(std::move(nearConn), std::move(conn));
    co_return;
  }
  (void)nearConn->Close();
  (void)conn->Close();
}

}  // namespace

namespace {

enum class Next { Continue, Stop, HandedOver };

// One request of the connection loop.
Task<Next> serveRequest(std::shared_ptr<ConnState> st, constant::Tunnel* tunnel,
                        component::auth::AuthenticatorPtr authenticator, std::string client, bool* trusted,
                        std::string* lastUser) {
  co_await joinPeek(*st);
  if (st->ctx.IsDone()) co_return Next::Stop;
  auto read = co_await ReadRequest(*st->conn->Reader());
  if (!read) co_return Next::Stop;
  // The head is this connection's handshake: a body, a forwarded answer or a tunnel may take as
  // long as they take.
  (void)st->conn->SetDeadline(kNoDeadline);
  Request req = std::move(*read);
  const bool keepAlive = keepAliveWish(req);
  auto outcome = authenticate(req, authenticator, client);
  if (!outcome.refusal) *trusted = true;
  st->additions.back() = adapter::inbound::WithInUser(outcome.user);

  Response resp;
  std::unique_ptr<Upstream> used;
  std::string usedKey;
  bool bodyLeft = req.Body.kind != Framing::None;
  if (*trusted) {
    if (req.Method == "CONNECT") {
      auto established = fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req.ProtoMajor, req.ProtoMinor, 200,
                                     "Connection established");
      if (auto w = co_await writeText(*st->conn, established); !w) co_return Next::Stop;
      auto target = socks5::ParseAddr(withDefaultPort(req.Url.Host.empty() ? req.Host : req.Url.Host));
      closeIdle(*st);
      // A target that does not parse gives a record without destination.
      auto made = adapter::inbound::NewSocket(target ? *socks5::ToAddr(*target, "tcp") : Addr(), std::move(st->conn),
                                              constant::Type::HTTPS, st->additions);
      tunnel->HandleTCPConn(std::move(made.conn), std::move(made.metadata));
      co_return Next::HandedOver;
    }
    if (std::string h = req.Headers.Get("Host"); !h.empty()) req.Host = h;
    req.RequestURI.clear();
    if (isUpgradeRequest(req)) {
      closeIdle(*st);
      co_await handleUpgrade(std::move(st->conn), std::move(req), *tunnel, st->additions);
      co_return Next::HandedOver;
    }
    if (outcome.user != *lastUser) {
      // A pooled upstream connection only ever carries requests of one user.
      closeIdle(*st);
      *lastUser = outcome.user;
    }
    removeHopByHopHeaders(req.Headers);
    removeExtraHTTPHostPort(req);
    if (req.Url.Scheme.empty() || req.Url.Host.empty()) {
      resp = builtResponse(400, req);
    } else if (req.Url.Scheme != "http") {
      resp = builtResponse(502, req);
    } else {
      usedKey = withDefaultPort(req.Url.Host);
      // The timer may not have run yet for a connection whose idle time is up.
      (void)closeExpired(*st);
      bool pooled = false;
      if (auto entry = st->idle.find(usedKey); entry != st->idle.end()) {
        used = std::move(entry->second.back());
        entry->second.pop_back();
        pooled = true;
        if (entry->second.empty()) {
          st->idle.erase(entry);
          --poolEntries;
        }
      } else if (auto dialed = dialUpstream(*st, usedKey); dialed) {
        used = std::move(*dialed);
      }
      Result<Response> got = Fail("dial failed");
      if (used) got = co_await WithContext(st->ctx, roundTrip(st, used.get(), &req));
      // A server may close an idle connection at any time; a pooled connection that fails is
      // most likely one of those, and a request that may be repeated goes once more on a new one.
      if (!got && pooled && isReplayable(req) && !st->ctx.IsDone()) {
        (void)used->conn->Close();
        used.reset();
        if (auto dialed = dialUpstream(*st, usedKey); dialed) {
          used = std::move(*dialed);
          got = co_await WithContext(st->ctx, roundTrip(st, used.get(), &req));
        }
      }
      bodyLeft = false;
      if (!got) {
        if (used) (void)used->conn->Close();
        used.reset();
        resp = builtResponse(502, req);
        // The request body may be partly unread: this connection cannot carry another request.
        if (req.Body.kind != Framing::None) resp.Close = true;
      } else {
        resp = std::move(*got);
        removeHopByHopHeaders(resp.Headers);
      }
    }
  } else {
    resp = std::move(*outcome.refusal);
  }
  const bool upstreamReusable = used && !resp.Close;
  // An unread request body would be taken for the next request. Marked before the closing
  // decision, so the answer announces the close instead of keep-alive.
  if (bodyLeft) resp.Close = true;
  applyClosingDecision(resp, keepAlive);
  if (auto w = co_await writeText(*st->conn, WriteResponseHead(resp)); !w) {
    if (used) (void)used->conn->Close();
    co_return Next::Stop;
  }
  if (used) {
    auto copied = co_await CopyBody(used->reader(), st->conn.get(), resp.Body);
    if (!copied) {
      (void)used->conn->Close();
      co_return Next::Stop;
    }
    if (upstreamReusable && idleCount(*st) < kMaxIdleUpstreams) {
      poolIdle(st, usedKey, std::move(used));
    } else {
      (void)used->conn->Close();
    }
  }
  co_return resp.Close ? Next::Stop : Next::Continue;
}

}  // namespace

Task<void> HandleConn(NetConnPtr rawConn, constant::Tunnel& tunnel, auth::AuthStorePtr store, AdditionsPtr additions) {
  auto st = std::make_shared<ConnState>();
  st->conn = common::net::NewBufferedConn(std::move(rawConn));
  st->tunnel = &tunnel;
  if (additions) st->additions = *additions;
  st->additions.push_back(adapter::inbound::Placeholder());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  st->ctx = ctx;
  st->cancel = std::move(cancel);
  st->peekDone = std::make_unique<Signal>(st->conn->GetExecutor(), 1);
  st->idleTimer = std::make_unique<asio::steady_timer>(st->conn->GetExecutor());
  auto authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = authenticator == nullptr;
  std::string lastUser;
  std::string client = st->conn->RemoteAddr().String();
  for (;;) {
    Next next = co_await serveRequest(st, &tunnel, authenticator, client, &trusted, &lastUser);
    if (next == Next::HandedOver) co_return;
    if (next == Next::Stop) break;
    // A kept-alive connection waits for its next head under a fresh deadline; the background
    // peek still pending from the last request waits under it too.
    (void)st->conn->SetDeadline(kit::HandshakeDeadline());
  }
  (void)st->conn->Close();
  st->cancel();
  co_await joinPeek(*st);
  closeIdle(*st);
}

void SetIdleUpstreamTimeoutForTest(std::chrono::steady_clock::duration d) {
  idleUpstreamTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

size_t UpstreamPoolEntriesForTest() { return poolEntries.load(); }

}  // namespace lunvo::listener::http
