#pragma once
// The order list: the user's orders as the service returns them, each with its status text
// and colour, amount, trade number, times and, while it waits for payment, cancel and pay.
// A cancellation runs once per trade number at a time; a successful one reloads the list.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "account/records.h"

namespace lunvo::app::account {
class ApiService;
}

namespace lunvo::app::views {

// Local "yyyy-MM-dd HH:mm:ss" of seconds since the epoch.
QString orderTimeText(std::int64_t seconds);
// The colour role of a status in the list: "amber", "primary", "muted", "green" or "error".
QString orderStatusTone(std::int64_t status);

class OrdersModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QVariantList orders READ orders NOTIFY changed)

public:
  static constexpr int kCopiedNoticeMs = 1000;

  explicit OrdersModel(account::ApiService& api, QObject* parent = nullptr);
  ~OrdersModel() override;

  bool loading() const { return m_loading; }
  QString errorText() const { return m_error; }
  // {tradeNo, name, statusText, tone, amount, created, paid (empty when unpaid), actionable,
  // cancelling} per order.
  QVariantList orders() const;

  Q_INVOKABLE void reload();
  Q_INVOKABLE void cancel(const QString& tradeNo);
  bool cancelling(const std::string& tradeNo) const;

Q_SIGNALS:
  void changed();
  void notice(const QString& text, const QString& tone, int ms);

private:
  account::ApiService& m_api;
  bool m_loading = true;
  QString m_error;
  std::vector<account::Order> m_orders;
  std::map<std::string, bool> m_cancelling;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::views
