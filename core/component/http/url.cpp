/*
 * Splits absolute URLs into their parts and prepares paths for a request line. ParseURL works
 * inward from the ends: scheme, fragment, authority, then user information, host and port, and
 * last the path and query, which it stores as written. Escaping is a separate step that parsing
 * does not run: EscapedPath first tests a path as a whole and rewrites it byte by byte when the
 * test fails, and RequestTarget applies that to the part before the query. The functions share no
 * state.
 */
#include "component/http/url.h"

#include <algorithm>
#include <cctype>

#include "common/base/percent.h"
#include "common/base/strings.h"

namespace lunvo::component::http {

std::string URL::HostHeader() const {
  // Host is stored without brackets, so a colon in it is the sign of an IPv6 literal: "::1" with
  // port "443" gives "[::1]:443".
  std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Port.empty() ? h : h + ":" + Port;
}

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Bytes a path carries as they are when it is escaped afresh: the unreserved ones and the
// reserved ones with a meaning inside a path.
bool keptWhenEscaping(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

// A path written in escaped form: besides those, the other sub-delimiters, brackets and
// well-formed escapes.
bool alreadyEscaped(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      // Both digits must lie inside the path. In "/100%" the '%' is at index 4 of 5 bytes, so the
      // test fails before reading past the end.
      if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) return false;
      i += 2;
    } else if (!keptWhenEscaping(c) && std::string_view("!'()*[]").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string EscapedPath(std::string_view path) {
  // The choice covers the whole path, so one byte changes how the others are treated: "/a!" stays
  // as it is, while "/a b!" becomes "/a%20b%21".
  if (alreadyEscaped(path)) return std::string(path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() * 3);
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2])) {
      out.append(path.substr(i, 3));
      i += 2;
    } else if (keptWhenEscaping(c)) {
      out += c;
    } else {
      // Unsigned, since a negative char shifted right would give a negative index into kHex. Byte
      // 0xE4 gives digits 14 and 4, so "%E4".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string RequestTarget(std::string_view text) {
  // The fragment goes first, so a '?' behind the '#' does not start a query: "/a#b?c" gives "/a".
  text = text.substr(0, text.find('#'));
  const auto q = text.find('?');
  if (q == std::string_view::npos) return EscapedPath(text);
  return EscapedPath(text.substr(0, q)) + std::string(text.substr(q));
}

Result<URL> ParseURL(std::string_view text) {
  auto bad = [&](std::string_view why) { return Failf("parse \"{}\": {}", text, why); };
  URL u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing protocol scheme");
  u.Scheme = std::string(text.substr(0, sep));
  for (char c : u.Scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return bad("first path segment in URL cannot contain colon");
    }
  }
  u.Scheme = AsciiLower(u.Scheme);
  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto pathStart = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathStart);
  // substr throws when it starts at npos, so a URL that ends with its authority gets an empty tail
  // here.
  std::string_view tail = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const auto colon = info.find(':');
    const PercentMode asWritten{.keepBadEscapes = true};
    u.HasUser = true;
    u.HasPassword = colon != std::string_view::npos;
    u.User = *PercentDecode(info.substr(0, colon), asWritten);
    if (u.HasPassword) u.Password = *PercentDecode(info.substr(colon + 1), asWritten);
    authority = authority.substr(at + 1);
  }
  // Brackets are handled before the search for a port, because the last colon of "[::1]" lies
  // inside the address.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    u.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port after host");
      u.Port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      u.Host = std::string(authority.substr(0, colon));
      u.Port = std::string(authority.substr(colon + 1));
    } else {
      u.Host = std::string(authority);
    }
  }
  // An empty port passes, so "h:" and "h" both parse and leave Port empty.
  if (!std::all_of(u.Port.begin(), u.Port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return bad(fmt::format("invalid port \":{}\" after host", u.Port));
  }
  if (u.Host.empty()) return bad("missing host");
  auto q = tail.find('?');
  u.Path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) u.RawQuery = std::string(tail.substr(q + 1));
  if (u.Path.empty()) u.Path = "/";
  return u;
}

}  // namespace lunvo::component::http
