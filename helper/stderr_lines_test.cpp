/*
 * Checks the line splitter by table, feeding each input in several chunk sizes and comparing the
 * collected lines, then once by hand. The table looks only at what reached the sink; the separate
 * test covers what Feed returns and that the end of the stream is lasting.
 */
#include "stderr_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lunvo::helper {
namespace {

struct LinesCase {
  std::string name;
  std::string input;
  std::vector<std::string> lines;
  std::size_t max_line = StderrLines::kDefaultMaxLine;
};

// Finish runs even after Feed has returned false, so this also shows that a stopped stream gains
// no line. `chunk` must not be 0, or the loop would not advance.
std::vector<std::string> split(const std::string& input, std::size_t chunk, std::size_t max_line) {
  std::vector<std::string> out;
  StderrLines lines([&out](std::string_view l) { out.emplace_back(l); }, max_line);
  for (std::size_t off = 0; off < input.size(); off += chunk) {
    if (!lines.Feed(std::string_view(input).substr(off, chunk))) {
      break;
    }
  }
  lines.Finish();
  return out;
}

class StderrLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(StderrLinesTest, SplitsTheSameWhateverTheReadSizes) {
  const auto& c = GetParam();
  // Single bytes split every multi-byte character and CR LF pair; the size plus one passes a
  // non-empty input in one call.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8192}, c.input.size() + 1}) {
    EXPECT_EQ(split(c.input, chunk, c.max_line), c.lines) << "reads of " << chunk << " bytes";
  }
}

// Longer than two reads of 8192 bytes yet under the default cap, so it must arrive whole.
const std::string kLong(20000, 'x');

// In `cut_keeps_whole_chars` the cap of 4 leaves "ab" and two of the euro sign's three bytes;
// those two are dropped as well. In `exactly_cap` the CR is the fifth byte, so the cut removes it.
INSTANTIATE_TEST_SUITE_P(
    Helper, StderrLinesTest,
    ::testing::Values(
        LinesCase{"plain", "a\nb\nc\n", {"a", "b", "c"}},
        LinesCase{"crlf_loses_cr", "a\r\nb\r\n", {"a", "b"}},
        LinesCase{"only_one_cr_removed", "a\r\r\n", {"a\r"}},
        LinesCase{"empty_lines_kept", "\n\r\n\n", {"", "", ""}},
        LinesCase{"last_line_without_lf", "a\nb", {"a", "b"}},
        LinesCase{"last_line_keeps_cr", "a\nb\r", {"a", "b\r"}},
        LinesCase{"nothing", "", {}},
        LinesCase{"long_line_whole", kLong + "\nend\n", {kLong, "end"}},
        LinesCase{"multibyte", "gr\xC3\xBC\xC3\x9F\n\xE2\x82\xAC \xF0\x9F\x98\x80\n",
                  {"gr\xC3\xBC\xC3\x9F", "\xE2\x82\xAC \xF0\x9F\x98\x80"}},
        LinesCase{"invalid_byte_ends_log", "a\nb\xFF\nc\n", {"a"}},
        LinesCase{"invalid_last_line", "a\n\xC3", {"a"}},
        LinesCase{"char_cut_by_lf", "a\n\xE2\x82\nc\n", {"a"}},
        LinesCase{"overlong_form", "a\n\xC0\xAF\nb\n", {"a"}},
        LinesCase{"surrogate", "a\n\xED\xA0\x80\nb\n", {"a"}},
        LinesCase{"past_unicode", "a\n\xF4\x90\x80\x80\nb\n", {"a"}},
        LinesCase{"cut_at_cap", "abcdefgh\nij\n", {"abcd", "ij"}, 4},
        LinesCase{"cut_keeps_whole_chars", "ab\xE2\x82\xAC\nx\n", {"ab", "x"}, 4},
        LinesCase{"cut_line_still_checked", "abcdefg\xFF\nx\n", {}, 4},
        LinesCase{"exactly_cap", "abcd\r\nx\n", {"abcd", "x"}, 4}),
    [](const auto& info) { return info.param.name; });

TEST(StderrLinesTest, FeedReportsTheEndOnAnInvalidLine) {
  std::vector<std::string> out;
  StderrLines lines([&out](std::string_view l) { out.emplace_back(l); });
  EXPECT_TRUE(lines.Feed("ok\n"));
  EXPECT_FALSE(lines.Feed("bad \x80 line\n"));
  EXPECT_FALSE(lines.Feed("later\n"));
  lines.Finish();
  EXPECT_EQ(out, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace lunvo::helper
