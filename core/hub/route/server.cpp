// The controller's HTTP/1.1 servers, the router, the CORS layer and the authentication check.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/rand.h>

#include "common/base/base64.h"
#include "common/base/netip.h"
#include "common/base/percent.h"
#include "common/base/strings.h"
#include "component/ca/key_pair_loader.h"
#include "component/ca/pool.h"
#include "component/h2/session.h"
#include "component/loopback/detector.h"
#include "constant/path.h"
#include "constant/safe_file.h"
#include "hub/route/internal.h"
#include "log/log.h"

namespace lunvo::hub::route {
namespace {

using generic_stream = asio::generic::stream_protocol;
using Socket = generic_stream::socket;
using Acceptor = asio::basic_socket_acceptor<generic_stream>;

struct State {
  std::mutex mu;  // guards the fields below
  std::shared_ptr<Engine> engine;
  std::string uiFolder;
};
State& state() {
  static State s;
  return s;
}

// Query-component decoding: "+" is a blank; a broken escape drops the pair like a URL parser.
std::optional<std::string> unescapeQuery(std::string_view s) { return PercentDecode(s, {.plusIsSpace = true}); }

}  // namespace

std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = unescapeQuery(part.substr(0, eq));
    auto v = unescapeQuery(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) continue;
    out.try_emplace(*k, *v);
  }
  return out;
}

namespace {

std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    segs.push_back(p.substr(i, j - i));
    i = j;
  }
  return segs;
}

// Matches path against a route pattern; fills params.
bool matchPattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params) {
  auto ps = splitPath(pattern);
  if (!ps.empty() && ps.back() == "*") {
    ps.pop_back();
    // The prefix must match; the rest is free.
    auto xs = splitPath(path);
    if (xs.size() < ps.size()) return false;
    for (size_t i = 0; i < ps.size(); ++i)
      if (ps[i] != xs[i]) return false;
    return true;
  }
  auto xs = splitPath(path);
  // A final "/" on a non-root path names another route ("/configs/" is not "/configs").
  if (path.size() > 1 && path.back() == '/') return false;
  if (xs.size() != ps.size()) return false;
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].size() > 2 && ps[i].front() == '{' && ps[i].back() == '}') {
      got[std::string(ps[i].substr(1, ps[i].size() - 2))] = std::string(xs[i]);
    } else if (ps[i] != xs[i]) {
      return false;
    }
  }
  params = std::move(got);
  return true;
}

class Router {
public:
  struct Entry {
    RouteEntry route;
    bool auth = false;
    bool mountPrefix = false;  // matches the path and everything below it
  };
  Config cfg;
  std::vector<Entry> entries;

  bool sameOrigin(const Exchange& ex, std::string_view origin) const {
    const std::string host(ex.req[http::field::host]);
    const std::string self = (ex.tls ? "https://" : "http://") + host;
    return AsciiLower(origin) == AsciiLower(self);
  }

  bool originAllowed(std::string_view origin) const {
    for (const auto& o : cfg.Cors.AllowOrigins) {
      if (o == "*") return true;
      if (AsciiLower(o) == AsciiLower(origin)) return true;
      // A single wildcard inside the pattern ("https://*.example.com").
      if (auto star = o.find('*'); star != std::string::npos) {
        auto pre = AsciiLower(std::string_view(o).substr(0, star));
        auto post = AsciiLower(std::string_view(o).substr(star + 1));
        auto lo = AsciiLower(origin);
        if (lo.size() >= pre.size() + post.size() && lo.starts_with(pre) && lo.ends_with(post)) return true;
      }
    }
    return false;
  }

  // The first look at every request: refusals that no origin or secret lifts, then CORS.
  // Returns true when the request was answered here.
  bool screen(Exchange& ex) const {
    // A request relayed by the engine's own proxy would carry the proxy's reach (a web page
    // or another user of the proxy) into the controller.
    // Without a secret, only a loopback Host is served: a page rebound to this address keeps
    // its own name in Host (and in Origin, which then looks like the same origin).
    if (ex.relayed || (cfg.Secret.empty() && !ex.unixSocket && !IsLoopbackHost(ex.req[http::field::host]))) {
      ex.Text(http::status::forbidden, "Forbidden\n");
      return true;
    }
    return applyCors(ex);
  }

