/*
 * Turns plan, coupon and order records into the prices, fees, checks and message keys that the
 * commerce screens show. Amounts are widened to 128 bits for a product or sum, rounded by
 * divideRounded where a fraction can arise, and brought back to 64 bits by clampCents.
 * Coupon::fromJson feeds calculateDiscountedPrice, which PaymentCalculation::calculate applies
 * before the balance, while Decimal::parse serves both handlingFee and checkTransferAmount. The
 * functions keep no state between calls, except FinalAmount, whose map remembers amounts already
 * worked out.
 */
#include "views/commerce.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace lunvo::app::views {
namespace {

constexpr Cents kCentsMax = std::numeric_limits<Cents>::max();

// Saturates instead of wrapping. The lower bound is -kCentsMax, not the type's minimum, so a
// clamped result can be negated without overflow.
Cents clampCents(__int128 v) {
  if (v > kCentsMax) return kCentsMax;
  if (v < -kCentsMax) return -kCentsMax;
  return static_cast<Cents>(v);
}

// Expects n >= 0; a negative n would give 1. Callers pass at most the scale of a parsed Decimal,
// which is 18 or less.
__int128 pow10(int n) {
  __int128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// A coupon's text fields take whatever the service sent.
std::string anyText(const Json& obj, std::string_view key) {
  const Json* v = json::member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  // Other JSON types become their JSON text, so the number 12 reads as "12" and true as "true".
  return v->dump();
}

// A coupon's numbers: integers, decimals cut to their integer part, booleans and integer texts.
std::int64_t anyInt(const Json& obj, std::string_view key) {
  const Json* v = json::member(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) return clampCents(static_cast<__int128>(v->get<std::uint64_t>()));
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d)) return 0;
    // Converting a double outside the 64-bit range is undefined, so values near the limit of about
    // 9.22e18 saturate before the cast below.
    if (d >= 9.2e18) return kCentsMax;
    if (d <= -9.2e18) return -kCentsMax;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    std::int64_t out = 0;
    const char* first = s.data();
    // std::from_chars does not accept a leading plus sign, so it is stepped over here.
    if (!s.empty() && s[0] == '+') ++first;
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), out);
    // The whole text must be one number that fits: "x1", "12abc", an empty text and an overflowing
    // one all read as 0.
    if (ec != std::errc{} || end != s.data() + s.size() || first == s.data() + s.size()) return 0;
    return out;
  }
  return 0;
}

}  // namespace

// Works on the magnitude so that both signs round alike, then restores the sign. Adding half the
// divisor is done in doubled terms to stay in integers: 1050 / 100 becomes (2100 + 100) / 200 =
// 11, and -1050 / 100 gives -11. A quotient beyond 64 bits saturates.
std::int64_t divideRounded(__int128 a, __int128 b) {
  const bool negative = a < 0;
  const __int128 m = negative ? -a : a;
  const __int128 q = (2 * m + b) / (2 * b);
  return clampCents(negative ? -q : q);
}

std::string priceText(Cents cents) {
  // The negation is done in unsigned arithmetic because the smallest signed value has no positive
  // counterpart. The remainder is padded to two digits below, so 1905 gives "19.05".
  const std::uint64_t a = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  char buf[48];
  std::snprintf(buf, sizeof buf, "¥%llu.%02llu", static_cast<unsigned long long>(a / 100),
                static_cast<unsigned long long>(a % 100));
  return buf;
}

// The switch to "G" is decided on the unrounded figure, so 999 stays "999M" and 1000 becomes
// "1.0G". From there the figure is first rounded to tenths of a thousand: 1050 gives 11 tenths,
// hence "1.1G", and 2048 gives 20, hence "2.0G".
LimitText speedText(std::optional<std::int64_t> mbps) {
  if (!mbps || *mbps == 0) return {.unlimited = true, .text = {}};
  if (*mbps < 1000) return {.unlimited = false, .text = std::to_string(*mbps) + "M"};
  // One decimal of the value in thousands, halves away from zero.
  const std::int64_t tenths = divideRounded(*mbps, 100);
  return {.unlimited = false, .text = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "G"};
}

