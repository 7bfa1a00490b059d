#include "listener/hysteria2_realm/service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/base/netip.h"
#include "common/base/percent.h"
#include "component/http/request_head.h"
#include "log/log.h"

namespace lunvo::listener::hysteria2_realm {

using namespace boost::asio::experimental::awaitable_operators;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto kTTL = std::chrono::seconds(kSessionTTLSeconds);

std::string hexOf(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string newToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no secure randomness: no safe token either
  return hexOf(b, sizeof b);
}

// An IP written as the API writes it: IPv4-mapped IPv6 as IPv4.
std::optional<std::string> ipText(std::string_view s) {
  auto ip = IpAddr::Parse(s);
  if (!ip) return std::nullopt;
  return ip->Unmap().String();
}

}  // namespace

std::optional<std::string> CheckAddresses(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return "at least one address required";
  if (addrs.size() > kMaxAddresses) return fmt::format("too many addresses (max {})", kMaxAddresses);
  for (const auto& a : addrs) {
    if (!AddrPort::Parse(a)) return "invalid address: " + a;
  }
  return std::nullopt;
}

std::optional<std::string> CheckHex(std::string_view field, std::string_view value, size_t n) {
  if (value.size() != n) return fmt::format("{} must be {} hex characters", field, n);
  for (char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fmt::format("{} must be valid hex", field);
  }
  return std::nullopt;
}

std::string ClientIP(std::string_view header, std::string_view peer) {
  if (!header.empty()) {
    std::string_view first = header.substr(0, header.find(','));
    while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
    std::string host(first);
    if (auto hp = SplitHostPort(first)) host = hp->host;
    if (auto ip = ipText(host)) return *ip;
  }
  std::string host(peer);
  if (auto hp = SplitHostPort(peer)) host = hp->host;
  if (auto ip = ipText(host)) return *ip;
  return host;
}

namespace {
// Sessions are found by the digest of their token: the map's comparisons then tell a prober
// nothing about how much of a guessed token was right.
std::string sessionKey(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}
}  // namespace