  // Returns true when the CORS layer answered the request itself.
  bool applyCors(Exchange& ex) const {
    const std::string origin(ex.req[http::field::origin]);
    const bool preflight = ex.req.method() == http::verb::options &&
                           !ex.req[http::field::access_control_request_method].empty();
    if (cfg.Secret.empty()) {
      // Without a secret no other web origin may drive the controller: no cross-origin
      // grant, no private-network preflight, and a request naming another origin is refused.
      if (!origin.empty() && !sameOrigin(ex, origin)) {
        ex.Text(http::status::forbidden, "Forbidden\n");
        return true;
      }
      if (preflight) {
        ex.res.result(http::status::no_content);
        ex.res.set(http::field::vary, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
        ex.replied = true;
        return true;
      }
      return false;
    }
    if (preflight) {
      ex.res.result(http::status::no_content);
      ex.res.set(http::field::vary,
                 "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
                 "Access-Control-Request-Private-Network");
      ex.replied = true;
      if (origin.empty() || !originAllowed(origin)) return true;
      const std::string method(ex.req[http::field::access_control_request_method]);
      static const std::set<std::string> kMethods{"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
      if (!kMethods.contains(method)) return true;
      const std::string reqHeaders(ex.req[http::field::access_control_request_headers]);
      for (auto h : splitList(reqHeaders)) {
        auto lh = AsciiLower(h);
        if (lh != "content-type" && lh != "authorization" && lh != "origin" && lh != "accept") return true;
      }
      const bool pna = AsciiLower(ex.Header("Access-Control-Request-Private-Network")) == "true";
      if (pna && !cfg.Cors.AllowPrivateNetwork) return true;
      ex.res.set(http::field::access_control_allow_origin, allowAll() ? "*" : origin);
      ex.res.set(http::field::access_control_allow_methods, method);
      if (!reqHeaders.empty()) ex.res.set(http::field::access_control_allow_headers, reqHeaders);
      ex.res.set(http::field::access_control_max_age, "300");
      if (pna) ex.res.set("Access-Control-Allow-Private-Network", "true");
      return true;
    }
    ex.res.set(http::field::vary, "Origin");
    if (!origin.empty() && originAllowed(origin))
      ex.res.set(http::field::access_control_allow_origin, allowAll() ? "*" : origin);
    return false;
  }

  bool allowAll() const { return std::ranges::find(cfg.Cors.AllowOrigins, "*") != cfg.Cors.AllowOrigins.end(); }

  static std::vector<std::string> splitList(std::string_view s) {
    std::vector<std::string> out;
    while (!s.empty()) {
      auto c = s.find(',');
      auto part = s.substr(0, c);
      s = c == std::string_view::npos ? std::string_view() : s.substr(c + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (!part.empty()) out.emplace_back(part);
    }
    return out;
  }

  bool authorized(const Exchange& ex) const {
    if (cfg.Secret.empty()) return true;
    return Authorized(cfg.Secret, ex.req[http::field::upgrade] == "websocket", ex.Query("token"),
                      ex.req[http::field::authorization]);
  }

  // Finds the handler; fills ex's reply when there is none.
  Handler dispatch(Exchange& ex) const {
    bool pathKnown = false;
    for (const auto& e : entries) {
      std::map<std::string, std::string> params;
      bool hit = false;
      if (e.mountPrefix) {
        const auto& p = e.route.pattern;
        hit = ex.path == p || (ex.path.starts_with(p) && (p.back() == '/' || ex.path[p.size()] == '/'));
      } else {
        hit = matchPattern(e.route.pattern, ex.path, params);
      }
      if (!hit) continue;
      pathKnown = true;
      const std::string method(ex.req.method_string());
      if (!e.route.method.empty() && e.route.method != method) continue;
      if (e.auth && !authorized(ex)) {
        ex.Error(http::status::unauthorized, "Unauthorized");
        return nullptr;
      }
      ex.params = std::move(params);
      return e.route.handler;
    }
    if (pathKnown) {
      ex.res.result(http::status::method_not_allowed);
      ex.replied = true;
    } else {
      ex.Text(http::status::not_found, "404 page not found\n");
    }
    return nullptr;
  }
};

Task<void> hello(std::shared_ptr<Exchange> ex) {
  ex->JSON(http::status::ok, nlohmann::ordered_json{{"hello", "orvane"}});
  co_return;
}
Task<void> version(std::shared_ptr<Exchange> ex) {
  ex->JSON(http::status::ok, nlohmann::ordered_json{{"ulvi", true}, {"version", kVersion}});
  co_return;
}
Task<void> freeMemory(std::shared_ptr<Exchange> ex) {
  if (auto e = CurrentEngine()) e->FreeMemory();
  ex->res.result(http::status::ok);
  ex->replied = true;
  co_return;
}
Task<void> debugIndex(std::shared_ptr<Exchange> ex) {
  // The run-time pages this platform offers: the process's own status and memory maps.
  std::ifstream in("/proc/self/status");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ex->Text(http::status::ok, body);
  co_return;
}
Task<void> forbidden(std::shared_ptr<Exchange> ex) {
  ex->Text(http::status::forbidden, "Forbidden\n");
  co_return;
}
Task<void> uiRedirect(std::shared_ptr<Exchange> ex) {
  ex->res.result(http::status::temporary_redirect);
  ex->res.set(http::field::location, "/ui/");
  ex->replied = true;
  co_return;
}

std::string mimeOf(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> kTypes{
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},              {".webmanifest", "application/manifest+json"}};
  auto it = kTypes.find(p.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

std::optional<std::time_t> parseHttpDate(const std::string& s) {
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A name as one relative URL path segment.
std::string urlEscapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::optional<std::vector<ByteRange>> parseRanges(std::string_view h, uint64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  auto num = [](std::string_view t) -> std::optional<uint64_t> {
    uint64_t v = 0;
    if (t.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
    return v;
  };
  std::vector<ByteRange> out;
  bool any = false;
  while (!h.empty()) {
    auto comma = h.find(',');
    auto range = trim(h.substr(0, comma));
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    if (range.empty()) continue;
    any = true;
    auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto a = trim(range.substr(0, dash)), b = trim(range.substr(dash + 1));
    if (a.empty()) {  // the last n bytes
      auto n = num(b);
      if (!n) return std::nullopt;
      if (*n == 0 || size == 0) continue;
      out.push_back({*n >= size ? 0 : size - *n, size - 1});
      continue;
    }
    auto first = num(a);
    if (!first) return std::nullopt;
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto l = num(b);
      if (!l || *l < *first) return std::nullopt;
      last = std::min(*l, last);
    }
    if (*first >= size) continue;
    out.push_back({*first, last});
  }
  if (!any) return std::nullopt;
  return out;
}

namespace {

// The UI folder as an ordinary static file server: a folder answers with its "index.html" or
// else a listing; files carry Last-Modified and answer If-Modified-Since and byte ranges (several
// ranges as one multipart body).
Task<void> uiFiles(std::shared_ptr<Exchange> ex, std::string folder) {
  namespace fs = std::filesystem;
  std::string rel = ex->path.substr(3);  // drop "/ui"
  auto decoded = UnescapePathSegment(rel).value_or(rel);
  // The path is cleaned so that no ".." leaves the folder.
  fs::path clean;
  for (auto seg : splitPath(decoded)) {
    if (seg == "." || seg.empty()) continue;
    if (seg == "..") {
      if (clean.has_parent_path()) clean = clean.parent_path();
      else clean.clear();
      continue;
    }
    clean /= std::string(seg);
  }
  const bool slash = decoded.ends_with('/');
  // A request for ".../index.html" is sent to its folder.
  if (!slash && clean.filename() == "index.html") {
    ex->res.result(http::status::moved_permanently);
    ex->res.set(http::field::location, "./");
    ex->replied = true;
    co_return;
  }
  struct Found {
    enum Kind { Missing, File, Listing, AddSlash, DropSlash } kind = Missing;
    std::string data, type;
    std::time_t mtime = 0;
  };
  // Everything is opened beneath the folder: a link that stays inside is followed, one that
  // leads out is as absent as a missing file, so neither its content nor its kind shows.
  auto read = [folder, clean, slash]() -> Found {
    Found f;
    auto openIn = [&](const fs::path& rel, int flags) {
      // A FIFO or a terminal in the folder must not hold the open (O_PATH takes no other flags).
      if (!(flags & O_PATH)) flags |= O_NOCTTY | O_NONBLOCK;
      return constant::OpenBeneath(folder, rel.empty() ? std::string(".") : rel.string(), flags);
    };
    auto statOf = [](const constant::FileDescriptor& fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) st.st_mode = 0;
      return st;
    };
    fs::path rel = clean;
    auto fd = openIn(rel, O_RDONLY);
    if (!fd) return f;
    struct stat st = statOf(*fd);
    if (S_ISDIR(st.st_mode)) {
      if (!slash) {
        f.kind = Found::AddSlash;
        return f;
      }
      auto index = openIn(rel / "index.html", O_RDONLY);
      struct stat ist {};
      if (index) ist = statOf(*index);
      if (index && S_ISREG(ist.st_mode)) {
        rel /= "index.html";
        fd = std::move(index);
        st = ist;
      } else {
        std::vector<std::pair<std::string, bool>> names;
        const int listed = ::dup(fd->get());
        DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (!d && listed >= 0) ::close(listed);
        if (d) {
          while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            // An entry that cannot be opened beneath the folder is not listed.
            auto entry = openIn(rel / n, O_PATH);
            if (!entry) continue;
            names.emplace_back(n, S_ISDIR(statOf(*entry).st_mode));
          }
          ::closedir(d);
        }
        std::ranges::sort(names);
        f.data = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
        for (const auto& [n, dir] : names) {
          const std::string shown = dir ? n + "/" : n;
          f.data += fmt::format("<a href=\"{}\">{}</a>\n", urlEscapeSegment(n) + (dir ? "/" : ""), htmlEscape(shown));
        }
        f.data += "</pre>\n";
        f.type = "text/html; charset=utf-8";
        f.kind = Found::Listing;
        f.mtime = st.st_mtime;
        return f;
      }
    } else if (slash) {
      // A file asked for as a folder.
      if (S_ISREG(st.st_mode)) f.kind = Found::DropSlash;
      return f;
    }
    if (!S_ISREG(st.st_mode)) return f;
    std::string data;
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return f;
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    f.data = std::move(data);
    f.type = mimeOf(rel);
    f.mtime = st.st_mtime;
    f.kind = Found::File;
    return f;
  };
  auto found = co_await RunBlocking(std::move(read));
  switch (found.kind) {
    case Found::Missing:
      ex->Text(http::status::not_found, "404 page not found\n");
      co_return;
    case Found::AddSlash:
    case Found::DropSlash: {
      // Relative to the request, as a browser resolves it.
      const std::string base = clean.empty() ? std::string() : clean.filename().string();
      ex->res.result(http::status::moved_permanently);
      ex->res.set(http::field::location,
                  found.kind == Found::AddSlash ? urlEscapeSegment(base) + "/" : "../" + urlEscapeSegment(base));
      ex->replied = true;
      co_return;
    }
    default:
      break;
  }
  const std::string modified = httpDate(found.mtime);
  ex->res.set(http::field::last_modified, modified);
  if (auto ims = parseHttpDate(ex->Header(http::field::if_modified_since)); ims && found.mtime <= *ims) {
    ex->res.result(http::status::not_modified);
    ex->replied = true;
    co_return;
  }
  ex->res.set(http::field::content_type, found.type);
  if (found.kind == Found::File) {
    ex->res.set(http::field::accept_ranges, "bytes");
    const std::string range = ex->Header(http::field::range);
    const std::string ifRange = ex->Header(http::field::if_range);
    // If-Range names the version the client holds: another version gets the whole file.
    if (!range.empty() && (ifRange.empty() || ifRange == modified)) {
      const uint64_t size = found.data.size();
      if (auto ranges = parseRanges(range, size)) {
        uint64_t total = 0;
        for (const auto& r : *ranges) total += r.last - r.first + 1;
        if (ranges->empty()) {
          ex->res.set(http::field::content_range, fmt::format("bytes */{}", size));
          ex->Text(http::status::range_not_satisfiable, "invalid range: failed to overlap\n");
          co_return;
        }
        if (ranges->size() == 1) {
          const auto& r = ranges->front();
          ex->res.result(http::status::partial_content);
          ex->res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", r.first, r.last, size));
          ex->res.body() = found.data.substr(r.first, r.last - r.first + 1);
          ex->replied = true;
          co_return;
        }
        // Several ranges that together ask for no more than the file: one multipart body.
        // More than that (overlapping ranges) gets the whole file.
        if (total <= size) {
          unsigned char rnd[12];
          RAND_bytes(rnd, sizeof rnd);
          std::string boundary;
          for (unsigned char c : rnd) boundary += fmt::format("{:02x}", c);
          std::string body;
          for (const auto& r : *ranges) {
            body += fmt::format("--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", boundary, r.first,
                                r.last, size, found.type);
            body.append(found.data, r.first, r.last - r.first + 1);
            body += "\r\n";
          }
          body += fmt::format("--{}--\r\n", boundary);
          ex->res.result(http::status::partial_content);
          ex->res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
          ex->res.body() = std::move(body);
          ex->replied = true;
          co_return;
        }
      }
    }
  }
  ex->res.result(http::status::ok);
  ex->res.body() = std::move(found.data);
  ex->replied = true;
}

std::shared_ptr<Router> buildRouter(const Config& cfg) {
  auto r = std::make_shared<Router>();
  r->cfg = cfg;
  std::vector<RouteEntry> control;
  control.push_back({"GET", "/", hello});
  control.push_back({"GET", "/version", version});
  AddControlRoutes(control, cfg);
  if (cfg.Secret.empty()) {
    // Replacing or restarting the executable is for a controller that knows its caller.
    for (auto& c : control) {
      if (c.pattern == "/restart" || c.pattern == "/upgrade" || c.pattern.starts_with("/upgrade/")) c.handler = forbidden;
    }
  }
  if (cfg.IsDebug) {
    control.push_back({"PUT", "/debug/gc", freeMemory});
    control.push_back({"", "/debug/*", debugIndex});
  }
  for (auto& c : control) r->entries.push_back({std::move(c), true, false});
  std::string ui;
  {
    std::lock_guard lk(state().mu);
    ui = state().uiFolder;
  }
  if (!ui.empty()) {
    r->entries.push_back({{"GET", "/ui", uiRedirect}, false, false});
    auto files = [ui](std::shared_ptr<Exchange> ex) { return uiFiles(std::move(ex), ui); };
    r->entries.push_back({{"GET", "/ui/", files}, false, true});
  }
  if (!cfg.DohServer.empty() && cfg.DohServer.front() == '/') {
    static const std::set<std::string> kTaken{"/", "/logs", "/traffic", "/memory", "/connections", "/configs",
                                              "/proxies", "/group", "/providers", "/rules", "/cache", "/dns",
                                              "/storage", "/restart", "/upgrade", "/debug", "/version"};
    std::string p = cfg.DohServer;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (kTaken.contains(p) || (!ui.empty() && p == "/ui")) {
      log::Errorln("External controller DoH path {} is already used by the controller", cfg.DohServer);
    } else {
      // The DNS-over-HTTPS path comes first so that it wins over the 404/405 of the table.
      r->entries.insert(r->entries.begin(), Router::Entry{{"", p, DohHandler()}, false, true});
    }
  }
  return r;
}

// ---- one running server ----

std::mutex gTimeoutsMu;
ServerTimeouts gTimeouts;  // guarded by gTimeoutsMu

// Closes a connection's socket when a deadline passes. Armed and disarmed on the connection's
// strand, where its timer's handler runs too, so the close never races the session.
class Watchdog {
public:
  Watchdog(asio::any_io_executor strand, std::shared_ptr<Socket> sock)
      : st_(std::make_shared<State>(strand, std::move(sock))) {}
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(std::chrono::milliseconds d) {
    const uint64_t gen = ++st_->gen;
    st_->timer.expires_after(d);
    st_->timer.async_wait([st = st_, gen](error_code ec) {
      if (ec || st->gen != gen) return;
      st->fired = true;
      error_code ignored;
      st->sock->shutdown(asio::socket_base::shutdown_both, ignored);
      st->sock->close(ignored);
    });
  }
  void Disarm() {
    ++st_->gen;
    st_->timer.cancel();
  }
  bool Fired() const { return st_->fired; }

private:
  struct State {
    State(asio::any_io_executor ex, std::shared_ptr<Socket> s) : timer(ex), sock(std::move(s)) {}
    asio::steady_timer timer;
    std::shared_ptr<Socket> sock;
    uint64_t gen = 0;
    bool fired = false;
  };
  std::shared_ptr<State> st_;
};

std::optional<AddrPort> ipEndpoint(const generic_stream::endpoint& ep) {
  const int family = ep.data()->sa_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  asio::ip::tcp::endpoint tep;
  std::memcpy(tep.data(), ep.data(), std::min<size_t>(ep.size(), sizeof(sockaddr_in6)));
  return AddrPort::FromAsio(tep);
}

// True when the peer is the far end of one of the engine's own outbound connections. Asked
// once the request's bytes have arrived: a relayed connection is recorded before the relay
// writes anything into it.
bool relayedBy(const Socket& sock) {
  error_code e1, e2;
  auto peer = sock.remote_endpoint(e1);
  auto local = sock.local_endpoint(e2);
  if (e1 || e2) return false;
  auto p = ipEndpoint(peer), l = ipEndpoint(local);
  return p && l && component::loopback::IsOwnConnection(*p, *l);
}

constexpr uint64_t kMaxBody = 8u << 20;  // storage bodies are checked for validity before their size

class Server : public std::enable_shared_from_this<Server> {
public:
  Server(asio::any_io_executor ex, std::shared_ptr<Router> router, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : ex_(ex), strand_(asio::make_strand(ex)), acceptor_(strand_), router_(std::move(router)), tls_(std::move(tls)),
        timeouts_(GetServerTimeouts()) {}

  // The server of the Unix socket: only local processes with access to the file reach it.
  void MarkUnix() { unix_ = true; }
  // The registration of the listening port with the loop-back detector, dropped on Close, so
  // the engine's proxy refuses to dial the controller.
  void HoldOwnPort(std::shared_ptr<void> registration) {
    std::lock_guard lk(mu_);
    ownPort_ = std::move(registration);
  }

  Acceptor& acceptor() { return acceptor_; }
  // Keeps what the TLS context's callbacks point at alive as long as the server.
  void Keep(std::shared_ptr<void> v) { keep_ = std::move(v); }

  void Start() { asio::co_spawn(strand_, acceptLoop(shared_from_this()), logOnError); }

  // Stops the listener and drops every open connection at once; connections a handler took
  // over stay open.
  void Close() {
    std::vector<std::pair<std::shared_ptr<Socket>, asio::any_io_executor>> open;
    std::shared_ptr<void> ownPort;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto& [id, s] : conns_) open.push_back(s);
      conns_.clear();
      ownPort = std::move(ownPort_);
    }
    // The listener is closed before Close returns, so a new server can bind the same address
    // at once; the close itself runs on the acceptor's strand.
    auto self = shared_from_this();
    if (strand_.running_in_this_thread()) {
      error_code ec;
      acceptor_.close(ec);
    } else {
      std::promise<void> done;
      auto closed = done.get_future();
      asio::post(strand_, [self, &done] {
        error_code ec;
        self->acceptor_.close(ec);
        done.set_value();
      });
      closed.wait();
    }
    for (auto& [sock, strand] : open) {
      asio::post(strand, [sock] {
        error_code ec;
        sock->shutdown(asio::socket_base::shutdown_both, ec);
        sock->close(ec);
      });
    }
  }

private:
  static Task<void> acceptLoop(std::shared_ptr<Server> self) {
    co_await QuietCancellation();
    for (;;) {
      auto connStrand = asio::make_strand(self->ex_);
      auto [ec, sock] = co_await self->acceptor_.async_accept(connStrand, use_result);
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        bool closed;
        {
          std::lock_guard lk(self->mu_);
          closed = self->closed_;
        }
        if (closed) co_return;
        continue;
      }
      ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
      auto s = std::make_shared<Socket>(std::move(sock));
      uint64_t id;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) co_return;
        id = ++self->nextId_;
        self->conns_[id] = std::make_pair(s, asio::any_io_executor(connStrand));
      }
      if (self->tls_)
        asio::co_spawn(connStrand, tlsSession(self, s, id), logOnError);
      else
        asio::co_spawn(connStrand, session(self, s, s, id), logOnError);
    }
  }

