#include "transport/hysteria2/masquerade/masquerade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/base/percent.h"
#include "common/base/strings.h"
#include "common/net/buffered_conn.h"
#include "component/h2/session.h"
#include "component/http/request_head.h"
#include "component/http/response_head.h"
#include "component/http/tls_conn.h"
#include "constant/safe_file.h"

namespace lunvo::transport::hysteria2::masquerade {

namespace h3 = transport::quic::h3;
namespace http = component::http;

namespace {

constexpr size_t kFileChunk = 64 * 1024;

struct Reply {
  int status = 200;
  std::string type;
  std::string body;
  bool headOnly = false;
  h3::Headers extra;
};

Task<void> send(h3::StreamPtr s, Reply r) {
  h3::Headers h = {{":status", std::to_string(r.status)}};
  if (!r.type.empty()) h.emplace_back("content-type", std::move(r.type));
  h.emplace_back("content-length", std::to_string(r.body.size()));
  for (auto& kv : r.extra) h.push_back(std::move(kv));
  auto sent = co_await s->Respond(std::move(h));
  if (!sent) co_return;
  if (!r.headOnly && !r.body.empty()) {
    auto w = co_await s->Write(std::as_bytes(std::span(r.body.data(), r.body.size())));
    if (!w) co_return;
  }
  s->CloseWrite();
}

// A short text page.
Reply page(int status, std::string_view text) {
  return Reply{status, "text/plain; charset=utf-8", std::string(text) + "\n", false, {}};
}

Task<void> notFound(h3::StreamPtr s) {
  co_await QuietCancellation();
  auto head = co_await s->Head();
  if (!head) co_return;
  const bool headOnly = h3::HeaderValue(*head, ":method") == "HEAD";
  Reply r{404, "text/plain; charset=utf-8", std::string(kNotFoundBody), headOnly, {}};
  co_await send(std::move(s), std::move(r));
}

std::string mimeOf(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes{
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},   {".pdf", "application/pdf"}};
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

struct Opened {
  constant::FileDescriptor fd;
  uint64_t size = 0;
  bool dir = false;
};

Result<Opened> openBeneath(const std::string& root, const std::string& rel) {
  auto fd = constant::OpenBeneath(root, rel, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(SysError("stat", errno));
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return Fail(SysError("open " + rel, ENOENT));
  return Opened{std::move(*fd), static_cast<uint64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

// The file a request path names: the cleaned path and what was opened; an error means 404.
struct Found {
  std::string clean;  // "/a/b" (a folder: with its index.html appended)
  Opened file;
  bool redirect = false;  // a folder asked for without its trailing slash
};

Result<Found> lookUp(const std::string& root, const std::string& decoded) {
  // Cleaned as an absolute path, ".." cannot climb above the top; the kernel's open beneath the
  // root then refuses links that lead out.
  std::string clean = constant::CleanPath("/" + decoded);
  std::string rel = clean == "/" ? "." : clean.substr(1);
  auto o = openBeneath(root, rel);
  if (!o) return Fail(o.error());
  Found f{clean, std::move(*o), false};
  if (!f.file.dir) return f;
  if (!decoded.empty() && decoded.back() != '/' && clean != "/") {
    f.redirect = true;
    return f;
  }
  const std::string index = rel == "." ? "index.html" : rel + "/index.html";
  auto i = openBeneath(root, index);
  if (!i) return Fail(i.error());
  if (i->dir) return Fail(SysError("open " + index, ENOENT));
  f.clean = clean == "/" ? "/index.html" : clean + "/index.html";
  f.file = std::move(*i);
  return f;
}

Task<void> serveFile(std::string root, h3::StreamPtr s) {
  co_await QuietCancellation();
  auto head = co_await s->Head();
  if (!head) co_return;
  const std::string method = h3::HeaderValue(*head, ":method");
  if (method != "GET" && method != "HEAD") {
    Reply r = page(405, "405 method not allowed");
    r.extra.emplace_back("allow", "GET, HEAD");
    co_await send(std::move(s), std::move(r));
    co_return;
  }
  std::string target = h3::HeaderValue(*head, ":path");
  target = target.substr(0, target.find_first_of("?#"));
  auto decoded = PercentDecode(target);
  if (!decoded || decoded->find('\0') != std::string::npos || (!decoded->empty() && decoded->front() != '/')) {
    Reply r = page(400, "400 bad request");
    co_await send(std::move(s), std::move(r));
    co_return;
  }
  std::function<Result<Found>()> find = [root, path = *decoded] { return lookUp(root, path); };
  auto found = co_await RunBlocking(std::move(find));
  if (!found) {
    Reply r = page(404, "404 page not found");
    co_await send(std::move(s), std::move(r));
    co_return;
  }
  if (found->redirect) {
    Reply r;
    r.status = 301;
    r.extra.emplace_back("location", target + "/");
    co_await send(std::move(s), std::move(r));
    co_return;
  }
  const uint64_t size = found->file.size;
  h3::Headers h = {{":status", "200"}, {"content-type", mimeOf(found->clean)}, {"content-length", std::to_string(size)}};
  auto r = co_await s->Respond(std::move(h));
  if (!r) co_return;
  if (method == "HEAD") {
    s->CloseWrite();
    co_return;
  }
  auto fd = std::make_shared<constant::FileDescriptor>(std::move(found->file.fd));
  uint64_t sent = 0;
  while (sent < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kFileChunk, size - sent));
    std::function<Result<std::string>()> readChunk = [fd, want, off = sent]() -> Result<std::string> {
      std::string b(want, '\0');
      const ssize_t n = ::pread(fd->get(), b.data(), want, static_cast<off_t>(off));
      if (n < 0) return Fail(SysError("read", errno));
      b.resize(static_cast<size_t>(n));
      return b;
    };
    auto chunk = co_await RunBlocking(std::move(readChunk));
    // A file cut short while it is sent: the stream is reset, so the client sees no complete body.
    if (!chunk || chunk->empty()) {
      s->Reset();
      co_return;
    }
    auto w = co_await s->Write(std::as_bytes(std::span(chunk->data(), chunk->size())));
    if (!w) co_return;
    sent += chunk->size();
  }
  s->CloseWrite();
}

bool hopByHop(std::string_view lowerName) {
  static constexpr std::string_view kNames[] = {"connection", "proxy-connection", "keep-alive", "te",
                                                "trailer",    "transfer-encoding", "upgrade",   "proxy-authenticate",
                                                "proxy-authorization"};
  for (auto n : kNames) {
    if (n == lowerName) return true;
  }
  return false;
}

// Idle upstream connections, by nothing but the one target: reused while fresh.
struct Proxy {
  http::URL target;
  ProxyOptions opt;
  std::mutex mu;
  struct Idle {
    NetConnPtr conn;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Idle> idle;  // guarded by mu
  // The HTTP/2 session to an https target that chose "h2"; every request shares it.
  std::shared_ptr<component::h2::Session> h2;  // guarded by mu
  static constexpr size_t kMaxIdle = 100;
  static constexpr auto kIdleFor = std::chrono::seconds(90);

  NetConnPtr take() {
    std::lock_guard lk(mu);
    const auto now = std::chrono::steady_clock::now();
    while (!idle.empty()) {
      Idle i = std::move(idle.back());
      idle.pop_back();
      if (now - i.since < kIdleFor) return std::move(i.conn);
      (void)i.conn->Close();
    }
    return nullptr;
  }
  void put(NetConnPtr c) {
    std::lock_guard lk(mu);
    if (idle.size() >= kMaxIdle) {
      (void)c->Close();
      return;
    }
    idle.push_back(Idle{std::move(c), std::chrono::steady_clock::now()});
  }
  std::shared_ptr<component::h2::Session> session() {
    std::lock_guard lk(mu);
    if (h2 && !h2->Accepting()) h2.reset();
    return h2;
  }
  ~Proxy() {
    for (auto& i : idle) (void)i.conn->Close();
    if (h2) h2->Close();
  }
};

Task<Result<NetConnPtr>> dialUpstream(std::shared_ptr<Proxy> p) {
  const http::URL& u = p->target;
  const std::string host = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), p->opt.Timeout);
  auto c = co_await p->opt.Dial(ctx, "tcp", host + ":" + http::DefaultPort(u));
  if (!c) co_return Fail(c.error());
  if (u.Scheme != "https") co_return std::move(*c);
  component::tls::Config cfg = p->opt.TLS.value_or(component::tls::Config{});
  if (cfg.ServerName.empty()) cfg.ServerName = u.Host;
  // HTTP/2 when the site takes it, as a browser would ask.
  if (cfg.NextProtos.empty()) cfg.NextProtos = {"h2", "http/1.1"};
  auto [hctx, hcancel] = Context::WithTimeout(ctx, std::chrono::seconds(10));
  auto handshake = http::ClientHandshake(std::move(*c), std::move(cfg));
  auto t = co_await WithContext(hctx, std::move(handshake));
  co_return t;
}

bool choseH2(NetConn& conn) {
  auto* tls = dynamic_cast<http::TlsConn*>(&conn);
  return tls && tls->NegotiatedProtocol() == "h2";
}

// One request over the shared HTTP/2 session; the answer streams to the client.
Task<void> overH2(std::shared_ptr<Proxy> p, std::shared_ptr<component::h2::Session> session, h3::StreamPtr s,
                  component::h2::Headers headers, std::string body, bool headOnly) {
  auto opened = session->Open(headers, !body.empty());
  if (!opened) {
    Reply r;
    r.status = 502;
    co_await send(std::move(s), std::move(r));
    co_return;
  }
  component::h2::StreamPtr up = std::move(*opened);
  if (!body.empty()) {
    auto w = co_await up->Write(std::as_bytes(std::span(body.data(), body.size())));
    if (!w) {
      Reply r;
      r.status = 502;
      co_await send(std::move(s), std::move(r));
      co_return;
    }
    up->CloseWrite();
  }
  auto head = co_await up->Head();
  if (!head) {
    Reply r;
    r.status = 502;
    co_await send(std::move(s), std::move(r));
    co_return;
  }
  h3::Headers h = {{":status", component::h2::HeaderValue(*head, ":status")}};
  for (const auto& [k, v] : *head) {
    if (k.empty() || k.front() == ':' || hopByHop(k)) continue;
    h.emplace_back(k, v);
  }
  auto r = co_await s->Respond(std::move(h));
  if (!r) {
    up->Reset();
    co_return;
  }
  std::vector<std::byte> buf(32 * 1024);
  while (!headOnly) {
    auto n = co_await up->Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) break;
      s->Reset();  // a cut body must not look whole
      co_return;
    }
    auto w = co_await s->Write(std::span(buf).first(*n));
    if (!w) {
      up->Reset();
      co_return;
    }
  }
  s->CloseWrite();
  (void)p;
}

