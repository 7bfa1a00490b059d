#pragma once
// The rules of the account screens that need no service: the form checks, the e-mail
// composition of the registration form, and how money, traffic, bytes and times are written.
// A check answers none when the text passes, else the text to show under the field, in the
// current language.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "common/json.h"

namespace lunvo::app::views {

// Every "Exception: " removed: the screens show failure texts without it.
QString withoutExceptionPrefix(QString text);

// Cents as "¥" and the amount with exactly two decimals.
QString formatPrice(std::int64_t cents);
// Subscription traffic: bytes in GB with two decimals ("1.50 GB").
QString formatTrafficGb(std::int64_t bytes);
// Traffic records: B below 1024, else KB, MB or GB with two decimals.
QString formatBytes(std::int64_t bytes);
// Local time of seconds since the epoch, "yyyy-MM-dd HH:mm".
QString formatDateTimeMinutes(std::int64_t secondsSinceEpoch);

// Sign-in form: any non-empty e-mail passes; an empty password gives its hint.
std::optional<QString> checkLoginEmail(const QString& text);
std::optional<QString> checkLoginPassword(const QString& text);

// Registration form.
struct GuestSettings {
  bool codeRequired = false;   // "is_email_verify" is the number 1
  QStringList suffixes;        // accepted mail domains, each beginning with "@"; empty: any
};
GuestSettings guestSettingsFromJson(const Json& data);
// The address sent to the service for the typed text: with a selected suffix the text before
// the first "@", trimmed, followed by it; otherwise the whole text trimmed.
QString composeEmail(const QString& typed, const QStringList& suffixes, const std::optional<QString>& selected);
// The text before the first "@", trimmed, when a suffix applies; else the whole trimmed text.
QString localPart(const QString& typed, const QStringList& suffixes, const std::optional<QString>& selected);
std::optional<QString> checkRegisterEmail(const QString& typed, const QStringList& suffixes);
std::optional<QString> checkRegisterPassword(const QString& text);
std::optional<QString> checkEmailCode(const QString& text);

// Password reset form.
std::optional<QString> checkResetEmail(const QString& text);
std::optional<QString> checkResetPassword(const QString& text);

// Password change form.
std::optional<QString> checkCurrentPassword(const QString& text);
std::optional<QString> checkNewPassword(const QString& text);
std::optional<QString> checkConfirmPassword(const QString& text, const QString& newPassword);

// Top-up amount, on the trimmed text: empty, not a number, below 10, more than two decimals.
std::optional<QString> checkRechargeAmount(const QString& trimmed);
// The amount in cents, rounded half away from zero; a failure text for a number that is not
// finite or out of range.
Result<std::int64_t> rechargeCents(const QString& trimmed);

// One traffic record as the service keeps it.
struct TrafficRecord {
  std::int64_t u = 0;
  std::int64_t d = 0;
  std::int64_t recordAt = 0;  // seconds since the epoch
  QString serverRate;
};
struct TrafficStatistics {
  std::int64_t totalUpload = 0;
  std::int64_t totalDownload = 0;
  std::int64_t totalUsage = 0;
  std::int64_t dayCount = 0;  // whole days between the earliest and latest record, plus 1
  friend bool operator==(const TrafficStatistics&, const TrafficStatistics&) = default;
};
TrafficStatistics trafficStatistics(const std::vector<TrafficRecord>& records);

// The profile's expiry line.
enum class ExpiryKind { buyPlan, infinite, expired, date };
struct ExpiryLine {
  ExpiryKind kind = ExpiryKind::date;
  QString text;
  bool underlined = false;  // a tap does something
};
ExpiryLine expiryLine(std::int64_t planId, std::optional<std::int64_t> expiredAt,
                      std::chrono::system_clock::time_point now);

// Used share of the quota, clamped to 0..1; 0 for a quota below 1.
double usedShare(std::int64_t used, std::int64_t quota);
// The bar's colour role: "error" above 0.9, "warning" above 0.7, else "primary".
QString usedShareRole(double share);

// The sign-in page's text for a failed configuration load: the message of the error code,
// and for a known error a second line "[code] message".
QString configFailureText(const std::optional<QString>& code, const std::optional<QString>& message);

// Display name of a locale text ("zh_CN", "en", ...), or its own code for an unknown one.
QString localeDisplayName(const QString& locale);

}  // namespace lunvo::app::views