// Pairs a pointer to each price field with a template option whose price is still 0. The table
// order is the order of the result, and the reset price has no row because it is not a billing
// period.
std::vector<PeriodOption> priceOptions(const account::PlanDetail& plan) {
  const std::pair<const std::optional<std::int64_t>*, PeriodOption> table[] = {
      {&plan.monthPrice, {"month", 0, 1, "month_price"}},
      {&plan.quarterPrice, {"quarter", 0, 3, "quarter_price"}},
      {&plan.halfYearPrice, {"halfYear", 0, 6, "half_year_price"}},
      {&plan.yearPrice, {"year", 0, 12, "year_price"}},
      {&plan.twoYearPrice, {"twoYear", 0, 24, "two_year_price"}},
      {&plan.threeYearPrice, {"threeYear", 0, 36, "three_year_price"}},
      {&plan.onetimePrice, {"oneTime", 0, 0, "onetime_price"}},
  };
  std::vector<PeriodOption> out;
  for (const auto& [price, option] : table) {
    // Presence decides, not the amount: a price of 0 is still offered.
    if (!price->has_value()) continue;
    PeriodOption o = option;
    o.price = **price;
    out.push_back(std::move(o));
  }
  return out;
}

// The one-time option has 0 months, so the guard also keeps the divisor positive, as divideRounded
// requires. 10000 over 12 months gives 833.
std::optional<Cents> perMonth(const PeriodOption& option) {
  if (option.months <= 0) return std::nullopt;
  return divideRounded(option.price, option.months);
}

Result<Coupon> Coupon::fromJson(const Json& obj) {
  if (!obj.is_object()) return std::unexpected(std::string("coupon: not an object"));
  // Only the shape of the plan list is checked; its entries are not kept in the Coupon. An absent
  // or null list passes.
  if (const Json* ids = json::member(obj, "limit_plan_ids"); ids != nullptr && !ids->is_null() && !ids->is_array()) {
    return std::unexpected(std::string("coupon: limit_plan_ids is not a list"));
  }
  return Coupon{.code = anyText(obj, "code"), .name = anyText(obj, "name"), .type = anyInt(obj, "type"),
                .value = anyInt(obj, "value")};
}

// Type 1 subtracts cents and type 2 keeps 100 - value percent: 15 off 999 is 999 * 85 / 100 =
// 849.15, so 849. The result never drops below 0 for these two types, while a negative percentage
// raises the price. Any other type returns the price as it came.
Cents Coupon::calculateDiscountedPrice(Cents price) const {
  __int128 out = 0;
  if (type == 1) {
    out = static_cast<__int128>(price) - value;
  } else if (type == 2) {
    out = divideRounded(static_cast<__int128>(price) * (100 - static_cast<__int128>(value)), 100);
  } else {
    return price;
  }
  return out < 0 ? 0 : clampCents(out);
}

std::string Coupon::getDiscountDescription() const {
  if (type == 1) return "-" + priceText(value);
  // Shows the percentage still to pay, not the one taken off, so a value of 15 reads 85. The
  // subtraction is widened because value can be any 64-bit number.
  if (type == 2) return std::to_string(static_cast<long long>(100 - static_cast<__int128>(value))) + "折";
  return {};
}

// The coupon comes first and the balance covers what is left, so the balance used cannot exceed
// the discounted price. With 999, 15 percent off and a balance of 100, the discount is 150, the
// balance used 100 and the payable amount 749. The discount is the real difference in price, not
// the coupon's nominal value.
PaymentCalculation PaymentCalculation::calculate(const std::optional<Coupon>& coupon, Cents price, Cents balance) {
  const Cents discounted = coupon ? coupon->calculateDiscountedPrice(price) : price;
  const Cents used = std::min(balance, discounted);
  return {.basePrice = price, .couponDiscount = clampCents(static_cast<__int128>(price) - discounted),
          .balanceUsed = used, .payable = clampCents(static_cast<__int128>(discounted) - used)};
}

// Collects the digits as one integer and counts those after the point, so "-2.5" becomes digits
// -25 with scale 1. A second point falls through to the digit test and fails.
std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  Decimal d;
  int count = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // Leading and trailing zeros count towards the limit too. It also bounds the scale, which
    // keeps pow10 within range for the callers.
    if (++count > kMaxDecimalDigits) return std::nullopt;
    d.digits = d.digits * 10 + (c - '0');
    if (point) ++d.scale;
  }
  // Refuses texts without a digit, such as "", "-" and ".", while "5." and ".5" pass.
  if (count == 0) return std::nullopt;
  if (negative) d.digits = -d.digits;
  return d;
}

// The two parts are independent: a text that does not parse adds nothing and leaves the other part
// standing. For a total of 10000 with "2.5" percent and "50" fixed, 10000 * 25 / 1000 = 250, plus
// 50 gives 300. A negative percentage lowers the fee.
Cents handlingFee(Cents total, const std::optional<std::string>& percent, const std::optional<std::string>& fixed) {
  __int128 fee = 0;
  if (fixed) {
    std::int64_t f = 0;
    const std::string& s = *fixed;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    // Requiring the parse to reach the end rejects "1.5", which would otherwise count as 1.
    if (ec == std::errc{} && end == s.data() + s.size()) fee += f;
  }
  if (percent) {
    if (auto d = Decimal::parse(*percent)) {
      // total * digits / (100 * 10^scale): 18 digits times a 63-bit total fits 128 bits.
      fee += divideRounded(static_cast<__int128>(total) * d->digits, 100 * pow10(d->scale));
    }
  }
  return clampCents(fee);
}

