#pragma once
// The arithmetic of the plan, checkout and invite screens. Money is integer cents from the
// service's reply to the request it sends; decimal texts (a channel's fee percentage, an
// amount the user types in yuan) are read as exact decimals, never through floating point,
// so no value is off by a cent from what its text says. Texts are returned as catalogue
// keys, which the screens turn into the reader's language.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/records.h"
#include "common/json.h"

namespace lunvo::app::views {

using account::Cents;

// Halves away from zero: a / b for b > 0.
std::int64_t divideRounded(__int128 a, __int128 b);

// The money text of the commerce screens: "¥" and the magnitude with two decimals (the sign
// is dropped; rows that add or take off write "+" or "-" themselves).
std::string priceText(Cents cents);

// "unlimited" (as its key) for an absent or 0 limit; below 1000 the number and "M"; else the
// value in thousands with one decimal and "G" (1500 -> "1.5G").
struct LimitText {
  bool unlimited = false;
  std::string text;
};
LimitText speedText(std::optional<std::int64_t> mbps);

// A billing period the plan is sold for.
struct PeriodOption {
  std::string labelKey;  // "month", "quarter", ...
  Cents price = 0;
  int months = 0;        // 0 for the one-time option
  std::string type;      // "month_price", ... sent with the order
  friend bool operator==(const PeriodOption&, const PeriodOption&) = default;
};
std::vector<PeriodOption> priceOptions(const account::PlanDetail& plan);
// The per-month figure of an option card: none for the one-time option, else the price per
// month rounded to the cent.
std::optional<Cents> perMonth(const PeriodOption& option);

// The coupon the service accepted for a plan.
struct Coupon {
  std::string code;
  std::string name;
  std::int64_t type = 0;   // 1 amount off in cents, 2 percentage off, else no effect
  std::int64_t value = 0;
  // Reads the coupon-check reply's "data" object; a "limit_plan_ids" that is not an array,
  // or a value that is not an object, fails.
  static Result<Coupon> fromJson(const Json& obj);
  Cents calculateDiscountedPrice(Cents price) const;
  // "-¥5.00" for 500 off, "85折" for 15 % off, empty for any other type.
  std::string getDiscountDescription() const;
  friend bool operator==(const Coupon&, const Coupon&) = default;
};

struct PaymentCalculation {
  Cents basePrice = 0;
  Cents couponDiscount = 0;
  Cents balanceUsed = 0;
  Cents payable = 0;
  static PaymentCalculation calculate(const std::optional<Coupon>& coupon, Cents price, Cents balance);
  friend bool operator==(const PaymentCalculation&, const PaymentCalculation&) = default;
};

// An exact decimal: digits / 10^scale. Plain notation only ("-2.5", "3", ".5"); no exponent,
// no blanks inside; at most kMaxDecimalDigits digits.
struct Decimal {
  static constexpr int kMaxDecimalDigits = 18;
  __int128 digits = 0;
  int scale = 0;
  static std::optional<Decimal> parse(std::string_view text);
};

// What a channel adds to an order of `total` cents: the fixed fee (a whole number of cents;
// "1.5", "100.0" and anything else add nothing) and the percentage of the total (a decimal;
// not a number adds nothing), rounded half away from zero.
Cents handlingFee(Cents total, const std::optional<std::string>& percent, const std::optional<std::string>& fixed);

// The checkout's final amount, memoised per total and method for the page's life.
class FinalAmount {
public:
  // No order gives 0; no method the order's total.
  Cents get(const std::optional<account::OrderDetail>& order, const account::PaymentMethod* method);
  static std::string cacheKey(Cents total, std::int64_t methodId);

private:
  std::map<std::string, Cents> m_cache;
};

// The settle-at-once replies of a checkout; anything else is the payment address.
bool isDirectPayment(std::string_view reply);

// What a status check tells the user: the notice's key and whether the order is paid.
struct StatusOutcome {
  std::string noticeKey;
  bool success = false;
  friend bool operator==(const StatusOutcome&, const StatusOutcome&) = default;
};
StatusOutcome statusOutcome(std::int64_t status);

// The confirmation dialog's answer to a status check's result (-1 when the check failed).
enum class ConfirmStep { notice, goHome, noticeAndClose };
struct ConfirmReaction {
  ConfirmStep step = ConfirmStep::notice;
  std::string noticeKey;  // empty for goHome
  friend bool operator==(const ConfirmReaction&, const ConfirmReaction&) = default;
};
ConfirmReaction confirmReaction(std::int64_t status);

// The order list's status text key.
std::string orderStatusKey(std::int64_t status);

// The transfer-to-balance amount typed in yuan, checked in cents: the error is a catalogue
// key or the built-in text "请输入有效金额".
inline constexpr std::string_view kInvalidAmount = "请输入有效金额";
struct AmountCheck {
  std::optional<Cents> cents;
  std::string error;  // empty when cents is set
};
AmountCheck checkTransferAmount(std::string_view text, Cents available);

// The withdrawal request's checks, in order; empty when both pass.
std::string checkWithdraw(const std::optional<std::string>& method, std::string_view account);

}  // namespace lunvo::app::views

namespace lunvo::app::views {

// The plans tab: the plans sold for recurring periods (no one-time price), in the service's
// order.
std::vector<account::Plan> recurringPlans(const std::vector<account::Plan>& plans);
// The first present price of month, quarter, half year, year, two and three years, one-time,
// reset, with its catalogue key; none for a plan without any price.
struct DisplayPrice {
  Cents price = 0;
  std::string periodKey;
  friend bool operator==(const DisplayPrice&, const DisplayPrice&) = default;
};
std::optional<DisplayPrice> displayPrice(const account::Plan& plan);
// "unlimited" for an absent or 0 figure, else the number and " GB".
LimitText trafficText(std::optional<std::int64_t> gb);
// The card colour of the plan at a position of the list (30 colours, then again).
std::string planColour(std::size_t position);
// The icon name of a feature row: one of the fixed names (lower-cased, trimmed; "4k" is
// "four_k"), else "check_circle_outline".
std::string featureIcon(std::string_view name);

// A plan's content as feature rows, or none when it must be shown as HTML: not JSON, not an
// array, or an element that is not an object.
struct FeatureRow {
  std::string icon;  // a name of featureIcon, "check_circle" or "cancel_outlined"
  bool error = false;  // the cancel icon in the error colour
  std::string text;
  friend bool operator==(const FeatureRow&, const FeatureRow&) = default;
};
std::optional<std::vector<FeatureRow>> featureRows(std::string_view content);

}  // namespace lunvo::app::views
