// The UI folder as an ordinary static file server: folder listings, byte ranges, modification
// times.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <openssl/rand.h>

#include "constant/safe_file.h"
#include "hub/route/router.h"

namespace lunvo::hub::route {
namespace {

// Turns a request path under the UI folder into a reply. The path is first decoded and reduced to
// a clean relative one, then a blocking step opens it beneath the folder and returns one result:
// absent, a redirect to add or drop the trailing slash, a listing, or a file read whole into
// memory. The coroutine afterwards maps that result to status, headers and body, testing
// If-Modified-Since before any byte range. Ranges are cut from the bytes already read, so they are
// measured against exactly what was loaded.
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

// Formats in UTC, to whole seconds. If-Range is compared with this text character by character, so
// a change of format changes which clients get partial replies.
std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

// The whole string must match the one format, so an empty or otherwise written date gives nullopt
// and the caller treats it as no condition. timegm reads the fields as UTC, where mktime would
// shift them by the local zone.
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

// Two failures are kept apart: nullopt means the header is malformed or names no range, and the
// caller sends the whole file; an empty vector means well-formed ranges that all miss the file,
// which becomes a 416. Both ends are inclusive. With size 1000, "bytes=0-99, -100" gives {0, 99}
// and {900, 999}, while "bytes=1000-" gives the empty vector.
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
    // Rejects trailing characters such as "12x" as well as numbers too large for 64 bits.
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
      // A suffix longer than the file means all of it: "-2000" of 1000 bytes gives 0 to 999.
      out.push_back({*n >= size ? 0 : size - *n, size - 1});
      continue;
    }
    auto first = num(a);
    if (!first) return std::nullopt;
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto l = num(b);
      // The order is checked on the number as sent, before clamping. For 1000 bytes, "2000-3000"
      // is therefore skipped as out of reach and does not void the whole header.
      if (!l || *l < *first) return std::nullopt;
      last = std::min(*l, last);
    }
    if (*first >= size) continue;
    out.push_back({*first, last});
  }
  if (!any) return std::nullopt;
  return out;
}

// The UI folder as an ordinary static file server: a folder answers with its "index.html" or
// else a listing; files carry Last-Modified and answer If-Modified-Since and byte ranges (several
// ranges as one multipart body).
Task<void> uiFiles(std::shared_ptr<Exchange> ex, std::string folder) {
  namespace fs = std::filesystem;
  std::string rel = ex->path.substr(3);  // drop "/ui"
  // Decoding comes before the split, so dots written as escapes go through the same ".." handling
  // below. A path that does not decode is used as it came.
  auto decoded = UnescapePathSegment(rel).value_or(rel);
  // The path is cleaned so that no ".." leaves the folder.
  fs::path clean;
  for (auto seg : splitPath(decoded)) {
    if (seg == "." || seg.empty()) continue;
    if (seg == "..") {
      // From "a/b" this leaves "a"; from "a" it leaves the empty path, and further ".." segments
      // stay there.
      if (clean.has_parent_path()) clean = clean.parent_path();
      else clean.clear();
      continue;
    }
    clean /= std::string(seg);
  }
  // Taken from the decoded text because the cleaned path no longer shows a trailing slash.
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
    // The kind starts as Missing, so each early return of f before a kind is set ends as a 404.
    Found f;
    auto openIn = [&](const fs::path& rel, int flags) {
      // A FIFO or a terminal in the folder must not hold the open (O_PATH takes no other flags).
      if (!(flags & O_PATH)) flags |= O_NOCTTY | O_NONBLOCK;
      return constant::OpenBeneath(folder, rel.empty() ? std::string(".") : rel.string(), flags);
    };
    // A failed fstat leaves mode 0, which is neither folder nor regular file, so the entry counts
    // as missing.
    auto statOf = [](const constant::FileDescriptor& fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) st.st_mode = 0;
      return st;
    };
    fs::path rel = clean;
    auto fd = openIn(rel, O_RDONLY);
    if (!fd) return f;
    // The kind is read from the open descriptor, not from the path again, so it describes the very
    // file that is read below.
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
        // From here on the index stands in for the folder: its name decides the content type and
        // its own time becomes Last-Modified.
        rel /= "index.html";
        fd = std::move(index);
        st = ist;
      } else {
        std::vector<std::pair<std::string, bool>> names;
        // closedir closes the descriptor given to fdopendir, so it gets a duplicate and fd keeps
        // its own. If fdopendir fails, the duplicate is still ours to close.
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
        // readdir promises no order.
        std::ranges::sort(names);
        f.data = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
        for (const auto& [n, dir] : names) {
          const std::string shown = dir ? n + "/" : n;
          // The link and the visible text need different escaping: "a&b" becomes "a%26b" in the
          // href and "a&amp;b" on the page. The folder slash is added after escaping, or it would
          // turn into "%2F".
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
      // The partial data is dropped and the kind is still Missing.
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
  // The lambda holds copies of the folder, path and slash flag and does not touch the exchange;
  // replies are written only after it finishes.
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
      // "/ui/assets" gets "assets/", which resolves to "/ui/assets/"; "/ui/app.js/" gets
      // "../app.js", which resolves to "/ui/app.js".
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
        // Ends are inclusive, hence the + 1: 0 to 99 is 100 bytes.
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
            // This line break belongs to the next boundary line, not to the part's data.
            body += "\r\n";
          }
          body += fmt::format("--{}--\r\n", boundary);
          ex->res.result(http::status::partial_content);
          // Replaces the file's own type set above, which each part now carries itself.
          ex->res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
          ex->res.body() = std::move(body);
          ex->replied = true;
          co_return;
        }
      }
    }
  }
  // Reached by listings, by files asked for without a usable range, and by range sets that add up
  // to more than the file.
  ex->res.result(http::status::ok);
  ex->res.body() = std::move(found.data);
  ex->replied = true;
}

}  // namespace lunvo::hub::route
