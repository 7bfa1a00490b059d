/*
 * Turns the service's JSON into typed records and writes several of them back as JSON. The small
 * readers at the top fetch one key each and throw JsonError on a wrong type; the fromJson methods
 * call them inside json::guard, so a mismatch comes back as a failed Result. How much a record
 * tolerates differs: the subscription records fall back to an empty one, PlanDetail converts what
 * it can, and the others report the failure. Response records unwrap "data" and pass its content
 * to the record inside. Where there is a toJson, it uses the keys its fromJson reads.
 */
#include "account/records.h"

#include <cmath>
#include <cstdio>

#include <QDateTime>

#include "l10n/app_localizations.h"

namespace lunvo::app::account {

namespace {

// Builds messages such as "id": expected an integer. It must not return: optNum ends in a call to
// it and has no value to give after that.
[[noreturn]] void mismatch(std::string_view key, std::string_view expected) {
  throw JsonError("\"" + std::string(key) + "\": expected " + std::string(expected));
}

// Hands back the same reference it was given, so the check can stand inside an expression; v has
// to outlive the use of the result.
const Json& object(const Json& v, std::string_view what) {
  if (!v.is_object()) { mismatch(what, "an object"); }
  return v;
}

// Integer, else 0 / integer or none / required: null and absent read alike.
OptInt optInt(const Json& o, std::string_view key) {
  const Json* v = json::member(o, key);
  if (!v) { return std::nullopt; }
  // A float is refused even when it is whole: 3.0 fails here, while optNum reads it as 3.
  if (!v->is_number_integer()) { mismatch(key, "an integer"); }
  return v->get<std::int64_t>();
}
std::int64_t intElse0(const Json& o, std::string_view key) { return optInt(o, key).value_or(0); }
// Null fails like a missing key, because optInt gives none for both; a 0 that is present passes.
std::int64_t reqInt(const Json& o, std::string_view key) {
  auto v = optInt(o, key);
  if (!v) { mismatch(key, "an integer"); }
  return *v;
}
// Number, truncated.
OptInt optNum(const Json& o, std::string_view key) {
  const Json* v = json::member(o, key);
  if (!v) { return std::nullopt; }
  if (v->is_number_integer()) { return v->get<std::int64_t>(); }
  // Truncation goes toward zero: 9.99 gives 9 and -1.5 gives -1.
  if (v->is_number_float()) { return static_cast<std::int64_t>(std::trunc(v->get<double>())); }
  mismatch(key, "a number");
}
std::int64_t reqNum(const Json& o, std::string_view key) {
  auto v = optNum(o, key);
  if (!v) { mismatch(key, "a number"); }
  return *v;
}
std::optional<std::string> optText(const Json& o, std::string_view key) {
  const Json* v = json::member(o, key);
  if (!v) { return std::nullopt; }
  if (!v->is_string()) { mismatch(key, "a text"); }
  return v->get<std::string>();
}
// The default stands in only for null or a missing key. An empty text that is present is kept, and
// a value of another type still throws.
std::string textElse(const Json& o, std::string_view key, std::string def) {
  return optText(o, key).value_or(std::move(def));
}
std::string reqText(const Json& o, std::string_view key) {
  auto v = optText(o, key);
  if (!v) { mismatch(key, "a text"); }
  return *v;
}
// A list, null or absent giving an empty one.
const Json& listOrEmpty(const Json& o, std::string_view key) {
  // Static because a reference to it is returned. In the other case the reference points into o,
  // so o must outlive the loop over the list.
  static const Json kEmpty = Json::array();
  const Json* v = json::member(o, key);
  if (!v) { return kEmpty; }
  if (!v->is_array()) { mismatch(key, "a list"); }
  return *v;
}
// Keeps none apart from an empty list, a difference that Order::toJson writes out again as null or
// []. One element that is not an integer, null included, fails the whole list.
std::optional<std::vector<std::int64_t>> optIntList(const Json& o, std::string_view key) {
  const Json* v = json::member(o, key);
  if (!v) { return std::nullopt; }
  if (!v->is_array()) { mismatch(key, "a list"); }
  std::vector<std::int64_t> out;
  for (const Json& e : *v) {
    if (!e.is_number_integer()) { mismatch(key, "a list of integers"); }
    out.push_back(e.get<std::int64_t>());
  }
  return out;
}
// The value's text form: a text as it is, anything else as JSON.
std::string textForm(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }
std::optional<std::string> optTextForm(const Json& o, std::string_view key) {
  const Json* v = json::member(o, key);
  if (!v) { return std::nullopt; }
  return textForm(*v);
}
// Lenient integer: null/absent none, integer, truncated number, boolean 1/0, decimal text.
OptInt lenientInt(const Json& o, std::string_view key) {
  const Json* v = json::member(o, key);
  if (!v) { return std::nullopt; }
  if (v->is_number_integer()) { return v->get<std::int64_t>(); }
  if (v->is_number_float()) { return static_cast<std::int64_t>(std::trunc(v->get<double>())); }
  if (v->is_boolean()) { return v->get<bool>() ? 1 : 0; }
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    bool ok = false;
    qlonglong n = QString::fromStdString(s).trimmed().toLongLong(&ok);
    // The whole trimmed text must be an integer: " 42 " gives 42, while "1.5" and "12 GB" give
    // none.
    return ok ? OptInt(n) : std::nullopt;
  }
  return std::nullopt;
}
// Integers or null (kept or not, the type is still checked).
void requireIntOrNull(const Json& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) { (void)optInt(o, k); }
}
// Writes none as null instead of leaving the key out; the opt readers above turn null back into
// none, so a written record reads back alike.
Json opt(const OptInt& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// read returns a Result for one element. The first failing element ends the loop and its error
// becomes the error of the whole list, so no partial list is handed out.
template <class T, class F>
Result<std::vector<T>> readList(const Json& list, F&& read) {
  if (!list.is_array()) { return std::unexpected(std::string("expected a list")); }
  std::vector<T> out;
  for (const Json& e : list) {
    auto r = read(e);
    if (!r) { return std::unexpected(r.error()); }
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// Formats an amount in hundredths with the sign after the currency mark: 5 gives ¥0.05 and -1234
// gives ¥-12.34.
std::string moneyText(Cents cents) {
  char buf[48];
  const bool negative = cents < 0;
  // The negation is done unsigned because the lowest 64-bit value has no positive counterpart and
  // negating it signed would overflow. Even that value needs only 17 digits before the point, so
  // the buffer is ample.
  const std::uint64_t a = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::snprintf(buf, sizeof buf, "¥%s%llu.%02llu", negative ? "-" : "", static_cast<unsigned long long>(a / 100),
                static_cast<unsigned long long>(a % 100));
  return buf;
}

// The name is looked up in the localizations on each call, unlike the fixed text that fromJson
// puts in for a plan object without a name.
SubscribePlan SubscribePlan::empty() { return {.id = 0, .name = l10n::appLocalizations().unknownPlan().toStdString(), .resetPrice = std::nullopt, .renew = 0}; }

// Has no failure to report: a mismatch in one field gives up the whole plan for empty(). That
// includes month_price, whose type is checked although its value is dropped.
SubscribePlan SubscribePlan::fromJson(const Json& obj) {
  auto r = json::guard([&] {
    object(obj, "plan");
    (void)optInt(obj, "month_price");
    return SubscribePlan{.id = intElse0(obj, "id"), .name = textElse(obj, "name", "未知套餐"),
                         .resetPrice = optInt(obj, "reset_price"), .renew = intElse0(obj, "renew")};
  });
  return r ? *r : empty();
}

SubscribeInfo SubscribeInfo::empty() { return {}; }

// A mistyped field of its own, such as a text in "u", discards everything read so far, the
// subscribe URL included, and gives empty().
SubscribeInfo SubscribeInfo::fromJson(const Json& obj) {
  auto r = json::guard([&] {
    object(obj, "data");
    SubscribeInfo s;
    s.expiredAt = optInt(obj, "expired_at");
    s.u = intElse0(obj, "u");
    s.d = intElse0(obj, "d");
    s.transferEnable = intElse0(obj, "transfer_enable");
    const Json* plan = json::member(obj, "plan");
    // A malformed plan costs only the plan, since SubscribePlan::fromJson absorbs its own errors.
    s.plan = plan ? SubscribePlan::fromJson(*plan) : SubscribePlan::empty();
    s.subscribeUrl = optText(obj, "subscribe_url");
    s.resetDay = optInt(obj, "reset_day");
    return s;
  });
  return r ? *r : empty();
}

// A reply that is not an object, one without data and one with malformed data all give the same
// empty record, so callers can't tell them apart.
SubscribeResponse SubscribeResponse::fromJson(const Json& reply) {
  const Json* data = reply.is_object() ? json::member(reply, "data") : nullptr;
  return {.data = data ? SubscribeInfo::fromJson(*data) : SubscribeInfo::empty()};
}

// All three fields are required, so a missing balance is an error and is not shown as 0.
Result<UserInfo> UserInfo::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "data");
    return UserInfo{.email = reqText(obj, "email"), .balance = reqInt(obj, "balance"),
                    .commissionBalance = reqInt(obj, "commission_balance")};
  });
}