  void forget(uint64_t id) {
    std::lock_guard lk(mu_);
    conns_.erase(id);
  }

  template <typename Stream>
  class SocketConn final : public RawConn {
  public:
    SocketConn(std::shared_ptr<Stream> stream, std::shared_ptr<Socket> s, asio::any_io_executor strand)
        : stream_(std::move(stream)), s_(std::move(s)), strand_(strand) {}
    ~SocketConn() override { Close(); }
    Task<Result<void>> Write(std::string data) override {
      co_await QuietCancellation();
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(data), use_result);
      if (ec) co_return Result<void>(std::unexpected(FromErrorCode(ec)));
      co_return Result<void>{};
    }
    void Close() override {
      auto s = s_;
      asio::post(strand_, [s] {
        error_code ec;
        s->shutdown(asio::socket_base::shutdown_both, ec);
        s->close(ec);
      });
    }

  private:
    std::shared_ptr<Stream> stream_;
    std::shared_ptr<Socket> s_;
    asio::any_io_executor strand_;
  };

  using TlsStream = asio::ssl::stream<Socket&>;

  static Task<void> tlsSession(std::shared_ptr<Server> self, std::shared_ptr<Socket> sock, uint64_t id) {
    co_await QuietCancellation();
    auto tls = std::make_shared<TlsStream>(*sock, *self->tls_);
    auto strand = co_await asio::this_coro::executor;
    error_code ec;
    {
      Watchdog dog(strand, sock);
      dog.Arm(self->timeouts_.TLSHandshake);
      auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, use_result);
      ec = hec;
      if (dog.Fired()) ec = asio::error::timed_out;
    }
    if (ec) {
      self->forget(id);
      error_code ignored;
      sock->close(ignored);
      co_return;
    }
    const unsigned char* proto = nullptr;
    unsigned int protoLen = 0;
    SSL_get0_alpn_selected(tls->native_handle(), &proto, &protoLen);
    if (protoLen == 2 && proto[0] == 'h' && proto[1] == '2') {
      co_await h2Session(self, tls, sock, id, relayedBy(*sock));
      co_return;
    }
    co_await session(self, tls, sock, id);
  }

  // The TLS stream as the HTTP/2 session's connection; its reads and writes run on the
  // connection's strand.
  class TlsNetConn final : public NetConn {
  public:
    TlsNetConn(std::shared_ptr<TlsStream> tls, std::shared_ptr<Socket> sock, asio::any_io_executor strand)
        : tls_(std::move(tls)), sock_(std::move(sock)), strand_(strand) {}
    Task<Result<size_t>> Read(std::span<std::byte> buf) override {
      co_await QuietCancellation();
      auto [ec, n] = co_await tls_->async_read_some(asio::buffer(buf.data(), buf.size()), use_result);
      if (ec) co_return std::unexpected(FromErrorCode(ec));
      co_return n;
    }
    Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
      co_await QuietCancellation();
      auto [ec, n] = co_await asio::async_write(*tls_, asio::buffer(buf.data(), buf.size()), use_result);
      if (ec) co_return std::unexpected(FromErrorCode(ec));
      co_return n;
    }
    Result<void> Close() override {
      auto s = sock_;
      asio::post(strand_, [s] {
        error_code ec;
        s->shutdown(asio::socket_base::shutdown_both, ec);
        s->close(ec);
      });
      return {};
    }
    Addr LocalAddr() const override { return {}; }
    Addr RemoteAddr() const override { return {}; }
    Result<void> SetDeadline(Deadline) override { return {}; }
    Result<void> SetReadDeadline(Deadline) override { return {}; }
    Result<void> SetWriteDeadline(Deadline) override { return {}; }
    asio::any_io_executor GetExecutor() const override { return strand_; }

  private:
    std::shared_ptr<TlsStream> tls_;
    std::shared_ptr<Socket> sock_;
    asio::any_io_executor strand_;
  };

  class H2Conn final : public RawConn {
  public:
    explicit H2Conn(component::h2::StreamPtr st) : st_(std::move(st)) {}
    ~H2Conn() override { Close(); }
    Task<Result<void>> Write(std::string data) override {
      auto r = co_await st_->Write(std::as_bytes(std::span(data.data(), data.size())));
      if (!r) co_return std::unexpected(r.error());
      co_return Result<void>{};
    }
    void Close() override { st_->CloseWrite(); }
    bool FramedHead() const override { return true; }
    Result<void> RespondHead(int status, const std::vector<std::pair<std::string, std::string>>& headers) override {
      component::h2::Headers h{{":status", std::to_string(status)}};
      // HTTP/2 field names are lower case.
      for (auto [name, value] : headers) {
        name = AsciiLower(name);
        h.emplace_back(std::move(name), std::move(value));
      }
      return st_->Respond(h);
    }

  private:
    component::h2::StreamPtr st_;
  };

  static Task<void> h2Session(std::shared_ptr<Server> self, std::shared_ptr<TlsStream> tls, std::shared_ptr<Socket> sock,
                              uint64_t id, bool relayed) {
    auto strand = co_await asio::this_coro::executor;
    auto conn = std::make_unique<TlsNetConn>(tls, sock, strand);
    std::weak_ptr<Server> weak = self;
    // The requests of a connection end with it.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Extended CONNECT carries the WebSocket form of the streams over HTTP/2.
    auto session = component::h2::Session::Server(
        std::move(conn),
        [weak, ctx, relayed](component::h2::StreamPtr st) { return h2Stream(weak.lock(), std::move(st), ctx, relayed); },
        component::h2::Session::ServerOptions{.ExtendedConnect = true});
    co_await session->Done();
    cancel();
    self->forget(id);
  }

  static Task<void> h2Stream(std::shared_ptr<Server> self, component::h2::StreamPtr st, Context ctx, bool relayed) {
    co_await QuietCancellation();
    if (!self) co_return;
    auto head = co_await st->Head();
    if (!head) co_return;
    auto ex = std::make_shared<Exchange>();
    ex->ctx = std::move(ctx);
    ex->tls = true;
    ex->relayed = relayed;
    ex->req.version(20);
    std::string target = "/", method, protocol;
    for (const auto& [k, v] : *head) {
      if (k == ":method") method = v;
      else if (k == ":path") target = v;
      else if (k == ":authority") ex->req.set(http::field::host, v);
      else if (k == ":protocol") protocol = v;
      else if (!k.empty() && k.front() != ':') ex->req.insert(k, v);
    }
    ex->req.target(target);
    if (method == "CONNECT" && protocol == "websocket") {
      // RFC 8441: the extended CONNECT stands for the HTTP/1.1 upgrade request; the router
      // and the authentication see it as one.
      ex->req.method(http::verb::get);
      ex->req.set(http::field::upgrade, "websocket");
      ex->h2WebSocket = true;
    } else {
      ex->req.method_string(method);
    }
    auto q = target.find('?');
    ex->path = target.substr(0, q);
    if (q != std::string::npos) ex->query = parseQuery(std::string_view(target).substr(q + 1));
    ex->takeOver = [st, ex = ex.get()]() -> std::shared_ptr<RawConn> {
      ex->tookOver = true;
      return std::make_shared<H2Conn>(st);
    };
    // The body is read only for a request that was let in. A CONNECT stream stays open in both
    // directions: there is no request body to wait for.
    Handler handler;
    if (!self->router_->screen(*ex)) handler = self->router_->dispatch(*ex);
    if (handler && method != "CONNECT") {
      std::string body;
      std::array<std::byte, 16384> buf;
      for (;;) {
        auto n = co_await st->Read(buf);
        if (!n) break;
        body.append(reinterpret_cast<const char*>(buf.data()), *n);
        if (body.size() > kMaxBody) {
          st->Reset();
          co_return;
        }
      }
      ex->req.body() = std::move(body);
    }
    if (handler) {
      // A stream the client resets ends the request's context, as its connection's end does.
      auto [reqCtx, cancel] = Context::WithCancel(ex->ctx);
      ex->ctx = reqCtx;
      auto stop = std::make_shared<asio::cancellation_signal>();
      auto watch = [](component::h2::StreamPtr st, std::shared_ptr<Context::CancelFunc> cancel,
                      std::shared_ptr<asio::cancellation_signal> /*keep*/) -> Task<void> {
        co_await QuietCancellation();
        co_await st->Closed();
        if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) (*cancel)();
      };
      asio::co_spawn(co_await asio::this_coro::executor,
                     watch(st, std::make_shared<Context::CancelFunc>(std::move(cancel)), stop),
                     asio::bind_cancellation_slot(stop->slot(), logOnError));
      co_await handler(ex);
      stop->emit(asio::cancellation_type::all);
    }
    if (ex->tookOver) co_return;
    ex->takeOver = nullptr;
    component::h2::Headers h{{":status", std::to_string(ex->res.result_int())}};
    for (const auto& f : ex->res) {
      std::string name(f.name_string());
      name = AsciiLower(name);
      if (name == "connection" || name == "keep-alive" || name == "transfer-encoding") continue;
      h.emplace_back(name, std::string(f.value()));
    }
    h.emplace_back("content-length", std::to_string(ex->res.body().size()));
    if (!st->Respond(h)) co_return;
    if (!ex->res.body().empty())
      (void)co_await st->Write(std::as_bytes(std::span(ex->res.body().data(), ex->res.body().size())));
    st->CloseWrite();
  }

  // Ends the request's context (through cancel) once the peer has closed its end. Linux
  // reports the peer's FIN as POLLRDHUP even with unread bytes queued before it; while such
  // bytes wait (a pipelined request, a TLS record) the socket stays readable, so the check
  // goes on by timer. Stopped through the coroutine's cancellation when the handler ends.
  static Task<void> watchPeer(std::shared_ptr<Socket> sock, std::shared_ptr<Context::CancelFunc> cancel,
                              std::shared_ptr<asio::cancellation_signal> /*keep*/) {
    co_await QuietCancellation();
    auto exec = co_await asio::this_coro::executor;
    bool pending = false;
    for (;;) {
      if (pending) {
        asio::steady_timer t(exec, std::chrono::milliseconds(100));
        if (auto [ec] = co_await t.async_wait(use_result); ec) co_return;
      } else if (auto [ec] = co_await sock->async_wait(asio::socket_base::wait_read, use_result); ec) {
        co_return;
      }
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      pollfd p{sock->native_handle(), POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) < 0) co_return;
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        (*cancel)();
        co_return;
      }
      pending = (p.revents & POLLIN) != 0;
    }
  }

  // Closing a socket with unread bytes resets the connection, which may destroy the reply
  // before the client reads it: the sending side is shut first and what the client still sends
  // is read and dropped, for a second and up to 1 MiB.
  static Task<void> drainBeforeClose(Socket& sock, Watchdog& dog) {
    co_await QuietCancellation();
    error_code ec;
    sock.shutdown(asio::socket_base::shutdown_send, ec);
    dog.Arm(std::chrono::seconds(1));
    std::array<char, 16384> junk;
    for (size_t total = 0; total < (1u << 20);) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(junk), use_result);
      if (rec) break;
      total += n;
    }
  }

  // Bytes the TLS layer has already decrypted count as a request that has begun.
  template <typename Stream>
  static bool decryptedPending(Stream& stream) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return SSL_pending(stream.native_handle()) > 0;
    } else {
      return false;
    }
  }

  // One connection's requests: each head is read under the head deadline, screened (CORS,
  // the Host and relay checks) and authenticated, and only then is its body read; a request
  // refused before its body ends the connection with the reply. A kept-alive connection waits
  // for its next request up to the idle time.
  template <typename Stream>
  static Task<void> session(std::shared_ptr<Server> self, std::shared_ptr<Stream> stream, std::shared_ptr<Socket> sock,
                            uint64_t id) {
    co_await QuietCancellation();
    auto strand = co_await asio::this_coro::executor;
    const ServerTimeouts limits = self->timeouts_;
    Watchdog dog(strand, sock);
    boost::beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      if (!first && buf.size() == 0 && !decryptedPending(*stream)) {
        dog.Arm(limits.Idle);
        auto [wec] = co_await sock->async_wait(asio::socket_base::wait_read, use_result);
        if (wec || dog.Fired()) break;
      }
      dog.Arm(limits.Head);
      http::request_parser<http::string_body> parser;
      // The body's size is judged once the request is let in.
      parser.body_limit(boost::none);
      parser.header_limit(64 * 1024);
      auto [ec, n] = co_await http::async_read_header(*stream, buf, parser, use_result);
      if (ec || dog.Fired()) break;
      dog.Disarm();
      auto ex = std::make_shared<Exchange>();
      ex->req = parser.get();
      ex->tls = self->tls_ != nullptr;
      ex->unixSocket = self->unix_;
      ex->relayed = !self->unix_ && relayedBy(*sock);
      std::string target(ex->req.target());
      auto q = target.find('?');
      ex->path = target.substr(0, q);
      if (ex->path.empty() || ex->path.front() != '/') ex->path = "/" + ex->path;
      if (q != std::string::npos) ex->query = parseQuery(std::string_view(target).substr(q + 1));
      ex->res.version(11);
      ex->takeOver = [self, stream, sock, id, strand, ex = ex.get()]() -> std::shared_ptr<RawConn> {
        self->forget(id);
        ex->tookOver = true;
        return std::make_shared<SocketConn<Stream>>(stream, sock, strand);
      };
      bool keepAlive = ex->req.keep_alive();
      bool unreadBody = false;
      Handler h;
      if (!self->router_->screen(*ex)) h = self->router_->dispatch(*ex);
      if (h && !parser.is_done()) {
        if (parser.content_length() && *parser.content_length() > kMaxBody) break;
        parser.body_limit(kMaxBody);
        dog.Arm(limits.Idle);
        if (AsciiLower(ex->Header(http::field::expect)) == "100-continue") {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          auto [cec, cn] = co_await http::async_write(*stream, cont, use_result);
          if (cec || dog.Fired()) break;
        }
        auto [bec, bn] = co_await http::async_read(*stream, buf, parser, use_result);
        if (bec || dog.Fired()) break;
        dog.Disarm();
        ex->req.body() = std::move(parser.get().body());
      } else if (!parser.is_done()) {
        // The unread body stays on the connection: it ends with this reply.
        keepAlive = false;
        unreadBody = true;
      }
      if (h) {
        // The request's context ends when the client goes away while the handler runs.
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        ex->ctx = ctx;
        auto stop = std::make_shared<asio::cancellation_signal>();
        // The watcher holds the signal: its slot must live as long as the coroutine.
        asio::co_spawn(strand, watchPeer(sock, std::make_shared<Context::CancelFunc>(std::move(cancel)), stop),
                       asio::bind_cancellation_slot(stop->slot(), logOnError));
        co_await h(ex);
        stop->emit(asio::cancellation_type::all);
      }
      if (ex->tookOver) co_return;
      ex->takeOver = nullptr;
      ex->res.keep_alive(keepAlive);
      ex->res.prepare_payload();
      dog.Arm(limits.Idle);
      auto [wec, wn] = co_await http::async_write(*stream, ex->res, use_result);
      if (!wec && !dog.Fired() && unreadBody) co_await drainBeforeClose(*sock, dog);
      if (wec || dog.Fired() || !keepAlive) break;
      dog.Disarm();
    }
    dog.Disarm();
    self->forget(id);
    error_code ec;
    sock->shutdown(asio::socket_base::shutdown_both, ec);
    sock->close(ec);
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  Acceptor acceptor_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<void> keep_;
  const ServerTimeouts timeouts_;
  bool unix_ = false;
  std::mutex mu_;
  std::shared_ptr<void> ownPort_;  // guarded by mu_
  bool closed_ = false;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::pair<std::shared_ptr<Socket>, asio::any_io_executor>> conns_;
};

