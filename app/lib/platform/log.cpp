#include "platform/log.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/log_file.h"

namespace lunvo::app {

namespace logsanitize {
namespace {

// The masks are plain scanners, not std::regex: libstdc++'s matcher recurses once per character
// of a match and overflowed the stack on a 50,000-character line. Each pass finds its matches
// left to right and without overlap, as a regular-expression replace would; the comment above
// each pass gives the expression it stands for.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A word boundary before position i (\b).
bool boundary(const std::string& t, std::size_t i) {
  const bool before = i > 0 && isWord(t[i - 1]);
  const bool after = i < t.size() && isWord(t[i]);
  return before != after;
}

// t holds word (ASCII, lower case) at i, ignoring case.
bool hasWordAt(const std::string& t, std::size_t i, std::string_view word) {
  if (t.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(t[i + k]) != word[k]) return false;
  }
  return true;
}

// (https?://[^\s/?#]+)([^\s?#]*)(\?[^\s]*)?  ignoring case: the host is kept, with the first
// path segment when the path has one; deeper paths and queries become "***".
std::string maskUrls(const std::string& text) {
  std::string out;
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t p = i;
    if (!hasWordAt(text, p, "http")) {
      ++i;
      continue;
    }
    p += 4;
    if (p < text.size() && lower(text[p]) == 's') ++p;
    if (text.compare(p, 3, "://") != 0) {
      ++i;
      continue;
    }
    p += 3;
    std::size_t hostEnd = p;
    while (hostEnd < text.size() && !isSpace(text[hostEnd]) && text[hostEnd] != '/' && text[hostEnd] != '?' &&
           text[hostEnd] != '#')
      ++hostEnd;
    if (hostEnd == p) {
      ++i;
      continue;
    }
    std::size_t pathEnd = hostEnd;
    while (pathEnd < text.size() && !isSpace(text[pathEnd]) && text[pathEnd] != '?' && text[pathEnd] != '#') ++pathEnd;
    std::size_t end = pathEnd;
    bool hasQuery = false;
    if (end < text.size() && text[end] == '?') {
      ++end;
      while (end < text.size() && !isSpace(text[end])) ++end;
      hasQuery = end - pathEnd > 0;
    }
    const std::string host = text.substr(i, hostEnd - i);
    const std::string path = text.substr(hostEnd, pathEnd - hostEnd);
    std::vector<std::string> segments;
    if (!path.empty() && path != "/") {
      std::size_t start = 0;
      while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!seg.empty()) { segments.push_back(seg); }
        if (slash == std::string::npos) { break; }
        start = slash + 1;
      }
    }
    out.append(text, last, i - last);
    if (!segments.empty()) {
      out += host + "/" + segments.front();
      if (segments.size() != 1 || hasQuery) { out += "/***"; }
    } else {
      out += hasQuery ? host + "/?***" : host;
    }
    last = i = end;
  }
  out.append(text, last, std::string::npos);
  return out;
}

bool schemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
// Where the authority and user information of a URL in running text can end.
bool urlStop(char c) {
  return isSpace(c) || c == '?' || c == '#' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}
// The value of a character of either Base64 alphabet, -1 for any other.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Base64 text (either alphabet, padded or not, cut anywhere) that decodes to readable text
// holding ":", as the body of a whole-Base64 share link does.
bool base64OfCredentials(std::string_view b64) {
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t bytes = 0;
  bool colon = false;
  for (char c : b64) {
    const int v = base64Value(c);
    if (v < 0) continue;  // padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits < 8) continue;
    bits -= 8;
    const auto b = static_cast<unsigned char>((acc >> bits) & 0xFF);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return false;
    colon = colon || b == ':';
    ++bytes;
  }
  return colon && bytes >= 12;
}

constexpr std::string_view kSecretKeys[] = {"token",  "access_token", "auth_data", "authorization", "password",
                                            "passwd", "pwd",          "secret",    "apikey",        "api_key",
                                            "api-key", "x-api-key"};

bool secretValueChar(char c) {
  return !isSpace(c) && c != ',' && c != ';' && c != '&' && c != '"' && c != '\'' && c != '}' && c != ']';
}

// After "key<sep>" at p: ("|')?((Bearer|Basic)\s+)?([^\s,;&"'}\]]+)\3, the end of the match. A
// quote at p must be closed right after the value (a value never holds a quote); the scheme word
// is taken as part of the match when a value follows it, else it is the value itself.
std::optional<std::size_t> secretValueEnd(const std::string& t, std::size_t p) {
  const bool quoted = p < t.size() && (t[p] == '"' || t[p] == '\'');
  const std::size_t v = p + (quoted ? 1 : 0);
  std::vector<std::size_t> starts;
  for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
    std::size_t s = v + scheme.size();
    if (hasWordAt(t, v, scheme) && s < t.size() && isSpace(t[s])) {
      while (s < t.size() && isSpace(t[s])) ++s;
      starts.push_back(s);
    }
  }
  starts.push_back(v);
  for (std::size_t s : starts) {
    std::size_t e = s;
    while (e < t.size() && secretValueChar(t[e])) ++e;
    if (e == s) continue;
    if (!quoted) return e;
    if (e < t.size() && t[e] == t[p]) return e + 1;
  }
  return std::nullopt;
}