Result<UserInfoResponse> UserInfoResponse::fromJson(const Json& reply) {
  if (!reply.is_object()) { return std::unexpected(std::string("expected an object")); }
  const Json* data = json::member(reply, "data");
  // Null data ends here as well, with the same message as an absent key.
  if (!data) { return std::unexpected(std::string("\"data\": expected an object")); }
  auto u = UserInfo::fromJson(*data);
  if (!u) { return std::unexpected(u.error()); }
  return UserInfoResponse{.data = std::move(*u)};
}

// Numbers are read with truncation, so a price of 1999.5 becomes 1999. Booleans are refused, which
// is why PlanResponse::fromJson rewrites "show" and "renew" before calling this.
Result<Plan> Plan::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "plan");
    Plan p;
    p.id = reqNum(obj, "id");
    p.groupId = reqNum(obj, "group_id");
    p.transferEnable = optNum(obj, "transfer_enable");
    p.deviceLimit = optNum(obj, "device_limit");
    p.name = reqText(obj, "name");
    p.speedLimit = optNum(obj, "speed_limit");
    p.show = reqNum(obj, "show");
    p.sort = optNum(obj, "sort");
    p.renew = reqNum(obj, "renew");
    p.content = optText(obj, "content");
    p.monthPrice = optNum(obj, "month_price");
    p.quarterPrice = optNum(obj, "quarter_price");
    p.halfYearPrice = optNum(obj, "half_year_price");
    p.yearPrice = optNum(obj, "year_price");
    p.twoYearPrice = optNum(obj, "two_year_price");
    p.threeYearPrice = optNum(obj, "three_year_price");
    p.onetimePrice = optNum(obj, "onetime_price");
    p.resetPrice = optNum(obj, "reset_price");
    p.resetTrafficMethod = optNum(obj, "reset_traffic_method");
    p.capacityLimit = optNum(obj, "capacity_limit");
    p.createdAt = reqNum(obj, "created_at");
    p.updatedAt = reqNum(obj, "updated_at");
    return p;
  });
}

