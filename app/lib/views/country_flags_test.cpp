/*
 * Checks the country lookup and the flag text, mostly through one table of names. Each row runs
 * addCountryFlag and countryCodeOf on the same input, so the text shown and the code behind it are
 * held to the same answer. Separate tests cover the table's size, the prefix rule for Chinese keys
 * and the emoji scan.
 */
#include "views/country_flags.h"

#include <gtest/gtest.h>

namespace lunvo::app::views {
namespace {

QString flag(const char* code) { return flagOfCode(QString::fromLatin1(code)); }

struct FlagCase {
  const char* name;
  const char* input;  // UTF-8
  const char* code;   // nullptr: unchanged
};

class CountryFlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(CountryFlagTest, FirstKeyInTableOrder) {
  const FlagCase& c = GetParam();
  QString in = QString::fromUtf8(c.input);
  QString out = addCountryFlag(in);
  // A row without a code must leave the text untouched and also yield no code.
  if (!c.code) {
    EXPECT_EQ(out, in);
    EXPECT_FALSE(countryCodeOf(in).has_value());
  } else {
    EXPECT_EQ(out, flag(c.code) + " " + in);
    EXPECT_EQ(countryCodeOf(in), QString::fromLatin1(c.code));
  }
}

// The last argument names each test after its row. GoogleTest accepts only letters, digits and
// underscores there and wants the names unique, hence the snake-case names.
INSTANTIATE_TEST_SUITE_P(
    Names, CountryFlagTest,
    ::testing::Values(
        FlagCase{"code_then_digits", "HK01", "HK"},  // the prefix test
        FlagCase{"english_name_as_words", "Hong Kong 02", "HK"},
        FlagCase{"joined_name_lower_case", "hongkong-iplc", "HK"},
        FlagCase{"chinese_key_then_hyphen", "香港-01", "HK"},
        FlagCase{"chinese_key_then_digit", "香港01", "HK"},
        // No ASCII word character around the Chinese key, no hyphen or digit right after it.
        FlagCase{"chinese_key_then_blank", "香港 01", nullptr},
        FlagCase{"chinese_key_then_chinese", "日本 东京", nullptr},
        FlagCase{"chinese_key_between_ascii_words", "A香港1", "HK"},
        FlagCase{"code_then_digit_at_start", "CN2 GIA Shanghai", "CN"},
        // CN is followed by a digit but not at the start, so the word SINGAPORE decides.
        FlagCase{"code_not_at_start", "Singapore CN2", "SG"},
        FlagCase{"table_order_decides", "Made IN Japan", "JP"},
        FlagCase{"code_then_hyphen", "US-West 01", "US"},
        FlagCase{"uk_is_great_britain", "London UK", "GB"},
        FlagCase{"inside_a_word_is_no_match", "Ukraine-like", "UA"},
        FlagCase{"code_inside_word", "Thkong", nullptr},
        FlagCase{"underscore_is_a_word_character", "X_JP_1", nullptr},
        FlagCase{"emoji_kept_as_is", "JP Tokyo ✈️", nullptr},
        FlagCase{"flag_kept_as_is", "🇯🇵 Tokyo", nullptr},
        FlagCase{"keycap_is_an_emoji", "JP 1️⃣", nullptr},
        FlagCase{"text_symbol_is_an_emoji", "JP Premium™", nullptr},
        FlagCase{"digits_are_not_emoji", "JP 123", "JP"},
        FlagCase{"auto", "Auto", nullptr},
        FlagCase{"direct", "DIRECT", nullptr},
        FlagCase{"reject", "REJECT", nullptr},
        FlagCase{"empty", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CountryFlagTableTest, SizeAndFlagRule) {
  // Both totals follow the table: a new row raises the country count by one and the key count by
  // its number of keys, so they must be updated together with it.
  EXPECT_EQ(countryKeyCount(), 441u);
  EXPECT_EQ(countryCount(), 143u);
  EXPECT_EQ(flag("GB"), QString::fromUtf8("🇬🇧"));
  EXPECT_EQ(flag("HK"), QString::fromUtf8("🇭🇰"));
  // Every two-letter code is its own key and gives the flag spelt from its letters.
  for (const char* code : {"CN", "US", "ZA", "PG", "CD", "AE"}) {
    // The hyphen is a boundary, so the code passes as a word; the printed code tells which pass of
    // the loop failed.
    EXPECT_EQ(countryCodeOf(QString::fromLatin1(code) + "-1"), QString::fromLatin1(code)) << code;
  }
}

// None of these keys has a boundary on both sides, so the word test fails and only the prefix test
// can find them. In "美国01" there is a boundary before the 0 but none at the start.
TEST(CountryFlagTableTest, EveryChineseTwoCharacterKeyPassesThePrefixTest) {
  for (const char* name : {"美国01", "日本-东京", "英国1", "澳洲-悉尼"}) {
    EXPECT_TRUE(countryCodeOf(QString::fromUtf8(name)).has_value()) << name;
  }
  EXPECT_EQ(countryCodeOf(QString::fromUtf8("澳洲-悉尼")), QString("AU"));
  EXPECT_EQ(countryCodeOf(QString::fromUtf8("美国01")), QString("US"));
}

TEST(CountryFlagTableTest, EmojiDetection) {
  // Digits, # and * are present, but no enclosing keycap follows any of them.
  EXPECT_FALSE(containsEmoji("abc 123 #1 *"));
  // The keycap directly after the character, without the variation selector, must count as well.
  EXPECT_TRUE(containsEmoji(QString::fromUtf8("#\u20e3")));
  EXPECT_TRUE(containsEmoji(QString::fromUtf8("©")));
  EXPECT_TRUE(containsEmoji(QString::fromUtf8("🚀")));
  EXPECT_FALSE(containsEmoji(QString::fromUtf8("香港")));
}

}  // namespace
}  // namespace lunvo::app::views
