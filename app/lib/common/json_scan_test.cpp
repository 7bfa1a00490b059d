/*
 * Tests the light reader with the full parser as the reference. The table states for each text
 * which path must accept it, while the mutation run has no expected results and only demands that
 * parseFast and parse agree. Both get the reference through fullParse and compare documents with
 * sameDocument, which is stricter than Json's own equality.
 */
#include "common/json_scan.h"

#include <random>

#include <gtest/gtest.h>

namespace lunvo::app::json {
namespace {

// Value equality plus the same kind at every node: 1 (unsigned) and 1 (signed) compare equal
// under Json's operator== but are different documents.
bool sameDocument(const Json& a, const Json& b) {
  if (a.type() != b.type()) { return false; }
  if (a.is_object()) {
    // The loop below tests only ia against its end, so equal sizes are what keep ib in range.
    if (a.size() != b.size()) { return false; }
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      // Members are walked in step, so their order has to match as well as their keys and values.
      if (ia.key() != ib.key() || !sameDocument(*ia, *ib)) { return false; }
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) { return false; }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameDocument(a[i], b[i])) { return false; }
    }
    return true;
  }
  return a == b;
}

// What the full parser makes of text, or none when it rejects it.
std::optional<Json> fullParse(std::string_view text) {
  auto r = parse(text);
  // The error itself is dropped: the tests compare whether a text is accepted, not the wording of
  // a refusal.
  if (!r) { return std::nullopt; }
  return *r;
}

// light: both readers accept the text; full: only the full parser does; invalid: neither does.
enum class Path { light, full, invalid };

// One row of the table. name becomes the end of the test's name, so it must be unique and hold
// only letters, digits and underscores. text owns its bytes because some rows build theirs at run
// time.
struct ScanCase {
  std::string_view name;
  std::string text;
  Path path;
};

class ParseLightTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ParseLightTest, AgreesWithTheFullParser) {
  const ScanCase& c = GetParam();
  auto full = fullParse(c.text);
  auto light = parseLight(c.text);
  // Checks the row against the reference first, so a wrong row is reported as such and not blamed
  // on the light reader.
  ASSERT_EQ(full.has_value(), c.path != Path::invalid) << "the table's expectation is wrong";
  // This works in both directions: if parseLight learns to read fractions, say, the rows marked
  // full for them fail until they are changed.
  EXPECT_EQ(light.has_value(), c.path == Path::light);
  if (light) { EXPECT_TRUE(sameDocument(*light, *full)) << light->dump() << " vs " << full->dump(); }
  auto fast = parseFast(c.text);
  // Past this line both hold a document or neither does, so testing fast alone is enough before
  // using both.
  ASSERT_EQ(fast.has_value(), full.has_value());
  if (fast) { EXPECT_TRUE(sameDocument(*fast, *full)) << fast->dump() << " vs " << full->dump(); }
}

// n arrays inside one another, the innermost empty: deep(2) is "[[]]". The table's 100 is beyond
// the light reader's limit of 64.
std::string deep(int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); }