// Stands in for an order's plan that is absent or can't be read; apart from the name, the fields
// keep their default values.
Plan Plan::placeholder() {
  Plan p;
  p.name = "未知套餐";
  return p;
}

// The fields that fromJson requires are written as plain values and the optional ones go through
// opt, so the output satisfies fromJson.
Json Plan::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["group_id"] = groupId;
  j["transfer_enable"] = opt(transferEnable);
  j["device_limit"] = opt(deviceLimit);
  j["name"] = name;
  j["speed_limit"] = opt(speedLimit);
  j["show"] = show;
  j["sort"] = opt(sort);
  j["renew"] = renew;
  j["content"] = opt(content);
  j["month_price"] = opt(monthPrice);
  j["quarter_price"] = opt(quarterPrice);
  j["half_year_price"] = opt(halfYearPrice);
  j["year_price"] = opt(yearPrice);
  j["two_year_price"] = opt(twoYearPrice);
  j["three_year_price"] = opt(threeYearPrice);
  j["onetime_price"] = opt(onetimePrice);
  j["reset_price"] = opt(resetPrice);
  j["reset_traffic_method"] = opt(resetTrafficMethod);
  j["capacity_limit"] = opt(capacityLimit);
  j["created_at"] = createdAt;
  j["updated_at"] = updatedAt;
  return j;
}

