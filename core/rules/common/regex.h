#pragma once
// Regular expressions of DOMAIN-REGEX and the process regex rules: a backtracking engine
// (PCRE2), case-insensitive, searching anywhere in the text. Patterns come from profiles and
// rule sets, so every search runs under match and depth limits: a search that hits them, like
// any other evaluation error, counts as no match, and no pattern can crash or stall the engine.

#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace lunvo::rules::common {

class Regex {
public:
  // The compile error ("error parsing regexp: ...") for a pattern PCRE2 refuses.
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the pattern matches somewhere in text; false on no match or any evaluation
  // error (limits reached included). Safe from any number of threads at once.
  bool Search(std::string_view text) const;
  const std::string& Pattern() const { return pattern_; }

  // The limits every search runs under.
  static constexpr uint32_t kMatchLimit = 1'000'000;
  static constexpr uint32_t kDepthLimit = 10'000;

private:
  Regex() = default;
  std::string pattern_;
  void* code_ = nullptr;     // pcre2_code_8
  void* context_ = nullptr;  // pcre2_match_context_8
};

using RegexPtr = std::shared_ptr<const Regex>;

}  // namespace lunvo::rules::common
