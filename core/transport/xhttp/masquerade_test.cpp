// The browser header masquerade: versions by date, the client-hint brand lists, and the
// headers each configured user agent gives.
#include <gtest/gtest.h>

#include <ctime>

#include "transport/xhttp/masquerade.h"

namespace lunvo::transport::xhttp {
namespace {

// Midnight UTC in seconds, the unit the version functions take.
int64_t utc(int y, int m, int d) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  return static_cast<int64_t>(timegm(&t));
}

// A draw of 0 removes the random lag, so version changes fall on exact days and both sides of a
// boundary can be tested.
TEST(XhttpMasquerade, VersionsFollowTheCalendar) {
  const int64_t day = 86400;
  EXPECT_EQ(ChromeVersionAt(utc(2026, 1, 13), 0), 143);  // 144 + (0 - 0 - 35) / 35
  // The fixed lag is used up at day 35, where n is 0. Day 69 gives n = 34, still short of a full
  // period, and day 70 gives 35.
  EXPECT_EQ(ChromeVersionAt(utc(2026, 1, 13) + 35 * day, 0), 144);
  EXPECT_EQ(ChromeVersionAt(utc(2026, 1, 13) + 69 * day, 0), 144);
  EXPECT_EQ(ChromeVersionAt(utc(2026, 1, 13) + 70 * day, 0), 145);
  // The spread moves a version back: floor(105 * 0.99^2) = 102 days.
  EXPECT_EQ(ChromeVersionAt(utc(2026, 1, 13) + 136 * day, 0.99), 144);
  // Day 25 uses up the fixed lag, and day 55 completes the first period of 30 days.
  EXPECT_EQ(FirefoxVersionAt(utc(2024, 7, 29) + 25 * day, 0), 128);
  EXPECT_EQ(FirefoxVersionAt(utc(2024, 7, 29) + 55 * day, 0), 129);
  // Truncation toward zero: (0 - 0 - 60) / 57 is -1.
  EXPECT_EQ(CurlVersionAt(utc(2023, 3, 20), 0), "8.-1.0");
  EXPECT_EQ(CurlVersionAt(utc(2023, 3, 20) + 60 * day + 57 * 4 * day, 0), "8.4.0");
  // The day falls in 2026 before that year's anchor, so the 2025 one counts: 220 / 15 is 14, and
  // entry 14 of the table is 4.
  EXPECT_EQ(SafariVersionAt(utc(2025, 9, 23) + 220 * day, 2026, 0), "26.4");
  EXPECT_EQ(SafariVersionAt(utc(2026, 5, 10), 2026, 0), "26.4");  // before September: the 2025 anchor
  // One day past the 2026 anchor the major version rises and the minor one starts again at 0.
  EXPECT_EQ(SafariVersionAt(utc(2026, 9, 24), 2026, 0), "27.0");
  EXPECT_EQ(SafariVersionAt(utc(2026, 9, 10), 2026, 0), "26.6");  // the last period is the table's end
}

// The versions 144, 145 and 146 leave remainders 0, 1 and 2 by 6, so they exercise three different
// orders of a three-entry list.
TEST(XhttpMasquerade, GreasedBrandLists) {
  EXPECT_EQ(GreasedChUa(144, "chrome"),
            "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
  EXPECT_EQ(GreasedChUa(145, "chrome"),
            "\"Not:A-Brand\";v=\"99\", \"Google Chrome\";v=\"145\", \"Chromium\";v=\"145\"");
  // Remainder 2 selects the order {1, 0, 2}, which puts Chromium ahead of the made-up brand.
  EXPECT_EQ(GreasedChUa(146, "edge"),
            "\"Chromium\";v=\"146\", \"Not-A.Brand\";v=\"24\", \"Microsoft Edge\";v=\"146\"");
  // An unknown browser gets two entries. Version 10 also takes the last filler first, so the
  // second one wraps round to the start of the array.
  EXPECT_EQ(GreasedChUa(10, "other"), "\"Not_A Brand\";v=\"99\", \"Chromium\";v=\"10\"");
  // 23 is the last of the 24 orders of four items, hence the full reversal.
  EXPECT_EQ(GreasedChOrder(4, 23), (std::vector<int>{3, 2, 1, 0}));
  EXPECT_EQ(GreasedChOrder(2, 1), (std::vector<int>{1, 0}));
  EXPECT_EQ(GreasedChOrder(1, 9), (std::vector<int>{0}));
}

// The versions depend on the date and on random draws, so the expected values are taken from
// Agents and not written out.
TEST(XhttpMasquerade, HeadersByConfiguredAgent) {
  const auto& a = Agents();
  Header chrome;
  TryDefaultHeadersWith(chrome, "fetch");
  const Header wantChrome{{"User-Agent", {a.ChromeUA}},
                          {"Sec-CH-UA", {a.ChromeChUa}},
                          {"Sec-CH-UA-Mobile", {"?0"}},
                          {"Sec-CH-UA-Platform", {"\"Windows\""}},
                          {"DNT", {"1"}},
                          {"Accept-Language", {"en-US,en;q=0.9"}},
                          {"Sec-Fetch-Mode", {"cors"}},
                          {"Sec-Fetch-Dest", {"empty"}},
                          {"Sec-Fetch-Site", {"same-origin"}},
                          {"Priority", {"u=1, i"}},
                          {"Cache-Control", {"no-cache"}},
                          {"Pragma", {"no-cache"}},
                          {"Accept", {"*/*"}}};
  // Comparing whole maps also catches a header that should not be there.
  EXPECT_EQ(chrome, wantChrome);
  EXPECT_TRUE(a.ChromeUA.starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/"));
  EXPECT_EQ(a.EdgeUA, a.ChromeUA + " Edg/" + std::to_string(a.ChromeVersion) + ".0.0.0");

  Header curl{{"User-Agent", {"curl"}}};
  TryDefaultHeadersWith(curl, "fetch");
  EXPECT_EQ(curl, (Header{{"User-Agent", {a.CurlUA}}}));
  EXPECT_TRUE(a.CurlUA.starts_with("curl/8.") && a.CurlUA.ends_with(".0"));

  // The keyword itself must not be sent: the header is removed, while unrelated ones stay.
  Header own{{"User-Agent", {std::string(kOwnAgentKeyword)}}, {"X-A", {"1"}}};
  TryDefaultHeadersWith(own, "fetch");
  EXPECT_EQ(own, (Header{{"X-A", {"1"}}}));

  for (std::string custom : {"Mozilla/5.0 (X11; Linux x86_64) Custom/1", "Chrome"}) {
    Header h{{"User-Agent", {custom}}};
    TryDefaultHeadersWith(h, "fetch");
    EXPECT_EQ(h, (Header{{"User-Agent", {custom}}})) << custom;
  }

  // Mixes both rules: Accept and Priority keep the caller's values, while Accept-Language is
  // replaced by the browser's.
  Header ff{{"User-Agent", {"firefox"}}, {"Accept", {"text/html"}}, {"Priority", {"u=0"}}, {"Accept-Language", {"de"}}};
  TryDefaultHeadersWith(ff, "fetch");
  EXPECT_EQ(HeaderGet(ff, "User-Agent"), a.FirefoxUA);
  EXPECT_EQ(HeaderGet(ff, "Accept"), "text/html");
  EXPECT_EQ(HeaderGet(ff, "Priority"), "u=0");
  EXPECT_EQ(HeaderGet(ff, "Accept-Language"), "en-US,en;q=0.5");
  EXPECT_EQ(ff.count("DNT"), 1u);
  EXPECT_EQ(ff.count("Sec-CH-UA"), 0u);

  Header safari{{"User-Agent", {"safari"}}};
  TryDefaultHeadersWith(safari, "fetch");
  EXPECT_EQ(HeaderGet(safari, "Priority"), "u=3, i");
  EXPECT_EQ(safari.count("DNT"), 0u);
  EXPECT_TRUE(a.SafariUA.ends_with(" Safari/605.1.15"));
}

}  // namespace
}  // namespace lunvo::transport::xhttp