Result<PlanResponse> PlanResponse::fromJson(const Json& reply) {
  // One text covers each way of failing; the reason given by Plan::fromJson is dropped below.
  static const std::string kError = "解析套餐数据失败";
  const Json* data = reply.is_object() ? json::member(reply, "data") : nullptr;
  if (!data || !data->is_array()) { return std::unexpected(kError); }
  PlanResponse out;
  // Taken by value because the flags are rewritten in place and the caller's reply must stay as it
  // was.
  for (Json e : *data) {
    if (!e.is_object()) { return std::unexpected(kError); }
    for (const char* k : {"show", "renew"}) {
      // true becomes 1 and false becomes 0. contains has to come first, since operator[] on a
      // mutable object would insert a missing key as null.
      if (e.contains(k) && e[k].is_boolean()) { e[k] = e[k].get<bool>() ? 1 : 0; }
    }
    auto p = Plan::fromJson(e);
    if (!p) { return std::unexpected(kError); }
    out.data.push_back(std::move(*p));
  }
  return out;
}

Json PlanResponse::toJson() const {
  Json list = Json::array();
  for (const Plan& p : data) { list.push_back(p.toJson()); }
  return Json{{"data", list}};
}

// Reports no failure: an object that is not one gives a record whose name says so, and a field
// that can't be converted becomes 0 or none. A transfer_enable of "2048" reads as 2048 and true
// reads as 1.
PlanDetail PlanDetail::fromJson(const Json& obj) {
  if (!obj.is_object()) { return {.id = 0, .transferEnable = 0, .name = "解析失败"}; }
  PlanDetail p;
  p.id = lenientInt(obj, "id").value_or(0);
  p.transferEnable = lenientInt(obj, "transfer_enable").value_or(0);
  p.deviceLimit = lenientInt(obj, "device_limit");
  const Json* name = json::member(obj, "name");
  // A name that is not a text is shown in its JSON form, so the number 7 becomes the text 7.
  p.name = name ? textForm(*name) : "";
  p.speedLimit = lenientInt(obj, "speed_limit");
  p.monthPrice = lenientInt(obj, "month_price");
  p.quarterPrice = lenientInt(obj, "quarter_price");
  p.halfYearPrice = lenientInt(obj, "half_year_price");
  p.yearPrice = lenientInt(obj, "year_price");
  p.twoYearPrice = lenientInt(obj, "two_year_price");
  p.threeYearPrice = lenientInt(obj, "three_year_price");
  p.onetimePrice = lenientInt(obj, "onetime_price");
  p.resetPrice = lenientInt(obj, "reset_price");
  return p;
}

// Missing fields become 0, an empty text or none, but a value of the wrong type fails the order,
// and through readList the whole OrderResponse.
Result<Order> Order::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "order");
    Order o;
    o.inviteUserId = optInt(obj, "invite_user_id");
    o.planId = intElse0(obj, "plan_id");
    o.couponId = optInt(obj, "coupon_id");
    o.paymentId = optInt(obj, "payment_id");
    o.type = intElse0(obj, "type");
    o.period = textElse(obj, "period", "");
    o.tradeNo = textElse(obj, "trade_no", "");
    o.callbackNo = optText(obj, "callback_no");
    o.totalAmount = intElse0(obj, "total_amount");
    o.handlingAmount = optInt(obj, "handling_amount");
    o.discountAmount = optInt(obj, "discount_amount");
    o.surplusAmount = optInt(obj, "surplus_amount");
    o.refundAmount = optInt(obj, "refund_amount");
    o.balanceAmount = optInt(obj, "balance_amount");
    o.surplusOrderIds = optIntList(obj, "surplus_order_ids");
    o.status = intElse0(obj, "status");
    o.commissionStatus = intElse0(obj, "commission_status");
    o.commissionBalance = intElse0(obj, "commission_balance");
    o.actualCommissionBalance = optInt(obj, "actual_commission_balance");
    o.paidAt = optInt(obj, "paid_at");
    o.createdAt = intElse0(obj, "created_at");
    o.updatedAt = intElse0(obj, "updated_at");
    const Json* plan = json::member(obj, "plan");
    // The embedded plan may fail without failing the order. Its error text is not used, so the
    // branch for a missing or non-object plan carries an empty one, and both cases end in the
    // placeholder.
    auto p = plan && plan->is_object() ? Plan::fromJson(*plan) : Result<Plan>(std::unexpected(std::string()));
    o.plan = p ? *p : Plan::placeholder();
    return o;
  });
}

