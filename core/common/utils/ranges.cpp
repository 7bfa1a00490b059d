/*
 * Holds the parts of range parsing that do not depend on the number's width, for the templates in
 * the header to call. The trimming and splitting helpers return views into the text they are
 * given, so that text must outlive the results.
 */
#include "common/utils/ranges.h"

namespace lunvo::common::utils {

const Error& RangesError() {
  // Allocated once and not deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("intRanges error"));
  return e;
}

namespace ranges_detail {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string_view TrimBrackets(std::string_view s) {
  constexpr std::string_view cut = "[ ]";
  const size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cut) - b + 1);
}

Result<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return Fail("invalid syntax");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161, the digit
    // 5 passes and gives the 64-bit maximum, while 6 lowers the limit to 1844674407370955160 and
    // fails.
    if (v > (UINT64_MAX - d) / 10) return Fail("value out of range");
    v = v * 10 + d;
  }
  return v;
}

Error InvalidRange(std::string_view part) { return Error::New(fmt::format("invalid range: {}", part)); }

Error TooManyRanges() {
  return Errorf("%w, too many ranges to use, maximum support 28 ranges", RangesError());
}

std::vector<std::string_view> SplitParts(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running i up to s.size() closes the last part too. Neighbouring separators give empty parts:
  // "80,,443" yields three.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',' || s[i] == '/') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace ranges_detail
}  // namespace lunvo::common::utils
