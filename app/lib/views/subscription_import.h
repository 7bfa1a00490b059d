#pragma once
// The home page's import of the account's subscription: the subscription address becomes the
// one subscription profile (created or updated, made current, handed to the core) and the
// proxy groups are read again. Failures retry on their own schedule, at most three times.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>

#include "common/timers.h"
#include "views/account_ops.h"

namespace lunvo::app::views {

class SubscriptionImport : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
public:
  static constexpr int kMaxRetries = 3;

  struct Deps {
    AccountOps* ops = nullptr;
    Timers* timers = nullptr;
    // The subscription status of the account holders (valid while they still load).
    std::function<bool()> subscriptionValid;
    // The controller's profile upsert and group refresh; each answers its failure text.
    std::function<void(const std::string& url, std::function<void(Result<void>)> done)> upsertSubscriptionProfile;
    std::function<void(std::function<void(Result<void>)> done)> updateGroups;
    // Switches the home page to its dashboard.
    std::function<void()> toDashboard;
    // The dashboard's silent import: whether the core has proxy groups, whether the dashboard
    // is still the page on screen, and where its progress is logged.
    std::function<bool()> hasGroups;
    std::function<bool()> dashboardShown;
    std::function<void(const std::string&)> log;
  };

  explicit SubscriptionImport(Deps deps, QObject* parent = nullptr);
  ~SubscriptionImport() override;

  bool loading() const { return m_loading; }
  // One attempt; the retries follow by themselves.
  Q_INVOKABLE void importConfig(int retryCount = 0);
  // The dashboard's single silent attempt, 200 ms after it became the page on screen: only
  // while the subscription is valid and the core has no proxy group yet; failures are only
  // logged, never retried.
  void autoImportConfig();

Q_SIGNALS:
  void loadingChanged();
  // kind "success" (green, 3 s), "info" (2 s) or "error".
  void noticeRequested(const QString& text, const QString& kind);

private:
  void setLoading(bool on);
  void retryAfter(std::chrono::milliseconds delay, int nextCount);

  Deps m_deps;
  bool m_loading = false;
  Timers::Id m_retry = 0;
};

}  // namespace lunvo::app::views