Json Order::toJson() const {
  Json j = Json::object();
  j["invite_user_id"] = opt(inviteUserId);
  j["plan_id"] = planId;
  j["coupon_id"] = opt(couponId);
  j["payment_id"] = opt(paymentId);
  j["type"] = type;
  j["period"] = period;
  j["trade_no"] = tradeNo;
  j["callback_no"] = opt(callbackNo);
  j["total_amount"] = totalAmount;
  j["handling_amount"] = opt(handlingAmount);
  j["discount_amount"] = opt(discountAmount);
  j["surplus_amount"] = opt(surplusAmount);
  j["refund_amount"] = opt(refundAmount);
  j["balance_amount"] = opt(balanceAmount);
  // An empty list is written as [] and none as null, so optIntList can tell them apart when
  // reading back.
  j["surplus_order_ids"] = surplusOrderIds ? Json(*surplusOrderIds) : Json(nullptr);
  j["status"] = status;
  j["commission_status"] = commissionStatus;
  j["commission_balance"] = commissionBalance;
  j["actual_commission_balance"] = opt(actualCommissionBalance);
  j["paid_at"] = opt(paidAt);
  j["created_at"] = createdAt;
  j["updated_at"] = updatedAt;
  j["plan"] = plan.toJson();
  return j;
}

Result<OrderResponse> OrderResponse::fromJson(const Json& reply) {
  if (!reply.is_object()) { return std::unexpected(std::string("expected an object")); }
  const Json* data = json::member(reply, "data");
  // Missing or null data is an error here, while an empty list is a valid reply without orders.
  if (!data) { return std::unexpected(std::string("\"data\": expected a list")); }
  auto list = readList<Order>(*data, [](const Json& e) { return Order::fromJson(e); });
  if (!list) { return std::unexpected(list.error()); }
  return OrderResponse{.data = std::move(*list)};
}

Json OrderResponse::toJson() const {
  Json list = Json::array();
  for (const Order& o : data) { list.push_back(o.toJson()); }
  return Json{{"data", list}};
}

// Stricter than Order: many fields must be present and of the right type even though their values
// are discarded, so a reply without trade_no fails. Removing one of the discarded reads would
// widen what is accepted.
Result<OrderDetail> OrderDetail::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "data");
    OrderDetail d;
    for (auto k : {"id", "user_id", "plan_id"}) { (void)reqInt(obj, k); }
    requireIntOrNull(obj, {"invite_user_id", "coupon_id", "payment_id"});
    d.type = reqInt(obj, "type");
    d.period = reqText(obj, "period");
    (void)reqText(obj, "trade_no");
    (void)optText(obj, "callback_no");
    d.totalAmount = reqInt(obj, "total_amount");
    d.handlingAmount = optInt(obj, "handling_amount");
    d.discountAmount = optInt(obj, "discount_amount");
    d.surplusAmount = optInt(obj, "surplus_amount");
    (void)optInt(obj, "refund_amount");
    d.balanceAmount = optInt(obj, "balance_amount");
    d.bounus = optInt(obj, "bounus");
    (void)optIntList(obj, "surplus_order_ids");
    d.status = reqInt(obj, "status");
    (void)reqInt(obj, "commission_status");
    (void)reqInt(obj, "commission_balance");
    requireIntOrNull(obj, {"actual_commission_balance", "paid_at"});
    (void)reqInt(obj, "created_at");
    (void)reqInt(obj, "updated_at");
    if (const Json* plan = json::member(obj, "plan")) {
      // Kept as raw JSON, not as a Plan, because getOriginalPrice looks prices up in it by key. A
      // plan that is not an object fails the record here.
      d.plan = object(*plan, "plan");
    }
    (void)optInt(obj, "try_out_plan_id");
    (void)optText(obj, "payment_method");
    (void)optText(obj, "payment_url");
    return d;
  });
}

