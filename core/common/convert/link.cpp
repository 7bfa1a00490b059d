/*
 * Splits a share link into scheme, user info, host, port, path, query and fragment. ParseLink cuts
 * the text apart and passes the raw query to ParseQuery; both decode percent escapes through
 * Unescape. A broken part makes ParseLink fail as a whole, while ParseQuery only drops the pair
 * concerned. Link::Get and Link::All then search the decoded pairs in link order.
 */
#include <cctype>

#include "common/base/percent.h"
#include "common/base/strings.h"
#include "common/convert/convert.h"

namespace lunvo::common::convert {

// A '+' becomes a space only with plusIsSpace set. ParseQuery asks for that; ParseLink does not,
// so a plus in user info, host or fragment stays a plus.
Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  PercentError err;
  auto out = PercentDecode(s, {.plusIsSpace = plusIsSpace}, &err);
  if (!out) return Failf("invalid URL escape (length {})", err.length);
  return std::move(*out);
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // After a trailing '&' start equals raw.size(). That is still a valid position for substr, which
  // gives an empty pair that is skipped.
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    std::string_view pair = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto k = Unescape(pair.substr(0, eq), true);
      // A pair without '=' counts as a key with an empty value: "a=1&&b" gives (a, 1) and (b, "").
      auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (k && v) out.emplace_back(std::move(*k), std::move(*v));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The first match wins. A missing key and an empty value both give "", so callers can't tell them
// apart.
std::string Link::Get(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> Link::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) {
    if (k == key) out.push_back(v);
  }
  return out;
}

Result<Link> ParseLink(std::string_view text) {
  Link l;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail("missing protocol scheme");
  for (char c : text.substr(0, sep)) {
    if (!std::isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.') return Fail("invalid scheme");
  }
  for (char c : text) {
    if ((unsigned char)c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  l.scheme = std::string(text.substr(0, sep));
  l.scheme = AsciiLower(l.scheme);
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut off before the query and the query before the path, so a '?' or '/' inside
  // a later part can't end an earlier one.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto f = Unescape(rest.substr(hash + 1), false);
    if (!f) return Fail(f.error());
    l.fragment = std::move(*f);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    l.rawQuery = std::string(rest.substr(q + 1));
    l.query = ParseQuery(l.rawQuery);
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) l.path = std::string(rest.substr(slash));
  // The last '@' ends the user info and the first ':' in it ends the user: "a:b:c@h" gives user
  // "a" and password "b:c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view ui = authority.substr(0, at);
    l.rawUserInfo = std::string(ui);
    l.hasUser = true;
    auto colon = ui.find(':');
    auto u = Unescape(ui.substr(0, colon), false);
    if (!u) return Fail(u.error());
    l.user = std::move(*u);
    if (colon != std::string_view::npos) {
      auto p = Unescape(ui.substr(colon + 1), false);
      if (!p) return Fail(p.error());
      l.password = std::move(*p);
      l.hasPassword = true;
    }
    authority = authority.substr(at + 1);
  }
  // host keeps brackets and port, hostname has neither: "[::1]:443" gives hostname "::1" and port
  // "443".
  l.host = std::string(authority);
  std::string_view hostPart = authority;
  std::string_view portPart;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    l.hostname = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("invalid port after host");
      portPart = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      hostPart = authority.substr(0, colon);
      portPart = authority.substr(colon + 1);
    }
    auto h = Unescape(hostPart, false);
    if (!h) return Fail(h.error());
    l.hostname = std::move(*h);
  }
  // Only digits pass, with no check of the range. "h:" and "h" both leave the port empty, which
  // handleVShareLink refuses.
  for (char c : portPart) {
    if (!std::isdigit((unsigned char)c)) return Failf("invalid port \":{}\" after host", portPart);
  }
  l.port = std::string(portPart);
  return l;
}

bool ReadBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// User info shrinks to "***", and path, query and fragment are left out, so IDs and keys carried
// there don't reach the log.
std::string redactedLink(const Link& link) {
  std::string out = link.scheme + "://";
  if (link.hasUser) out += "***@";
  out += link.hostname.find(':') != std::string::npos ? "[" + link.hostname + "]" : link.hostname;
  if (!link.port.empty()) out += ":" + link.port;
  return out;
}

}  // namespace lunvo::common::convert