std::string FinalAmount::cacheKey(Cents total, std::int64_t methodId) {
  return std::to_string(total) + "_" + std::to_string(methodId);
}

// A missing order returns before the map is touched. The key holds the total and the method id but
// not the fee texts, so a fee changed under the same id has no effect on an amount already stored.
// Having no method is keyed as id 0.
Cents FinalAmount::get(const std::optional<account::OrderDetail>& order, const account::PaymentMethod* method) {
  if (!order) return 0;
  const std::string key = cacheKey(order->totalAmount, method ? method->id : 0);
  if (auto it = m_cache.find(key); it != m_cache.end()) return it->second;
  Cents amount = order->totalAmount;
  if (method) {
    amount = clampCents(static_cast<__int128>(amount) +
                        handlingFee(order->totalAmount, method->handlingFeePercent, method->handlingFeeFixed));
  }
  m_cache.emplace(key, amount);
  return amount;
}

bool isDirectPayment(std::string_view reply) { return reply == "true" || reply == "1" || reply == "success"; }

// Statuses 1 and 3 count as paid. confirmReaction sends the same two home, so a change to the paid
// statuses must be made in both switches.
StatusOutcome statusOutcome(std::int64_t status) {
  switch (status) {
    case 0: return {"orderPaidWaiting", false};
    case 1: return {"orderPaidSuccess", true};
    case 2: return {"orderCanceled", false};
    case 3: return {"orderCompleted", true};
    case 4: return {"orderDeduction", false};
    default: return {"orderStatusUpdated", false};
  }
}

ConfirmReaction confirmReaction(std::int64_t status) {
  switch (status) {
    case 0: return {ConfirmStep::notice, "orderPaidWaiting"};
    case 1:
    case 3: return {ConfirmStep::goHome, {}};
    case 2: return {ConfirmStep::noticeAndClose, "orderCanceled"};
    case 4: return {ConfirmStep::notice, "orderDeduction"};
    default: return {ConfirmStep::notice, "orderStatusUpdated"};
  }
}

std::string orderStatusKey(std::int64_t status) {
  switch (status) {
    case 0: return "waitingPayment";
    case 1: return "openingService";
    case 2: return "canceled";
    case 3: return "completed";
    case 4: return "deduction";
    default: return "unknownStatus";
  }
}

// Checks run in order: empty, unreadable, not positive, above the available sum. Rounding comes
// before the last two, so "0.004" becomes 0 cents and fails as not positive, while ".5" is 5 * 10
// = 50 cents.
AmountCheck checkTransferAmount(std::string_view text, Cents available) {
  if (text.empty()) return {std::nullopt, "pleaseInputTransferAmount"};
  const auto d = Decimal::parse(text);
  if (!d) return {std::nullopt, std::string(kInvalidAmount)};
  // Whole cents, halves away from zero, from the exact decimal: 1.005 is 101 cents.
  const __int128 scaled = d->scale >= 2 ? divideRounded(d->digits, pow10(d->scale - 2))
                                        : d->digits * pow10(2 - d->scale);
  if (scaled <= 0) return {std::nullopt, "transferAmountMustGreaterThanZero"};
  // The comparison is made in 128 bits, since 18 digits of yuan in cents exceed 64 bits. Past this
  // line the value is at most available, so the narrowing cast keeps it intact.
  if (scaled > available) return {std::nullopt, "transferAmountCannotExceedAvailable"};
  return {static_cast<Cents>(scaled), {}};
}

