#include "home/subscription_card.h"

#include <algorithm>
#include <cstdio>

#include <QDateTime>

namespace lunvo::app::home {

std::string formatTraffic(std::int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

SubscriptionCardView subscriptionCardView(const account::SubscribeInfo& info, double nowSeconds) {
  SubscriptionCardView v;
  v.planName = info.plan.name;
  // 0 is how the service writes "never expires": the instant 0 is no deadline.
  v.hasExpiry = info.expiredAt && *info.expiredAt != 0;
  v.expired = v.hasExpiry && nowSeconds > static_cast<double>(*info.expiredAt);
  if (!v.hasExpiry) {
    v.expiryText = "noExpired";
    v.expiryIsKey = true;
  } else if (v.expired) {
    v.expiryText = "expired";
    v.expiryIsKey = true;
  } else {
    v.expiryText = QDateTime::fromSecsSinceEpoch(*info.expiredAt).toLocalTime().toString("yyyy-MM-dd").toStdString();
  }
  // The pill is in the error colour for a deadline passed and for no deadline at all ("Infinite"),
  // whether or not a plan is behind it.
  v.expiryAlert = v.expired || !v.hasExpiry;
  if (info.resetDay && *info.resetDay > 0) { v.resetDay = info.resetDay; }

  const std::int64_t used = info.u + info.d;
  const std::int64_t total = info.transferEnable;
  v.usedText = formatTraffic(used);
  v.totalText = formatTraffic(total);
  v.ratio = total < 1 ? 0.0 : std::clamp(static_cast<double>(used) / static_cast<double>(total), 0.0, 1.0);
  v.usageTone = v.ratio > 0.9 ? Tone::error : v.ratio > 0.7 ? Tone::orange : Tone::primary;
  v.exhausted = used >= total;
  const bool resettable = info.plan.resetPrice.has_value();

  if (info.plan.id == 0 || (v.expired && info.plan.renew == 0)) {
    v.action = CardAction::buyPlan;
    v.actionIcon = "shopping_cart";
    v.actionLabelKey = "buyPlan";
  } else if (v.expired) {
    v.action = CardAction::renew;
    v.actionIcon = "autorenew";
    v.actionLabelKey = "alreadyExpired";
  } else if (v.exhausted && resettable) {
    v.action = CardAction::resetTraffic;
    v.actionIcon = "refresh";
    v.actionLabelKey = "resetTraffic";
  }
  v.actionAlert = v.action != CardAction::none && (v.expired || v.exhausted);
  return v;
}

}  // namespace lunvo::app::home
