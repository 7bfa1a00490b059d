/*
 * Finds the host of a plain HTTP request in one pass over the peeked bytes. The start must match a
 * known method, then the lines after the request line are walked up to the first Host header,
 * whose value is trimmed, lower-cased and split from its port. An address in place of a name is an
 * error.
 */
#include "component/sniffer/http.h"

#include <array>
#include <string_view>

#include "common/base/netip.h"
#include "common/base/strings.h"

namespace lunvo::component::sniffer {

namespace {

// Tried in this order; a text shorter than the method being tried stops the check.
constexpr std::array<std::string_view, 9> kMethods = {
    "get", "post", "head", "put", "delete", "options", "connect", "patch", "trace"};

Result<void> beginWithHTTPMethod(std::string_view data) {
  for (auto m : kMethods) {
    // "PUT" alone differs from "get" and then stops here at "post", before "put" is tried, so it
    // reports too little data rather than a wrong method.
    if (data.size() < m.size()) return Fail(ErrNoClue());
    bool same = true;
    for (size_t i = 0; i < m.size() && same; ++i) same = AsciiLower(data[i]) == m[i];
    if (same) return {};
  }
  return Fail(ErrNotHTTPMethod());
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isIP(std::string_view s) { return IpAddr::Parse(s).has_value(); }

// The brackets come off only for the address test: "[::1]" is refused, while "[example]" is
// returned with them.
Result<std::string> hostRule(const std::string& value) {
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']' &&
      isIP(std::string_view(value).substr(1, value.size() - 2))) {
    return Fail(ErrHostIsIP());
  }
  if (isIP(value)) return Fail(ErrHostIsIP());
  return value;
}

Result<std::string> decideHost(std::string_view raw) {
  std::string value(trimSpace(raw));
  for (char& c : value) c = AsciiLower(c);
  auto hp = SplitHostPort(value);
  if (hp) {
    if (isIP(hp->host)) return Fail(ErrHostIsIP());
    return hp->host;
  }
  // Without a port the whole value is the host; other split errors, such as too many colons in
  // "::1", go to the caller.
  if (hp.error().Is(ErrMissingPort())) return hostRule(value);
  return Fail(hp.error());
}

}  // namespace

Result<std::string> SniffHTTP(std::span<const std::byte> bytes) {
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto ok = beginWithHTTPMethod(data); !ok) return Fail(ok.error());
  size_t nl = data.find('\n');
  if (nl == std::string_view::npos) return Fail(ErrNoClue());
  size_t pos = nl + 1;
  // pos equals the size when the line feed is the last byte; substr accepts that and gives an
  // empty line, which ends the walk.
  while (pos <= data.size()) {
    size_t end = data.find('\n', pos);
    std::string_view line = data.substr(pos, end == std::string_view::npos ? std::string_view::npos
                                                                           : end - pos);
    if (line.empty()) break;  // a line holding only "\r" does not stop the walk
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      if (name.size() == 4 && AsciiLower(name[0]) == 'h' && AsciiLower(name[1]) == 'o' &&
          AsciiLower(name[2]) == 's' && AsciiLower(name[3]) == 't') {
        return decideHost(line.substr(colon + 1));
      }
    }
    // npos + 1 wraps to 0, so going on would restart the walk at the first byte.
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return Fail(ErrNoClue());
}

}  // namespace lunvo::component::sniffer
