#pragma once
// The checkout of one order: loads the order and the payment channels, works out the amount
// with the chosen channel's fee, submits the checkout and, for a payment made in the browser,
// checks the order's status when the user says it is paid. Nothing polls: the status is asked
// only on that request. Texts arrive in the reader's language through notice(); the page's
// dialogs are asked for through signals and answered through the methods below.
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "account/records.h"
#include "common/timers.h"
#include "views/commerce.h"

namespace lunvo::app::account {
class ApiService;
}

namespace lunvo::app::views {

// The address a service link may open: an http or https URL with a host. None for anything
// else, which the caller ignores after logging it.
struct ExternalLink {
  QString url;
  QString host;
};
std::optional<ExternalLink> externalLink(const QString& address);

// The error text screens show: every "Exception: " removed.
std::string shownError(std::string text);

class CheckoutModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
  Q_PROPERTY(QVariantList orderRows READ orderRows NOTIFY changed)
  Q_PROPERTY(QString finalAmountText READ finalAmountText NOTIFY changed)
  Q_PROPERTY(bool payEnabled READ payEnabled NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)

public:
  // The delays of a settled order before the home page opens.
  static constexpr std::chrono::milliseconds kDirectHomeDelay{1000};
  static constexpr std::chrono::milliseconds kCancelCloseDelay{500};
  static constexpr int kNoMethodNoticeMs = 2000;
  static constexpr int kBuySuccessNoticeMs = 4000;

  CheckoutModel(account::ApiService& api, Timers& timers, QString tradeNo, QObject* parent = nullptr);
  ~CheckoutModel() override;

  bool loading() const { return m_loading; }
  QString errorText() const { return m_error; }
  QVariantList methods() const;
  int selectedIndex() const { return m_selected; }
  QVariantList orderRows() const;
  QString finalAmountText() const;
  bool payEnabled() const { return m_selected >= 0 && !m_methods.empty(); }
  bool checking() const { return m_checking; }
  Cents finalAmount() const;
  const std::optional<account::OrderDetail>& order() const { return m_order; }

  // Loads (or, from the error view, reloads) the order and the channels.
  Q_INVOKABLE void load();
  Q_INVOKABLE void select(int index);
  // The pay button.
  Q_INVOKABLE void submit();
  // The plan-change dialog's answer: true goes on with the checkout, anything else ends it.
  Q_INVOKABLE void answerPlanChange(bool confirmed);
  // The user confirmed the payment address's host.
  Q_INVOKABLE void openConfirmed(const QString& url);
  // The confirmation dialog's buttons.
  Q_INVOKABLE void iHavePaid();
  Q_INVOKABLE void thinkAgain();

Q_SIGNALS:
  void changed();
  // tone: "info", "success" (green) or "error" (red); ms 0 for the default duration.
  void notice(const QString& text, const QString& tone, int ms);
  void planChangeConfirmRequested(const QString& text);
  // The page asks the user before the browser opens the host's address.
  void linkConfirmRequested(const QString& url, const QString& host);
  // Hands the confirmed address to the system's browser; the application connects it.
  void openUrlRequested(const QString& url);
  void paymentConfirmRequested();
  void paymentConfirmClosed();
  // Replace the route stack by "/home" and, 500 ms later, show the notice there (none when
  // noticeText is empty).
  void homeRequested(const QString& noticeText, int noticeMs);
  // The page closes itself with this value.
  void closeRequested(bool result);

private:
  void fetchOrderDetail();
  void fetchPaymentMethods();
  void pay();
  void handleExternal(const std::string& address);
  // The status or -1; the only caller is the confirmation dialog, which reports it.
  void checkOrderStatus(std::function<void(std::int64_t)> done);

  account::ApiService& m_api;
  Timers& m_timers;
  std::string m_tradeNo;
  bool m_loading = true;
  bool m_submitting = false;
  bool m_checking = false;
  bool m_dialogOpen = false;
  QString m_error;
  std::vector<account::PaymentMethod> m_methods;
  std::optional<account::OrderDetail> m_order;
  int m_selected = -1;
  mutable FinalAmount m_amounts;
  std::vector<Timers::Id> m_pendingTimers;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::views