bool TokenEqual(std::string_view a, std::string_view b) {
  // Digests of equal length, compared in constant time: neither the place of the first
  // difference nor the token's length shows in the time taken.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

struct Event {
  std::string kind;
  std::string data;  // JSON text
};
using EventPtr = std::shared_ptr<const Event>;
using Addresses = std::vector<std::string>;

struct Service::Session {
  Session(asio::any_io_executor ex) : events(ex, kEventQueue) {}
  std::string id;       // the session token
  std::string realmID;
  std::string clientIP;
  Addresses addresses;             // guarded by the service's mu_
  MonoTime expires;                // guarded by the service's mu_
  bool closed = false;             // guarded by the service's mu_
  BasicChannel<EventPtr> events;   // closed when the session ends
  // nonce to the one-slot channel of that connect's answer; guarded by the service's mu_
  std::map<std::string, std::shared_ptr<BasicChannel<Addresses>>> pending;
};

struct Service::Request {
  std::string method;
  std::string path;
  std::string bearer;     // the token after "Bearer ", "" when absent
  bool hasBearer = false;
  std::string body;
  bool bodyTooLarge = false;
  std::string remote;     // the client IP
};

struct Service::Reply {
  int status = 200;
  std::string body;  // JSON text without the newline; empty: no body
};

namespace {

using Reply = Service::Reply;

Reply json(int status, const Json& j) { return Reply{status, j.dump()}; }
Reply fail(int status, std::string_view code, std::string_view message) {
  return json(status, Json{{"error", code}, {"message", message}});
}
Reply badRequest(std::string_view message) { return fail(400, "bad_request", message); }
Reply invalidSession() { return fail(401, "invalid_token", "invalid session token"); }
Reply invalidRealmToken() { return fail(401, "invalid_token", "invalid realm token"); }
Reply realmNotFound() { return fail(404, "realm_not_found", "realm not registered"); }

// The body as JSON; nullopt for a missing, oversized or undecodable one.
std::optional<Json> parseBody(const std::string& body, bool tooLarge) {
  if (tooLarge || body.empty()) return std::nullopt;
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A list of texts under key: absent or null gives nullopt in *out and true; a list of texts true;
// anything else false (invalid json).
bool textList(const Json& j, std::string_view key, std::optional<Addresses>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  Addresses a;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    a.push_back(e.get<std::string>());
  }
  *out = std::move(a);
  return true;
}

bool text(const Json& j, std::string_view key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

Task<Result<void>> writeAll(NetConn& conn, const std::string& s) {
  auto w = co_await conn.Write(std::as_bytes(std::span(s.data(), s.size())));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<bool> takeBytes(common::net::BufReader& r, size_t n, std::string& body) {
  std::vector<std::byte> buf(1024);
  while (n > 0) {
    auto got = co_await r.Read(std::span(buf).first(std::min(n, buf.size())));
    if (!got || *got == 0) co_return false;
    body.append(reinterpret_cast<const char*>(buf.data()), *got);
    n -= *got;
  }
  co_return true;
}

// Reads a body of at most kMaxBody bytes; a longer one sets tooLarge and is not read on (the
// connection then closes). False: the framing was broken or the peer left.
Task<bool> readBody(common::net::BufReader& r, const component::http::HTTPRequestHeader& h, std::string& body,
                    bool& tooLarge) {
  const std::string te = component::http::ToLower(h.Get("transfer-encoding"));
  if (te.empty()) {
    const std::string cl = h.Get("content-length");
    if (cl.empty()) co_return true;
    uint64_t n = 0;
    for (char c : cl) {
      if (c < '0' || c > '9' || n > (uint64_t(1) << 40)) co_return false;
      n = n * 10 + uint64_t(c - '0');
    }
    if (n > kMaxBody) {
      tooLarge = true;
      co_return true;
    }
    const bool whole = co_await takeBytes(r, size_t(n), body);
    co_return whole;
  }
  if (te != "chunked") co_return false;
  for (;;) {
    std::string line;
    Error e = co_await component::http::ReadLine(r, line);
    if (e) co_return false;
    const std::string size = std::string(component::http::Trim(line.substr(0, line.find(';'))));
    if (size.empty() || size.size() > 8) co_return false;
    size_t n = 0;
    for (char c : size) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) co_return false;
      n = n * 16 + size_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    if (n == 0) break;
    if (body.size() + n > kMaxBody) {
      tooLarge = true;
      co_return true;
    }
    const bool whole = co_await takeBytes(r, n, body);
    if (!whole) co_return false;
    std::string crlf;
    Error ce = co_await component::http::ReadLine(r, crlf);
    if (ce || !component::http::Trim(crlf).empty()) co_return false;
  }
  for (;;) {  // trailers, up to the empty line
    std::string line;
    Error e = co_await component::http::ReadLine(r, line);
    if (e) co_return false;
    if (component::http::Trim(line).empty()) co_return true;
  }
}

}  // namespace

Result<std::shared_ptr<Service>> Service::New(ServiceOptions options, Timing timing) {
  std::optional<common::regex::Regexp> pattern;
  if (!options.RealmNamePattern.empty()) {
    auto re = common::regex::Regexp::Compile(options.RealmNamePattern);
    if (!re) return Fail(Errorf("invalid realm name pattern \"{}\": %w", re.error(), options.RealmNamePattern));
    pattern = std::move(*re);
  }
  return std::shared_ptr<Service>(new Service(std::move(options), timing, std::move(pattern)));
}

Service::~Service() {
  std::lock_guard lk(mu_);
  for (auto& [tok, s] : std::map(sessions_)) endLocked(s);
}

size_t Service::RealmsForTest() const {
  std::lock_guard lk(mu_);
  return realms_.size();
}

Service::SessionPtr Service::sessionFor(const std::string& id, const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionKey(token));
  if (it == sessions_.end()) return nullptr;
  const SessionPtr& s = it->second;
  if (s->closed || ProcessClock().Mono() >= s->expires || s->realmID != id) return nullptr;
  return s;
}

void Service::endLocked(const SessionPtr& s) {
  if (s->closed) return;
  s->closed = true;
  s->events.close();
  if (auto it = realms_.find(s->realmID); it != realms_.end() && it->second == s) realms_.erase(it);
  if (sessions_.erase(sessionKey(s->id)) > 0) {
    auto c = ipCounts_.find(s->clientIP);
    if (c != ipCounts_.end() && --c->second <= 0) ipCounts_.erase(c);
  }
  for (auto& [nonce, ch] : s->pending) ch->close();
  s->pending.clear();
}

void Service::Sweep() {
  std::vector<SessionPtr> due;
  {
    std::lock_guard lk(mu_);
    const MonoTime now = ProcessClock().Mono();
    for (const auto& [tok, s] : sessions_) {
      if (now >= s->expires) due.push_back(s);
    }
  }
  for (const auto& s : due) {
    bool ended = false;
    {
      std::lock_guard lk(mu_);
      // A heartbeat in between saves it.
      if (!s->closed && ProcessClock().Mono() >= s->expires) {
        endLocked(s);
        ended = true;
      }
    }
    if (ended) log::Debugln("[RealmServer] session expired realm={}", s->realmID);
  }
}

Task<void> Service::RunSweep(std::weak_ptr<Service> weak, Context ctx) {
  co_await QuietCancellation();
  std::chrono::steady_clock::duration every;
  {
    auto self = weak.lock();
    if (!self) co_return;
    every = self->timing_.SweepEvery;
  }
  for (;;) {
    auto sleep = Sleep(every);
    auto done = ctx.Done();
    auto r = co_await OnStrand(std::move(sleep) || std::move(done));
    if (r.index() != 0) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    self->Sweep();
  }
}

Service::Reply Service::registerRealm(const Request& req) {
  const std::string id = req.path.substr(4);
  if (opt_.Token.empty() || !req.hasBearer || !TokenEqual(req.bearer, opt_.Token)) {
    log::Debugln("[RealmServer] register unauthorized realm={} remote={}", id, req.remote);
    return invalidRealmToken();
  }
  auto j = parseBody(req.body, req.bodyTooLarge);
  std::optional<Addresses> addrs;
  if (!j || !textList(*j, "addresses", &addrs)) return badRequest("invalid json");
  if (auto bad = CheckAddresses(addrs.value_or(Addresses{}))) return badRequest(*bad);
  auto s = std::make_shared<Session>(asio::any_io_executor(DefaultRuntime().executor()));
  {
    std::lock_guard lk(mu_);
    if (realms_.contains(id)) {
      log::Debugln("[RealmServer] register conflict realm={} remote={}", id, req.remote);
      return fail(409, "realm_taken", "realm already registered");
    }
    if (opt_.MaxRealms > 0 && int64_t(realms_.size()) >= opt_.MaxRealms) {
      log::Debugln("[RealmServer] register rejected (global limit) realm={} remote={}", id, req.remote);
      return fail(429, "realm_limit_reached", "global realm limit reached");
    }
    auto c = ipCounts_.find(req.remote);
    if (opt_.MaxRealmsPerIP > 0 && c != ipCounts_.end() && c->second >= opt_.MaxRealmsPerIP) {
      log::Debugln("[RealmServer] register rejected (per-ip limit) realm={} remote={}", id, req.remote);
      return fail(429, "ip_limit_reached", "per-ip realm limit reached");
    }
    do {
      s->id = newToken();
    } while (sessions_.contains(sessionKey(s->id)));
    s->realmID = id;
    s->clientIP = req.remote;
    s->addresses = *addrs;
    s->expires = ProcessClock().Mono() + kTTL;
    realms_[id] = s;
    sessions_[sessionKey(s->id)] = s;
    ++ipCounts_[req.remote];
  }
  log::Debugln("[RealmServer] registered realm={} addresses={} remote={}", id, addrs->size(), req.remote);
  return json(200, Json{{"session_id", s->id}, {"ttl", kSessionTTLSeconds}});
}

Service::Reply Service::deregister(const Request& req) {
  const std::string id = req.path.substr(4);
  auto s = req.hasBearer ? sessionFor(id, req.bearer) : nullptr;
  if (!s) {
    log::Debugln("[RealmServer] deregister unauthorized realm={} remote={}", id, req.remote);
    return invalidSession();
  }
  {
    std::lock_guard lk(mu_);
    endLocked(s);
  }
  log::Debugln("[RealmServer] deregistered realm={} remote={}", id, req.remote);
  return Reply{204, ""};
}

Service::Reply Service::heartbeat(const Request& req) {
  const std::string id = req.path.substr(4, req.path.size() - 4 - std::string_view("/heartbeat").size());
  auto s = req.hasBearer ? sessionFor(id, req.bearer) : nullptr;
  if (!s) {
    log::Debugln("[RealmServer] heartbeat unauthorized realm={} remote={}", id, req.remote);
    return invalidSession();
  }
  std::optional<Addresses> addrs;
  if (req.bodyTooLarge) return badRequest("invalid json");
  if (!req.body.empty()) {
    auto j = parseBody(req.body, false);
    if (!j || !textList(*j, "addresses", &addrs)) return badRequest("invalid json");
    if (addrs) {
      if (auto bad = CheckAddresses(*addrs)) return badRequest(*bad);
    }
  }
  {
    std::lock_guard lk(mu_);
    if (s->closed) {
      log::Debugln("[RealmServer] heartbeat on closed session realm={} remote={}", id, req.remote);
      return invalidSession();
    }
    s->expires = ProcessClock().Mono() + kTTL;
    if (addrs) s->addresses = *addrs;
  }
  log::Debugln("[RealmServer] heartbeat realm={} addresses_updated={} remote={}", id, addrs.has_value(), req.remote);
  auto ack = std::make_shared<const Event>(Event{"heartbeat_ack", Json{{"ttl", kSessionTTLSeconds}}.dump()});
  if (!s->events.try_send(boost::system::error_code{}, std::move(ack)))
    log::Debugln("[RealmServer] heartbeat ack not queued realm={} remote={}", id, req.remote);
  return json(200, Json{{"ttl", kSessionTTLSeconds}});
}

Task<Service::Reply> Service::connect(const Request& req) {
  const std::string id = req.path.substr(4, req.path.size() - 4 - std::string_view("/connect").size());
  if (opt_.Token.empty() || !req.hasBearer || !TokenEqual(req.bearer, opt_.Token)) {
    log::Debugln("[RealmServer] connect unauthorized realm={} remote={}", id, req.remote);
    co_return invalidRealmToken();
  }
  auto j = parseBody(req.body, req.bodyTooLarge);
  std::optional<Addresses> addrs;
  std::string nonce, obfs;
  if (!j || !textList(*j, "addresses", &addrs) || !text(*j, "nonce", &nonce) || !text(*j, "obfs", &obfs))
    co_return badRequest("invalid json");
  if (auto bad = CheckAddresses(addrs.value_or(Addresses{}))) co_return badRequest(*bad);
  if (auto bad = CheckHex("nonce", nonce, 32)) co_return badRequest(*bad);
  if (auto bad = CheckHex("obfs", obfs, 64)) co_return badRequest(*bad);
  SessionPtr s;
  Addresses known;
  auto slot = std::make_shared<BasicChannel<Addresses>>(asio::any_io_executor(DefaultRuntime().executor()), 1);
  bool refused = false;
  {
    std::lock_guard lk(mu_);
    auto it = realms_.find(id);
    if (it != realms_.end() && !it->second->closed && ProcessClock().Mono() < it->second->expires) {
      s = it->second;
      known = s->addresses;
      if (s->pending.size() >= kMaxPending || s->pending.contains(nonce)) refused = true;
      else s->pending[nonce] = slot;
    }
  }
  if (!s) {
    log::Debugln("[RealmServer] connect realm not found realm={} remote={}", id, req.remote);
    co_return realmNotFound();
  }
  if (refused) {
    log::Debugln("[RealmServer] connect attempt refused realm={} remote={}", id, req.remote);
    co_return fail(503, "rate_limited", "too many in-flight connect attempts");
  }
  // The pending entry leaves with this request, however it ends.
  struct Unpend {
    Service* svc;
    SessionPtr s;
    std::string nonce;
    std::shared_ptr<BasicChannel<Addresses>> slot;
    ~Unpend() {
      std::lock_guard lk(svc->mu_);
      auto it = s->pending.find(nonce);
      if (it != s->pending.end() && it->second == slot) s->pending.erase(it);
    }
  } unpend{this, s, nonce, slot};
  auto punch = std::make_shared<const Event>(
      Event{"punch", Json{{"addresses", *addrs}, {"nonce", nonce}, {"obfs", obfs}}.dump()});
  if (!s->events.try_send(boost::system::error_code{}, std::move(punch))) {
    log::Debugln("[RealmServer] punch event not queued realm={} remote={}", id, req.remote);
    co_return fail(503, "rate_limited", "server event buffer full");
  }
  log::Debugln("[RealmServer] punch queued realm={} client_addresses={} server_addresses={} remote={}", id,
               addrs->size(), known.size(), req.remote);
  auto answer = slot->async_receive(use_result);
  auto timer = Sleep(timing_.ConnectWait);
  auto got = co_await OnStrand(std::move(answer) || std::move(timer));
  if (got.index() == 0) {
    auto [ec, fresh] = std::get<0>(std::move(got));
    if (ec) {
      log::Debugln("[RealmServer] connect session ended realm={} remote={}", id, req.remote);
      co_return realmNotFound();
    }
    log::Debugln("[RealmServer] connect answered realm={} addresses={} remote={}", id, fresh.size(), req.remote);
    if (!fresh.empty()) known = std::move(fresh);
  } else {
    log::Debugln("[RealmServer] connect timed out realm={} remote={}", id, req.remote);
  }
  co_return json(200, Json{{"addresses", known}, {"nonce", nonce}, {"obfs", obfs}});
}

Service::Reply Service::connectAnswer(const Request& req, const std::string& nonce) {
  const std::string id = req.path.substr(4, req.path.find('/', 4) - 4);
  if (auto bad = CheckHex("nonce", nonce, 32)) return badRequest(*bad);
  auto s = req.hasBearer ? sessionFor(id, req.bearer) : nullptr;
  if (!s) {
    log::Debugln("[RealmServer] connect-response unauthorized realm={} remote={}", id, req.remote);
    return invalidSession();
  }
  auto j = parseBody(req.body, req.bodyTooLarge);
  std::optional<Addresses> addrs;
  if (!j || !textList(*j, "addresses", &addrs)) return badRequest("invalid json");
  if (auto bad = CheckAddresses(addrs.value_or(Addresses{}))) return badRequest(*bad);
  bool delivered = false;
  {
    std::lock_guard lk(mu_);
    auto it = s->pending.find(nonce);
    if (!s->closed && it != s->pending.end()) {
      (void)it->second->try_send(boost::system::error_code{}, *addrs);
      s->pending.erase(it);
      delivered = true;
    }
  }
  if (!delivered) {
    log::Debugln("[RealmServer] connect-response without waiter realm={} nonce={} remote={}", id, nonce, req.remote);
    return fail(404, "attempt_not_found", "no pending attempt for nonce");
  }
  log::Debugln("[RealmServer] connect-response delivered realm={} addresses={} remote={}", id, addrs->size(), req.remote);
  return Reply{204, ""};
}

Task<bool> Service::events(const Request& req, SessionPtr s, NetConn& conn, common::net::BufReader& r) {
  const std::string id = s->realmID;
  const std::string head =
      "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\nContent-Type: text/event-stream\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  auto opened = co_await writeAll(conn, head);
  if (!opened) co_return false;
  log::Debugln("[RealmServer] events stream opened realm={} remote={}", id, req.remote);
  for (;;) {
    // The peer sends nothing while it listens: a byte or an end from it ends the stream.
    auto next = s->events.async_receive(use_result);
    auto peer = r.Peek(1);
    auto got = co_await OnStrand(std::move(next) || std::move(peer));
    if (got.index() == 1) {
      log::Debugln("[RealmServer] events stream closed by client realm={} remote={}", id, req.remote);
      co_return false;
    }
    auto [ec, ev] = std::get<0>(std::move(got));
    if (ec) {
      log::Debugln("[RealmServer] events stream ended with session realm={} remote={}", id, req.remote);
      auto w = co_await writeAll(conn, "0\r\n\r\n");
      co_return w.has_value();
    }
    const std::string frame = fmt::format("event: {}\ndata: {}\n\n", ev->kind, ev->data);
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", frame.size(), frame);
    auto sent = co_await writeAll(conn, chunk);
    if (!sent) {
      // The event was taken from the queue: it is lost with this stream, as with a client that
      // leaves right after it was sent.
      co_return false;
    }
  }
}

Task<Service::Reply> Service::dispatch(Request& req, NetConn& conn, common::net::BufReader& r, bool& streamed) {
  // Routes: /v1/{id}, /v1/{id}/events, /v1/{id}/heartbeat, /v1/{id}/connect, /v1/{id}/connects/{nonce}.
  std::vector<std::string> seg;
  std::string_view p = req.path;
  if (!p.starts_with("/v1/")) co_return fail(404, "not_found", "unknown path");
  p.remove_prefix(4);
  for (;;) {
    const size_t slash = p.find('/');
    seg.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  for (const auto& s : seg) {
    if (s.empty()) co_return fail(404, "not_found", "unknown path");
  }
  auto id = PercentDecode(seg[0]);
  std::optional<std::string> nonce;
  if (seg.size() == 3) nonce = PercentDecode(seg[2]);
  const bool known = id && (seg.size() == 1 ||
                            (seg.size() == 2 && (seg[1] == "events" || seg[1] == "heartbeat" || seg[1] == "connect")) ||
                            (seg.size() == 3 && seg[1] == "connects" && nonce));
  if (!known) co_return fail(404, "not_found", "unknown path");
  std::string want;
  if (seg.size() == 1) want = req.method == "DELETE" ? "DELETE" : "POST";
  else if (seg[1] == "events") want = "GET";
  else want = "POST";
  if (req.method != want) co_return fail(405, "bad_request", "method not allowed");
  if (pattern_ && !pattern_->MatchString(*id)) co_return badRequest("invalid realm name");
  // Handlers find the realm name in the path with its escapes undone.
  req.path = "/v1/" + *id + (seg.size() == 1 ? "" : "/" + seg[1]) + (nonce ? "/" + *nonce : "");
  if (seg.size() == 1) co_return want == "POST" ? registerRealm(req) : deregister(req);
  if (seg[1] == "heartbeat") co_return heartbeat(req);
  if (seg[1] == "connect") {
    Reply rep = co_await connect(req);
    co_return rep;
  }
  if (seg[1] == "connects") co_return connectAnswer(req, *nonce);
  auto session = req.hasBearer ? sessionFor(*id, req.bearer) : nullptr;
  if (!session) {
    log::Debugln("[RealmServer] events unauthorized realm={} remote={}", *id, req.remote);
    co_return invalidSession();
  }
  streamed = true;
  const bool keep = co_await events(req, std::move(session), conn, r);
  co_return Reply{keep ? 0 : -1, ""};
}

Task<void> Service::ServeConn(NetConnPtr conn) {
  co_await QuietCancellation();
  common::net::BufReader r(*conn);
  const std::string peer = conn->RemoteAddr().String();
  for (;;) {
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + timing_.HeaderTimeout);
    auto h = co_await component::http::ReadHTTPHeader(r);
    if (!h.head) break;
    (void)conn->SetReadDeadline(kNoDeadline);
    Request req;
    req.method = h.head->method;
    req.path = h.head->target.substr(0, h.head->target.find('?'));
    const std::string auth = h.head->Get("authorization");
    if (auth.starts_with("Bearer ")) {
      req.hasBearer = true;
      req.bearer = auth.substr(7);
    }
    const std::string trusted =
        opt_.TrustedProxyHeader.empty() ? std::string() : h.head->Get(component::http::ToLower(opt_.TrustedProxyHeader));
    req.remote = ClientIP(trusted, peer);
    const bool framed = co_await readBody(r, *h.head, req.body, req.bodyTooLarge);
    if (!framed) break;
    bool keepAlive = !req.bodyTooLarge && component::http::ToLower(h.head->Get("connection")) != "close" &&
                     h.head->proto != "HTTP/1.0";
    bool streamed = false;
    Reply rep = co_await dispatch(req, *conn, r, streamed);
    if (streamed) {
      if (rep.status < 0 || !keepAlive) break;
      continue;
    }
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", rep.status, reasonOf(rep.status));
    if (!rep.body.empty()) {
      text += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", rep.body.size() + 1);
    } else if (rep.status != 204) {
      text += "Content-Length: 0\r\n";
    }
    if (!keepAlive) text += "Connection: close\r\n";
    text += "\r\n";
    if (!rep.body.empty()) text += rep.body + "\n";
    auto sent = co_await writeAll(*conn, text);
    if (!sent || !keepAlive) break;
  }
  (void)conn->Close();
}

}  // namespace lunvo::listener::hysteria2_realm
