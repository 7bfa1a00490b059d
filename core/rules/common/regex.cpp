/*
 * Wraps PCRE2 so that a pattern is compiled once and then searched by many rules and threads.
 * Compile builds the code and a match context carrying the limits, the object owns both until its
 * destructor, and Search borrows them for each call.
 */
#include "rules/common/regex.h"

// The width has to be defined before pcre2.h is included; 8 maps generic names such as
// pcre2_compile to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace lunvo::rules::common {

Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern) {
  int errcode = 0;
  PCRE2_SIZE offset = 0;
  // Invalid UTF-8 in a subject (a process path of odd bytes) must not turn into an error on
  // every match, so subjects are allowed to hold it.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &errcode, &offset,
                                   nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(errcode, buf, sizeof buf);
    return Fail(fmt::format("error parsing regexp: {} at offset {}: `{}`", reinterpret_cast<const char*>(buf),
                            offset, pattern));
  }
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  if (ctx == nullptr) {
    pcre2_code_free(code);
    return Fail("error parsing regexp: out of memory");
  }
  pcre2_set_match_limit(ctx, kMatchLimit);
  pcre2_set_depth_limit(ctx, kDepthLimit);
  pcre2_set_heap_limit(ctx, 20 * 1024);  // KiB of backtracking memory per search
  std::shared_ptr<Regex> r(new Regex());
  r->pattern_ = std::string(pattern);
  r->code_ = code;
  r->context_ = ctx;
  return std::shared_ptr<const Regex>(std::move(r));
}

Regex::~Regex() {
  if (context_ != nullptr) pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
  if (code_ != nullptr) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Regex::Search(std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  // A search writes its match data, so each call makes its own, while the shared code and context
  // are only read. One pair of offsets is enough because just the verdict is used.
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  if (md == nullptr) return false;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                       static_cast<pcre2_match_context*>(context_));
  pcre2_match_data_free(md);
  // A result of 0 means a match with more groups than the one pair can hold, so it counts as a
  // match; negative results are no match or an error.
  return rc >= 0;
}

}  // namespace lunvo::rules::common
