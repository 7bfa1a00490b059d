/*
 * Checks the chain text for zero to three names; the three-name row shows that the middle one is
 * dropped, so node-1, Group, Outer prints as Outer[node-1].
 */
#include "constant/chain.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::constant {
namespace {

TEST(ChainTest, StringShowsOutermostAndCarrier) {
  struct Row {
    Chain chain;
    std::string_view want;
  };
  const std::vector<Row> rows = {
      {{}, ""},
      {{"a"}, "a"},
      {{"node-1", "Proxy"}, "Proxy[node-1]"},
      {{"node-1", "Group", "Outer"}, "Outer[node-1]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(row.chain.String(), row.want);
  }
}

}  // namespace
}  // namespace lunvo::constant
