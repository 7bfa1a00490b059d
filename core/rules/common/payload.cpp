/*
 * Splits a rule line into keyword, payload, target and parameters. The line is first cut at its
 * commas; the upper-case keyword then decides how the pieces are put together. The pieces are
 * views into the line until they are copied into the result, which does not depend on the line's
 * lifetime.
 */
#include "rules/common/payload.h"

#include <array>
#include <algorithm>

#include "rules/common/base.h"

namespace lunvo::rules::common {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

constexpr std::array<std::string_view, 7> kCommaPayload = {
    "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};

std::string join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool needTarget) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t comma = line.find(',', start);
    parts.push_back(trimBlanks(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  RulePayload r;
  // Even an empty line yields one part, so parts[0] exists.
  r.keyword = ToUpper(parts[0]);
  if (parts.size() == 1) return r;
  if (std::find(kCommaPayload.begin(), kCommaPayload.end(), r.keyword) != kCommaPayload.end()) {
    if (needTarget) {
      // "DOMAIN-REGEX,^a{1,3}$,P" is cut into four parts: parts 1 and 2 are rejoined to "^a{1,3}$"
      // and "P" becomes the target. With just two parts the payload is empty and the second is the
      // target.
      r.payload = join(parts, 1, parts.size() - 1);
      r.target = std::string(parts.back());
    } else {
      r.payload = join(parts, 1, parts.size());
    }
    return r;
  }
  if (r.keyword == "MATCH") {
    r.target = std::string(parts[1]);
    return r;
  }
  r.payload = std::string(parts[1]);
  size_t paramsFrom = 2;
  if (needTarget && parts.size() > 2) {
    r.target = std::string(parts[2]);
    paramsFrom = 3;
  }
  for (size_t i = paramsFrom; i < parts.size(); ++i) r.params.emplace_back(parts[i]);
  return r;
}

}  // namespace lunvo::rules::common