struct Slots {
  std::mutex recreate;  // serialises ReCreateServer
  std::mutex mu;        // guards the slots
  std::shared_ptr<Server> tcp, tls, unix;
  std::string tcpAddr, tlsAddr, unixPath;
};
Slots& slots() {
  static Slots s;
  return s;
}

Result<asio::ip::tcp::endpoint> tcpEndpoint(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  std::string host = hp->host;
  if (host == "localhost") host = "127.0.0.1";
  int port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc{} || p != hp->port.data() + hp->port.size() || port < 0 || port > 65535)
    return std::unexpected(Error::New(fmt::format("listen tcp: lookup port {}: invalid port", hp->port)));
  asio::ip::address ip = asio::ip::address_v4::any();
  if (!host.empty()) {
    error_code e;
    ip = asio::ip::make_address(host, e);
    if (e) return std::unexpected(Error::New(fmt::format("listen tcp: {} is not an IP address", host)));
  }
  return asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(port));
}

Result<void> openAcceptor(Acceptor& acc, const generic_stream::endpoint& ep, bool reuse) {
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec && reuse) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
    return std::unexpected(FromErrorCode(ec));
  }
  return {};
}

// Opens server's acceptor on a TCP address ("host:port") and logs where it listens; the bound
// address, or none once the failure is logged. kind is "" or " tls", as the log lines name it.
std::optional<std::string> listenOnTcp(Server& server, const std::string& addr, std::string_view kind) {
  auto ep = tcpEndpoint(addr);
  Result<void> r = ep ? openAcceptor(server.acceptor(), generic_stream::endpoint(*ep), true)
                      : Result<void>(std::unexpected(ep.error()));
  if (!r) {
    log::Errorln("External controller{} listen error: {}", kind, r.error().message());
    return std::nullopt;
  }
  error_code ec;
  auto local = server.acceptor().local_endpoint(ec);
  asio::ip::tcp::endpoint tep;
  std::memcpy(tep.data(), local.data(), std::min<size_t>(local.size(), sizeof(sockaddr_in6)));
  std::string actual = JoinHostPort(tep.address().to_string(), tep.port());
  server.HoldOwnPort(component::loopback::RegisterOwnPort(AddrPort::FromAsio(tep)));
  log::Infoln("RESTful API{} listening at: {}", kind, actual);
  return actual;
}

