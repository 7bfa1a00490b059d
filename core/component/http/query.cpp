#include "component/http/query.h"

#include <cctype>

#include "common/base/percent.h"

namespace lunvo::component::http {

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Query ParseQuery(std::string_view q) {
  Query out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), {.plusIsSpace = true});
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
                           {.plusIsSpace = true});
    if (!k || !v) continue;
    out[*k].push_back(*v);
  }
  return out;
}

std::string EncodeQuery(const Query& q) {
  std::string enc;
  for (const auto& [k, vs] : q) {
    for (const auto& v : vs) {
      if (!enc.empty()) enc += '&';
      enc += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return enc;
}

std::string FirstValue(const Query& q, std::string_view key) {
  auto it = q.find(std::string(key));
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

std::optional<Target> ParseRequestTarget(std::string_view t) {
  if (t.empty()) return std::nullopt;
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (t.front() != '/') {
    // Absolute form: scheme "://" authority path.
    const auto sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const auto slash = t.find('/', sep + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  Target out;
  const auto q = t.find('?');
  out.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) out.rawQuery = std::string(t.substr(q + 1));
  if (auto h = out.rawQuery.find('#'); h != std::string::npos) out.rawQuery.resize(h);
  auto p = PercentDecode(out.path);
  if (!p) return std::nullopt;
  out.path = *p;
  return out;
}

}  // namespace lunvo::component::http
