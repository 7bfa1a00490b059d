#include "component/wildcard/wildcard.h"

namespace lunvo::component::wildcard {

namespace {

// Greedy scan remembering the latest "*": on a mismatch the star takes one more byte. A later
// star makes earlier ones irrelevant, which bounds the work without recursion.
bool matchByString(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starS = si;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool Match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern == "*") return true;
  if (pattern == text) return true;
  return matchByString(pattern, text);
}

}  // namespace lunvo::component::wildcard
