#pragma once
// The signed-in user's account and subscription, shared by every screen: two holders that
// only a refresh fills (loading, then data or error; a failure after a value keeps the
// value), the subscription's validity derived from one, and both combined. Signing out
// resets them, so the next account never sees the last one's records.
#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "account/records.h"
#include "common/datetime.h"

namespace lunvo::app::account {

class ApiService;

enum class AsyncState { loading, data, error };

struct SubscriptionStatus {
  bool isValid = true;
  std::optional<std::string> message;
  friend bool operator==(const SubscriptionStatus&, const SubscriptionStatus&) = default;
};

}  // namespace lunvo::app::account

template <>
struct std::hash<lunvo::app::account::SubscriptionStatus> {
  std::size_t operator()(const lunvo::app::account::SubscriptionStatus& s) const noexcept;
};

namespace lunvo::app::account {

// The verdict for a subscription holder's state. nowSeconds: the current time with its fraction.
SubscriptionStatus subscriptionStatusFor(AsyncState state, const std::optional<SubscribeInfo>& info,
                                         double nowSeconds);

template <class T>
class AccountHolder {
public:
  AsyncState state() const { return m_state; }
  // The value while in data (none is a value too: data without a record).
  const std::optional<T>& value() const { return m_value; }
  bool holdsValue() const { return m_state == AsyncState::data; }
  const std::string& error() const { return m_error; }

  void assign(Result<T> r) {
    if (r) {
      m_state = AsyncState::data;
      m_value = std::move(*r);
      m_error.clear();
    } else if (m_state != AsyncState::data) {
      m_state = AsyncState::error;
      m_error = r.error();
    }
  }
  void reset() {
    m_state = AsyncState::loading;
    m_value.reset();
    m_error.clear();
  }

private:
  AsyncState m_state = AsyncState::loading;
  std::optional<T> m_value;
  std::string m_error;
};

// userInfoProvider, subscribeInfoProvider, subscriptionStatusProvider and
// userSubscriptionStateProvider in one object the screens watch.
class UserState final : public QObject {
  Q_OBJECT
  // "loading", "data" or "error"
  Q_PROPERTY(QString userInfoState READ userInfoState NOTIFY userInfoChanged)
  Q_PROPERTY(QVariantMap userInfo READ userInfoMap NOTIFY userInfoChanged)
  Q_PROPERTY(QString subscribeInfoState READ subscribeInfoState NOTIFY subscribeInfoChanged)
  Q_PROPERTY(QVariantMap subscribeInfo READ subscribeInfoMap NOTIFY subscribeInfoChanged)
  Q_PROPERTY(bool subscriptionValid READ subscriptionValid NOTIFY subscribeInfoChanged)
  Q_PROPERTY(QString subscriptionMessage READ subscriptionMessage NOTIFY subscribeInfoChanged)
  // The combined value: "state" and, in data, "userInfo" and "subscribeInfo" (null when
  // none); in error, "error".
  Q_PROPERTY(QVariantMap userSubscriptionState READ userSubscriptionStateMap NOTIFY combinedChanged)

public:
  // now: seconds since the epoch with the fraction, for the expiry test.
  UserState(ApiService& api, std::function<double()> now, QObject* parent = nullptr);

  const AccountHolder<UserInfo>& userInfoProvider() const { return m_user; }
  const AccountHolder<SubscribeInfo>& subscribeInfoProvider() const { return m_subscribe; }
  SubscriptionStatus subscriptionStatusProvider() const;

  struct Combined {
    AsyncState state = AsyncState::loading;
    std::optional<UserInfo> userInfo;
    std::optional<SubscribeInfo> subscribeInfo;
    std::string error;
  };
  Combined userSubscriptionStateProvider() const;

  // Never fail; done runs once the holder's state is updated.
  void refreshUserInfo(std::function<void()> done = {});
  void refreshSubscribeInfo(std::function<void()> done = {});
  Q_INVOKABLE void refresh();
  void reset();

  QString userInfoState() const;
  QVariantMap userInfoMap() const;
  QString subscribeInfoState() const;
  QVariantMap subscribeInfoMap() const;
  bool subscriptionValid() const { return subscriptionStatusProvider().isValid; }
  QString subscriptionMessage() const;
  QVariantMap userSubscriptionStateMap() const;

Q_SIGNALS:
  // Every assignment notifies, even with an equal value.
  void userInfoChanged();
  void subscribeInfoChanged();
  void combinedChanged();

private:
  ApiService& m_api;
  std::function<double()> m_now;
  AccountHolder<UserInfo> m_user;
  AccountHolder<SubscribeInfo> m_subscribe;
  unsigned m_generation = 0;  // a reset drops the answers of refreshes started before it
};

}  // namespace lunvo::app::account