// Raw literals pass their backslashes on to the reader, while ordinary ones turn \x escapes into
// real bytes. A \x escape takes every hex digit after it, so the character that follows must not
// be one: the q after \x1f ends it. Limits are tested from both sides, as with
// 18446744073709551615 and the number after it. In the long runs, the 16 letters a to p fill
// exactly two words, so the special byte comes first in the third.
INSTANTIATE_TEST_SUITE_P(
    Json, ParseLightTest,
    testing::Values(
        ScanCase{"push_line", R"({"id":"","method":"message","data":"{\"type\":\"request\",\"data\":{\"id\":\"c1\",\"upload\":512}}"})", Path::light},
        ScanCase{"nested_values", R"({"a":[1,-2,true,false,null,"x",{"b":[]}],"c":{}})", Path::light},
        ScanCase{"empty_object", "{}", Path::light},
        ScanCase{"empty_array", "[ ]", Path::light},
        ScanCase{"bare_text", R"("x")", Path::light},
        ScanCase{"white_space_around", " \t\r\n{ \"a\" : 1 , \"b\" :\n\"c\" }\r\n", Path::light},
        ScanCase{"repeated_key_first_place_last_value", R"({"a":"1","b":"2","a":"3"})", Path::light},
        ScanCase{"every_escape", R"(["\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d\ud83d\ude00"])", Path::light},
        ScanCase{"escaped_nul", R"(["a\u0000b"])", Path::light},
        ScanCase{"raw_utf8", "[\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 \xc3\xa9\"]", Path::light},
        ScanCase{"utf8_edges", "[\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"]", Path::light},
        ScanCase{"minus_zero", "-0", Path::light},
        ScanCase{"largest_unsigned", "18446744073709551615", Path::light},
        ScanCase{"smallest_signed", "-9223372036854775808", Path::light},
        ScanCase{"unsigned_overflow_is_real", "18446744073709551616", Path::full},
        ScanCase{"signed_overflow_is_real", "-9223372036854775809", Path::full},
        ScanCase{"fraction", R"({"a":1.5})", Path::full},
        ScanCase{"exponent", "[1e3]", Path::full},
        ScanCase{"deep_nesting", deep(100), Path::full},
        ScanCase{"byte_order_mark", "\xef\xbb\xbf{}", Path::full},
        ScanCase{"lone_high_surrogate", R"(["\ud83d"])", Path::invalid},
        ScanCase{"lone_low_surrogate", R"(["\ude00"])", Path::invalid},
        ScanCase{"high_surrogate_then_other", R"(["\ud83d\u0041"])", Path::invalid},
        ScanCase{"overlong_utf8", "[\"\xc0\xaf\"]", Path::invalid},
        ScanCase{"utf8_surrogate", "[\"\xed\xa0\x80\"]", Path::invalid},
        ScanCase{"utf8_truncated", "[\"\xe4\xb8\"]", Path::invalid},
        ScanCase{"utf8_above_max", "[\"\xf4\x90\x80\x80\"]", Path::invalid},
        ScanCase{"utf8_lone_continuation", "[\"\x80\"]", Path::invalid},
        ScanCase{"raw_control_character", "[\"a\x01\"]", Path::invalid},
        // Past eight plain bytes, where runs are scanned a word at a time.
        ScanCase{"long_run_then_escapes", R"(["abcdefghijklmnop\"qrstuvwx\\yz0123456789"])", Path::light},
        ScanCase{"long_run_then_utf8", "[\"abcdefghijklmnop\xe4\xb8\xadqrstuvwxyz\"]", Path::light},
        ScanCase{"long_run_then_control_character", "[\"abcdefghijklmnop\x1fqrstuvwxyz\"]", Path::invalid},
        ScanCase{"long_run_then_bad_utf8", "[\"abcdefghijklmnop\xc0\xafqrstuvwxyz\"]", Path::invalid},
        ScanCase{"long_run_then_delete", "[\"abcdefghijklmnop\x7fqrstuvwxyz\"]", Path::light},
        ScanCase{"raw_tab", "[\"a\tb\"]", Path::invalid},
        ScanCase{"unknown_escape", R"(["\x"])", Path::invalid},
        ScanCase{"short_unicode_escape", R"(["\u12"])", Path::invalid},
        ScanCase{"bad_hex", R"(["\u12g4"])", Path::invalid},
        ScanCase{"unterminated_text", R"({"a":"b)", Path::invalid},
        ScanCase{"trailing_comma", R"({"a":1,})", Path::invalid},
        ScanCase{"trailing_comma_array", "[1,]", Path::invalid},
        ScanCase{"missing_colon", R"({"a" 1})", Path::invalid},
        ScanCase{"unquoted_key", "{a:1}", Path::invalid},
        ScanCase{"single_quotes", "{'a':1}", Path::invalid},
        ScanCase{"garbage_after", R"({"a":1}x)", Path::invalid},
        ScanCase{"two_values", "{} {}", Path::invalid},
        ScanCase{"leading_zero", "[01]", Path::invalid},
        ScanCase{"lone_minus", "[-]", Path::invalid},
        ScanCase{"short_literal", "tru", Path::invalid},
        ScanCase{"long_literal", "nulls", Path::invalid},
        ScanCase{"form_feed_is_not_space", "\f{}", Path::invalid},
        ScanCase{"empty", "", Path::invalid},
        ScanCase{"unclosed_object", R"({"a":1)", Path::invalid}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines mutated at random (bytes replaced, inserted or dropped, among them the characters that
// matter to the grammar) must read exactly as the full parser reads them.
TEST(ParseLight, RandomMutationsAgreeWithTheFullParser) {
  // The first two carry JSON as a text inside JSON, so one edit can break either level of
  // escaping; the third mixes raw UTF-8, a surrogate pair, numbers and literals.
  const std::vector<std::string> seeds = {
      R"({"id":"getProxies#1","method":"getProxies","data":"{\"a\":[1,2,{\"b\":\"\\u4e2d\"}]}"})",
      R"({"method":"message","data":"{\"type\":\"log\",\"data\":{\"LogLevel\":\"info\",\"Payload\":\"x\\ny\"}}","id":""})",
      "[\"\xe4\xb8\xad\\ud83d\\ude00\",-12,0,true,null,{}]",
  };
  // The bytes from 0x80 up include UTF-8 lead bytes, continuation bytes and 0xff, which is never
  // valid, so edits make both broken and well-formed sequences.
  const std::string alphabet = std::string("{}[]\":,\\/ubfnrt0123456789-+.eE \t\n") + "\x01\x7f\x80\xc3\xa9\xed\xf0\xff";
  // The fixed seed, with plain remainders instead of a library distribution, gives the same texts
  // on every run, so a failure can be repeated.
  std::mt19937 rng(20240506);
  int light = 0, valid = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text = seeds[static_cast<std::size_t>(i) % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    // One to three edits. The emptiness test guards the remainder below against a zero size, which
    // matters only for a seed of two bytes or fewer.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = rng() % text.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    auto full = fullParse(text);
    auto fast = parseFast(text);
    ASSERT_EQ(fast.has_value(), full.has_value()) << text;
    if (full) {
      ++valid;
      ASSERT_TRUE(sameDocument(*fast, *full)) << text;
    }
    // Asked separately because parseFast does not tell which path gave its result.
    if (parseLight(text)) { ++light; }
  }
  // The mutations must exercise both sides, or the comparison proves nothing.
  EXPECT_GT(valid, 1000);
  // Without this count, a parseLight that refused everything would still pass, since parseFast
  // would then simply return what parse gives.
  EXPECT_GT(light, 1000);
}

}  // namespace
}  // namespace lunvo::app::json
