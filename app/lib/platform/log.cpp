#include "platform/log.h"

#include <cstdio>
#include <regex>

#include "platform/log_file.h"

namespace lunvo::app {

namespace logsanitize {
namespace {

const std::regex& urlRe() {
  static const std::regex re(R"((https?://[^\s/?#]+)([^\s?#]*)(\?[^\s]*)?)",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}
const std::regex& secretKvRe() {
  static const std::regex re(
      R"(\b(token|access_token|auth_data|authorization|password|passwd|pwd|secret|api[_-]?key|x-api-key)\b(\s*[:=]\s*)(["']?)(?:(?:Bearer|Basic)\s+)?([^\s,;&"'}\]]+)\3)",
      std::regex::ECMAScript | std::regex::icase);
  return re;
}
const std::regex& bearerRe() {
  static const std::regex re(R"(\b(Bearer|Basic)\s+([A-Za-z0-9\-._~+/=]{8,}))",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}
const std::regex& emailRe() {
  static const std::regex re(R"(\b([A-Za-z0-9._%+-])[A-Za-z0-9._%+-]*(@[A-Za-z0-9.-]+\.[A-Za-z]{2,})\b)",
                             std::regex::ECMAScript);
  return re;
}

std::string maskUrls(const std::string& text) {
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), urlRe());
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(text, last, static_cast<std::size_t>(m.position(0)) - last);
    std::string host = m[1].str();
    std::string path = m[2].matched ? m[2].str() : std::string();
    bool hasQuery = m[3].matched && m[3].length() > 0;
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
    if (!segments.empty()) {
      out += host + "/" + segments.front();
      if (segments.size() != 1 || hasQuery) { out += "/***"; }
    } else {
      out += hasQuery ? host + "/?***" : host;
    }
    last = static_cast<std::size_t>(m.position(0) + m.length(0));
  }
  out.append(text, last, std::string::npos);
  return out;
}

}  // namespace

std::string apply(const std::string& text) {
  if (text.empty()) { return text; }
  std::string s = maskUrls(text);
  s = std::regex_replace(s, secretKvRe(), "$1$2***");
  s = std::regex_replace(s, bearerRe(), "$1 ***");
  s = std::regex_replace(s, emailRe(), "$1***$2");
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