std::string OrderDetail::getStatusText() const {
  switch (status) {
    case 0: return l10n::appLocalizations().waitingPayment().toStdString();
    case 1: return l10n::appLocalizations().openingService().toStdString();
    case 2: return l10n::appLocalizations().canceled().toStdString();
    case 3: return l10n::appLocalizations().completed().toStdString();
    case 4: return l10n::appLocalizations().deduction().toStdString();
    // A status outside 0 to 4, negative ones included, gets a text of its own and is no error.
    default: return l10n::appLocalizations().unknownStatus().toStdString();
  }
}

// Succeeds with none when there is no plan. For a listed period the plan's price is taken: with
// period year_price and a plan holding 12000 under that key, the result is 12000 even if
// totalAmount is 9000. Other periods give totalAmount.
Result<OptInt> OrderDetail::getOriginalPrice() const {
  if (!plan) { return OptInt(); }
  // Each entry serves twice, as the value compared with period and as the key read from the plan,
  // so the two spellings must agree.
  static const char* const kPeriods[] = {"month_price", "quarter_price", "half_year_price", "year_price",
                                         "two_year_price", "three_year_price", "onetime_price", "reset_price"};
  for (const char* k : kPeriods) {
    if (period == k) {
      // optInt throws when the plan's price is not an integer, so the lookup needs its own guard.
      // A null or missing price is a success holding none.
      return json::guard([&] { return optInt(*plan, k); });
    }
  }
  return OptInt(totalAmount);
}

// Checks that "payment" is a text but doesn't keep it. The two fees are held as text, so a number
// 1.5 and a text "1.50" are both accepted and the latter keeps its final zero.
Result<PaymentMethod> PaymentMethod::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "payment method");
    PaymentMethod m;
    m.id = reqInt(obj, "id");
    m.name = reqText(obj, "name");
    (void)reqText(obj, "payment");
    m.icon = optText(obj, "icon");
    m.handlingFeeFixed = optTextForm(obj, "handling_fee_fixed");
    m.handlingFeePercent = optTextForm(obj, "handling_fee_percent");
    return m;
  });
}

// Gaps become 0 or an empty text; a wrong type still fails the code and, through
// InviteStats::fromJson, the whole statistics record.
Result<InviteCode> InviteCode::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "code");
    return InviteCode{.id = intElse0(obj, "id"), .userId = intElse0(obj, "user_id"),
                      .code = textElse(obj, "code", ""), .status = intElse0(obj, "status"),
                      .pv = intElse0(obj, "pv"), .createdAt = intElse0(obj, "created_at"),
                      .updatedAt = intElse0(obj, "updated_at")};
  });
}

Json InviteCode::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["user_id"] = userId;
  j["code"] = code;
  j["status"] = status;
  j["pv"] = pv;
  j["created_at"] = createdAt;
  j["updated_at"] = updatedAt;
  return j;
}

Result<InviteStats> InviteStats::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "data");
    InviteStats s;
    for (const Json& e : listOrEmpty(obj, "codes")) {
      auto c = InviteCode::fromJson(e);
      // Thrown again so that the guard around this block ends the whole record with the inner
      // error; the same pattern serves the nested lists below.
      if (!c) { throw JsonError(c.error()); }
      s.codes.push_back(std::move(*c));
    }
    for (const Json& e : listOrEmpty(obj, "stat")) {
      if (e.is_number_integer()) {
        s.stat.push_back(e.get<std::int64_t>());
      } else if (e.is_number_float()) {
        s.stat.push_back(static_cast<std::int64_t>(std::trunc(e.get<double>())));
      } else {
        bool ok = false;
        qlonglong n = QString::fromStdString(textForm(e)).trimmed().toLongLong(&ok);
        // An unreadable entry becomes 0 and is not skipped, because the accessors below go by
        // position: [3, "x", 5] gives 3, 0, 5. Texts are trimmed and must be whole integers; null
        // and booleans also end as 0.
        s.stat.push_back(ok ? n : 0);
      }
    }
    return s;
  });
}

