#include "transport/hysteria2/realm/client.h"

#include <openssl/rand.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/net/buffered_conn.h"
#include "component/http/request_head.h"
#include "component/http/response_head.h"
#include "component/http/tls_conn.h"
#include "log/log.h"

namespace lunvo::transport::hysteria2::realm {

namespace http = component::http;
using namespace boost::asio::experimental::awaitable_operators;
using Json = nlohmann::json;

namespace {

const char kAPIErrorTag = 0;
// An event bigger than this is no event of the service's.
constexpr size_t kMaxEvent = 64 * 1024;
constexpr size_t kMaxHead = 8192;

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), int(bytes)) != 1) std::abort();  // no secure randomness: no safe key either
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Error apiError(int status, const std::string& body) {
  auto e = std::make_shared<APIError>();
  e->Status = status;
  Json j = Json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (j.contains("error") && j["error"].is_string()) e->Code = j["error"].get<std::string>();
    if (j.contains("message") && j["message"].is_string()) e->Message = j["message"].get<std::string>();
  }
  std::string text = e->Code.empty() ? fmt::format("realm server: status {}", status)
                                     : fmt::format("realm server: {} {}: {}", status, e->Code, e->Message);
  return Error::Tagged(std::move(text), &kAPIErrorTag, {}, std::move(e));
}

std::optional<Addresses> addressesOf(const Json& j) {
  auto it = j.find("addresses");
  if (it == j.end() || !it->is_array()) return std::nullopt;
  Addresses a;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    a.push_back(e.get<std::string>());
  }
  return a;
}

std::optional<Punch> punchOf(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto a = addressesOf(j);
  if (!a || !j.contains("nonce") || !j["nonce"].is_string() || !j.contains("obfs") || !j["obfs"].is_string())
    return std::nullopt;
  return Punch{*a, j["nonce"].get<std::string>(), j["obfs"].get<std::string>()};
}

Json bodyOf(const Addresses& a) { return Json{{"addresses", a}}; }

// The server-sent events of one response body, read as it arrives (chunked, or to the end).
class Stream final : public EventStream {
public:
  Stream(NetConnPtr conn, std::vector<std::byte> rest, bool chunked)
      : conn_(std::move(conn)), r_(std::make_unique<common::net::BufReader>(*conn_)), chunked_(chunked) {
    // What came with the head is read before the connection.
    pending_.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (chunked_) {
      raw_ = std::move(pending_);
      pending_.clear();
    }
  }
  ~Stream() override { Close(); }
  void Close() override {
    if (conn_) (void)conn_->Close();
  }

  Task<Result<Event>> Next() override {
    for (;;) {
      if (auto e = take()) co_return std::move(*e);
      if (pending_.size() > kMaxEvent) co_return Fail("realm server: event too large");
      if (eof_) co_return Fail(errors::EOF_());
      auto more = co_await fill();
      if (!more) co_return Fail(more.error());
    }
  }

private:
  // A whole event from pending_, if one is there (comment-only blocks are skipped).
  std::optional<Event> take() {
    for (;;) {
      const size_t end = pending_.find("\n\n");
      if (end == std::string::npos) return std::nullopt;
      std::string block = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      Event ev;
      bool any = false, sawData = false;
      size_t start = 0;
      while (start <= block.size()) {
        size_t nl = block.find('\n', start);
        std::string line = block.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? block.size() + 1 : nl + 1;
        if (line.empty() || line.front() == ':') continue;
        const size_t colon = line.find(':');
        std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (field == "event") {
          ev.Kind = value;
          any = true;
        } else if (field == "data") {
          ev.Data = sawData ? ev.Data + "\n" + value : value;
          sawData = any = true;
        }
      }
      if (!any) continue;
      if (ev.Kind.empty()) ev.Kind = "message";
      if (ev.Kind == "punch") ev.punch = punchOf(ev.Data);
      return ev;
    }
  }

  // Appends decoded body bytes to pending_ (line ends normalised to "\n").
  void append(std::string_view b) {
    for (char c : b) {
      if (c == '\r') {
        cr_ = true;
        pending_ += '\n';
        continue;
      }
      if (c == '\n' && cr_) {
        cr_ = false;
        continue;
      }
      cr_ = false;
      pending_ += c;
    }
  }

  Task<Result<size_t>> readRaw(std::span<std::byte> b) {
    if (!raw_.empty()) {
      const size_t n = std::min(b.size(), raw_.size());
      std::memcpy(b.data(), raw_.data(), n);
      raw_.erase(0, n);
      co_return n;
    }
    auto n = co_await r_->Read(b);
    co_return n;
  }

