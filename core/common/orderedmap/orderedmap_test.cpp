/*
 * Checks the ordered map and its YAML and JSON forms: key order, replacement of repeated keys,
 * error texts and exact output. Most cases use YAML nodes as values, so JSON input passes through
 * the conversion to YAML and back when it is written. Exact strings are compared, because both the
 * order and the line feeds of the output are part of what is tested.
 */
#include "common/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

namespace lunvo::common::orderedmap {
namespace {

using Map = OrderedMap<std::string, YAML::Node>;

std::vector<std::string> Keys(const Map& m) {
  std::vector<std::string> out;
  for (const auto& p : m) out.push_back(p.Key);
  return out;
}

TEST(OrderedMap, SetKeepsFirstPositionAndReturnsOldValue) {
  OrderedMap<std::string, int> m;
  EXPECT_FALSE(m.Set("b", 1).has_value());
  EXPECT_FALSE(m.Set("a", 2).has_value());
  auto old = m.Set("b", 3);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, 1);
  ASSERT_NE(m.Get("b"), nullptr);
  EXPECT_EQ(*m.Get("b"), 3);
  EXPECT_EQ(m.Get("zz"), nullptr);
  EXPECT_EQ(m.Len(), 2u);
  std::vector<std::string> keys;
  for (const auto& p : m) keys.push_back(p.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  // Copying goes through Set to build a new index; copied iterators would still point into the
  // original's list.
  OrderedMap<std::string, int> copy = m;
  copy.Set("c", 4);
  EXPECT_EQ(m.Len(), 2u) << "a copy owns its own pairs";
}

TEST(OrderedMap, YamlRoundTripKeepsDocumentOrder) {
  Map m;
  // The document holds b twice. The second Set replaces the value 1 with 2 but leaves b in front,
  // which gives b, a, c.
  ASSERT_TRUE(UnmarshalYAML(YAML::Load("b: 1\na: [x, y]\nc: {k: v}\nb: 2\n"), m));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.Get("b")->as<int>(), 2) << "a repeated key keeps its last value";
  YAML::Emitter e;
  e << YAML::Flow << MarshalYAML(&m);
  EXPECT_EQ(std::string(e.c_str()), "{b: 2, a: [x, y], c: {k: v}}");
  EXPECT_TRUE((MarshalYAML<std::string, YAML::Node>(nullptr).IsNull()));
}

TEST(OrderedMap, YamlNonMappingFails) {
  Map m;
  auto r = UnmarshalYAML(YAML::Load("[a, b]"), m);
  ASSERT_FALSE(r);
  // 3 is the numeric value of yaml-cpp's NodeType::Sequence.
  EXPECT_EQ(r.error().message(), "pipeline must contain YAML mapping, has 3");
}

TEST(OrderedMap, JsonRoundTripKeepsDocumentOrder) {
  Map m;
  // The explicit string_view selects the overload that reads text; a bare literal would convert to
  // ordered_json just as well.
  ASSERT_TRUE(UnmarshalJSON(std::string_view(R"({"b":1,"a":"<x&y>","c":[true,"1"]})"), m));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c"}));
  // A line feed follows each key and each value, and "1" keeps its quotes because its node carries
  // the string tag.
  EXPECT_EQ(MarshalJSON(&m), "{\"b\"\n:1\n,\"a\"\n:\"\\u003cx\\u0026y\\u003e\"\n,\"c\"\n:[true,\"1\"]\n}");
  // What is written reads back as the same object.
  auto back = nlohmann::ordered_json::parse(MarshalJSON(&m));
  EXPECT_EQ(back["a"], "<x&y>");
  EXPECT_EQ(back["c"][1], "1") << "a JSON text stays a text after the trip through YAML nodes";
}

TEST(OrderedMap, JsonErrorsAndEmptyObject) {
  struct Case {
    std::string text;
    std::string error;  // empty: succeeds
  };
  // The message depends on where the text stops. After {"a":1, the value and its comma are already
  // read, so only the closing check fails; after {"a": a value is still due, so the input ends
  // unexpectedly. In {"a":tru} the slice "tru" is cut at the brace and rejected by the JSON
  // parser.
  for (const auto& c : std::vector<Case>{
           {"[1,2]", "expect JSON object open with '{'"},
           {"\"text\"", "expect JSON object open with '{'"},
           {"{\"a\":1", "expect JSON object close with '}'"},
           {"{\"a\":1,", "expect JSON object close with '}'"},
           {"{", "expect JSON object close with '}'"},
           {"{\"a\":1]", "expect JSON object close with '}'"},
           {"{\"a\":", "unexpected end of JSON input"},
           {"{\"a\":[1,2", "unexpected end of JSON input"},
           {"{\"a\"", "unexpected end of JSON input"},
           {"{\"a\" 1}", "invalid character '1' after object key"},
           {"{1:2}", "invalid character '1' looking for beginning of object key string"},
           {"{\"a\":tru}", "parse_error"},
           {"", "EOF"},
           {"{}", ""},
       }) {
    Map m;
    auto r = UnmarshalJSON(std::string_view(c.text), m);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(m.Len(), 0u);
      EXPECT_EQ(MarshalJSON(&m), "{}");
    } else {
      ASSERT_FALSE(r) << c.text;
      // The parser's own message carries more detail, so only a part of it is matched.
      if (c.error == "parse_error") {
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), c.error) << c.text;
      }
    }
  }
  EXPECT_EQ((MarshalJSON<std::string, YAML::Node>(nullptr)), "null");
}

// Members are read one at a time: those before a fault are in the map, nested values and
// strings holding braces or escaped quotes are one member each.
TEST(OrderedMap, JsonTextReadMemberByMember) {
  Map m;
  // The first value holds the string }"], whose bracket and escaped quote must not end the member.
  // The text stops after w's value, so reading fails only at the closing check, with all members
  // stored.
  auto r = UnmarshalJSON(std::string_view(R"( { "z" : {"k":"}\"]"} , "y":[1,{"a":[]}], "z":"again", "w":1)"), m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expect JSON object close with '}'");
  // The second z replaced the value in place, so z is still first and appears once.
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"z", "y", "w"}));
  ASSERT_NE(m.Get("z"), nullptr);
  EXPECT_EQ(m.Get("z")->as<std::string>(), "again");
  Map ok;
  ASSERT_TRUE(UnmarshalJSON(std::string_view(R"({"b":{"x":"}"},"a":"q\"}"})"), ok));
  EXPECT_EQ(Keys(ok), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ok.Get("a")->as<std::string>(), "q\"}");
}

TEST(OrderedMap, IntegerKeysReadFromJsonText) {
  OrderedMap<int, std::string> m;
  // Each key's text is parsed as a JSON number, so "10" becomes 10. Order follows the document,
  // not the size of the keys, so 10 stays before 2.
  ASSERT_TRUE(UnmarshalJSON(std::string_view(R"({"10":"a","2":"b"})"), m));
  ASSERT_NE(m.Get(10), nullptr);
  EXPECT_EQ(*m.Get(10), "a");
  EXPECT_EQ(MarshalJSON(&m), "{\"10\"\n:\"a\"\n,\"2\"\n:\"b\"\n}");
  OrderedMap<int, std::string> bad;
  // "x" is not valid JSON; the parser's exception comes back as a failed result.
  EXPECT_FALSE(UnmarshalJSON(std::string_view(R"({"x":"a"})"), bad));
}

}  // namespace
}  // namespace lunvo::common::orderedmap