Task<Result<size_t>> readHead(http::ResponseHeadReader& head, common::net::BufReader& r) {
  auto got = co_await head.Read(r);
  if (!got) co_return Fail(got.error());
  co_return size_t(0);
}

// One exchange on conn: the request written, the response head read.
struct Exchange {
  NetConnPtr conn;
  std::unique_ptr<common::net::BufReader> r;
  http::ResponseHead head;
};

Task<Result<Exchange>> exchange(std::shared_ptr<Proxy> p, NetConnPtr conn, std::string request) {
  Exchange ex;
  ex.conn = std::move(conn);
  (void)ex.conn->SetDeadline(std::chrono::steady_clock::now() + p->opt.Timeout);
  auto w = co_await ex.conn->Write(std::as_bytes(std::span(request.data(), request.size())));
  if (!w) co_return Fail(w.error());
  ex.r = std::make_unique<common::net::BufReader>(*ex.conn);
  // Interim answers (103 Early Hints...) come before the final one; they are not passed on.
  for (int interim = 0; interim < 8; ++interim) {
    http::ResponseHeadReader head(16 * 1024);
    auto h = co_await readHead(head, *ex.r);
    if (!h) co_return Fail(h.error());
    ex.head = head.Head();
    if (ex.head.StatusCode >= 200 || ex.head.StatusCode == 101) co_return ex;
  }
  co_return Fail("masquerade: too many interim answers");
}

