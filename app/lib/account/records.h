#pragma once
// The account service's records as the screens read them. Money is in integer cents,
// subscription traffic in bytes, plan traffic in GB, times in seconds since the epoch.
// Readers take the service's snake_case JSON; the ones that may fail give a Result whose
// error describes the mismatch, the lenient ones fall back to their placeholder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace lunvo::app::account {

using Cents = std::int64_t;
using OptInt = std::optional<std::int64_t>;

// "¥" and the amount divided by 100 with two decimals: 12345 -> "¥123.45".
std::string moneyText(Cents cents);

// The plan a subscription runs on. Id 0 means no plan.
struct SubscribePlan {
  std::int64_t id = 0;
  std::string name;
  OptInt resetPrice;
  std::int64_t renew = 0;
  // Never fails: a mismatch gives the "Unknown plan" placeholder.
  static SubscribePlan fromJson(const Json& obj);
  static SubscribePlan empty();
  friend bool operator==(const SubscribePlan&, const SubscribePlan&) = default;
};

struct SubscribeInfo {
  OptInt expiredAt;
  std::int64_t u = 0;
  std::int64_t d = 0;
  std::int64_t transferEnable = 0;
  SubscribePlan plan = SubscribePlan::empty();
  std::optional<std::string> subscribeUrl;
  OptInt resetDay;
  // Never fails: a mismatch anywhere gives empty().
  static SubscribeInfo fromJson(const Json& obj);
  static SubscribeInfo empty();
  friend bool operator==(const SubscribeInfo&, const SubscribeInfo&) = default;
};

struct SubscribeResponse {
  SubscribeInfo data;
  static SubscribeResponse fromJson(const Json& reply);
};

