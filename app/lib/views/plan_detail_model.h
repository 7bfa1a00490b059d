#pragma once
// The purchase of one plan: its billing periods, the coupon check, the price preview with the
// coupon and the account balance taken off, and the order. The preview is shown only; the
// order carries the plan, the period and the checked coupon's code, and the checkout page
// works out what is really paid.
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "account/records.h"
#include "views/commerce.h"

namespace lunvo::app::account {
class ApiService;
}

namespace lunvo::app::views {

class PlanDetailModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString headerLine READ headerLine CONSTANT)
  Q_PROPERTY(QString resetLine READ resetLine CONSTANT)
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QVariantList options READ options NOTIFY changed)
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(QString couponError READ couponError NOTIFY changed)
  Q_PROPERTY(QVariantMap coupon READ couponMap NOTIFY changed)
  Q_PROPERTY(QVariantList summary READ summary NOTIFY changed)
  Q_PROPERTY(bool creating READ creating NOTIFY changed)
  Q_PROPERTY(bool buyEnabled READ buyEnabled NOTIFY changed)

public:
  PlanDetailModel(account::ApiService& api, account::PlanDetail plan, QObject* parent = nullptr);
  ~PlanDetailModel() override;

  QString name() const { return QString::fromStdString(m_plan.name); }
  QString headerLine() const;
  QString resetLine() const;
  QVariantList options() const;
  int selectedIndex() const { return m_selected; }
  bool checking() const { return m_checking; }
  QString couponError() const { return m_couponError; }
  QVariantMap couponMap() const;
  QVariantList summary() const;
  bool creating() const { return m_creating; }
  bool buyEnabled() const { return m_selected >= 0 && !m_creating; }
  PaymentCalculation preview() const;
  const std::optional<Coupon>& coupon() const { return m_coupon; }
  Cents balance() const { return m_balance; }

  Q_INVOKABLE void select(int index);
  Q_INVOKABLE void checkCoupon(const QString& text);
  Q_INVOKABLE void buy();

Q_SIGNALS:
  void changed();
  // Open the checkout for the new order.
  void paymentRequested(const QString& tradeNo);
  void notice(const QString& text, const QString& tone, int ms);

private:
  account::ApiService& m_api;
  account::PlanDetail m_plan;
  std::vector<PeriodOption> m_options;
  int m_selected = -1;
  bool m_checking = false;
  bool m_creating = false;
  QString m_couponError;
  std::optional<Coupon> m_coupon;
  Cents m_balance = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::views
