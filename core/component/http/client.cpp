#include "component/http/client.h"

#include <algorithm>
#include <strings.h>

#include <boost/beast/http.hpp>

#include "component/http/response_head.h"
#include "component/http/tls_conn.h"

namespace lunvo::component::http {

namespace beasthttp = boost::beast::http;

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    // Header names match without regard to case, and the first match wins. A missing header and an
    // empty one both give an empty string.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

std::string DefaultPort(const URL& u) {
  if (!u.Port.empty()) return u.Port;
  if (u.Scheme == "http") return "80";
  if (u.Scheme == "https") return "443";
  return {};
}

namespace {

// Beast's default header limit, which bounded the answer's head before the shared reader did.
constexpr size_t kMaxResponseHead = 8192;

std::string addressOf(const URL& u) {
  // A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
  // with port 8080 becomes "[::1]:8080".
  std::string host = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  return host + ":" + DefaultPort(u);
}

std::string requestText(const Request& req) {
  std::string s = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.Method, req.Url.RequestURI(),
                              req.Host.empty() ? req.Url.HostHeader() : req.Host);
  bool agent = false, length = false;
  for (const auto& [k, v] : req.Headers) {
    if (::strcasecmp(k.c_str(), "User-Agent") == 0) {
      agent = true;
      if (v.empty()) continue;  // an empty agent means none is sent
    }
    if (::strcasecmp(k.c_str(), "Content-Length") == 0) length = true;
    s += fmt::format("{}: {}\r\n", k, v);
  }
  if (!agent) s += "User-Agent: lunvo\r\n";
  if (!req.Body.empty() && !length) s += fmt::format("Content-Length: {}\r\n", req.Body.size());
  s += "\r\n";
  s += req.Body;
  return s;
}

// Only the address serves as the tag; the value is not read.
const char kBodyReadTag = 0;

struct Exchange {
  Response resp;
  bool keepAlive = false;
};

// Writes the request and parses the response from conn.
Task<Result<Exchange>> exchange(NetConn& conn, const Request& req, size_t maxBody) {
  std::string text = requestText(req);
  auto w = co_await conn.Write(std::as_bytes(std::span(text.data(), text.size())));
  if (!w) co_return Fail(w.error());
  ResponseHeadReader head(kMaxResponseHead);
  head.BodyParser().body_limit(maxBody);
  // The answer to HEAD may announce a length but has no body. Without this the parser would wait
  // for bytes that do not come.
  if (req.Method == "HEAD") head.BodyParser().skip(true);
  if (auto h = co_await head.Read(conn); !h) {
    if (auto f = FaultOf(h.error())) co_return Failf("http: malformed response: {}", f->beast.message());
    co_return Fail(h.error());
  }
  beasthttp::response_parser<beasthttp::string_body> parser(std::move(head.BodyParser()));
  parser.body_limit(maxBody);
  // Lets one put carry on into the body instead of stopping after each element.
  parser.eager(true);
  const auto rest = head.Rest();
  // Reading the head may have taken the first bytes of the body along. They are fed to the parser
  // before anything more is read.
  std::string pending(reinterpret_cast<const char*>(rest.data()), rest.size());
  std::vector<std::byte> buf(16384);
  while (!parser.is_done()) {
    if (!pending.empty()) {
      boost::system::error_code ec;
      size_t used = parser.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      // need_more is not a failure: the unused bytes stay in pending and are offered again
      // together with the next read.
      if (ec && ec != beasthttp::error::need_more)
        co_return Fail(BodyReadError(Error::New(fmt::format("http: malformed response: {}", ec.message()))));
      if (parser.is_done()) break;
      if (used > 0 && !pending.empty() && !ec) continue;
    }
    auto n = co_await conn.Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) {
        boost::system::error_code ec;
        // A body with neither a length nor chunks ends when the peer closes, and the parser
        // accepts that. If it expected more, the answer was cut short and becomes UnexpectedEOF.
        parser.put_eof(ec);
        if (!ec && parser.is_done()) break;
        co_return Fail(BodyReadError(errors::UnexpectedEOF()));
      }
      co_return Fail(BodyReadError(n.error()));
    }
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  Exchange ex;
  auto& msg = parser.get();
  ex.resp.StatusCode = int(msg.result_int());
  ex.resp.Status = fmt::format("{} {}", msg.result_int(), std::string(msg.reason()));
  for (const auto& f : msg) ex.resp.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  ex.resp.Body = std::move(msg.body());
  // Bytes left after the answer also rule out reuse, since they would be taken for the start of
  // the next response.
  ex.keepAlive = parser.keep_alive() && pending.empty();
  co_return ex;
}

}  // namespace

Error BodyReadError(Error e) { return Error::Tagged(e.message(), &kBodyReadTag, e); }
bool IsBodyReadError(const Error& e) { return bool(e.FindTag(&kBodyReadTag)); }

