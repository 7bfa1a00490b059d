#include "common/base/strings.h"

#include <gtest/gtest.h>

namespace lunvo {
namespace {

TEST(AsciiLower, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("HTTP/1.1 Keep-ALIVE"), "http/1.1 keep-alive");
  EXPECT_EQ(AsciiLower("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
  EXPECT_EQ(AsciiLower("\xC3\x84Z"), "\xC3\x84z");  // "ÄZ": UTF-8 bytes are kept
  EXPECT_EQ(AsciiLower(""), "");
  EXPECT_EQ(AsciiLower('Q'), 'q');
  EXPECT_EQ(AsciiLower('\xC4'), '\xC4');
}

}  // namespace
}  // namespace lunvo