// Copies the body to the client: Content-Length bytes, chunked (decoded), or to the end. True
// when the body ended where its framing said (the connection may then be reused).
Task<bool> relayBody(Exchange& ex, h3::Stream& s, std::shared_ptr<Proxy> p, bool chunked,
                     std::optional<uint64_t> length) {
  std::vector<std::byte> buf(32 * 1024);
  auto fresh = [&] { (void)ex.conn->SetReadDeadline(std::chrono::steady_clock::now() + p->opt.Timeout); };
  if (!chunked) {
    uint64_t left = length.value_or(UINT64_MAX);
    while (left > 0) {
      fresh();
      auto n = co_await ex.r->Read(std::span(buf).first(size_t(std::min<uint64_t>(left, buf.size()))));
      if (!n) co_return !length && n.error().Is(errors::EOF_());
      if (*n == 0) continue;
      auto w = co_await s.Write(std::span(buf).first(*n));
      if (!w) co_return false;
      if (length) left -= *n;
    }
    co_return true;
  }
  for (;;) {
    fresh();
    std::string line;
    Error e = co_await http::ReadLine(*ex.r, line);
    if (e) co_return false;
    const std::string size(http::Trim(line.substr(0, line.find(';'))));
    if (size.empty() || size.size() > 15) co_return false;
    uint64_t n = 0;
    for (char c : size) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) co_return false;
      n = n * 16 + uint64_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    if (n == 0) break;
    while (n > 0) {
      fresh();
      auto got = co_await ex.r->Read(std::span(buf).first(size_t(std::min<uint64_t>(n, buf.size()))));
      if (!got || *got == 0) co_return false;
      auto w = co_await s.Write(std::span(buf).first(*got));
      if (!w) co_return false;
      n -= *got;
    }
    std::string crlf;
    Error ce = co_await http::ReadLine(*ex.r, crlf);
    if (ce || !http::Trim(crlf).empty()) co_return false;
  }
  for (;;) {  // trailers, dropped
    std::string line;
    Error e = co_await http::ReadLine(*ex.r, line);
    if (e) co_return false;
    if (http::Trim(line).empty()) co_return true;
  }
}

