/*
 * Pins down the text, version, date, locale and address helpers with fixed inputs and exact
 * results, so the cases serve as the contract for edge input. Where a result depends on the time,
 * the test passes its own DateTime instead of reading the clock. The pinyin part runs getPinyin
 * through a table of named cases, then uses its result as the key for sortByChar, the pairing that
 * orders names by reading.
 */
#include "common/other.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

namespace lunvo::app::other {
namespace {

// Both ids are made from one instant, so the first 16 characters, the microsecond count, must
// agree and the inequality can only come from the eight letters.
TEST(Other, IdIsDigitsThenEightLetters) {
  DateTime now{std::chrono::microseconds{1700000000123456LL}};
  std::string a = id(now), b = id(now);
  EXPECT_TRUE(std::regex_match(a, std::regex("1700000000123456[a-z]{8}"))) << a;
  EXPECT_EQ(a.substr(0, 16), b.substr(0, 16));
  EXPECT_NE(a, b);
}

// Repeated because the character after the third hyphen varies: an id with random bits there would
// still land on 8, 9, a or b one time in four, so a single draw proves little.
TEST(Other, UuidV4Shape) {
  for (int i = 0; i < 50; ++i) {
    std::string u = uuidV4();
    EXPECT_TRUE(std::regex_match(u, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << u;
  }
}

// Only a number in brackets at the very end is a counter to raise. Empty brackets, other text
// inside them or a space after them make the label plain, and it gets its own (1).
TEST(Other, OverwriteLabel) {
  EXPECT_EQ(getOverwriteLabel("Home"), "Home(1)");
  EXPECT_EQ(getOverwriteLabel("Home(9)"), "Home(10)");
  EXPECT_EQ(getOverwriteLabel("Home(99)"), "Home(100)");
  EXPECT_EQ(getOverwriteLabel("Home(100)"), "Home(101)");
  EXPECT_EQ(getOverwriteLabel("(3)"), "(4)");
  EXPECT_EQ(getOverwriteLabel("a(12)(3)"), "a(12)(4)");
  EXPECT_EQ(getOverwriteLabel("()"), "()(1)");
  EXPECT_EQ(getOverwriteLabel("Home(x1)"), "Home(x1)(1)");
  EXPECT_EQ(getOverwriteLabel("Home(1) "), "Home(1) (1)");
  // A name from a subscription can be anything: 50,000 digits neither crash nor count.
  const std::string digits(50000, '7');
  EXPECT_EQ(getOverwriteLabel("n(" + digits + ")"), "n(" + digits + ")(1)");
}

TEST(Other, FileNameForDisposition) {
  EXPECT_EQ(getFileNameForDisposition(std::nullopt), std::nullopt);
  EXPECT_EQ(getFileNameForDisposition("attachment; filename=\"sub.yaml\""), "sub.yaml");
  // The extended filename* wins over the plain filename, and its percent-encoded UTF-8 bytes are
  // decoded.
  EXPECT_EQ(getFileNameForDisposition("attachment; filename*=UTF-8''%E6%B5%8B%E8%AF%95.yaml; filename=x"), "测试.yaml");
  EXPECT_EQ(getFileNameForDisposition("attachment"), std::nullopt);
}

// want is the sign of the comparison: -1 when a is older than b, 0 when they are equal, 1 when a
// is newer.
struct VersionCase {
  std::string a, b;
  int want;
};

TEST(Other, CompareVersions) {
  // A missing part counts as zero, so 1.2 equals 1.2.0. Parts compare as numbers, not text, so 10
  // beats 9, and the number after the plus sign decides when the rest is equal.
  for (const auto& c : {VersionCase{"1.2", "1.2.0", 0}, VersionCase{"1.2.0+5", "1.2.0+12", -1},
                        VersionCase{"1.10.0", "1.9.9", 1}, VersionCase{"1.4.0+12", "1.4.0+9", 1},
                        VersionCase{"2", "1.99.99", 1}}) {
    auto r = compareVersions(c.a, c.b);
    // Stops the test here on an empty result, since the next line dereferences it.
    ASSERT_TRUE(r) << c.a;
    EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
  }
  // A part that is not a number gives no result at all, rather than an arbitrary order.
  EXPECT_FALSE(compareVersions("1.x", "1.0"));
  EXPECT_FALSE(compareVersions("1.0+b", "1.0"));
}

TEST(Other, ReleaseBody) {
  // An empty body still yields one entry, a default notice.
  EXPECT_EQ(parseReleaseBody(""), std::vector<std::string>{"有新版本可用"});
  EXPECT_EQ(parseReleaseBody("- fix a\n- add b"), (std::vector<std::string>{"fix a", "add b"}));
  // Without any dash item, each line becomes an entry with its surrounding spaces removed.
  EXPECT_EQ(parseReleaseBody("line one\n  line two  \n"), (std::vector<std::string>{"line one", "line two"}));
  EXPECT_EQ(parseReleaseBody("just one"), std::vector<std::string>{"just one"});
  // White space after the dash may run over line breaks; a carriage return ends an item.
  EXPECT_EQ(parseReleaseBody("- \n\n  spaced\r\n- two\n-none"), (std::vector<std::string>{"spaced", "two"}));
  // The body comes from the update server: a 50,000-character item is read, not recursed over.
  const std::string item(50000, 'x');
  EXPECT_EQ(parseReleaseBody("- " + item + "\n- b"), (std::vector<std::string>{item, "b"}));
}

TEST(Other, TimeTexts) {
  EXPECT_EQ(getTimeText(std::nullopt), "00:00:00");
  // 3,723,000 ms is 3723 s: 3600 + 120 + 3, hence one hour, two minutes and three seconds.
  EXPECT_EQ(getTimeText(3723000), "01:02:03");
  // Exactly 100 hours, which no longer fits two digits, so the text stays at the highest value
  // that does.
  EXPECT_EQ(getTimeText(360000000), "99:59:59");
  EXPECT_EQ(getDateStringLast2(7), "07");
  EXPECT_EQ(getDateStringLast2(123), "23");
}

TEST(Other, LocaleForString) {
  EXPECT_EQ(getLocaleForString("zh_Hant_TW"), (Locale{"zh", "Hant", "TW"}));
  EXPECT_EQ(getLocaleForString("en_US"), (Locale{"en", std::nullopt, "US"}));
  // Two parts are read as language and country, three as language, script and country; four match
  // no form.
  EXPECT_EQ(getLocaleForString("a_b_c_d"), std::nullopt);
  EXPECT_EQ(getLocaleForString(std::nullopt), std::nullopt);
}

TEST(Other, FixedNumbers) {
  EXPECT_EQ(fixed(3), "3");
  EXPECT_EQ(fixed(2.5), "2.5");
  EXPECT_EQ(fixed(10.0), "10");
  EXPECT_EQ(fixed(0.1), "0.1");
  // Rounding may carry into the whole part, and the zeros this leaves after the point are dropped
  // together with the point.
  EXPECT_EQ(fixed(1023.999), "1024");
}

TEST(Other, SortByChar) {
  EXPECT_EQ(sortByChar("", ""), 0);
  EXPECT_EQ(sortByChar("", "a"), -1);
  EXPECT_EQ(sortByChar("a", ""), 1);
  EXPECT_EQ(sortByChar("ab", "ac"), -1);
  EXPECT_EQ(sortByChar("Ab", "aZ"), 0);  // differing only in case ends the comparison
}

TEST(Other, AgeText) {
  DateTime now{std::chrono::seconds{1700000000}};
  EXPECT_EQ(lastUpdateTimeDesc(now - std::chrono::seconds(59), now), "Just");
  // Ages are cut down to whole units, not rounded: 61 minutes is one hour, 65 days two months and
  // 800 days two years.
  EXPECT_EQ(lastUpdateTimeDesc(now - std::chrono::minutes(61), now), "1 Hours Ago");
  EXPECT_EQ(lastUpdateTimeDesc(now - std::chrono::hours(24 * 3), now), "3 Days Ago");
  EXPECT_EQ(lastUpdateTimeDesc(now - std::chrono::hours(24 * 65), now), "2 Months Ago");
  EXPECT_EQ(lastUpdateTimeDesc(now - std::chrono::hours(24 * 800), now), "2 Years Ago");
  // A time ahead of now, as after the clock was set back, must not produce a negative age.
  EXPECT_EQ(lastUpdateTimeDesc(now + std::chrono::hours(1), now), "Just");
}

TEST(Other, TextChecks) {
  EXPECT_TRUE(isUrl("https://a"));
  EXPECT_TRUE(isUrl("ftp://a"));
  EXPECT_FALSE(isUrl("HTTP://a"));
  // Host and query are left out, so a changed token keeps the same identity; a URL without a path
  // stands for itself.
  EXPECT_EQ(subscribeIdentity("https://x.example/api/sub?token=1"), "/api/sub");
  EXPECT_EQ(subscribeIdentity("https://x.example"), "https://x.example");
  EXPECT_EQ(compareToLower("ABC", "abd"), -1);
  EXPECT_EQ(packageUa("1.2.3"), "Lunvo/v1.2.3 Platform/linux");
  EXPECT_EQ(logFileName(parseIso("2024-03-05T10:00:00").value()), "Lunvo加速_2024-03-05.log");
}

TEST(Other, LocalAddressChoice) {
  // wlan0 wins although docker0 is listed first with an IPv4 address, and within wlan0 the IPv6
  // entry is passed over.
  EXPECT_EQ(pickLocalIpAddress({{"docker0", {"172.17.0.1"}}, {"wlan0", {"fe80::1x", "192.168.1.5"}}}), "192.168.1.5");
  EXPECT_EQ(pickLocalIpAddress({{"tun0", {"fd00::1"}}, {"enp3s0", {"10.0.0.2"}}}), "10.0.0.2");
  EXPECT_EQ(pickLocalIpAddress({{"lo", {}}}), "");
}

TEST(DateTimeText, IsoForms) {
  auto t = parseIso("2024-01-02T03:04:05.123");
  ASSERT_TRUE(t);
  EXPECT_EQ(isoLocal(*t), "2024-01-02T03:04:05.123");
  EXPECT_EQ(isoLocal(*parseIso("2024-01-02T03:04:05.123456")), "2024-01-02T03:04:05.123456");
  // The fraction is printed with three digits at least, and with six when there are microseconds
  // to keep.
  EXPECT_EQ(isoLocal(*parseIso("2024-01-02T03:04:05")), "2024-01-02T03:04:05.000");
  // With a trailing Z the text is UTC, so the expected microsecond count does not depend on the
  // machine's time zone.
  EXPECT_EQ(parseIso("2024-01-02T03:04:05Z")->time_since_epoch().count(), 1704164645000000LL);
  EXPECT_FALSE(parseIso("yesterday"));
  EXPECT_FALSE(parseIso("2024-13-02"));
  EXPECT_EQ(dateKey(*t), "20240102");
}

}  // namespace
}  // namespace lunvo::app::other

namespace lunvo::app::other {
namespace {

// name becomes part of the gtest name, so it must be unique in the table and made of ASCII
// letters, digits and underscores.
struct PinyinCase {
  std::string_view name;
  std::string text;
  std::string reading;
};

class PinyinTest : public testing::TestWithParam<PinyinCase> {};

TEST_P(PinyinTest, ReadsTheFirstCharacter) { EXPECT_EQ(getPinyin(GetParam().text), GetParam().reading); }

// Han characters go through ICU and lose their tone marks; anything else comes back unchanged. The
// four-byte cases check that a UTF-16 surrogate pair is joined before the script lookup: a flag
// emoji is two code points, and only the first is returned.
INSTANTIATE_TEST_SUITE_P(
    Other, PinyinTest,
    testing::Values(PinyinCase{"empty", "", ""},
                    PinyinCase{"chinese_name", "香港 01", "xiang"},
                    PinyinCase{"first_character_only", "中国", "zhong"},
                    PinyinCase{"third_tone", "美国", "mei"},
                    PinyinCase{"u_with_diaeresis_kept", "绿色", "lü"},
                    PinyinCase{"neutral_tone", "的", "de"},
                    PinyinCase{"outside_the_basic_block", "\xf0\xa0\x80\x80", "he"},
                    PinyinCase{"latin_as_it_stands", "US 01", "U"},
                    PinyinCase{"latin_case_kept", "jp", "j"},
                    PinyinCase{"accented_latin_as_it_stands", "Étoile", "É"},
                    PinyinCase{"digit", "1号", "1"},
                    PinyinCase{"emoji_whole", "\xf0\x9f\x87\xad\xf0\x9f\x87\xb0 HK", "\xf0\x9f\x87\xad"},
                    PinyinCase{"kana_as_it_stands", "東京", "dong"},
                    PinyinCase{"hiragana", "とうきょう", "と"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Other, NameSortByPinyin) {
  std::vector<std::string> names = {"新加坡", "香港", "Japan", "美国", "澳门", "apple"};
  // sortByChar gives 0 for readings that differ only in case, so the stable sort keeps such names
  // in their input order.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return sortByChar(getPinyin(a), getPinyin(b)) < 0; });
  // Only the first character's reading counts: "a" (apple) before "ao", then J, mei, xiang, xin.
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "澳门", "Japan", "美国", "香港", "新加坡"}));
}

}  // namespace
}  // namespace lunvo::app::other