struct UserInfo {
  std::string email;
  Cents balance = 0;
  Cents commissionBalance = 0;
  static Result<UserInfo> fromJson(const Json& obj);
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct UserInfoResponse {
  UserInfo data;
  static Result<UserInfoResponse> fromJson(const Json& reply);
};

// A plan of the catalogue, one that can be bought.
struct Plan {
  std::int64_t id = 0;
  std::int64_t groupId = 0;
  OptInt transferEnable;  // GB per period
  OptInt deviceLimit;
  std::string name;
  OptInt speedLimit;
  std::int64_t show = 0;
  OptInt sort;
  std::int64_t renew = 0;
  std::optional<std::string> content;
  OptInt monthPrice, quarterPrice, halfYearPrice, yearPrice, twoYearPrice, threeYearPrice, onetimePrice;
  OptInt resetPrice;
  OptInt resetTrafficMethod;
  OptInt capacityLimit;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  static Result<Plan> fromJson(const Json& obj);
  static Plan placeholder();  // what an order whose plan cannot be read carries
  Json toJson() const;
  friend bool operator==(const Plan&, const Plan&) = default;
};

struct PlanResponse {
  std::vector<Plan> data;
  // Any failure is the data error "解析套餐数据失败", passed on to the caller as it stands.
  static Result<PlanResponse> fromJson(const Json& reply);
  Json toJson() const;
};

struct PlanDetail {
  std::int64_t id = 0;
  std::int64_t transferEnable = 0;
  OptInt deviceLimit;
  std::string name;
  OptInt speedLimit;
  OptInt monthPrice, quarterPrice, halfYearPrice, yearPrice, twoYearPrice, threeYearPrice, onetimePrice;
  OptInt resetPrice;
  static PlanDetail fromJson(const Json& obj);  // lenient, never fails
};

struct Order {
  OptInt inviteUserId;
  std::int64_t planId = 0;
  OptInt couponId;
  OptInt paymentId;
  std::int64_t type = 0;
  std::string period;
  std::string tradeNo;
  std::optional<std::string> callbackNo;
  Cents totalAmount = 0;
  OptInt handlingAmount, discountAmount, surplusAmount, refundAmount, balanceAmount;
  std::optional<std::vector<std::int64_t>> surplusOrderIds;
  std::int64_t status = 0;
  std::int64_t commissionStatus = 0;
  Cents commissionBalance = 0;
  OptInt actualCommissionBalance;
  OptInt paidAt;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  Plan plan = Plan::placeholder();
  static Result<Order> fromJson(const Json& obj);
  Json toJson() const;
};

struct OrderResponse {
  std::vector<Order> data;
  static Result<OrderResponse> fromJson(const Json& reply);
  Json toJson() const;
};

struct OrderDetail {
  std::int64_t type = 0;
  std::string period;
  Cents totalAmount = 0;
  OptInt handlingAmount, discountAmount, surplusAmount, balanceAmount, bounus;
  std::int64_t status = 0;
  std::optional<Json> plan;
  static Result<OrderDetail> fromJson(const Json& obj);
  std::string getStatusText() const;
  // The price before discounts; an error when the plan holds a non-integer under the period.
  Result<OptInt> getOriginalPrice() const;
};

struct PaymentMethod {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> handlingFeeFixed;
  std::optional<std::string> handlingFeePercent;
  static Result<PaymentMethod> fromJson(const Json& obj);
};

struct InviteCode {
  std::int64_t id = 0, userId = 0;
  std::string code;
  std::int64_t status = 0, pv = 0, createdAt = 0, updatedAt = 0;
  static Result<InviteCode> fromJson(const Json& obj);
  Json toJson() const;
};

struct InviteStats {
  std::vector<InviteCode> codes;
  std::vector<std::int64_t> stat;
  static Result<InviteStats> fromJson(const Json& obj);
  Json toJson() const;
  std::int64_t registeredUsers() const;
  std::string totalCommissionText() const;
  std::string pendingCommissionText() const;
  std::string availableCommissionText() const;
};

struct CommissionDetail {
  std::string tradeNo;
  Cents orderAmount = 0, getAmount = 0;
  std::int64_t createdAt = 0;
  static Result<CommissionDetail> fromJson(const Json& obj);
  Json toJson() const;
  std::string getAmountText() const { return moneyText(getAmount); }
  std::string orderAmountText() const { return moneyText(orderAmount); }
  std::string formattedDate() const;  // local "yyyy-MM-dd HH:mm"
};

struct CommissionDetailResponse {
  std::vector<CommissionDetail> data;
  std::int64_t total = 0;
  static Result<CommissionDetailResponse> fromJson(const Json& reply);
  Json toJson() const;
};

struct InviteSystemConfig {
  bool withdrawClose = false;
  std::vector<std::string> withdrawMethods;
  std::string currency = "CNY";
  std::string currencySymbol = "¥";
  OptInt withdrawMin;
  bool commissionDistributionEnable = false;
  std::string commissionDistributionL1 = "0", commissionDistributionL2 = "0", commissionDistributionL3 = "0";
  // Takes the settings wrapped as {"data": {...}}.
  static Result<InviteSystemConfig> fromJson(const Json& obj);
  Json toJson() const;
};

struct TicketMessage {
  std::string message;
  std::int64_t createdAt = 0;
  bool isMe = false;
  static Result<TicketMessage> fromJson(const Json& obj);
};

struct Ticket {
  std::int64_t id = 0;
  std::string subject;
  std::int64_t level = 0, status = 0, createdAt = 0;
  std::optional<std::vector<TicketMessage>> message;
  static Result<Ticket> fromJson(const Json& obj);
};

struct Node {
  std::int64_t id = 0;
  std::string name;
  std::int64_t nodeClass = 0;
  static Result<Node> fromJson(const Json& obj);
};

struct TrafficLog {
  std::int64_t u = 0, d = 0, recordAt = 0;
  std::string serverRate;
  static Result<TrafficLog> fromJson(const Json& obj);
};

}  // namespace lunvo::app::account