void startTCP(const Config& cfg) {
  auto& s = slots();
  std::shared_ptr<Server> old;
  {
    std::lock_guard lk(s.mu);
    old = std::exchange(s.tcp, nullptr);
    s.tcpAddr.clear();
  }
  if (old) old->Close();
  if (cfg.Addr.empty()) return;
  auto server = std::make_shared<Server>(DefaultRuntime().executor(), buildRouter(cfg));
  auto actual = listenOnTcp(*server, cfg.Addr, "");
  if (!actual) return;
  server->Start();
  std::lock_guard lk(s.mu);
  s.tcp = server;
  s.tcpAddr = *actual;
}

// Makes dir (with its parents) or takes the existing one: it must belong to this process's
// user and is then made 0700. A folder of another user, or one shared on purpose (sticky,
// like /tmp), is refused.
Result<void> privateSocketFolder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) return Fail("the socket path has no folder");
  std::error_code fec;
  if (!fs::exists(dir, fec)) {
    fs::create_directories(dir, fec);
    if (fec) return Fail(SysError("mkdir " + dir.string(), fec.value()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a folder", dir.string());
  if (st.st_uid != ::geteuid()) return Failf("{} belongs to another user", dir.string());
  if (st.st_mode & S_ISVTX) return Failf("{} is a shared folder", dir.string());
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Fail(SysError("chmod " + dir.string(), errno));
  return {};
}

void startUnix(const Config& cfg) {
  namespace fs = std::filesystem;
  auto& s = slots();
  std::shared_ptr<Server> old;
  {
    std::lock_guard lk(s.mu);
    old = std::exchange(s.unix, nullptr);
    s.unixPath.clear();
  }
  if (old) old->Close();
  if (cfg.UnixAddr.empty()) return;
  const std::string path = constant::Path().Resolve(cfg.UnixAddr);
  const fs::path dir = fs::path(path).parent_path();
  // Only the owner may reach the socket's folder, so the socket is never reachable by others,
  // not even between its bind and its chmod.
  if (auto r = privateSocketFolder(dir); !r) {
    log::Errorln("External controller unix listen error: {}", r.error().message());
    return;
  }
  ::unlink(path.c_str());
  auto server = std::make_shared<Server>(DefaultRuntime().executor(), buildRouter(cfg));
  server->MarkUnix();
  asio::local::stream_protocol::endpoint lep(path);
  auto r = openAcceptor(server->acceptor(), generic_stream::endpoint(lep), false);
  if (r && ::chmod(path.c_str(), 0600) != 0) r = Result<void>(std::unexpected(SysError("chmod", errno)));
  if (!r) {
    log::Errorln("External controller unix listen error: {}", r.error().message());
    return;
  }
  log::Infoln("RESTful API unix listening at: {}", path);
  server->Start();
  std::lock_guard lk(s.mu);
  s.unix = server;
  s.unixPath = path;
}

// What a TLS server's handshakes read: the certificate source and the client CA pool.
struct TlsState {
  component::ca::KeyPairGetter getter;
  component::tls::CertPoolPtr clientCAs;
};

// Installs the current certificate for each handshake, so a renewed file is picked up.
int certForHandshake(SSL* ssl, void* arg) {
  auto* st = static_cast<TlsState*>(arg);
  auto cert = st->getter();
  if (!cert || !*cert || (*cert)->Chain.empty()) return 0;
  const auto& leaf = (*cert)->Chain.front();
  if (SSL_use_certificate_ASN1(ssl, reinterpret_cast<const unsigned char*>(leaf.data()), static_cast<int>(leaf.size())) != 1)
    return 0;
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < (*cert)->Chain.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>((*cert)->Chain[i].data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>((*cert)->Chain[i].size()));
    if (!x) return 0;
    SSL_add0_chain_cert(ssl, x);
  }
  const auto* kp = reinterpret_cast<const unsigned char*>((*cert)->PrivateKey.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>((*cert)->PrivateKey.size()));
  if (!key) return 0;
  const int ok = SSL_use_PrivateKey(ssl, key);
  EVP_PKEY_free(key);
  return ok == 1 ? 1 : 0;
}

// "h2" is preferred, then "http/1.1"; a client offering neither goes on without ALPN.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kOurs[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOurs, sizeof kOurs, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

Result<std::pair<std::shared_ptr<asio::ssl::context>, std::shared_ptr<TlsState>>> tlsContext(const Config& cfg) {
  auto state = std::make_shared<TlsState>();
  auto getter = component::ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!getter) return std::unexpected(getter.error());
  state->getter = std::move(*getter);
  std::string mode = cfg.ClientAuthType;
  if (mode != "request" && mode != "require-any" && mode != "verify-if-given" && mode != "require-and-verify")
    mode = cfg.ClientAuthCert.empty() ? "" : "require-and-verify";
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  SSL_CTX* native = ctx->native_handle();
  // With a client-certificate policy (SSL_VERIFY_PEER), OpenSSL refuses to resume a session of a
  // context without a session id context: the returning client gets a fatal alert instead of a
  // new full handshake. Sessions and tickets are this context's own, so one fixed id is enough.
  static constexpr unsigned char kSessionIdContext[] = "lunvo-controller";
  SSL_CTX_set_session_id_context(native, kSessionIdContext, sizeof kSessionIdContext - 1);
  SSL_CTX_set_cert_cb(native, certForHandshake, state.get());
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
  if (mode == "verify-if-given" || mode == "require-and-verify") {
    auto pool = component::ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return std::unexpected(pool.error());
    state->clientCAs = *pool;
    SSL_CTX_set1_verify_cert_store(native, state->clientCAs->Store());
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | (mode == "require-and-verify" ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
  } else if (mode == "request") {
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, acceptAnyCertificate);
  } else if (mode == "require-any") {
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
  } else {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  }
  return std::make_pair(ctx, state);
}

