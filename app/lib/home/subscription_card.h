#pragma once
// What the dashboard's subscription card shows for one subscription record at one instant:
// the plan, the expiry pill, the reset countdown, the traffic used against the quota and the
// one action the subscription needs, if any. An expiry of 0 (or none) is a plan that never
// expires: it shows "Infinite" and is never expired.
#include <cstdint>
#include <optional>
#include <string>

#include "account/records.h"

namespace lunvo::app::home {

enum class Tone { primary, orange, error };
enum class CardAction { none, buyPlan, renew, resetTraffic };

struct SubscriptionCardView {
  std::string planName;  // empty: the card shows `noSubscription`
  bool hasExpiry = false;
  bool expired = false;
  std::string expiryText;  // `noExpired` / `expired` catalogue keys, or the local date yyyy-MM-dd
  bool expiryIsKey = false;
  bool expiryAlert = false;  // the pill in the error colour
  std::optional<std::int64_t> resetDay;  // shown only when positive
  std::string usedText;
  std::string totalText;
  double ratio = 0;
  Tone usageTone = Tone::primary;
  bool exhausted = false;
  CardAction action = CardAction::none;
  std::string actionIcon;
  std::string actionLabelKey;
  bool actionAlert = false;  // the button in the error-container colours
};

// "1.50 GB": bytes over 2^30 with two decimals.
std::string formatTraffic(std::int64_t bytes);

// nowSeconds: seconds since the epoch; dates are written in local time.
SubscriptionCardView subscriptionCardView(const account::SubscribeInfo& info, double nowSeconds);

}  // namespace lunvo::app::home
