// Wraps PCRE2 in its 8-bit form; the width macro must be defined before pcre2.h is included.
// Compile turns a pattern into shared compiled code, and matching and replacing then run on it
// with scratch data of their own. Library error codes become text in a failed Result, except in
// MatchString, which can only answer true or false.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex/regex.h"

#include <pcre2.h>

#include <fmt/format.h>

namespace lunvo::common::regex {

struct Regexp::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

std::string errorText(int rc) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(rc, buf, sizeof buf);
  // A negative count means the library gave no usable text, so the bare number is reported.
  if (n < 0) return fmt::format("error {}", rc);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Match data and a context with the limits; made per call so matches run on any thread.
struct MatchScratch {
  pcre2_match_context* mctx = pcre2_match_context_create(nullptr);
  pcre2_match_data* md;
  explicit MatchScratch(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    // These limits bound the work of heavily backtracking patterns; passing one ends the match
    // with a negative code.
    pcre2_set_match_limit(mctx, kMatchLimit);
    pcre2_set_depth_limit(mctx, kDepthLimit);
  }
  ~MatchScratch() {
    pcre2_match_data_free(md);
    pcre2_match_context_free(mctx);
  }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;
};

}  // namespace

Result<Regexp> Regexp::Compile(std::string_view pattern) {
  int rc = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF,
                                   &rc, &offset, nullptr);
  if (!code) {
    return Failf("error parsing regexp: {} at offset {}: `{}`", errorText(rc), offset, pattern);
  }
  auto c = std::make_shared<Code>();
  // From here the shared Code owns the compiled pattern and frees it with its last owner.
  c->code = code;
  return Regexp(std::move(c), std::string(pattern));
}

bool Regexp::MatchString(std::string_view subject) const {
  MatchScratch s(code_->code);
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             s.md, s.mctx);
  // Every negative code gives false, so a limit reached or a subject that is not valid UTF-8 looks
  // the same as no match.
  return rc >= 0;
}

Result<std::string> Regexp::ReplaceAllString(std::string_view subject, std::string_view target) const {
  MatchScratch s(code_->code);
  // A first guess at the size: a 10-byte subject and a 4-byte target give 78 bytes.
  std::string out(subject.size() + target.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    const int rc = pcre2_substitute(
        code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY, s.md, s.mctx,
        reinterpret_cast<PCRE2_SPTR>(target.data()), target.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()),
        &len);
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      // With the overflow-length option, len now holds the size needed, including the closing
      // zero, so the second pass has room.
      out.assign(len, '\0');
      continue;
    }
    if (rc < 0) return Failf("{}", errorText(rc));
    // On success len leaves out the closing zero, so the string is cut to the text alone.
    out.resize(len);
    return out;
  }
  return Fail("replacement did not fit");
}

}  // namespace lunvo::common::regex