void startTLS(const Config& cfg) {
  auto& s = slots();
  std::shared_ptr<Server> old;
  {
    std::lock_guard lk(s.mu);
    old = std::exchange(s.tls, nullptr);
    s.tlsAddr.clear();
  }
  if (old) old->Close();
  if (cfg.TLSAddr.empty()) return;
  auto tls = tlsContext(cfg);
  if (!tls) {
    log::Errorln("External controller tls listen error: {}", tls.error().message());
    return;
  }
  if (!cfg.EchKey.empty()) {
    // Our TLS layer does not serve Encrypted Client Hello yet: refuse rather than serve
    // without the protection the configuration asked for.
    log::Errorln("External controller tls serve error: {}", "ECH keys are not supported by this build's TLS server");
    return;
  }
  auto server = std::make_shared<Server>(DefaultRuntime().executor(), buildRouter(cfg), tls->first);
  server->Keep(tls->second);
  auto actual = listenOnTcp(*server, cfg.TLSAddr, " tls");
  if (!actual) return;
  server->Start();
  std::lock_guard lk(s.mu);
  s.tls = server;
  s.tlsAddr = *actual;
}

void startPipe(const Config& cfg) {
  if (cfg.PipeAddr.empty()) return;
  static constexpr std::string_view kPrefix = R"(\\.\pipe\)";
  if (!cfg.PipeAddr.starts_with(kPrefix)) {
    log::Errorln("External controller pipe listen error: windows namedpipe must start with \"{}\"", kPrefix);
    return;
  }
  log::Errorln("External controller pipe listen error: {}", "not supported on this platform");
}

}  // namespace