// \b(token|access_token|auth_data|authorization|password|passwd|pwd|secret|api[_-]?key|x-api-key)\b
// (\s*[:=]\s*)("|')?(?:(?:Bearer|Basic)\s+)?([^\s,;&"'}\]]+)\3  ignoring case -> $1$2***
std::string maskSecretValues(const std::string& text) {
  std::string out;
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::optional<std::size_t> end;
    std::size_t sepEnd = 0;
    if (boundary(text, i)) {
      for (std::string_view key : kSecretKeys) {
        if (!hasWordAt(text, i, key) || !boundary(text, i + key.size())) continue;
        std::size_t p = i + key.size();
        while (p < text.size() && isSpace(text[p])) ++p;
        if (p >= text.size() || (text[p] != ':' && text[p] != '=')) continue;
        ++p;
        while (p < text.size() && isSpace(text[p])) ++p;
        end = secretValueEnd(text, p);
        if (end) {
          sepEnd = p;
          break;
        }
      }
    }
    if (!end) {
      ++i;
      continue;
    }
    out.append(text, last, sepEnd - last);
    out += "***";
    last = i = *end;
  }
  out.append(text, last, std::string::npos);
  return out;
}

bool tokenChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
         c == '/' || c == '=';
}

// \b(Bearer|Basic)\s+([A-Za-z0-9\-._~+/=]{8,})  ignoring case -> $1 ***
std::string maskSchemeTokens(const std::string& text) {
  std::string out;
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t wordEnd = 0;
    if (boundary(text, i)) {
      for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
        if (hasWordAt(text, i, scheme)) wordEnd = i + scheme.size();
      }
    }
    std::size_t p = wordEnd;
    if (wordEnd != 0 && p < text.size() && isSpace(text[p])) {
      while (p < text.size() && isSpace(text[p])) ++p;
      std::size_t e = p;
      while (e < text.size() && tokenChar(text[e])) ++e;
      if (e - p >= 8) {
        out.append(text, last, wordEnd - last);
        out += " ***";
        last = i = e;
        continue;
      }
    }
    ++i;
  }
  out.append(text, last, std::string::npos);
  return out;
}

bool localChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool domainChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// \b([A-Za-z0-9._%+-])[A-Za-z0-9._%+-]*(@[A-Za-z0-9.-]+\.[A-Za-z]{2,})\b -> $1***$2
std::string maskEmails(const std::string& text) {
  std::string out;
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!localChar(text[i])) {
      ++i;
      continue;
    }
    // Every start inside one run of local characters reaches the same '@' and domain: one try
    // for the run's first boundary decides them all.
    std::size_t runEnd = i;
    while (runEnd < text.size() && localChar(text[runEnd])) ++runEnd;
    std::size_t start = i;
    while (start < runEnd && !boundary(text, start)) ++start;
    std::optional<std::size_t> end;
    if (start < runEnd && runEnd < text.size() && text[runEnd] == '@') {
      const std::size_t d = runEnd + 1;
      std::size_t dEnd = d;
      while (dEnd < text.size() && domainChar(text[dEnd])) ++dEnd;
      // The longest domain first: the last '.' followed by two or more letters and a boundary.
      for (std::size_t dot = dEnd; dot-- > d + 1;) {
        if (text[dot] != '.') continue;
        std::size_t l = dot + 1;
        while (l < text.size() && isAlpha(text[l])) ++l;
        if (l - dot - 1 >= 2 && (l == text.size() || !isWord(text[l]))) {
          end = l;
          break;
        }
      }
    }
    if (!end) {
      i = runEnd;
      continue;
    }
    out.append(text, last, start + 1 - last);
    out += "***";
    out.append(text, runEnd, *end - runEnd);
    last = i = *end;
  }
  out.append(text, last, std::string::npos);
  return out;
}

}  // namespace

std::string maskUrlCredentials(const std::string& text) {
  constexpr std::size_t kMinBase64 = 16;
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  for (std::size_t sep; (sep = text.find("://", from)) != std::string::npos;) {
    std::size_t scheme = sep;
    while (scheme > 0 && schemeChar(text[scheme - 1])) --scheme;
    while (scheme < sep && !isAlpha(text[scheme])) ++scheme;
    const std::size_t start = sep + 3;
    from = start;
    if (scheme == sep) continue;
    std::size_t end = start;
    while (end < text.size() && !urlStop(text[end])) ++end;
    const std::size_t at = std::string_view(text).substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      if (at > 0) {
        out.append(text, copied, start - copied);
        out += "***";
        copied = start + at;
      }
      from = start + at + 1;
      continue;
    }
    std::size_t b64 = start;
    while (b64 < end && (base64Value(text[b64]) >= 0 || text[b64] == '=')) ++b64;
    if (b64 - start >= kMinBase64 && base64OfCredentials(std::string_view(text).substr(start, b64 - start))) {
      out.append(text, copied, start - copied);
      out += "***";
      copied = from = b64;
    }
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string apply(const std::string& text) {
  if (text.empty()) { return text; }
  std::string s = maskUrls(maskUrlCredentials(text));
  s = maskSecretValues(s);
  s = maskSchemeTokens(s);
  s = maskEmails(s);
  return s;
}

}  // namespace logsanitize

void debugConsole(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void CommonPrint::write(const std::string& text, LogLevel level, bool immediate) {
  std::string line = "[Movetta] " + text;
  if (m_console) {
    m_console(line);
  } else {
    debugConsole(line);
  }
  if (m_file) { m_file->add(line, immediate); }
  if (!m_isService && m_sink) {
    try {
      m_sink(Log{level, line, nowLocal()});
    } catch (...) {
      // The in-memory list is best effort: a failing controller never stops logging.
    }
  }
}

CommonPrint& commonPrint() {
  static CommonPrint print;
  return print;
}

}  // namespace lunvo::app
