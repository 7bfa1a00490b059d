/*
 * Turns raw account data and typed form text into what the account screens show or send. Most
 * functions depend only on their arguments, but messages come from the localisation catalogue at
 * call time, so a language change affects the next call and not texts already returned. The
 * registration path runs from guestSettingsFromJson, whose suffix list steers both
 * checkRegisterEmail and composeEmail. A top-up goes through checkRechargeAmount and then
 * rechargeCents, which share one number parser but do not refuse the same inputs.
 */
#include "views/account_forms.h"

#include <cmath>
#include <limits>

#include <QDateTime>
#include <QRegularExpression>

#include "l10n/app_localizations.h"

namespace lunvo::app::views {
namespace {

// The current language's text, else the English one.
QString catalogueText(const char* key) {
  // The key itself is the last resort, so an entry absent from both catalogues shows up as its
  // name instead of a blank. value_or evaluates its argument first, so the English lookup runs
  // even when the current language has the text.
  const QString k = QString::fromLatin1(key);
  return l10n::AppLocalizations::find(k).value_or(l10n::AppLocalizations::englishText(k).value_or(k));
}

// 1024 cubed, kept as a double so that divisions keep their fraction: 1610612736 bytes give 1.50.
constexpr double kGigabyte = 1073741824.0;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
// The smallest top-up the service takes, in yuan.
constexpr double kMinRechargeAmount = 10.0;

}  // namespace

// The parameter is a copy because remove edits in place. The match is case-sensitive and also hits
// in the middle of the text.
QString withoutExceptionPrefix(QString text) { return text.remove(QStringLiteral("Exception: ")); }

// QString::number always writes a point as decimal separator, whatever the language. The sign
// follows the symbol: -100 gives "¥-1.00".
QString formatPrice(std::int64_t cents) {
  return QStringLiteral("¥") + QString::number(static_cast<double>(cents) / 100.0, 'f', 2);
}

QString formatTrafficGb(std::int64_t bytes) {
  return QString::number(static_cast<double>(bytes) / kGigabyte, 'f', 2) + QStringLiteral(" GB");
}

// The unit is chosen from the exact count before rounding, so 1048575 prints as "1024.00 KB". A
// negative count takes the first branch and stays in bytes.
QString formatBytes(std::int64_t n) {
  if (n < 1024) { return QString::number(n) + QStringLiteral(" B"); }
  if (n < 1048576) { return QString::number(static_cast<double>(n) / 1024.0, 'f', 2) + QStringLiteral(" KB"); }
  if (n < 1073741824) { return QString::number(static_cast<double>(n) / 1048576.0, 'f', 2) + QStringLiteral(" MB"); }
  return QString::number(static_cast<double>(n) / kGigabyte, 'f', 2) + QStringLiteral(" GB");
}

QString formatDateTimeMinutes(std::int64_t secondsSinceEpoch) {
  return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

std::optional<QString> checkLoginEmail(const QString& text) {
  if (text.isEmpty()) { return catalogueText("pleaseInputEmail"); }
  return std::nullopt;
}

std::optional<QString> checkLoginPassword(const QString& text) {
  if (text.isEmpty()) { return catalogueText("pleaseInputPassword"); }
  return std::nullopt;
}

// Anything that is not an object gives the defaults: no code asked for and no suffix list.
GuestSettings guestSettingsFromJson(const Json& data) {
  GuestSettings s;
  if (!data.is_object()) { return s; }
  // The value is compared as a double, so 1 and 1.0 both count.
  const auto verify = data.find("is_email_verify");
  // Only the number 1 asks for the code: a boolean true or the text "1" do not.
  s.codeRequired = verify != data.end() && verify->is_number() && !verify->is_boolean() && verify->get<double>() == 1.0;
  const auto list = data.find("email_whitelist_suffix");
  if (list != data.end() && list->is_array()) {
    for (const Json& e : *list) {
      QString text;
      if (e.is_string()) {
        text = QString::fromStdString(e.get<std::string>());
      } else if (!e.is_null()) {
        // Entries that are neither text nor null keep their JSON spelling, so the number 5 becomes
        // "5".
        text = QString::fromStdString(e.dump());
      }
      // Skipping empty texts matters beyond display: a list such as ["", null] leaves suffixes
      // empty, and checkRegisterEmail then applies its full address pattern.
      if (!text.isEmpty()) { s.suffixes.push_back(text); }
    }
  }
  return s;
}

QString localPart(const QString& typed, const QStringList& suffixes, const std::optional<QString>& selected) {
  // The cut comes before the trim, so " alice @other.org" becomes " alice " and then "alice".
  // Without an "@" section returns the whole text. A selection is ignored when the list is empty.
  if (!suffixes.isEmpty() && selected) { return typed.section(QLatin1Char('@'), 0, 0).trimmed(); }
  return typed.trimmed();
}

QString composeEmail(const QString& typed, const QStringList& suffixes, const std::optional<QString>& selected) {
  if (!suffixes.isEmpty() && selected) { return localPart(typed, suffixes, selected) + *selected; }
  return typed.trimmed();
}

std::optional<QString> checkRegisterEmail(const QString& typed, const QStringList& suffixes) {
  if (typed.isEmpty()) { return catalogueText("emailInput"); }
  if (suffixes.isEmpty()) {
    // Compiled once and reused. The text is matched untrimmed, so surrounding blanks fail, and
    // "a@b" fails because the domain needs a dot followed by at least two letters.
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$"));
    if (!pattern.match(typed).hasMatch()) { return catalogueText("pleaseInputEmail"); }
    return std::nullopt;
  }
  // With a suffix list only the part before the "@" has to be there. A foreign domain passes,
  // since composeEmail replaces it once a suffix is selected.
  if (typed.section(QLatin1Char('@'), 0, 0).isEmpty()) { return catalogueText("emailInput"); }
  if (typed.count(QLatin1Char('@')) > 1) { return catalogueText("emailInputError"); }
  return std::nullopt;
}

std::optional<QString> checkRegisterPassword(const QString& text) {
  if (text.isEmpty()) { return catalogueText("pleaseInputPassword"); }
  // size counts UTF-16 units, so a character outside the basic plane counts as two. The minimum
  // here is 8, while checkNewPassword accepts 6.
  if (text.size() < 8) { return catalogueText("passwordInputMustBeAtLeast8Characters"); }
  return std::nullopt;
}

std::optional<QString> checkEmailCode(const QString& text) {
  if (text.isEmpty()) { return catalogueText("pleaseInputEmailCode"); }
  return std::nullopt;
}

std::optional<QString> checkResetEmail(const QString& text) {
  if (text.isEmpty()) { return catalogueText("pleaseInputEmail"); }
  return std::nullopt;
}

std::optional<QString> checkResetPassword(const QString& text) {
  if (text.isEmpty()) { return catalogueText("newPassword"); }
  return std::nullopt;
}

std::optional<QString> checkCurrentPassword(const QString& text) {
  if (text.isEmpty()) { return catalogueText("pleaseInputCurrentPassword"); }
  return std::nullopt;
}

std::optional<QString> checkNewPassword(const QString& text) {
  if (text.isEmpty()) { return catalogueText("pleaseInputNewPassword"); }
  if (text.size() < 6) { return catalogueText("passwordLengthCannotBeLessThan6"); }
  return std::nullopt;
}

std::optional<QString> checkConfirmPassword(const QString& text, const QString& newPassword) {
  // Tested before the comparison, so two empty fields give a hint instead of passing as equal.
  if (text.isEmpty()) { return catalogueText("confirmNewPassword"); }
  if (text != newPassword) { return catalogueText("twoInputPasswordNotMatch"); }
  return std::nullopt;
}

namespace {
// A number as the amount field takes it: a decimal text, or one of the non-finite words that a
// double parser reads ("NaN", "Infinity"); those pass the checks and fail at the conversion.
std::optional<double> parseAmount(const QString& trimmed) {
  if (trimmed == QLatin1String("NaN")) { return std::numeric_limits<double>::quiet_NaN(); }
  if (trimmed == QLatin1String("Infinity")) { return std::numeric_limits<double>::infinity(); }
  if (trimmed == QLatin1String("-Infinity")) { return -std::numeric_limits<double>::infinity(); }
  // Accepts "10.", ".5", "+10" and "1e2", but not a lone "." or text with blanks.
  static const QRegularExpression number(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?$"));
  if (!number.match(trimmed).hasMatch()) { return std::nullopt; }
  bool ok = false;
  const double v = trimmed.toDouble(&ok);
  // A number too large for a double, such as "1e999", matches the pattern and is refused here.
  if (!ok) { return std::nullopt; }
  return v;
}
}  // namespace

std::optional<QString> checkRechargeAmount(const QString& trimmed) {
  if (trimmed.isEmpty()) { return catalogueText("pleaseInputAmount"); }
  const std::optional<double> v = parseAmount(trimmed);
  if (!v) { return catalogueText("pleaseInputValidAmount"); }
  // A comparison with NaN is false, so NaN gets past this line; -Infinity is stopped by it.
  if (*v < kMinRechargeAmount) { return catalogueText("minRechargeAmount"); }
  // Decimals are counted in the text, not in the value: "10.500" is refused although it equals
  // 10.5, and in "1.5e3" the part after the point is "5e3", three characters long.
  const QStringList parts = trimmed.split(QLatin1Char('.'));
  if (parts.size() > 1 && parts[1].size() > 2) { return catalogueText("maxTwoDecimalPlaces"); }
  return std::nullopt;
}

// Does not repeat the minimum or the decimals rule, so "9.99" converts to 999; those limits hold
// only if checkRechargeAmount ran first.
Result<std::int64_t> rechargeCents(const QString& trimmed) {
  const std::optional<double> v = parseAmount(trimmed);
  if (!v) { return std::unexpected("FormatException: Invalid double " + trimmed.toStdString()); }
  const double cents = std::round(*v * 100.0);  // std::round rounds halves away from zero
  // Must come before the cast, which is undefined for NaN, infinities and values outside the
  // integer's range. The limit also lies below 2^53, where a double still holds every whole number
  // exactly.
  if (!std::isfinite(cents) || std::fabs(cents) > 9.0e15) {
    return std::unexpected("Unsupported operation: " + trimmed.toStdString() + " cannot be converted to cents");
  }
  return static_cast<std::int64_t>(cents);
}

TrafficStatistics trafficStatistics(const std::vector<TrafficRecord>& records) {
  TrafficStatistics s;
  // Returns before front() is read, which is undefined on an empty vector, and leaves dayCount at
  // 0 instead of 1.
  if (records.empty()) { return s; }
  std::int64_t first = records.front().recordAt;
  std::int64_t last = first;
  for (const TrafficRecord& r : records) {
    s.totalUpload += r.u;
    s.totalDownload += r.d;
    first = std::min(first, r.recordAt);
    last = std::max(last, r.recordAt);
  }
  s.totalUsage = s.totalUpload + s.totalDownload;
  // Counts full 24-hour spans, not calendar dates. For 36 hours, 129600 s becomes 129,600,000,000
  // µs; the integer division gives 1, and adding 1 makes 2. Two records an hour either side of
  // midnight still give 1.
  s.dayCount = (last - first) * 1'000'000 / kMicrosPerDay + 1;
  return s;
}

ExpiryLine expiryLine(std::int64_t planId, std::optional<std::int64_t> expiredAt,
                      std::chrono::system_clock::time_point now) {
  // The order of the cases matters: without a plan any expiry is ignored, and a missing expiry
  // must be handled before it is dereferenced below.
  if (planId == 0) { return {ExpiryKind::buyPlan, catalogueText("PleasebuyPlan"), true}; }
  if (!expiredAt) { return {ExpiryKind::infinite, catalogueText("noExpired"), true}; }
  const auto expiry = std::chrono::system_clock::time_point{std::chrono::seconds{*expiredAt}};
  // The comparison is strict, so at the exact second of expiry the date is still shown.
  if (now > expiry) { return {ExpiryKind::expired, catalogueText("expired") + QStringLiteral("!"), true}; }
  return {ExpiryKind::date,
          QDateTime::fromSecsSinceEpoch(*expiredAt).toLocalTime().toString(QStringLiteral("yyyy-MM-dd")), false};
}

double usedShare(std::int64_t used, std::int64_t quota) {
  // Keeps the division away from zero and negative quotas. Usage above the quota is capped below:
  // 120 of 100 gives 1.0.
  if (quota < 1) { return 0.0; }
  return std::clamp(static_cast<double>(used) / static_cast<double>(quota), 0.0, 1.0);
}

QString usedShareRole(double share) {
  // Both limits are exclusive: a share of exactly 0.9 is "warning" and exactly 0.7 is "primary".
  if (share > 0.9) { return QStringLiteral("error"); }
  if (share > 0.7) { return QStringLiteral("warning"); }
  return QStringLiteral("primary");
}

QString configFailureText(const std::optional<QString>& code, const std::optional<QString>& message) {
  QString text;
  // An empty optional compares unequal to any text, so a missing code falls through to the general
  // message.
  if (code == QLatin1String("CONFIG_ERROR")) {
    text = catalogueText("cannotGetConfig");
  } else if (code == QLatin1String("NO_AVAILABLE_HOSTS")) {
    text = catalogueText("cannotConnectApiHost");
  } else {
    text = catalogueText("cannotGetConfigError");
  }
  // Added for any code that is present, including ones not named above. Without a message the line
  // ends after the bracket and a blank.
  if (code) { text += QStringLiteral("\n[") + *code + QStringLiteral("] ") + message.value_or(QString()); }
  return text;
}

QString localeDisplayName(const QString& locale) {
  const QStringList parts = locale.split(QLatin1Char('_'));
  const QString language = parts.value(0);
  // The last part counts as the country, so "zh_Hant_TW" is also read as Taiwan. A bare "zh" has
  // none and is returned unchanged at the end.
  const QString country = parts.size() > 1 ? parts.last() : QString();
  if (language == QLatin1String("zh") && country == QLatin1String("CN")) { return catalogueText("zh_CN"); }
  if (language == QLatin1String("zh") && country == QLatin1String("TW")) { return catalogueText("zh_TW"); }
  // Each code is also its catalogue key. The country is ignored here, so "en_US" is shown as "en"
  // is.
  for (const char* code : {"en", "ja", "ru", "vi", "fa", "ko"}) {
    if (language == QLatin1String(code)) { return catalogueText(code); }
  }
  return locale;
}

}  // namespace lunvo::app::views