Task<void> proxyRequest(std::shared_ptr<Proxy> p, h3::StreamPtr s) {
  co_await QuietCancellation();
  auto head = co_await s->Head();
  if (!head) co_return;
  // The fields become lines of an HTTP/1.1 request: a line break in one would smuggle another.
  for (const auto& [k, v] : *head) {
    if ((k + v).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      Reply r = page(400, "400 bad request");
      co_await send(std::move(s), std::move(r));
      co_return;
    }
  }
  const std::string method = h3::HeaderValue(*head, ":method");
  if (method.empty() || method == "CONNECT") {
    Reply r = page(405, "405 method not allowed");
    co_await send(std::move(s), std::move(r));
    co_return;
  }
  const std::string path = h3::HeaderValue(*head, ":path");
  const size_t q = path.find('?');
  const std::string reqQuery = q == std::string::npos ? "" : path.substr(q + 1);
  http::URL u = p->target;
  u.Path = JoinURLPath(p->target.Path, path.substr(0, q));
  u.RawQuery = p->target.RawQuery.empty() || reqQuery.empty() ? p->target.RawQuery + reqQuery
                                                                : p->target.RawQuery + "&" + reqQuery;
  std::string host = h3::HeaderValue(*head, ":authority");
  if (host.empty()) host = h3::HeaderValue(*head, "host");
  if (host.empty()) host = u.HostHeader();
  const std::string target = http::EscapedPath(u.Path) + (u.RawQuery.empty() ? "" : "?" + u.RawQuery);
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host);
  component::h2::Headers h2headers = {{":method", method}, {":scheme", "https"}, {":authority", host}, {":path", target}};
  for (const auto& [k, v] : *head) {
    // The body goes with the head: an "expect" would only draw an interim 100 answer.
    if (k.empty() || k.front() == ':' || k == "host" || k == "content-length" || k == "expect" || hopByHop(k))
      continue;
    request += fmt::format("{}: {}\r\n", k, v);
    h2headers.emplace_back(k, v);
  }
  std::string body;
  std::vector<std::byte> buf(16 * 1024);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) break;
      co_return;
    }
    if (body.size() + *n > p->opt.MaxRequestBody) {
      Reply r = page(413, "413 request entity too large");
      co_await send(std::move(s), std::move(r));
      co_return;
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    request += fmt::format("Content-Length: {}\r\n", body.size());
    h2headers.emplace_back("content-length", std::to_string(body.size()));
  }
  request += "\r\n" + body;
  if (auto session = p->session()) {
    co_await overH2(p, std::move(session), std::move(s), std::move(h2headers), std::move(body), method == "HEAD");
    co_return;
  }

  // A kept connection the upstream closed meanwhile fails at once: one more try on a new one.
  Result<Exchange> ex = Fail("masquerade: no upstream");
  for (int attempt = 0; attempt < 2; ++attempt) {
    NetConnPtr conn = attempt == 0 ? p->take() : nullptr;
    const bool reused = bool(conn);
    if (!conn) {
      auto c = co_await dialUpstream(p);
      if (!c) break;
      conn = std::move(*c);
      if (choseH2(*conn)) {
        std::shared_ptr<component::h2::Session> session;
        {
          std::lock_guard lk(p->mu);
          // Another request may have made one meanwhile: keep the first, drop this connection.
          if (!p->h2 || !p->h2->Accepting()) p->h2 = component::h2::Session::Client(std::move(conn));
          session = p->h2;
        }
        if (conn) (void)conn->Close();
        co_await overH2(p, std::move(session), std::move(s), std::move(h2headers), std::move(body), method == "HEAD");
        co_return;
      }
    }
    ex = co_await exchange(p, std::move(conn), request);
    if (ex || !reused) break;
  }
  if (!ex) {
    Reply r;
    r.status = 502;
    co_await send(std::move(s), std::move(r));
    co_return;
  }
  const int status = ex->head.StatusCode;
  const bool headOnly = method == "HEAD";
  const bool bodyless = headOnly || status == 204 || status == 304 || status < 200;
  const std::string te = http::ToLower(ex->head.Get("Transfer-Encoding"));
  const bool chunked = !bodyless && te.find("chunked") != std::string::npos;
  std::optional<uint64_t> length;
  if (!bodyless && !chunked) {
    const std::string cl = ex->head.Get("Content-Length");
    if (!cl.empty()) {
      uint64_t n = 0;
      auto [ptr, err] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (err != std::errc() || ptr != cl.data() + cl.size()) {
        Reply r;
        r.status = 502;
        co_await send(std::move(s), std::move(r));
        co_return;
      }
      length = n;
    }
  }
  h3::Headers h = {{":status", std::to_string(status)}};
  for (const auto& [k, v] : ex->head.Headers) {
    std::string lower = http::ToLower(k);
    // The answer to HEAD has no body: its length is the upstream's own. Otherwise HTTP/3
    // frames the body and the length is given only when the upstream gave it.
    if ((lower == "content-length" && !headOnly && !length) || hopByHop(lower)) continue;
    h.emplace_back(std::move(lower), v);
  }
  auto r = co_await s->Respond(std::move(h));
  if (!r) co_return;
  bool whole = true;
  if (!bodyless) whole = co_await relayBody(*ex, *s, p, chunked, length);
  if (!whole) {
    // The client must not take a cut body for a whole one.
    s->Reset();
    co_return;
  }
  s->CloseWrite();
  const bool keep = ex->head.Version == 11 && http::ToLower(ex->head.Get("Connection")) != "close" &&
                    (bodyless || chunked || length) && ex->r->Buffered() == 0;
  (void)ex->conn->SetDeadline(kNoDeadline);
  if (keep) p->put(std::move(ex->conn));
  else (void)ex->conn->Close();
}

}  // namespace