std::string checkWithdraw(const std::optional<std::string>& method, std::string_view account) {
  if (!method || method->empty()) return "pleaseSelectWithdrawMethod";
  if (account.empty()) return "pleaseInputWithdrawAccount";
  // Trims spaces and control characters from both ends. An account of blanks alone passes the
  // empty check above and fails the length check below with 0 characters.
  std::size_t b = 0, e = account.size();
  while (b < e && static_cast<unsigned char>(account[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(account[e - 1]) <= ' ') --e;
  // Characters, not bytes: UTF-8 continuation bytes are not counted.
  std::size_t chars = 0;
  for (std::size_t i = b; i < e; ++i) chars += (static_cast<unsigned char>(account[i]) & 0xC0) != 0x80;
  if (chars < 3) return "withdrawAccountInfoIncorrect";
  return {};
}

}  // namespace lunvo::app::views

namespace lunvo::app::views {

// A plan that has a one-time price is left out even if it also has a monthly one; a plan with no
// price at all stays in.
std::vector<account::Plan> recurringPlans(const std::vector<account::Plan>& plans) {
  std::vector<account::Plan> out;
  for (const account::Plan& p : plans) {
    if (!p.onetimePrice) out.push_back(p);
  }
  return out;
}

std::optional<DisplayPrice> displayPrice(const account::Plan& p) {
  const std::pair<const std::optional<std::int64_t>*, const char*> order[] = {
      {&p.monthPrice, "month"},       {&p.quarterPrice, "quarter"},     {&p.halfYearPrice, "halfYear"},
      {&p.yearPrice, "year"},         {&p.twoYearPrice, "twoYear"},     {&p.threeYearPrice, "threeYear"},
      {&p.onetimePrice, "oneTime"},   {&p.resetPrice, "resetPrice"}};
  for (const auto& [price, key] : order) {
    // Tests whether the price is present, so a price of 0 is taken as the one to display.
    if (*price) return DisplayPrice{**price, key};
  }
  return std::nullopt;
}

LimitText trafficText(std::optional<std::int64_t> gb) {
  if (!gb || *gb == 0) return {.unlimited = true, .text = {}};
  return {.unlimited = false, .text = std::to_string(*gb) + " GB"};
}

std::string planColour(std::size_t position) {
  static const char* const kColours[30] = {
      // Material 700: indigo, teal, purple, deep orange, blue, green, blue grey, cyan, pink, amber.
      "#303F9F", "#00796B", "#7B1FA2", "#E64A19", "#1976D2", "#388E3C", "#455A64", "#0097A7", "#C2185B", "#FFA000",
      // The same at 600.
      "#3949AB", "#00897B", "#8E24AA", "#F4511E", "#1E88E5", "#43A047", "#546E7A", "#00ACC1", "#D81B60", "#FFB300",
      "#2C3E50", "#8E44AD", "#16A085", "#D35400", "#2980B9", "#27AE60", "#34495E", "#C0392B", "#7F8C8D", "#8E44AD"};
  // The divisor must match the array length, or positions would read past the end or skip colours.
  return kColours[position % 30];
}

std::string featureIcon(std::string_view raw) {
  static const char* const kNames[] = {
      "check", "check_circle", "done", "done_all", "clear", "close", "cancel", "star", "stars", "bolt", "flash_on",
      "speed", "rocket_launch", "all_inclusive", "devices", "devices_other", "smartphone", "phone_android",
      "phone_iphone", "computer", "laptop", "laptop_mac", "desktop_windows", "tv", "live_tv", "router", "public",
      "language", "wifi", "cloud", "cloud_done", "vpn_lock", "vpn_key", "lock", "shield", "security", "verified",
      "verified_user", "workspace_premium", "card_membership", "diamond", "support_agent", "headset_mic", "chat",
      "movie", "play_circle", "ondemand_video", "hd", "4k", "four_k", "group", "people", "schedule",
      "calendar_month", "event", "autorenew", "sync", "paid", "percent", "discount", "sell", "data_usage",
      "swap_vert", "download", "upload", "block", "info", "info_outline", "thumb_up", "favorite"};
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= ' ') --e;
  std::string name(raw.substr(b, e - b));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII text can be.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* n : kNames) {
    if (name == n) return name == "4k" ? "four_k" : name;
  }
  return "check_circle_outline";
}

// One element that is not an object rejects the whole content, not just its row. An empty array is
// valid and gives an empty list of rows.
std::optional<std::vector<FeatureRow>> featureRows(std::string_view content) {
  auto parsed = json::parse(content);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<FeatureRow> rows;
  for (const Json& e : *parsed) {
    if (!e.is_object()) return std::nullopt;
    FeatureRow row;
    const Json* icon = json::member(e, "icon");
    const Json* support = json::member(e, "support");
    if (icon != nullptr && !icon->is_null()) {
      // A given icon takes precedence over "support". One that is not a string is looked up by its
      // JSON text, so the number 12 ends as "check_circle_outline".
      row.icon = featureIcon(icon->is_string() ? icon->get<std::string>() : icon->dump());
    } else if (support != nullptr && support->is_boolean() && support->get<bool>()) {
      row.icon = "check_circle";
    } else {
      row.icon = "cancel_outlined";
      row.error = true;
    }
    const Json* text = json::member(e, "feature");
    // "text" stands in when "feature" is absent or null; an empty "feature" string is kept.
    if (text == nullptr || text->is_null()) text = json::member(e, "text");
    if (text != nullptr && !text->is_null()) row.text = text->is_string() ? text->get<std::string>() : text->dump();
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace lunvo::app::views
