#include "shop_qml.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "account/api_service.h"
#include "common/timers.h"
#include "screen_context.h"

namespace lunvo::app::ui {

void ShopCheckout::setTradeNo(const QString& tradeNo) {
  if (m_model || tradeNo.isEmpty()) return;  // one order per page
  account::ApiService* api = screenContext().api;
  if (!api) return;
  m_tradeNo = tradeNo;
  m_model = new views::CheckoutModel(*api, systemTimers(), tradeNo, this);
  // The model passes on only http and https addresses the user confirmed; the desktop's
  // opener hands them to the user's browser.
  connect(m_model, &views::CheckoutModel::openUrlRequested, this,
          [](const QString& url) { QProcess::startDetached(QStringLiteral("xdg-open"), {url}); });
  Q_EMIT modelChanged();
}

void ShopPlanDetail::setPlan(const QVariantMap& plan) {
  if (m_model) return;
  account::ApiService* api = screenContext().api;
  if (!api) return;
  m_plan = plan;
  const QByteArray bytes = QJsonDocument(QJsonObject::fromVariantMap(plan)).toJson(QJsonDocument::Compact);
  auto parsed = json::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  m_model = new views::PlanDetailModel(*api, account::PlanDetail::fromJson(parsed ? *parsed : Json::object()), this);
  Q_EMIT modelChanged();
}

ShopOrders::ShopOrders(QObject* parent) : QObject(parent) {
  if (account::ApiService* api = screenContext().api) m_model = new views::OrdersModel(*api, this);
}

void ShopOrders::copy(const QString& text) const {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

}  // namespace lunvo::app::ui