Handler NotFound() {
  return [](h3::StreamPtr s) { return notFound(std::move(s)); };
}

Result<Handler> FileServer(const constant::path& paths, std::string_view root) {
  if (root.empty()) return Fail("masquerade: empty folder");
  // The folder is judged where its links lead: OpenSafeDir refuses one that ends outside every
  // safe root, and the folder then served is that real place.
  auto dir = constant::OpenSafeDir(paths, root, false);
  if (!dir) return Fail(dir.error());
  std::error_code ec;
  const std::string real = std::filesystem::canonical(paths.Resolve(root), ec).string();
  if (ec) return Fail(Error::FromCode("masquerade: " + paths.Resolve(root) + ": " + ec.message(), ec));
  if (!std::filesystem::is_directory(real, ec)) return Fail(SysError("masquerade: " + real, ENOTDIR));
  if (!paths.IsSafePath(real)) return Fail(paths.ErrNotSafePath(real));
  return Handler([real](h3::StreamPtr s) { return serveFile(real, std::move(s)); });
}

Result<Handler> ReverseProxy(http::URL target, ProxyOptions options) {
  if (target.Scheme != "http" && target.Scheme != "https")
    return Fail("unknown masquerade URL scheme: " + target.Scheme);
  if (!options.Dial) return Fail("masquerade: no dial function");
  auto p = std::make_shared<Proxy>();
  p->target = std::move(target);
  p->target.HasUser = p->target.HasPassword = false;
  p->opt = std::move(options);
  return Handler([p](h3::StreamPtr s) { return proxyRequest(p, std::move(s)); });
}

std::string JoinURLPath(std::string_view a, std::string_view b) {
  const bool as = !a.empty() && a.back() == '/';
  const bool bs = !b.empty() && b.front() == '/';
  if (as && bs) return std::string(a) + std::string(b.substr(1));
  if (!as && !bs) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::optional<std::string> FileURLPath(std::string_view url) {
  constexpr std::string_view kScheme = "file:";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return PercentDecode(rest);
}

}  // namespace lunvo::transport::hysteria2::masquerade
