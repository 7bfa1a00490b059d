#pragma once
// Name patterns from profiles and subscriptions: backtracking regular expressions with
// look-ahead and look-behind, matched anywhere in the subject. Patterns are outside input, so
// every match runs under a match limit and a depth limit: a pattern that would backtrack
// without end gives up, and a match that gives up counts as no match.

#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace lunvo::common::regex {

class Regexp {
public:
  // The compile error carries the library's message and the offset of the fault.
  static Result<Regexp> Compile(std::string_view pattern);

  // True when the pattern matches somewhere in subject; false also when a limit was hit.
  bool MatchString(std::string_view subject) const;
  // Every match replaced by target, where "$1" / "${1}" / "$name" name captured groups.
  // A limit hit or a bad reference in target is an error; the subject is then not changed.
  Result<std::string> ReplaceAllString(std::string_view subject, std::string_view target) const;
  const std::string& String() const { return pattern_; }

private:
  struct Code;
  Regexp(std::shared_ptr<const Code> code, std::string pattern) : code_(std::move(code)), pattern_(std::move(pattern)) {}
  std::shared_ptr<const Code> code_;
  std::string pattern_;
};

// Limits applied to every match (backtracking steps and nested depth).
inline constexpr unsigned kMatchLimit = 1'000'000;
inline constexpr unsigned kDepthLimit = 10'000;

}  // namespace lunvo::common::regex