Json InviteStats::toJson() const {
  Json codesJson = Json::array();
  for (const InviteCode& c : codes) { codesJson.push_back(c.toJson()); }
  Json j = Json::object();
  j["codes"] = codesJson;
  j["stat"] = stat;
  return j;
}

// These four read fixed positions and take 0 where the list is too short. With stat 12, 5000, 300,
// 10, 4200 they give 12, ¥50.00, ¥3.00 and ¥42.00; the entry at index 3 is not used by them.
std::int64_t InviteStats::registeredUsers() const { return stat.empty() ? 0 : stat[0]; }
std::string InviteStats::totalCommissionText() const { return moneyText(stat.size() >= 2 ? stat[1] : 0); }
std::string InviteStats::pendingCommissionText() const { return moneyText(stat.size() >= 3 ? stat[2] : 0); }
std::string InviteStats::availableCommissionText() const { return moneyText(stat.size() >= 5 ? stat[4] : 0); }

Result<CommissionDetail> CommissionDetail::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "entry");
    return CommissionDetail{.tradeNo = textElse(obj, "trade_no", ""), .orderAmount = intElse0(obj, "order_amount"),
                            .getAmount = intElse0(obj, "get_amount"), .createdAt = intElse0(obj, "created_at")};
  });
}

Json CommissionDetail::toJson() const {
  Json j = Json::object();
  j["trade_no"] = tradeNo;
  j["order_amount"] = orderAmount;
  j["get_amount"] = getAmount;
  j["created_at"] = createdAt;
  return j;
}

// createdAt is taken as seconds and shown in the machine's time zone. A missing created_at was
// read as 0, so it shows the start of the Unix epoch.
std::string CommissionDetail::formattedDate() const {
  return QDateTime::fromSecsSinceEpoch(createdAt).toLocalTime().toString("yyyy-MM-dd HH:mm").toStdString();
}

// Missing or null data gives an empty list, unlike in OrderResponse::fromJson. One bad entry fails
// the whole reply.
Result<CommissionDetailResponse> CommissionDetailResponse::fromJson(const Json& reply) {
  return json::guard([&] {
    object(reply, "reply");
    CommissionDetailResponse r;
    for (const Json& e : listOrEmpty(reply, "data")) {
      auto c = CommissionDetail::fromJson(e);
      if (!c) { throw JsonError(c.error()); }
      r.data.push_back(std::move(*c));
    }
    // Taken as the service states it and not compared with the number of entries read.
    r.total = intElse0(reply, "total");
    return r;
  });
}

Json CommissionDetailResponse::toJson() const {
  Json list = Json::array();
  for (const CommissionDetail& c : data) { list.push_back(c.toJson()); }
  Json j = Json::object();
  j["data"] = list;
  j["total"] = total;
  return j;
}

// Expects the object around "data", not its content. Without data the record is filled from the
// defaults below; data that is present but not an object fails.
Result<InviteSystemConfig> InviteSystemConfig::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "settings");
    static const Json kEmpty = Json::object();
    const Json* d = json::member(obj, "data");
    // Both branches are references that outlive this use, so nothing is copied.
    const Json& data = d ? object(*d, "data") : kEmpty;
    InviteSystemConfig c;
    // Only the integer 1 switches the flag on: 0, 2 and a missing key give false, while a JSON
    // true is a type error.
    c.withdrawClose = intElse0(data, "withdraw_close") == 1;
    for (const Json& e : listOrEmpty(data, "withdraw_methods")) { c.withdrawMethods.push_back(textForm(e)); }
    c.currency = textElse(data, "currency", "CNY");
    c.currencySymbol = textElse(data, "currency_symbol", "¥");
    c.withdrawMin = optInt(data, "withdraw_min");
    c.commissionDistributionEnable = intElse0(data, "commission_distribution_enable") == 1;
    // The three levels must come as texts; a plain number 10 fails the record, where textForm
    // would have accepted it.
    c.commissionDistributionL1 = textElse(data, "commission_distribution_l1", "0");
    c.commissionDistributionL2 = textElse(data, "commission_distribution_l2", "0");
    c.commissionDistributionL3 = textElse(data, "commission_distribution_l3", "0");
    return c;
  });
}