  Task<Result<std::string>> readLine() {
    std::string line;
    std::array<std::byte, 1> one{};
    while (line.size() < 64) {
      auto n = co_await readRaw(one);
      if (!n) co_return Fail(n.error());
      if (*n == 0) continue;
      const char c = static_cast<char>(one[0]);
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      line += c;
    }
    co_return Fail("realm server: broken chunked body");
  }

  Task<Result<void>> fill() {
    std::array<std::byte, 4096> buf{};
    if (!chunked_) {
      auto n = co_await readRaw(buf);
      if (!n) {
        if (n.error().Is(errors::EOF_())) {
          eof_ = true;
          co_return Result<void>{};
        }
        co_return Fail(n.error());
      }
      append(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
      co_return Result<void>{};
    }
    if (left_ == 0) {
      if (needCRLF_) {
        auto end = co_await readLine();
        if (!end) co_return Fail(end.error());
        if (!end->empty()) co_return Fail("realm server: broken chunked body");
        needCRLF_ = false;
      }
      auto line = co_await readLine();
      if (!line) co_return Fail(line.error());
      const std::string size = line->substr(0, line->find(';'));
      size_t n = 0;
      if (size.empty() || size.size() > 8) co_return Fail("realm server: broken chunked body");
      for (char c : size) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) co_return Fail("realm server: broken chunked body");
        n = n * 16 + size_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
      }
      if (n == 0) {
        eof_ = true;
        co_return Result<void>{};
      }
      left_ = n;
    }
    auto got = co_await readRaw(std::span(buf).first(std::min(left_, buf.size())));
    if (!got) co_return Fail(got.error());
    left_ -= *got;
    if (left_ == 0) needCRLF_ = true;
    append(std::string_view(reinterpret_cast<const char*>(buf.data()), *got));
    co_return Result<void>{};
  }

  NetConnPtr conn_;
  std::unique_ptr<common::net::BufReader> r_;
  bool chunked_;
  std::string raw_;      // body bytes that came with the head, not yet decoded (chunked)
  std::string pending_;  // decoded bytes not yet taken as events
  size_t left_ = 0;      // of the current chunk
  bool needCRLF_ = false;
  bool cr_ = false;
  bool eof_ = false;
};

}  // namespace

const APIError* APIErrorOf(const Error& e) {
  Error t = e.FindTag(&kAPIErrorTag);
  if (!t) return nullptr;
  return static_cast<const APIError*>(t.Detail().get());
}

std::string NewNonce() { return randomHex(16); }
std::string NewObfsKey() { return randomHex(32); }

Client::Client(ClientOptions o, http::URL base) : opt_(std::move(o)), base_(std::move(base)) {
  http::ClientOptions co;
  co.Dial = opt_.Dial;
  co.TLS = opt_.TLS;
  co.Timeout = opt_.Timeout;
  co.TLSHandshakeTimeout = std::chrono::seconds(10);
  co.IdleConnTimeout = std::chrono::seconds(90);
  co.MaxIdleConns = 100;
  co.FollowRedirects = false;
  co.MaxBodySize = 64 * 1024;
  http_ = std::make_unique<http::Client>(std::move(co));
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto u = http::ParseURL(options.ServerURL);
  if (!u) return Fail(u.error().wrap("realm server-url"));
  if (u->Scheme != "http" && u->Scheme != "https") return Failf("realm server-url: unsupported scheme \"{}\"", u->Scheme);
  if (!options.Dial) return Fail("realm: no dial function");
  if (options.RealmID.empty()) return Fail("realm: empty realm-id");
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(*u)));
}

http::URL Client::url(std::string_view leaf) const {
  http::URL u = base_;
  u.HasUser = u.HasPassword = false;
  std::string prefix = u.Path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  u.Path = prefix + "/v1/" + pathEscape(opt_.RealmID) + std::string(leaf);
  u.RawQuery.clear();
  return u;
}

Task<Result<http::Response>> Client::call(Context ctx, std::string method, std::string_view leaf, std::string bearer,
                                          std::string body) {
  http::Request req;
  req.Method = std::move(method);
  req.Url = url(leaf);
  req.Headers.emplace_back("Authorization", "Bearer " + bearer);
  if (!body.empty()) req.Headers.emplace_back("Content-Type", "application/json");
  req.Body = std::move(body);
  auto resp = co_await http_->Do(std::move(ctx), std::move(req));
  if (!resp) co_return Fail(resp.error().wrap("realm server"));
  if (resp->StatusCode < 200 || resp->StatusCode > 299) co_return Fail(apiError(resp->StatusCode, resp->Body));
  co_return std::move(*resp);
}

