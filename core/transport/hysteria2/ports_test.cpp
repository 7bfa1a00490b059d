#include "transport/hysteria2/ports.h"

#include <gtest/gtest.h>

namespace lunvo::transport::hysteria2 {
namespace {

struct PortsCase {
  std::string_view name;
  std::string_view text;
  std::vector<uint16_t> ports;
  std::string_view error;  // not empty: parsing fails with this text
};

class Hysteria2PortsTest : public testing::TestWithParam<PortsCase> {};

TEST_P(Hysteria2PortsTest, ExpandsInOrder) {
  const auto& c = GetParam();
  const auto got = ParsePorts(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.ports);
}

INSTANTIATE_TEST_SUITE_P(
    Hysteria2, Hysteria2PortsTest,
    testing::Values(PortsCase{"slash_list", "20000-20002/443", {20000, 20001, 20002, 443}, ""},
                    PortsCase{"comma_list", "1000-1002,3000", {1000, 1001, 1002, 3000}, ""},
                    PortsCase{"reversed_range", "5-3", {3, 4, 5}, ""},
                    PortsCase{"duplicates_kept", "443,443-444", {443, 443, 444}, ""},
                    PortsCase{"top_of_range", "65534-65535", {65534, 65535}, ""},
                    PortsCase{"empty", "", {}, ""}, PortsCase{"star", "*", {}, ""},
                    PortsCase{"over_16_bits", "65536", {}, "invalid range: 65536"},
                    PortsCase{"not_a_number", "80,http", {}, "invalid range: http"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hysteria2PortsLimitTest, AtMost28Parts) {
  std::string text = "1";
  for (int i = 2; i <= 28; ++i) text += "," + std::to_string(i);
  ASSERT_TRUE(ParsePorts(text));
  EXPECT_EQ(ParsePorts(text)->size(), 28u);
  EXPECT_FALSE(ParsePorts(text + ",29"));
}

TEST(Hysteria2HopIntervalTest, FloorsAndOrder) {
  struct Case {
    std::string_view text;
    int64_t min, max;
  };
  for (const auto& c : {Case{"", 30, 30}, Case{"0", 30, 30}, Case{"3", 5, 5}, Case{"0-60", 30, 60}, Case{"10-20", 10, 20},
                        Case{"20-10", 10, 20}, Case{"1-3", 5, 5}, Case{"45", 45, 45}, Case{"4-100", 5, 100}}) {
    const auto got = ParseHopInterval(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->min.count(), c.min) << c.text;
    EXPECT_EQ(got->max.count(), c.max) << c.text;
  }
  const auto bad = ParseHopInterval("soon");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid range: soon");
}

}  // namespace
}  // namespace lunvo::transport::hysteria2
