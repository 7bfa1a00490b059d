#include "transport/hysteria2/masquerade/masquerade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "common/base/percent.h"
#include "common/base/strings.h"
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

struct Proxy {
  http::URL target;
  ProxyOptions opt;
  std::unique_ptr<http::Client> client;
};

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
  http::Request req;
  req.Method = h3::HeaderValue(*head, ":method");
  if (req.Method.empty() || req.Method == "CONNECT") {
    Reply r = page(405, "405 method not allowed");
    co_await send(std::move(s), std::move(r));
    co_return;
  }
  const std::string path = h3::HeaderValue(*head, ":path");
  const size_t q = path.find('?');
  const std::string reqPath = path.substr(0, q);
  const std::string reqQuery = q == std::string::npos ? "" : path.substr(q + 1);
  req.Url = p->target;
  req.Url.HasUser = req.Url.HasPassword = false;
  req.Url.Path = JoinURLPath(p->target.Path, reqPath);
  if (p->target.RawQuery.empty() || reqQuery.empty()) req.Url.RawQuery = p->target.RawQuery + reqQuery;
  else req.Url.RawQuery = p->target.RawQuery + "&" + reqQuery;
  req.Host = h3::HeaderValue(*head, ":authority");
  if (req.Host.empty()) req.Host = h3::HeaderValue(*head, "host");
  for (const auto& [k, v] : *head) {
    if (k.empty() || k.front() == ':' || k == "host" || k == "content-length" || hopByHop(k)) continue;
    req.Headers.emplace_back(k, v);
  }
  // An upstream that sees no agent must not be shown ours.
  bool agent = false;
  for (const auto& kv : req.Headers) agent = agent || kv.first == "user-agent";
  if (!agent) req.Headers.emplace_back("User-Agent", "");
  std::vector<std::byte> buf(16 * 1024);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) break;
      co_return;
    }
    if (req.Body.size() + *n > p->opt.MaxRequestBody) {
      Reply r = page(413, "413 request entity too large");
    co_await send(std::move(s), std::move(r));
      co_return;
    }
    req.Body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (!req.Body.empty()) req.Headers.emplace_back("Content-Length", std::to_string(req.Body.size()));
  const bool headOnly = req.Method == "HEAD";
  auto resp = co_await p->client->Do(Context::Background(), std::move(req));
  if (!resp) {
    Reply r;
    r.status = 502;
    co_await send(std::move(s), std::move(r));
    co_return;
  }
  h3::Headers h = {{":status", std::to_string(resp->StatusCode)}};
  for (const auto& [k, v] : resp->Headers) {
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The answer to HEAD has no body: its length is the upstream's own.
    if ((lower == "content-length" && !headOnly) || hopByHop(lower)) continue;
    h.emplace_back(std::move(lower), v);
  }
  const bool bodyless = headOnly || resp->StatusCode == 204 || resp->StatusCode == 304 || resp->StatusCode < 200;
  if (!bodyless) h.emplace_back("content-length", std::to_string(resp->Body.size()));
  auto r = co_await s->Respond(std::move(h));
  if (!r) co_return;
  if (!bodyless && !resp->Body.empty()) {
    auto w = co_await s->Write(std::as_bytes(std::span(resp->Body.data(), resp->Body.size())));
    if (!w) co_return;
  }
  s->CloseWrite();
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
  p->opt = std::move(options);
  http::ClientOptions co;
  co.Dial = p->opt.Dial;
  co.TLS = p->opt.TLS;
  co.Timeout = p->opt.Timeout;
  co.TLSHandshakeTimeout = std::chrono::seconds(10);
  co.IdleConnTimeout = std::chrono::seconds(90);
  co.MaxIdleConns = 100;
  co.FollowRedirects = false;
  co.MaxBodySize = p->opt.MaxResponseBody;
  p->client = std::make_unique<http::Client>(std::move(co));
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
