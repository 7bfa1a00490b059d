/*
 * Pins the exact texts and limits of the account form rules, mostly with tables whose rows hold an
 * input and its expected result. The expected messages are the English catalogue texts, so these
 * tests hold only while the lookup yields English. Nothing here needs a service or the real clock:
 * JSON is parsed from literals, and the current time is passed in as a fixed value.
 */
#include "views/account_forms.h"

#include <gtest/gtest.h>

#include <QDateTime>

namespace lunvo::app::views {
namespace {

using namespace std::chrono_literals;

// Spells out "the check passed" in the table below, where a missing text is the good result.
std::optional<QString> none() { return std::nullopt; }

TEST(AccountFormsTest, ByteAndMoneyTexts) {
  // The rows sit on the unit borders: 1023 is the last count shown in bytes and 1024 the first in
  // KB, while 1610612736 is one and a half GB.
  struct Case {
    std::int64_t n;
    const char* bytes;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},          {1024, "1.00 KB"},
               {1048576, "1.00 MB"}, {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"}};
  // fromUtf8 turns the plain literal into a QString for the comparison; the streamed count tells
  // which row failed.
  for (const Case& c : cases) { EXPECT_EQ(formatBytes(c.n), QString::fromUtf8(c.bytes)) << c.n; }
  EXPECT_EQ(formatPrice(12345), QStringLiteral("¥123.45"));
  EXPECT_EQ(formatPrice(0), QStringLiteral("¥0.00"));
  EXPECT_EQ(formatTrafficGb(0), QStringLiteral("0.00 GB"));
  EXPECT_EQ(formatTrafficGb(1610612736), QStringLiteral("1.50 GB"));
  // The prefix occurs twice, which shows that every occurrence goes and not just the leading one.
  EXPECT_EQ(withoutExceptionPrefix(QStringLiteral("Exception: a Exception: b")), QStringLiteral("a b"));
}

// The rows come in pairs around each limit, such as 7 and 8 characters at registration or 5 and 6
// for a new password. Others fix what is deliberately let through: a sign-in e-mail without "@", a
// foreign domain when suffixes exist, and a one-character reset password.
TEST(AccountFormsTest, FormChecks) {
  struct Case {
    const char* name;
    // Filled while the table is built, so every check has already run before the loop compares the
    // first row.
    std::optional<QString> got;
    std::optional<QString> want;
  } cases[] = {
      {"login empty email", checkLoginEmail(""), QStringLiteral("Please enter a valid email address")},
      {"login any email", checkLoginEmail("not-an-address"), none()},
      {"login empty password", checkLoginPassword(""), QStringLiteral("Please input password")},
      {"register empty", checkRegisterEmail("", {}), QStringLiteral("Please input email")},
      {"register pattern", checkRegisterEmail("a@b", {}), QStringLiteral("Please enter a valid email address")},
      {"register ok", checkRegisterEmail("a.b+c@mail.example.com", {}), none()},
      {"suffix other domain", checkRegisterEmail("alice@other.org", {"@qq.com"}), none()},
      {"suffix two at", checkRegisterEmail("a@b@c", {"@qq.com"}), QStringLiteral("Email format is incorrect")},
      {"suffix leading at", checkRegisterEmail("@qq.com", {"@qq.com"}), QStringLiteral("Please input email")},
      {"register 7", checkRegisterPassword("1234567"), QStringLiteral("Password must be at least 8 characters")},
      {"register 8", checkRegisterPassword("12345678"), none()},
      {"code empty", checkEmailCode(""), QStringLiteral("Please input the email code")},
      {"reset no at", checkResetEmail("nobody"), none()},
      {"reset password 1", checkResetPassword("x"), none()},
      {"reset password empty", checkResetPassword(""), QStringLiteral("New password")},
      {"current empty", checkCurrentPassword(""), QStringLiteral("Please input the current password")},
      {"new 5", checkNewPassword("12345"), QStringLiteral("Password length cannot be less than 6")},
      {"new 6", checkNewPassword("123456"), none()},
      {"confirm empty", checkConfirmPassword("", "123456"), QStringLiteral("Confirm new password")},
      {"confirm case", checkConfirmPassword("Abcdef", "abcdef"), QStringLiteral("Two input passwords do not match")},
      {"confirm blank", checkConfirmPassword("abcdef ", "abcdef"), QStringLiteral("Two input passwords do not match")},
      {"confirm same", checkConfirmPassword("abcdef", "abcdef"), none()},
      {"amount empty", checkRechargeAmount(""), QStringLiteral("Please input the amount")},
      {"amount abc", checkRechargeAmount("abc"), QStringLiteral("Please enter a valid amount")},
      {"amount 9.99", checkRechargeAmount("9.99"), QStringLiteral("Minimum top-up amount is ¥10")},
      {"amount 10.001", checkRechargeAmount("10.001"), QStringLiteral("Up to two decimal places allowed")},
      {"amount 10.5", checkRechargeAmount("10.5"), none()},
      {"amount NaN passes", checkRechargeAmount("NaN"), none()},
  };
  // Whole optionals are compared, so a check that returned an empty text instead of none would
  // fail.
  for (const Case& c : cases) { EXPECT_EQ(c.got, c.want) << c.name; }
}

TEST(AccountFormsTest, RechargeCentsRoundHalfAwayAndRejectNonFinite) {
  // A Result equals a plain number only when it holds a value, so a failure text fails this line
  // too.
  EXPECT_EQ(rechargeCents("10.5"), 1050);
  EXPECT_EQ(rechargeCents("10"), 1000);
  // Three decimals would be refused by checkRechargeAmount, so this calls the conversion alone:
  // about 1000.5 cents round up to 1001.
  EXPECT_EQ(rechargeCents("10.005"), 1001);
  // The form check lets NaN pass, which leaves the conversion as the step that has to refuse it.
  EXPECT_FALSE(rechargeCents("NaN").has_value());
  EXPECT_FALSE(rechargeCents("Infinity").has_value());
}

TEST(AccountFormsTest, GuestSettingsAndEmailComposition) {
  // The rows cover a full reply with an empty suffix dropped, a boolean and a text in place of the
  // number 1, a suffix given as text instead of a list, and a list that ends up empty.
  struct Case {
    const char* json;
    bool code;
    QStringList suffixes;
  } cases[] = {
      {R"({"is_email_verify":1,"email_whitelist_suffix":["@qq.com","","@163.com"]})", true, {"@qq.com", "@163.com"}},
      {R"({"is_email_verify":true})", false, {}},
      {R"({"is_email_verify":"1","email_whitelist_suffix":"@qq.com"})", false, {}},
      {R"({"email_whitelist_suffix":["",null]})", false, {}},
  };
  for (const Case& c : cases) {
    const GuestSettings s = guestSettingsFromJson(Json::parse(c.json));
    EXPECT_EQ(s.codeRequired, c.code) << c.json;
    EXPECT_EQ(s.suffixes, c.suffixes) << c.json;
  }
  const QStringList suffixes{"@qq.com", "@163.com"};
  // The blank before the "@" goes as well, because trimming follows the cut, and the typed domain
  // gives way to the selected suffix.
  EXPECT_EQ(composeEmail(" alice @other.org", suffixes, QStringLiteral("@qq.com")), QStringLiteral("alice@qq.com"));
  // Without suffixes the typed domain stays and only the outer blanks are removed.
  EXPECT_EQ(composeEmail(" a@b.cn ", {}, std::nullopt), QStringLiteral("a@b.cn"));
}

TEST(AccountFormsTest, TrafficStatistics) {
  // No records give 0 days, while the single record below gives 1.
  EXPECT_EQ(trafficStatistics({}), (TrafficStatistics{0, 0, 0, 0}));
  EXPECT_EQ(trafficStatistics({{1, 2, 1000, "1"}}).dayCount, 1);
  // 36 hours apart, given out of time order: two days, and the sums ignore the rate.
  const TrafficStatistics s = trafficStatistics({{10, 20, 1000 + 36 * 3600, "1.5"}, {1, 2, 1000, "1"}});
  // Uploads 10 + 1 = 11, downloads 20 + 2 = 22, together 33. The 129600 seconds between the
  // records hold one full day, plus 1 makes 2.
  EXPECT_EQ(s, (TrafficStatistics{11, 22, 33, 2}));
  // Equal times give a span of 0 and so one day; duplicate records are not merged.
  EXPECT_EQ(trafficStatistics({{0, 0, 5, "1"}, {0, 0, 5, "1"}}).dayCount, 1);
}

TEST(AccountFormsTest, ExpiryLineAndUsedShare) {
  // A fixed moment keeps the expired and the valid case stable whenever the test runs.
  const auto now = std::chrono::system_clock::time_point{std::chrono::seconds{1'800'000'000}};
  const std::int64_t tomorrow = 1'800'000'000 + 86400;
  // The expiry lies in the future, yet the missing plan decides the text.
  EXPECT_EQ(expiryLine(0, tomorrow, now).text, QStringLiteral("Please buy a plan"));
  EXPECT_TRUE(expiryLine(0, tomorrow, now).underlined);
  EXPECT_EQ(expiryLine(3, std::nullopt, now).text, QStringLiteral("Infinite"));
  // An expiry of 0 is a real moment, the epoch, and so long past; only nullopt means no expiry.
  EXPECT_EQ(expiryLine(3, 0, now).text, QStringLiteral("Expired!"));
  const ExpiryLine date = expiryLine(3, tomorrow, now);
  EXPECT_EQ(date.kind, ExpiryKind::date);
  EXPECT_FALSE(date.underlined);
  // The expected date is formed in local time as well, so the test holds in any time zone.
  EXPECT_EQ(date.text, QDateTime::fromSecsSinceEpoch(tomorrow).toString("yyyy-MM-dd"));

  // A zero quota gives an empty bar instead of a division by zero, and usage over the quota stops
  // at a full one.
  EXPECT_EQ(usedShare(100, 0), 0.0);
  EXPECT_EQ(usedShare(120, 100), 1.0);
  EXPECT_EQ(usedShareRole(0.85), QStringLiteral("warning"));
  EXPECT_EQ(usedShareRole(0.95), QStringLiteral("error"));
  EXPECT_EQ(usedShareRole(0.5), QStringLiteral("primary"));
}

TEST(AccountFormsTest, ConfigFailureAndLocaleNames) {
  // A known code picks its own first line; the code and the message follow on the second.
  EXPECT_EQ(configFailureText(QStringLiteral("NO_AVAILABLE_HOSTS"), QStringLiteral("all down")),
            QStringLiteral("Cannot connect to API, all hosts are unavailable\n[NO_AVAILABLE_HOSTS] all down"));
  // With no code there is no bracketed line at all, only the general text.
  EXPECT_EQ(configFailureText(std::nullopt, std::nullopt), QStringLiteral("Cannot get config, please try again later"));
  EXPECT_EQ(localeDisplayName("zh_TW"), QStringLiteral("中文繁體"));
  // An unlisted language returns the whole input, country included, and not just "de".
  EXPECT_EQ(localeDisplayName("de_DE"), QStringLiteral("de_DE"));
}

}  // namespace
}  // namespace lunvo::app::views
