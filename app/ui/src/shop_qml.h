#pragma once
// The commerce pages' QML types: each builds its view model from app/lib/views over the
// running application's account client (screenContext().api) once its argument is set, and
// hands the browser only the addresses the model let through.
#include <map>
#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "views/checkout_model.h"
#include "views/orders_model.h"
#include "views/plan_detail_model.h"

namespace lunvo::app::ui {

class ShopCheckout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString tradeNo READ tradeNo WRITE setTradeNo NOTIFY modelChanged)
  Q_PROPERTY(QObject* model READ modelObject NOTIFY modelChanged)

public:
  explicit ShopCheckout(QObject* parent = nullptr) : QObject(parent) {}
  QString tradeNo() const { return m_tradeNo; }
  void setTradeNo(const QString& tradeNo);
  views::CheckoutModel* model() const { return m_model; }
  QObject* modelObject() const { return m_model; }

Q_SIGNALS:
  void modelChanged();

private:
  QString m_tradeNo;
  QPointer<views::CheckoutModel> m_model;
};

class ShopPlanDetail : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The plan as the service's "data" object of the plan detail.
  Q_PROPERTY(QVariantMap plan READ plan WRITE setPlan NOTIFY modelChanged)
  Q_PROPERTY(QObject* model READ modelObject NOTIFY modelChanged)

public:
  explicit ShopPlanDetail(QObject* parent = nullptr) : QObject(parent) {}
  QVariantMap plan() const { return m_plan; }
  void setPlan(const QVariantMap& plan);
  views::PlanDetailModel* model() const { return m_model; }
  QObject* modelObject() const { return m_model; }

Q_SIGNALS:
  void modelChanged();

private:
  QVariantMap m_plan;
  QPointer<views::PlanDetailModel> m_model;
};

// The order list; its model exists once the account client does.
class ShopOrders : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* model READ modelObject CONSTANT)

public:
  explicit ShopOrders(QObject* parent = nullptr);
  QObject* modelObject() const { return m_model; }
  // Puts the trade number on the clipboard.
  Q_INVOKABLE void copy(const QString& text) const;

private:
  views::OrdersModel* m_model = nullptr;
};

// The plans tab: the recurring plans as cards, and "Buy", which reads the plan's detail and
// hands it to planReady for the plan detail page.
class ShopPlans : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool anyPlan READ anyPlan NOTIFY changed)
  Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)

public:
  explicit ShopPlans(QObject* parent = nullptr);
  ~ShopPlans() override;
  bool loading() const { return m_loading; }
  QString errorText() const { return m_error; }
  bool anyPlan() const { return !m_all.empty(); }
  QVariantList plans() const;
  Q_INVOKABLE void reload();
  Q_INVOKABLE void open(qint64 planId);

Q_SIGNALS:
  void changed();
  void planReady(const QVariantMap& plan);
  void notice(const QString& text);

private:
  bool m_loading = true;
  QString m_error;
  std::vector<account::Plan> m_all;
  std::map<std::int64_t, bool> m_opening;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::ui
