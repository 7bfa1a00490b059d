#pragma once
// The referral programme: commission figures, the user's invite codes with their links, the
// commission history page by page, and the two ways to use the available commission (a
// withdrawal request and a transfer to the balance). Money is integer cents; a typed amount
// is checked after its conversion to whole cents (views::checkTransferAmount).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "account/records.h"

namespace lunvo::app::account {
class ApiService;
}

namespace lunvo::app::support {

// The link of a code: the remote configuration's invite-link prefix directly followed by the
// code, or the code alone when there is no prefix.
std::string inviteLinkFor(const std::optional<std::string>& prefix, const std::string& code);
// "10%, 5%, 2%" with the three-level rates, else stat[3] (0 when missing) and "%".
std::string commissionRateText(const account::InviteStats& stats, const std::optional<account::InviteSystemConfig>& config);
// Pages of the history: total / 10 rounded up.
std::int64_t commissionPages(std::int64_t total, std::int64_t pageSize);

class InviteRewardsModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QVariantMap stats READ stats NOTIFY changed)
  Q_PROPERTY(QVariantList codes READ codes NOTIFY changed)
  Q_PROPERTY(QVariantList commissions READ commissions NOTIFY changed)
  Q_PROPERTY(bool commissionLoading READ commissionLoading NOTIFY changed)
  Q_PROPERTY(int page READ page NOTIFY changed)
  Q_PROPERTY(int pages READ pages NOTIFY changed)
  Q_PROPERTY(bool showPager READ showPager NOTIFY changed)
  Q_PROPERTY(QStringList withdrawMethods READ withdrawMethods NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)

public:
  static constexpr std::int64_t kPageSize = 10;
  // The invite-link prefix of the last remote configuration; none when none was read.
  using LinkPrefix = std::function<std::optional<std::string>()>;

  InviteRewardsModel(account::ApiService& api, LinkPrefix prefix, QObject* parent = nullptr);
  ~InviteRewardsModel() override;

  bool loading() const { return m_loading; }
  QString errorText() const { return m_error; }
  // {registeredUsers, total, pending, rate, available, availableCents, actionsEnabled,
  // withdrawVisible}
  QVariantMap stats() const;
  // {code, link} per code, in the service's order.
  QVariantList codes() const;
  // {tradeNo, orderAmount, amount, date} per entry of the current page.
  QVariantList commissions() const;
  bool commissionLoading() const { return m_commissionLoading; }
  int page() const { return static_cast<int>(m_page); }
  int pages() const { return static_cast<int>(commissionPages(m_total, kPageSize)); }
  bool showPager() const { return m_total > kPageSize; }
  QStringList withdrawMethods() const;
  bool submitting() const { return m_submitting; }
  // stat[4] with at least 5 entries, else 0.
  account::Cents available() const;

  Q_INVOKABLE void load();
  Q_INVOKABLE void changePage(int page);
  Q_INVOKABLE void copyLink(const QString& code);
  Q_INVOKABLE void copyCode(const QString& code);
  // The dialogs' checks: the text to show under the field, empty when it passes.
  Q_INVOKABLE QString transferError(const QString& yuan, qint64 availableCents) const;
  Q_INVOKABLE QString withdrawError(const QString& method, const QString& account) const;
  Q_INVOKABLE void transfer(const QString& yuan, qint64 availableCents);
  Q_INVOKABLE void withdraw(const QString& method, const QString& account);

Q_SIGNALS:
  void changed();
  void notice(const QString& text, const QString& tone);
  // Put text on the clipboard, then show the notice.
  void copyRequested(const QString& text, const QString& noticeText);
  // The request went through: the dialog closes.
  void dialogDone();

private:
  void generateCode(std::function<void()> then);
  void loadCommissions(std::function<void()> then);
  void finishLoad(const std::optional<std::string>& failure);
  void submitted(Result<bool> r, std::string_view okKey, std::string_view failKey);

  account::ApiService& m_api;
  LinkPrefix m_prefix;
  bool m_loading = true;
  QString m_error;
  std::optional<account::InviteStats> m_stats;
  std::optional<account::InviteSystemConfig> m_config;
  std::vector<account::CommissionDetail> m_commissions;
  bool m_commissionLoading = false;
  std::int64_t m_page = 1;
  std::int64_t m_total = 0;
  bool m_submitting = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::support