std::shared_ptr<Engine> CurrentEngine() {
  std::lock_guard lk(state().mu);
  return state().engine;
}

void SetEngine(std::shared_ptr<Engine> engine) {
  std::lock_guard lk(state().mu);
  state().engine = std::move(engine);
}

void SetUIPath(std::string folder) {
  std::lock_guard lk(state().mu);
  state().uiFolder = std::move(folder);
}

Config FromOptions(const ControllerOptions& o) {
  Config c;
  c.Addr = o.Addr;
  c.TLSAddr = o.TLSAddr;
  c.UnixAddr = o.UnixAddr;
  c.PipeAddr = o.PipeAddr;
  c.Secret = o.Secret;
  c.Certificate = o.Certificate;
  c.PrivateKey = o.PrivateKey;
  c.ClientAuthType = o.ClientAuthType;
  c.ClientAuthCert = o.ClientAuthCert;
  c.EchKey = o.EchKey;
  c.DohServer = o.DohServer;
  c.IsDebug = o.IsDebug;
  c.Cors.AllowOrigins = o.AllowOrigins;
  c.Cors.AllowPrivateNetwork = o.AllowPrivateNetwork;
  return c;
}

void Install(std::shared_ptr<Engine> engine) {
  SetEngine(engine);
  SetControllerStarter([](const ControllerOptions& o, const std::string& ui) {
    if (!ui.empty()) SetUIPath(ui);
    ReCreateServer(FromOptions(o));
  });
}

