/*
 * Runs a chain of fetching the subscription address, upserting the profile and refreshing the
 * groups, each step started from the callback of the one before. importConfig drives the loading
 * flag and, after a failure, starts again from the fetch with the retry count passed along;
 * autoImportConfig leaves the flag alone. Callbacks can arrive after the object is gone, so they
 * hold a QPointer and stop once it is null. The ops, timers and both controller callbacks must be
 * set, while the others may be empty.
 */
#include "views/subscription_import.h"

using namespace std::chrono_literals;

namespace lunvo::app::views {

SubscriptionImport::SubscriptionImport(Deps deps, QObject* parent) : QObject(parent), m_deps(std::move(deps)) {}

SubscriptionImport::~SubscriptionImport() {
  if (m_retry) { m_deps.timers->cancel(m_retry); }
}

void SubscriptionImport::setLoading(bool on) {
  if (m_loading == on) { return; }
  m_loading = on;
  Q_EMIT loadingChanged();
}

void SubscriptionImport::retryAfter(std::chrono::milliseconds delay, int nextCount) {
  // At most one retry is pending: a new one replaces the old, and 0 means none.
  if (m_retry) { m_deps.timers->cancel(m_retry); }
  QPointer<SubscriptionImport> self(this);
  m_retry = m_deps.timers->start(delay, [self, nextCount] {
    if (!self) { return; }
    self->m_retry = 0;
    self->importConfig(nextCount);
  });
}

void SubscriptionImport::importConfig(int n) {
  setLoading(true);
  QPointer<SubscriptionImport> self(this);
  m_deps.ops->fetchSubscribeInfo([self, n](Result<AccountSubscription> sub) {
    if (!self) { return; }
    if (!sub) {
      // The fetch failed: 1, 2 then 4 seconds, with a notice that counts the retries.
      if (n < kMaxRetries) {
        self->retryAfter(std::chrono::seconds(1 << n), n + 1);
        Q_EMIT self->noticeRequested(QStringLiteral("获取订阅信息失败，正在重试(%1/%2)...").arg(n + 1).arg(kMaxRetries),
                                     QStringLiteral("info"));
      }
      self->setLoading(false);
      return;
    }
    // Checked only after a successful fetch. An invalid subscription ends the import without a
    // retry.
    if (self->m_deps.subscriptionValid && !self->m_deps.subscriptionValid()) {
      if (self->m_deps.toDashboard) { self->m_deps.toDashboard(); }
      self->setLoading(false);
      return;
    }
    if (sub->subscribeUrl.isEmpty()) {
      // An empty address waits linearly and without a notice: 1, 2, then 3 seconds for n = 0, 1,
      // 2.
      if (n < kMaxRetries) { self->retryAfter(std::chrono::seconds(n + 1), n + 1); }
      self->setLoading(false);
      return;
    }
    // Shared by the upsert and the group refresh, with waits of 500, 1000, then 2000 ms. A failed
    // refresh therefore repeats the fetch and the upsert too.
    auto failed = [self, n] {
      if (!self) { return; }
      if (n < kMaxRetries) { self->retryAfter(500ms * (1 << n), n + 1); }
      self->setLoading(false);
    };
    self->m_deps.upsertSubscriptionProfile(sub->subscribeUrl.toStdString(), [self, n, failed](Result<void> r) {
      if (!self) { return; }
      if (!r) { return failed(); }
      self->m_deps.updateGroups([self, n, failed](Result<void> g) {
        if (!self) { return; }
        if (!g) { return failed(); }
        if (n > 0) {
          Q_EMIT self->noticeRequested(QStringLiteral("在第%1次重试后成功更新订阅配置").arg(n), QStringLiteral("success"));
        }
        self->setLoading(false);
      });
    });
  });
}

void SubscriptionImport::autoImportConfig() {
  QPointer<SubscriptionImport> self(this);
  m_deps.timers->start(200ms, [self] {
    if (!self) { return; }
    const Deps& d = self->m_deps;
    auto log = [self](const std::string& line) {
      if (self && self->m_deps.log) { self->m_deps.log(line); }
    };
    // A missing check counts as valid, and a missing hasGroups as no groups, so neither blocks the
    // import.
    const bool valid = !d.subscriptionValid || d.subscriptionValid();
    const bool noGroups = !d.hasGroups || !d.hasGroups();
    if (!valid || !noGroups) { return; }
    log("订阅状态恢复有效，开始自动导入配置...");
    auto failed = [log](const std::string& why) { log("自动配置导入失败: " + why); };
    d.ops->fetchSubscribeInfo([self, log, failed](Result<AccountSubscription> sub) {
      if (!self) { return; }
      if (!sub) { return failed(sub.error()); }
      if (sub->subscribeUrl.isEmpty()) { return; }
      self->m_deps.upsertSubscriptionProfile(sub->subscribeUrl.toStdString(), [self, log, failed](Result<void> r) {
        if (!self) { return; }
        if (!r) { return failed(r.error()); }
        // Leaving the dashboard skips only the group refresh; the profile is already stored by
        // then.
        if (self->m_deps.dashboardShown && !self->m_deps.dashboardShown()) { return; }
        // No check of self here, since log makes its own before it touches the object.
        self->m_deps.updateGroups([log, failed](Result<void> g) {
          if (!g) { return failed(g.error()); }
          log("自动配置导入完成");
        });
      });
    });
  });
}

}  // namespace lunvo::app::views