Json InviteSystemConfig::toJson() const {
  Json d = Json::object();
  d["withdraw_close"] = withdrawClose ? 1 : 0;
  d["withdraw_methods"] = withdrawMethods;
  d["currency"] = currency;
  d["currency_symbol"] = currencySymbol;
  // Left out when none, where the other records write null; optInt reads both as none.
  if (withdrawMin) { d["withdraw_min"] = *withdrawMin; }
  d["commission_distribution_enable"] = commissionDistributionEnable ? 1 : 0;
  d["commission_distribution_l1"] = commissionDistributionL1;
  d["commission_distribution_l2"] = commissionDistributionL2;
  d["commission_distribution_l3"] = commissionDistributionL3;
  // Wrapped in "data" again because fromJson looks for that level.
  return Json{{"data", d}};
}

// The ids and updated_at are type-checked but not kept, so a text id fails the message although
// nothing uses it.
Result<TicketMessage> TicketMessage::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "message");
    requireIntOrNull(obj, {"id", "user_id", "ticket_id", "updated_at"});
    TicketMessage m;
    m.message = textElse(obj, "message", "");
    m.createdAt = intElse0(obj, "created_at");
    const Json* me = json::member(obj, "is_me");
    // Only a real boolean is accepted, so 1 fails; a missing or null value counts as false.
    if (me && !me->is_boolean()) { mismatch("is_me", "a boolean"); }
    m.isMe = me && me->get<bool>();
    return m;
  });
}

Result<Ticket> Ticket::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "ticket");
    requireIntOrNull(obj, {"user_id", "reply_status", "updated_at"});
    Ticket t;
    t.id = intElse0(obj, "id");
    t.subject = textElse(obj, "subject", "");
    t.level = intElse0(obj, "level");
    t.status = intElse0(obj, "status");
    t.createdAt = intElse0(obj, "created_at");
    // Without the key t.message stays none, which differs from the empty list a ticket with []
    // gets.
    if (const Json* list = json::member(obj, "message")) {
      if (!list->is_array()) { mismatch("message", "a list"); }
      std::vector<TicketMessage> messages;
      for (const Json& e : *list) {
        if (!e.is_object()) {
          // An element that is not an object becomes a default message, so the list keeps its
          // length and order. An object with a mistyped field fails the whole ticket instead.
          messages.push_back({});
          continue;
        }
        auto m = TicketMessage::fromJson(e);
        if (!m) { throw JsonError(m.error()); }
        messages.push_back(std::move(*m));
      }
      t.message = std::move(messages);
    }
    return t;
  });
}

// "group" and "sort" may be missing but must be integers when present; neither is kept.
Result<Node> Node::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "node");
    requireIntOrNull(obj, {"group", "sort"});
    return Node{.id = intElse0(obj, "id"), .name = textElse(obj, "name", ""), .nodeClass = intElse0(obj, "class")};
  });
}

// Each field is required here, user_id too although it is dropped. server_rate must be a text, so
// a bare number 1.5 fails the entry.
Result<TrafficLog> TrafficLog::fromJson(const Json& obj) {
  return json::guard([&] {
    object(obj, "entry");
    (void)reqInt(obj, "user_id");
    return TrafficLog{.u = reqInt(obj, "u"), .d = reqInt(obj, "d"), .recordAt = reqInt(obj, "record_at"),
                      .serverRate = reqText(obj, "server_rate")};
  });
}

}  // namespace lunvo::app::account
