/*
 * Checks both ToStringSlice overloads on small documents. The YAML table passes on the value under
 * key "v", which lets a row leave the key out; the JSON test passes whole values. Every refusal
 * must carry the same message.
 */
#include "common/utils/string_slice.h"

#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace lunvo::common::utils {
namespace {

using Strings = std::vector<std::string>;
const std::string kErr = "value format error, must be string or array";

struct SliceCase {
  std::string name;
  std::string doc;  // the value of key "v"
  std::optional<Strings> want;
};
void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }

class YamlSliceTest : public testing::TestWithParam<SliceCase> {};

TEST_P(YamlSliceTest, MatchesTable) {
  const SliceCase& c = GetParam();
  // The const operator[] looks a key up without adding it, so the "w: 1" row hands ToStringSlice
  // an undefined node.
  const YAML::Node root = YAML::Load(c.doc);
  auto got = ToStringSlice(root["v"]);
  if (!c.want) {
    ASSERT_FALSE(got) << testing::PrintToString(*got);
    EXPECT_EQ(got.error().message(), kErr);
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
}

// Several rows differ only in how a value is written: '1' in quotes is a text and gives a list, a
// bare 1 fails. The nested row shows that null is accepted inside a list and that {b: 1, a: 2}
// prints with its keys sorted.
INSTANTIATE_TEST_SUITE_P(
    Utils, YamlSliceTest,
    testing::Values(SliceCase{"text", "v: a", Strings{"a"}},
                    SliceCase{"quoted_number_is_text", "v: '1'", Strings{"1"}},
                    SliceCase{"address_text", "v: 1.2.3.4", Strings{"1.2.3.4"}},
                    SliceCase{"list", "v: [1, b]", Strings{"1", "b"}},
                    SliceCase{"list_of_texts", "v:\n  - 1.1.1.1\n  - tls://dns.example", Strings{"1.1.1.1", "tls://dns.example"}},
                    SliceCase{"list_with_null_and_nested", "v: [~, [x, 2], {b: 1, a: 2}]",
                              Strings{"<nil>", "[x 2]", "map[a:2 b:1]"}},
                    SliceCase{"empty_list", "v: []", Strings{}},
                    SliceCase{"number", "v: 1", std::nullopt},
                    SliceCase{"float", "v: 1.5", std::nullopt},
                    SliceCase{"boolean", "v: true", std::nullopt},
                    SliceCase{"null", "v: null", std::nullopt},
                    SliceCase{"missing", "w: 1", std::nullopt},
                    SliceCase{"map", "v: {a: b}", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(JsonSliceTest, TextListOrError) {
  EXPECT_EQ(*ToStringSlice(nlohmann::json("a")), Strings{"a"});
  EXPECT_EQ(*ToStringSlice(nlohmann::json::parse(R"([1, "b", 2.5, null, true])")),
            (Strings{"1", "b", "2.5", "<nil>", "true"}));
  // The same null, number and boolean types that are printed as list items above are refused when
  // they stand alone.
  for (const char* bad : {"1", "null", "{}", "false"}) {
    auto r = ToStringSlice(nlohmann::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), kErr);
  }
}

}  // namespace
}  // namespace lunvo::common::utils
