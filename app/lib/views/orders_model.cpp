/*
 * Loads the user's orders and shapes them into maps for the list page. Construction starts the
 * first load; a reload marks the model as loading, and the reply replaces either the orders or the
 * error text. Cancelling is tracked per trade number, so different orders can be cancelled side by
 * side, and success leads back into a reload. Replies hold a shared flag that the destructor
 * clears, so one that arrives late leaves the destroyed model alone.
 */
#include "views/orders_model.h"

#include <QDateTime>

#include "account/api_service.h"
#include "l10n/catalogue_hooks.h"
#include "views/checkout_model.h"
#include "views/commerce.h"

namespace lunvo::app::views {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QString t(std::string_view key) { return q(l10n::catalogueText(key)); }

}  // namespace

QString orderTimeText(std::int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString orderStatusTone(std::int64_t status) {
  switch (status) {
    case 0: return QStringLiteral("amber");
    case 1: return QStringLiteral("primary");
    case 2:
    case 4: return QStringLiteral("muted");
    case 3: return QStringLiteral("green");
    default: return QStringLiteral("error");
  }
}

OrdersModel::OrdersModel(account::ApiService& api, QObject* parent) : QObject(parent), m_api(api) { reload(); }

OrdersModel::~OrdersModel() { *m_alive = false; }

void OrdersModel::reload() {
  m_loading = true;
  m_error.clear();
  Q_EMIT changed();
  m_api.fetchOrders([this, alive = m_alive](Result<account::OrderResponse> r) {
    // The lambda owns a copy of the shared pointer, so the flag can still be read after the model
    // is gone. This check has to come before the first use of a member.
    if (!*alive) return;
    m_loading = false;
    if (r) {
      m_orders = std::move(r->data);
    } else {
      // The orders from the previous load stay in place next to the error text.
      m_error = t("failedGetOrderInfo") + ": " + q(shownError(r.error()));
    }
    Q_EMIT changed();
  });
}

bool OrdersModel::cancelling(const std::string& tradeNo) const {
  // A trade number that was never cancelled has no entry and counts as not running; find leaves
  // the map unchanged.
  auto it = m_cancelling.find(tradeNo);
  return it != m_cancelling.end() && it->second;
}

QVariantList OrdersModel::orders() const {
  QVariantList out;
  for (const account::Order& o : m_orders) {
    out.append(QVariantMap{
        {"tradeNo", q(o.tradeNo)},
        {"name", o.period == "deposit" ? t("balanceRecharge") : q(o.plan.name)},
        {"statusText", t(orderStatusKey(o.status))},
        {"tone", orderStatusTone(o.status)},
        {"amount", q(priceText(o.totalAmount))},
        {"created", t("createTime") + orderTimeText(o.createdAt)},
        {"paid", o.paidAt ? t("paidTime") + orderTimeText(*o.paidAt) : QString()},
        {"actionable", o.status == 0},
        {"cancelling", cancelling(o.tradeNo)},
    });
  }
  return out;
}

void OrdersModel::cancel(const QString& tradeNoText) {
  const std::string tradeNo = tradeNoText.toStdString();
  if (cancelling(tradeNo)) return;
  m_cancelling[tradeNo] = true;
  Q_EMIT changed();
  m_api.cancelOrder(tradeNo, [this, alive = m_alive, tradeNo](Result<bool> r) {
    if (!*alive) return;
    // Cleared before the outcome is looked at, so the order can be cancelled again after a refusal
    // or a failure.
    m_cancelling[tradeNo] = false;
    Q_EMIT changed();
    if (!r) {
      Q_EMIT notice(t("orderCancelFailed") + ": " + q(shownError(r.error())), "error", 0);
    } else if (*r) {
      // An error carries its reason and the "error" tone, while a plain false from the service
      // gives the bare failure text as "info". Neither reloads.
      Q_EMIT notice(t("orderCancelSuccess"), "info", 0);
      reload();
    } else {
      Q_EMIT notice(t("orderCancelFailed"), "info", 0);
    }
  });
}

}  // namespace lunvo::app::views