NetConnPtr Client::takeIdle(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto now = std::chrono::steady_clock::now();
  while (!it->second.empty()) {
    // The newest connection is tried first. Entries are added in time order, so if it has expired
    // the older ones have too, and the loop closes them all.
    Idle i = std::move(it->second.back());
    it->second.pop_back();
    if (now - i.since < opt_.IdleConnTimeout) return std::move(i.conn);
    (void)i.conn->Close();
  }
  return nullptr;
}

void Client::putIdle(const std::string& key, NetConnPtr conn) {
  std::lock_guard lk(mu_);
  size_t total = 0;
  for (const auto& [k, v] : idle_) total += v.size();
  // The limit covers all keys together. When it is reached the returning connection is closed, and
  // none already waiting is pushed out.
  if (total >= opt_.MaxIdleConns) {
    (void)conn->Close();
    return;
  }
  idle_[key].push_back(Idle{std::move(conn), std::chrono::steady_clock::now()});
}

void Client::CloseIdleConnections() {
  std::map<std::string, std::vector<Idle>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(idle_);
  }
  for (auto& [k, v] : all) {
    for (auto& i : v) (void)i.conn->Close();
  }
}

Task<Result<NetConnPtr>> Client::connect(Context ctx, const URL& u) {
  if (!opt_.Dial) co_return Fail("http: no dial function");
  auto c = co_await opt_.Dial(ctx, "tcp", addressOf(u));
  if (!c) co_return Fail(c.error());
  if (u.Scheme != "https") co_return std::move(*c);
  tls::Config cfg = opt_.TLS.value_or(tls::Config{});
  if (cfg.ServerName.empty()) cfg.ServerName = u.Host;
  // exchange speaks only HTTP/1.1, so that is the protocol offered unless the configuration names
  // others.
  if (cfg.NextProtos.empty()) cfg.NextProtos = {"http/1.1"};
  // The handshake gets its own time limit within the caller's context, so a silent peer cannot use
  // up the whole request time. cancel releases the timer.
  auto [hctx, cancel] = Context::WithTimeout(ctx, opt_.TLSHandshakeTimeout);
  auto t = co_await WithContext(hctx, ClientHandshake(std::move(*c), std::move(cfg)));
  cancel();
  co_return t;
}

Task<Result<Response>> Client::roundTrip(Context ctx, const Request& req) {
  if (req.Url.Scheme != "http" && req.Url.Scheme != "https") {
    co_return Failf("unsupported protocol scheme \"{}\"", req.Url.Scheme);
  }
  // The scheme is part of the key, so a plain connection is not reused for https on the same host
  // and port.
  const std::string key = req.Url.Scheme + "://" + addressOf(req.Url);
  NetConnPtr conn = takeIdle(key);
  if (!conn) {
    auto c = co_await connect(ctx, req.Url);
    if (!c) co_return Fail(c.error());
    conn = std::move(*c);
  }
  auto ex = co_await WithContext(ctx, exchange(*conn, req, opt_.MaxBodySize));
  // After a failure, part of a message may be left on the connection, so it is not kept.
  if (!ex) {
    (void)conn->Close();
    co_return Fail(ex.error());
  }
  if (ex->keepAlive) {
    putIdle(key, std::move(conn));
  } else {
    (void)conn->Close();
  }
  co_return std::move(ex->resp);
}

Task<Result<Response>> Client::Do(Context parent, Request req) {
  Context ctx = parent;
  Context::CancelFunc cancel;
  // One deadline covers all hops, not each of them.
  if (opt_.Timeout.count() > 0) std::tie(ctx, cancel) = Context::WithTimeout(parent, opt_.Timeout);
  Result<Response> r = Fail("http: no request sent");
  // Hop 0 is the original request and up to ten redirects follow. If the eleventh answer redirects
  // again, it is replaced by the error.
  for (int hop = 0; hop <= 10; ++hop) {
    r = co_await roundTrip(ctx, req);
    if (!r || !opt_.FollowRedirects) break;
    const int sc = r->StatusCode;
    if (sc != 301 && sc != 302 && sc != 303 && sc != 307 && sc != 308) break;
    std::string loc = r->Get("Location");
    if (loc.empty()) break;
    if (hop == 10) {
      r = Fail("stopped after 10 redirects");
      break;
    }
    if (loc.front() == '/') {
      // Only path and query change, and scheme and host stay: "/a?b=1" gives path "/a" and query
      // "b=1".
      req.Url.Path = loc.substr(0, loc.find('?'));
      req.Url.RawQuery = loc.find('?') == std::string::npos ? "" : loc.substr(loc.find('?') + 1);
    } else {
      auto next = ParseURL(loc);
      if (!next) {
        r = Fail(next.error());
        break;
      }
      req.Url = std::move(*next);
    }
    // 303 turns any method into GET, while 301 and 302 do so only for POST. 307 and 308 repeat the
    // method and body as they were.
    if (sc == 303 || ((sc == 301 || sc == 302) && req.Method == "POST")) {
      req.Method = "GET";
      req.Body.clear();
    }
  }
  cancel();
  co_return r;
}

}  // namespace lunvo::component::http
