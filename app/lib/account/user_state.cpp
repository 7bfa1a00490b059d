/*
 * Keeps the account and subscription answers from the API and derives what the screens show: a
 * validity verdict, a combined state and plain maps. A refresh sends a request; its callback fills
 * a holder, emits the change signals and then runs the caller's done. A generation counter shared
 * by the refreshes and reset lets a late answer be recognised and dropped. The verdict and the
 * combined state are not stored but computed from the holders on each read.
 */
#include "account/user_state.h"

#include <QDateTime>
#include <QPointer>

#include "account/api_service.h"
#include "l10n/app_localizations.h"

std::size_t std::hash<lunvo::app::account::SubscriptionStatus>::operator()(
    const lunvo::app::account::SubscriptionStatus& s) const noexcept {
  const std::size_t a = std::hash<bool>{}(s.isValid);
  // No message hashes as a fixed constant, so equal statuses get equal hashes with or without a
  // text.
  const std::size_t b = s.message ? std::hash<std::string>{}(*s.message) : 0x9e3779b97f4a7c15ULL;
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

namespace lunvo::app::account {

namespace {
template <class G>
std::string tr(G getter) { return (l10n::appLocalizations().*getter)().toStdString(); }
}  // namespace

// The order of the tests decides which message wins: a record with plan id 0 and a past expiry
// reports no plan, not an expired one.
SubscriptionStatus subscriptionStatusFor(AsyncState state, const std::optional<SubscribeInfo>& info, double nowSeconds) {
  switch (state) {
    case AsyncState::loading: return {true, std::nullopt};
    case AsyncState::error: return {false, "获取订阅信息失败，请尝试退出账号重新登录"};
    case AsyncState::data: break;
  }
  if (!info) { return {false, tr(&l10n::AppLocalizations::noSubscription)}; }
  if (info->plan.id == 0) {
    return {false, tr(&l10n::AppLocalizations::noPlan)};
  }
  // Strictly less: expiry 1700000000 has passed at 1700000000.5 but not at 1700000000.0. A missing
  // or zero expiry never passes.
  if (info->expiredAt && *info->expiredAt != 0 && static_cast<double>(*info->expiredAt) < nowSeconds) {
    return {false, tr(&l10n::AppLocalizations::planExpired)};
  }
  // Using exactly the quota counts as used up, and so does a quota of 0 with nothing used, since 0
  // < 0 is false.
  if (info->u + info->d < info->transferEnable) { return {true, std::nullopt}; }
  if (info->plan.resetPrice) { return {false, tr(&l10n::AppLocalizations::trafficExhaustedCanRecharge)}; }
  return {false, tr(&l10n::AppLocalizations::trafficExhaustedBuyPlan)};
}

UserState::UserState(ApiService& api, std::function<double()> now, QObject* parent)
    : QObject(parent), m_api(api), m_now(std::move(now)) {
  // An empty function selects the system clock; dividing by 1000.0 keeps the fraction that the
  // expiry test compares.
  if (!m_now) {
    m_now = [] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
  }
  connect(&m_api, &ApiService::signedOut, this, &UserState::reset);
  connect(&m_api, &ApiService::sessionExpired, this, &UserState::reset);
}

SubscriptionStatus UserState::subscriptionStatusProvider() const {
  return subscriptionStatusFor(m_subscribe.state(), m_subscribe.value(), m_now());
}

UserState::Combined UserState::userSubscriptionStateProvider() const {
  const bool userLoading = m_user.state() == AsyncState::loading;
  const bool subLoading = m_subscribe.state() == AsyncState::loading;
  if (userLoading && subLoading) { return {}; }
  if (m_user.state() == AsyncState::error && m_subscribe.state() == AsyncState::error) {
    return {.state = AsyncState::error, .error = m_user.error()};
  }
  // What is left without a value here is one side loading and the other in error, which still
  // counts as loading.
  if (!m_user.holdsValue() && !m_subscribe.holdsValue()) { return {}; }
  // One loaded side is enough for data; the other is then empty, whether it is loading, failed or
  // has no record.
  return {.state = AsyncState::data, .userInfo = m_user.holdsValue() ? m_user.value() : std::nullopt,
          .subscribeInfo = m_subscribe.holdsValue() ? m_subscribe.value() : std::nullopt};
}

void UserState::refreshUserInfo(std::function<void()> done) {
  QPointer<UserState> self = this;
  const unsigned generation = m_generation;
  m_api.fetchUserInfo([self, generation, done](Result<UserInfoResponse> r) {
    // The answer may arrive after this object is gone or after a reset: a refresh started at
    // generation 0 is dropped once reset has made it 1.
    if (self && self->m_generation == generation) {
      self->m_user.assign(r ? Result<UserInfo>(r->data) : Result<UserInfo>(std::unexpected(r.error())));
      Q_EMIT self->userInfoChanged();
      Q_EMIT self->combinedChanged();
    }
    // Runs for dropped answers too, so a caller waiting for completion is not left hanging.
    if (done) { done(); }
  });
}

void UserState::refreshSubscribeInfo(std::function<void()> done) {
  QPointer<UserState> self = this;
  const unsigned generation = m_generation;
  m_api.fetchSubscribeInfo([self, generation, done](Result<SubscribeResponse> r) {
    if (self && self->m_generation == generation) {
      self->m_subscribe.assign(r ? Result<SubscribeInfo>(r->data) : Result<SubscribeInfo>(std::unexpected(r.error())));
      Q_EMIT self->subscribeInfoChanged();
      Q_EMIT self->combinedChanged();
    }
    if (done) { done(); }
  });
}

// The two requests finish independently, so combinedChanged can be emitted with just one side
// updated.
void UserState::refresh() {
  refreshUserInfo();
  refreshSubscribeInfo();
}

void UserState::reset() {
  // Counter and holders change before the first signal, so a slot that reads the state sees both
  // cleared, and a refresh it starts belongs to the new generation.
  ++m_generation;
  m_user.reset();
  m_subscribe.reset();
  Q_EMIT userInfoChanged();
  Q_EMIT subscribeInfoChanged();
  Q_EMIT combinedChanged();
}

namespace {

QString stateName(AsyncState s) {
  switch (s) {
    case AsyncState::loading: return "loading";
    case AsyncState::data: return "data";
    case AsyncState::error: return "error";
  }
  return "loading";
}

QVariantMap userMap(const UserInfo& u) {
  return {{"email", QString::fromStdString(u.email)}, {"balance", qint64(u.balance)},
          {"commissionBalance", qint64(u.commissionBalance)}};
}

// An absent number becomes an invalid QVariant, which keeps it apart from a real 0.
QVariant opt(const OptInt& v) { return v ? QVariant(qint64(*v)) : QVariant(); }

QVariantMap subscribeMap(const SubscribeInfo& s) {
  QVariantMap plan{{"id", qint64(s.plan.id)}, {"name", QString::fromStdString(s.plan.name)},
                   {"resetPrice", opt(s.plan.resetPrice)}, {"renew", qint64(s.plan.renew)}};
  return {{"expiredAt", opt(s.expiredAt)}, {"u", qint64(s.u)}, {"d", qint64(s.d)},
          {"transferEnable", qint64(s.transferEnable)}, {"plan", plan},
          {"subscribeUrl", s.subscribeUrl ? QVariant(QString::fromStdString(*s.subscribeUrl)) : QVariant()},
          {"resetDay", opt(s.resetDay)}};
}

}  // namespace

QString UserState::userInfoState() const { return stateName(m_user.state()); }
// Empty while loading or in error as well as for data without a record; userInfoState tells these
// apart.
QVariantMap UserState::userInfoMap() const {
  return m_user.holdsValue() && m_user.value() ? userMap(*m_user.value()) : QVariantMap{};
}
QString UserState::subscribeInfoState() const { return stateName(m_subscribe.state()); }
QVariantMap UserState::subscribeInfoMap() const {
  return m_subscribe.holdsValue() && m_subscribe.value() ? subscribeMap(*m_subscribe.value()) : QVariantMap{};
}
QString UserState::subscriptionMessage() const {
  auto s = subscriptionStatusProvider();
  return s.message ? QString::fromStdString(*s.message) : QString();
}

QVariantMap UserState::userSubscriptionStateMap() const {
  Combined c = userSubscriptionStateProvider();
  QVariantMap m{{"state", stateName(c.state)}};
  // Loading carries just "state"; data has both record keys even when one of them is empty.
  if (c.state == AsyncState::data) {
    m["userInfo"] = c.userInfo ? QVariant(userMap(*c.userInfo)) : QVariant();
    m["subscribeInfo"] = c.subscribeInfo ? QVariant(subscribeMap(*c.subscribeInfo)) : QVariant();
  } else if (c.state == AsyncState::error) {
    m["error"] = QString::fromStdString(c.error);
  }
  return m;
}

}  // namespace lunvo::app::account
