#include "constant/sniffer/type.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lunvo::constant::sniffer {
namespace {

TEST(SnifferTypeTest, TextTable) {
  struct Row {
    int64_t value;
    std::string_view text;
  };
  const std::vector<Row> rows = {{0, "TLS"}, {1, "HTTP"}, {2, "QUIC"}, {3, "Unknown"}, {-1, "Unknown"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(String(static_cast<Type>(row.value)), row.text);
    EXPECT_EQ(fmt::format("{}", static_cast<Type>(row.value)), row.text);
  }
}

}  // namespace
}  // namespace lunvo::constant::sniffer