void ReCreateServer(const Config& cfg) {
  // One call at a time: each kind's slot is closed and refilled without a second call racing.
  std::lock_guard lk(slots().recreate);
  startTCP(cfg);
  startTLS(cfg);
  startUnix(cfg);
  startPipe(cfg);
}

void SetServerTimeouts(const ServerTimeouts& t) {
  std::lock_guard lk(gTimeoutsMu);
  gTimeouts = t;
}
ServerTimeouts GetServerTimeouts() {
  std::lock_guard lk(gTimeoutsMu);
  return gTimeouts;
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    auto rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    name = name.substr(1, close - 1);
    // A zone names an interface, never loopback's own address.
    if (name.find('%') != std::string_view::npos) return false;
    auto ip = IpAddr::Parse(name);
    return ip && ip->Is6() && ip->Unmap().IsLoopback();
  }
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    auto port = name.substr(colon + 1);
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
    name = name.substr(0, colon);
  }
  if (AsciiLower(name) == "localhost") return true;
  auto ip = IpAddr::Parse(name);
  return ip && ip->Is4() && ip->IsLoopback();
}

std::string TCPAddress() {
  std::lock_guard lk(slots().mu);
  return slots().tcpAddr;
}
std::string TLSAddress() {
  std::lock_guard lk(slots().mu);
  return slots().tlsAddr;
}
std::string UnixPath() {
  std::lock_guard lk(slots().mu);
  return slots().unixPath;
}

// ---- shared helpers ----

std::string EncodeJSON(const nlohmann::ordered_json& v) {
  std::string raw = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

bool SafeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return acc == 0;
}

bool Authorized(std::string_view secret, bool websocketUpgrade, std::string_view token,
                std::string_view authorization) {
  if (websocketUpgrade && !token.empty()) return SafeEqual(token, secret);
  auto blank = authorization.find(' ');
  if (blank == std::string_view::npos) return false;
  if (authorization.substr(0, blank) != "Bearer") return false;
  return SafeEqual(authorization.substr(blank + 1), secret);
}

std::optional<std::string> UnescapePathSegment(std::string_view s) { return PercentDecode(s); }

std::optional<std::string> DecodeRawURLBase64(std::string_view s) {
  return DecodeBase64(s, {.alphabet = Base64Alphabet::URL, .padding = Base64Padding::None, .canonical = true});
}

void Exchange::JSON(http::status s, const nlohmann::ordered_json& v) {
  res.result(s);
  res.set(http::field::content_type, "application/json");
  res.body() = EncodeJSON(v);
  replied = true;
}
void Exchange::Error(http::status s, std::string_view message) {
  JSON(s, nlohmann::ordered_json{{"message", message}});
}
void Exchange::Text(http::status s, std::string body) {
  res.result(s);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  replied = true;
}
void Exchange::NoContent() {
  res.result(http::status::no_content);
  res.body().clear();
  replied = true;
}

}  // namespace lunvo::hub::route
