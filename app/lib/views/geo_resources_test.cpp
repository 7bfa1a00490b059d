/*
 * Checks the list of databases, the reading and replacing of their addresses, and the small
 * decisions of the resources page. The address answers and the file ages are tables, one test per
 * row; the ages are taken back from a fixed moment, so the results don't depend on the clock.
 */
#include "views/geo_resources.h"

#include <gtest/gtest.h>

namespace lunvo::app::views {
namespace {

using namespace std::chrono_literals;

TEST(GeoItems, FourDatabasesInPageOrder) {
  std::vector<std::string> rows;
  for (const GeoItem& i : geoItems()) rows.push_back(i.label + "|" + i.key + "|" + i.fileName);
  EXPECT_EQ(rows, (std::vector<std::string>{"GeoIp|geoip|GeoIP.dat", "GeoSite|geosite|GeoSite.dat",
                                            "MMDB|mmdb|geoip.ulvidb", "ASN|asn|ASN.mmdb"}));
  EXPECT_EQ(findGeoItem("asn")->label, "ASN");
  // The lookup goes by key and is case-sensitive: "ASN" is a label, not a key.
  EXPECT_EQ(findGeoItem("ASN"), nullptr);
}

TEST(GeoUrls, ReplacingOneKeepsTheOthers) {
  GeoXUrl defaults;
  for (const GeoItem& item : geoItems()) {
    GeoXUrl changed = withGeoUrl(defaults, item.key, "https://mirror.example/" + item.fileName);
    EXPECT_EQ(geoUrl(changed, item.key), "https://mirror.example/" + item.fileName);
    EXPECT_EQ(defaultGeoUrl(item.key), geoUrl(defaults, item.key));
    // Compares the other three addresses with the defaults, which would show a key wired to the
    // wrong member.
    for (const GeoItem& other : geoItems()) {
      if (other.key != item.key) {
        EXPECT_EQ(geoUrl(changed, other.key), geoUrl(defaults, other.key)) << other.key;
      }
    }
  }
  // An unknown key must neither change an address nor invent one.
  EXPECT_EQ(withGeoUrl(defaults, "nope", "https://x/"), defaults);
  EXPECT_FALSE(geoUrl(defaults, "nope"));
  EXPECT_EQ(defaultGeoUrl("asn"), defaults.asn);
}

struct EditCase {
  const char* name;
  std::optional<std::string> answer;
  GeoUrlEdit want;
};

class GeoUrlEditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(GeoUrlEditTest, Decides) {
  // The current address is the same for all rows; "same_address" repeats it exactly and therefore
  // expects keep.
  EXPECT_EQ(geoUrlEdit("https://old.example/a.dat", GetParam().answer), GetParam().want);
}

// Only a lower-case http, https or ftp at the very start is stored. Capitals, a leading blank, a
// missing scheme and file are all rejected, since the text is not trimmed or converted first.
INSTANTIATE_TEST_SUITE_P(
    Geo, GeoUrlEditTest,
    ::testing::Values(EditCase{"dismissed", std::nullopt, GeoUrlEdit::keep},
                      EditCase{"same_address", "https://old.example/a.dat", GeoUrlEdit::keep},
                      EditCase{"https", "https://new.example/a.dat", GeoUrlEdit::store},
                      EditCase{"http", "http://new.example/a.dat", GeoUrlEdit::store},
                      EditCase{"ftp", "ftp://new.example/a.dat", GeoUrlEdit::store},
                      EditCase{"capital_scheme", "HTTPS://new.example/a.dat", GeoUrlEdit::reject},
                      EditCase{"no_scheme", "new.example/a.dat", GeoUrlEdit::reject},
                      EditCase{"file_scheme", "file:///tmp/a.dat", GeoUrlEdit::reject},
                      EditCase{"leading_blank", " https://new.example/a.dat", GeoUrlEdit::reject}),
    [](const auto& info) { return std::string(info.param.name); });

struct AgeCase {
  const char* name;
  std::chrono::microseconds age;
  const char* line;
};

class GeoFileLineTest : public ::testing::TestWithParam<AgeCase> {};

TEST_P(GeoFileLineTest, SizeAndAge) {
  const DateTime now = DateTime(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1).time_since_epoch());
  // The words in order: year, month, day, hour, minute, "ago" and "just now".
  const other::AgeWords zh{"年", "个月", "天", "小时", "分钟", "前", "刚刚"};
  // 1536 bytes are 1.5 times 1024, hence "1.5 KB" in every row. A negative age puts the file's
  // time after now.
  EXPECT_EQ(geoFileLine(1536, now - GetParam().age, now, zh), GetParam().line);
}

// Only the largest full unit is shown, rounded down: 90 minutes give 1 hour and 49 hours give 2
// days. Less than a minute, or a time in the future, reads as "just now".
INSTANTIATE_TEST_SUITE_P(
    Geo, GeoFileLineTest,
    ::testing::Values(AgeCase{"forty_five_seconds", 45s, "1.5 KB  ·  刚刚"},
                      AgeCase{"ninety_minutes", 90min, "1.5 KB  ·  1 小时前"},
                      AgeCase{"two_days", 49h, "1.5 KB  ·  2 天前"},
                      AgeCase{"in_the_future", -5min, "1.5 KB  ·  刚刚"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeoSync, OnlyTheEmptyReplyIsSuccess) {
  // Any other text is passed on unchanged as the failure.
  EXPECT_FALSE(geoSyncFailure(""));
  EXPECT_EQ(geoSyncFailure("timed out"), "timed out");
  EXPECT_EQ(geoSyncFailure("download failed: 404"), "download failed: 404");
}

}  // namespace
}  // namespace lunvo::app::views