Task<Result<Registration>> Client::Register(Context ctx, Addresses addresses) {
  auto r = co_await call(std::move(ctx), "POST", "", opt_.Token, bodyOf(addresses).dump());
  if (!r) co_return Fail(r.error());
  Json j = Json::parse(r->Body, nullptr, false);
  if (!j.is_object() || !j.contains("session_id") || !j["session_id"].is_string())
    co_return Fail("realm server: register answer without session_id");
  Registration reg;
  reg.SessionID = j["session_id"].get<std::string>();
  reg.TTL = j.contains("ttl") && j["ttl"].is_number_integer() ? j["ttl"].get<int>() : 0;
  co_return reg;
}

Task<Result<int>> Client::Heartbeat(Context ctx, const std::string& session, std::optional<Addresses> addresses) {
  std::string body = addresses ? bodyOf(*addresses).dump() : std::string();
  auto r = co_await call(std::move(ctx), "POST", "/heartbeat", session, std::move(body));
  if (!r) co_return Fail(r.error());
  Json j = Json::parse(r->Body, nullptr, false);
  co_return j.is_object() && j.contains("ttl") && j["ttl"].is_number_integer() ? j["ttl"].get<int>() : 0;
}

Task<Result<void>> Client::Deregister(Context ctx, const std::string& session) {
  auto r = co_await call(std::move(ctx), "DELETE", "", session, "");
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> Client::Answer(Context ctx, const std::string& session, const std::string& nonce,
                                  Addresses addresses) {
  const std::string leaf = "/connects/" + pathEscape(nonce);
  auto r = co_await call(std::move(ctx), "POST", leaf, session, bodyOf(addresses).dump());
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<Punch>> Client::Connect(Context ctx, Punch mine) {
  Json body{{"addresses", mine.addresses}, {"nonce", mine.nonce}, {"obfs", mine.obfs}};
  auto r = co_await call(std::move(ctx), "POST", "/connect", opt_.Token, body.dump());
  if (!r) co_return Fail(r.error());
  auto p = punchOf(r->Body);
  if (!p) co_return Fail("realm server: connect answer without addresses");
  co_return std::move(*p);
}

namespace {

Task<Result<size_t>> readHead(http::ResponseHeadReader& head, NetConn& conn) {
  auto r = co_await head.Read(conn);
  if (!r) co_return Fail(r.error());
  co_return size_t(0);
}

Task<Result<EventStreamPtr>> openEvents(Context ctx, ClientOptions opt, http::URL u, std::string session) {
  const std::string port = http::DefaultPort(u);
  const std::string host = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  auto c = co_await opt.Dial(ctx, "tcp", host + ":" + port);
  if (!c) co_return Fail(c.error().wrap("realm server events"));
  NetConnPtr conn = std::move(*c);
  if (u.Scheme == "https") {
    component::tls::Config cfg = opt.TLS.value_or(component::tls::Config{});
    if (cfg.ServerName.empty()) cfg.ServerName = u.Host;
    if (cfg.NextProtos.empty()) cfg.NextProtos = {"http/1.1"};
    auto handshake = http::ClientHandshake(std::move(conn), std::move(cfg));
    auto t = co_await WithContext(ctx, std::move(handshake));
    if (!t) co_return Fail(t.error().wrap("realm server events"));
    conn = std::move(*t);
  }
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: lunvo\r\nAuthorization: Bearer {}\r\nAccept: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n\r\n",
      u.RequestURI(), u.HostHeader(), session);
  auto writing = conn->Write(std::as_bytes(std::span(req.data(), req.size())));
  auto w = co_await WithContext(ctx, std::move(writing));
  if (!w) co_return Fail(w.error().wrap("realm server events"));
  http::ResponseHeadReader head(kMaxHead);
  auto reading = readHead(head, *conn);
  auto h = co_await WithContext(ctx, std::move(reading));
  if (!h) co_return Fail(h.error().wrap("realm server events"));
  const auto& rh = head.Head();
  if (rh.StatusCode != 200) {
    // The refusal's body is short and sized: read it for its code.
    std::string body;
    auto rest = head.TakeRest();
    body.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
    const size_t want = rh.Get("Content-Length").empty() ? 0 : size_t(std::stoul(rh.Get("Content-Length")));
    std::array<std::byte, 1024> buf{};
    while (body.size() < want && body.size() < 64 * 1024) {
      auto reading = conn->Read(buf);
      auto n = co_await WithContext(ctx, std::move(reading));
      if (!n) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return Fail(apiError(rh.StatusCode, body));
  }
  const bool chunked = http::ToLower(rh.Get("Transfer-Encoding")).find("chunked") != std::string::npos;
  co_return EventStreamPtr(std::make_unique<Stream>(std::move(conn), head.TakeRest(), chunked));
}

}  // namespace

Task<Result<EventStreamPtr>> Client::Events(Context ctx, const std::string& session) {
  auto s = co_await openEvents(std::move(ctx), opt_, url("/events"), session);
  co_return s;
}

namespace {

bool sessionLost(const Error& e) {
  const APIError* a = APIErrorOf(e);
  return a && a->Status == 401;
}

Task<void> answerPunch(ClientPtr client, std::string session, Punch p, PunchHandler onPunch, Context ctx) {
  co_await QuietCancellation();
  Addresses fresh = co_await onPunch(p);
  if (fresh.empty()) co_return;
  auto r = co_await client->Answer(ctx, session, p.nonce, std::move(fresh));
  if (!r) log::Debugln("[Realm] answer to punch failed: {}", r.error().message());
}

Task<void> heartbeatLoop(ClientPtr client, std::string session, AddressSource addresses, ServeOptions o, Context ctx,
                         std::shared_ptr<std::atomic<bool>> lost) {
  co_await QuietCancellation();
  for (;;) {
    auto sleep = Sleep(o.HeartbeatEvery);
    auto done = ctx.Done();
    auto r = co_await OnStrand(std::move(sleep) || std::move(done));
    if (r.index() != 0) co_return;
    std::optional<Addresses> now;
    if (addresses) {
      auto a = co_await addresses(ctx);
      if (a && !a->empty()) now = std::move(*a);
    }
    auto hb = co_await client->Heartbeat(ctx, session, std::move(now));
    if (!hb) {
      log::Debugln("[Realm] heartbeat failed: {}", hb.error().message());
      if (sessionLost(hb.error())) {
        *lost = true;
        co_return;
      }
    }
  }
}

}  // namespace

Task<Result<void>> Serve(Context ctx, ClientPtr client, AddressSource addresses, PunchHandler onPunch, ServeOptions o) {
  co_await QuietCancellation();
  bool first = true;
  auto ex = co_await asio::this_coro::executor;
  while (!ctx.IsDone()) {
    auto a = co_await addresses(ctx);
    if (!a) {
      if (first) co_return Fail(a.error());
      auto sleep = Sleep(o.RetryAfter);
      auto done = ctx.Done();
      (void)co_await OnStrand(std::move(sleep) || std::move(done));
      continue;
    }
    auto reg = co_await client->Register(ctx, *a);
    if (!reg) {
      if (first && APIErrorOf(reg.error())) co_return Fail(reg.error());
      log::Debugln("[Realm] register failed: {}", reg.error().message());
      auto sleep = Sleep(o.RetryAfter);
      auto done = ctx.Done();
      (void)co_await OnStrand(std::move(sleep) || std::move(done));
      continue;
    }
    first = false;
    const std::string session = reg->SessionID;
    auto [hbCtx, stopHeartbeat] = Context::WithCancel(ctx);
    auto lost = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(ex, heartbeatLoop(client, session, addresses, o, hbCtx, lost), logOnError);
    // Streams until the session is gone (or ctx ends); a broken stream is opened again.
    while (!ctx.IsDone() && !*lost) {
      auto stream = co_await client->Events(ctx, session);
      if (!stream) {
        if (sessionLost(stream.error())) break;
        auto sleep = Sleep(o.RetryAfter);
        auto done = ctx.Done();
        (void)co_await OnStrand(std::move(sleep) || std::move(done));
        continue;
      }
      for (;;) {
        auto next = (*stream)->Next();
        auto ev = co_await WithContext(ctx, std::move(next));
        if (!ev) break;
        if (ev->punch) asio::co_spawn(ex, answerPunch(client, session, *ev->punch, onPunch, ctx), logOnError);
      }
      (*stream)->Close();
      if (ctx.IsDone()) break;
      // The service ends a stream when the session ends: find out which it was.
      auto hb = co_await client->Heartbeat(ctx, session, std::nullopt);
      if (!hb && sessionLost(hb.error())) break;
    }
    stopHeartbeat();
    if (ctx.IsDone()) {
      // Free the name at once rather than after the TTL; the caller's context is over.
      auto [bye, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
      (void)co_await client->Deregister(bye, session);
      cancel();
      break;
    }
  }
  co_return Result<void>{};
}

}  // namespace lunvo::transport::hysteria2::realm
