/*
 * Takes one order from loading to payment or cancellation without blocking: a method sets flags
 * and sends a request, and the callback updates the state and emits signals. After load() and
 * select(), submit() leads to pay(), whose reply either settles the order or carries an address
 * for the page to confirm. openConfirmed() then opens the dialog that iHavePaid() and thinkAgain()
 * answer. The flags m_loading, m_submitting, m_checking and m_dialogOpen gate these steps, and
 * callbacks hold a copy of m_alive to notice that the model is gone.
 */
#include "views/checkout_model.h"

#include <QUrl>
#include <QVariantMap>

#include "account/api_service.h"
#include "l10n/catalogue_hooks.h"
#include "platform/log.h"

namespace lunvo::app::views {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QString t(std::string_view key) { return q(l10n::catalogueText(key)); }

}  // namespace

std::optional<ExternalLink> externalLink(const QString& address) {
  // Blanks around the address are cut first so that they don't count against it in strict parsing.
  const QUrl url(address.trimmed(), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
    commonPrint().error("不打开服务给出的链接(仅限 http 与 https): " + address.toStdString());
    return std::nullopt;
  }
  return ExternalLink{.url = url.toString(QUrl::FullyEncoded), .host = url.host()};
}

std::string shownError(std::string text) {
  static constexpr std::string_view kException = "Exception: ";
  // The search resumes where the text was cut, so back-to-back prefixes go too: "Exception:
  // Exception: x" loses one at 0, finds the next at 0 and ends as "x".
  for (std::size_t at = text.find(kException); at != std::string::npos; at = text.find(kException, at)) {
    text.erase(at, kException.size());
  }
  return text;
}

CheckoutModel::CheckoutModel(account::ApiService& api, Timers& timers, QString tradeNo, QObject* parent)
    : QObject(parent), m_api(api), m_timers(timers), m_tradeNo(tradeNo.toStdString()) {
  // Nothing can be connected yet, so the first changed() from load() reaches no slot.
  load();
}

// A reply may still arrive after this. Its callback shares the flag and returns on false before it
// touches a member.
CheckoutModel::~CheckoutModel() {
  *m_alive = false;
  for (Timers::Id id : m_pendingTimers) m_timers.cancel(id);
}

// The two replies may come in either order. Only the channel reply ends loading, so order() can
// still be empty when loading() turns false.
void CheckoutModel::load() {
  m_loading = true;
  m_error.clear();
  Q_EMIT changed();
  fetchOrderDetail();
  fetchPaymentMethods();
}

// Leaves m_loading alone, so select(), a status check and a cancellation can refresh the order in
// the background. On failure the earlier order stays and only the error text changes.
void CheckoutModel::fetchOrderDetail() {
  m_api.fetchOrderDetail(m_tradeNo, [this, alive = m_alive](Result<account::OrderDetail> r) {
    if (!*alive) return;
    if (r) {
      m_order = std::move(*r);
    } else {
      m_error = t("failedGetOrderInfo") + ": " + q(shownError(r.error()));
    }
    Q_EMIT changed();
  });
}

void CheckoutModel::fetchPaymentMethods() {
  m_api.fetchPaymentMethods([this, alive = m_alive](Result<std::vector<account::PaymentMethod>> r) {
    if (!*alive) return;
    m_loading = false;
    if (!r) {
      m_error = t("failedGetPaymentMethod") + ": " + q(shownError(r.error()));
    } else {
      m_methods = std::move(*r);
      // The selection is kept by position: with index 2 and a new list of two channels, 2 >= 2
      // resets it to -1. finalAmount() and pay() rely on any index from 0 up being inside
      // m_methods.
      if (m_selected >= static_cast<int>(m_methods.size())) m_selected = -1;
      if (m_methods.empty()) Q_EMIT notice(t("noPaymentMethod"), "info", kNoMethodNoticeMs);
    }
    Q_EMIT changed();
  });
}

QVariantList CheckoutModel::methods() const {
  QVariantList out;
  for (const account::PaymentMethod& m : m_methods) {
    QVariantMap row{{"id", QVariant::fromValue<qint64>(m.id)}, {"name", q(m.name)},
                    {"icon", m.icon ? q(*m.icon) : QString()}};
    // The fee line shows the percentage as the service sent it, number or not.
    if (m.handlingFeePercent) row["feeLine"] = t("handlingAmount") + ": " + q(*m.handlingFeePercent) + "%";
    out.append(row);
  }
  return out;
}

void CheckoutModel::select(int index) {
  if (index < 0 || index >= static_cast<int>(m_methods.size())) return;
  m_selected = index;
  Q_EMIT changed();
  // Another try for an order whose fetch failed or has not been answered yet.
  if (!m_order) fetchOrderDetail();
}

Cents CheckoutModel::finalAmount() const {
  return m_amounts.get(m_order, m_selected >= 0 ? &m_methods[static_cast<std::size_t>(m_selected)] : nullptr);
}

QString CheckoutModel::finalAmountText() const { return q(priceText(finalAmount())); }

QVariantList CheckoutModel::orderRows() const {
  QVariantList rows;
  auto row = [&](const QString& label, const QString& value, const char* tone) {
    rows.append(QVariantMap{{"label", label}, {"value", value}, {"tone", tone}});
  };
  // Without an order the total is absent and the original price 0, so the list still shows a
  // struck price and the amount to pay.
  const std::optional<Cents> total = m_order ? std::optional<Cents>(m_order->totalAmount) : std::nullopt;
  Cents original = total.value_or(0);
  if (m_order) {
    // A failed lookup and a missing price both leave the total as the original price.
    if (auto p = m_order->getOriginalPrice(); p && *p) original = **p;
  }
  const bool differs = !total || original != *total;
  row(t("originalPrice") + ":", q(priceText(original)), differs ? "struck" : "bold");
  if (m_order) {
    const account::OrderDetail& o = *m_order;
    auto positive = [](const account::OptInt& v) { return v && *v > 0; };
    if (positive(o.surplusAmount)) row(t("oldPlanDeduction") + ":", "-" + q(priceText(*o.surplusAmount)), "green");
    if (positive(o.discountAmount)) row(t("couponDeduction") + ":", "-" + q(priceText(*o.discountAmount)), "green");
    if (positive(o.balanceAmount)) row(t("balanceDeduction") + ":", "-" + q(priceText(*o.balanceAmount)), "green");
    if (o.period == "deposit" && positive(o.bounus)) row("充值奖励:", "+" + q(priceText(*o.bounus)), "green");
    if (positive(o.handlingAmount)) row(t("handlingAmount") + ":", "+" + q(priceText(*o.handlingAmount)), "error");
  }
  // Presence counts here, not size: a discount of 0 adds no coupon row above but still brings up
  // the amount to pay.
  const bool anyAmount = m_order && (m_order->surplusAmount || m_order->discountAmount || m_order->balanceAmount ||
                                     m_order->handlingAmount);
  if (differs || anyAmount) row(t("amountToPay") + ":", finalAmountText(), "primary");
  if (m_order) {
    static const char* const kStatusTones[] = {"primary", "text", "red", "green", "text"};
    const char* tone = m_order->status >= 0 && m_order->status <= 4 ? kStatusTones[m_order->status] : "text";
    row("订单状态:", q(m_order->getStatusText()), tone);
  }
  return rows;
}

void CheckoutModel::submit() {
  if (m_submitting || m_loading) return;
  if (m_selected < 0) {
    Q_EMIT notice(t("selectPaymentMethod"), "info", 0);
    return;
  }
  if (m_order && m_order->type == 3) {
    // A surplus of 1 or more picks the first text; 0 or an absent value picks the second.
    const bool deducted = m_order->surplusAmount.value_or(0) >= 1;
    Q_EMIT planChangeConfirmRequested(t(deducted ? "changePlanConfirm" : "changePlanConfirmDesc"));
    return;
  }
  pay();
}

void CheckoutModel::answerPlanChange(bool confirmed) {
  // The conditions are tested again because the state may have changed while the dialog was open.
  if (confirmed && !m_submitting && !m_loading && m_selected >= 0) pay();
}

// Callers must have checked that a channel is selected, as the index is used directly. Both flags
// are set before the request, so a second submit() stops at its guard.
void CheckoutModel::pay() {
  m_loading = true;
  m_submitting = true;
  Q_EMIT changed();
  const std::int64_t methodId = m_methods[static_cast<std::size_t>(m_selected)].id;
  m_api.submitPayment(m_tradeNo, methodId, [this, alive = m_alive](Result<std::string> r) {
    if (!*alive) return;
    m_loading = false;
    m_submitting = false;
    Q_EMIT changed();
    if (!r) {
      Q_EMIT notice(t("paymentFailed") + ": " + q(shownError(r.error())), "error", 0);
      return;
    }
    if (isDirectPayment(*r)) {
      Q_EMIT notice(t("paymentSuccess"), "info", 0);
      m_pendingTimers.push_back(m_timers.start(kDirectHomeDelay, [this, alive] {
        if (*alive) Q_EMIT homeRequested(t("buySuccess"), kBuySuccessNoticeMs);
      }));
      return;
    }
    handleExternal(*r);
  });
}

void CheckoutModel::handleExternal(const std::string& address) {
  // Sent before the address is checked, so a refused address produces two notices.
  Q_EMIT notice(t("redirectingToPayment"), "info", 0);
  const auto link = externalLink(q(address));
  if (!link) {
    Q_EMIT notice(t("openPaymentPageFailed") + " " + q(address), "error", 0);
    return;
  }
  Q_EMIT linkConfirmRequested(link->url, link->host);
}

void CheckoutModel::openConfirmed(const QString& url) {
  // Only an address this model offered: the page passes back what it was asked about.
  const auto link = externalLink(url);
  if (!link) return;
  Q_EMIT openUrlRequested(link->url);
  // Set before the signal, so a slot that calls iHavePaid() or thinkAgain() at once finds the
  // dialog open.
  m_dialogOpen = true;
  Q_EMIT paymentConfirmRequested();
}

// While the model lives, done runs on every path, because iHavePaid() clears m_checking only
// there. Once the model is gone it is not called, so its callback can capture this without the
// flag.
void CheckoutModel::checkOrderStatus(std::function<void(std::int64_t)> done) {
  if (m_submitting) {
    done(-1);
    return;
  }
  m_loading = true;
  Q_EMIT changed();
  m_api.checkOrderStatus(m_tradeNo, [this, alive = m_alive, done = std::move(done)](Result<std::int64_t> r) {
    if (!*alive) return;
    m_loading = false;
    Q_EMIT changed();
    if (!r) {
      Q_EMIT notice(t("checkOrderStatusFailed") + ": " + q(shownError(r.error())), "error", 0);
      done(-1);
      return;
    }
    fetchOrderDetail();
    done(*r);
  });
}

void CheckoutModel::iHavePaid() {
  if (!m_dialogOpen || m_checking) return;
  m_checking = true;
  Q_EMIT changed();
  checkOrderStatus([this](std::int64_t status) {
    m_checking = false;
    Q_EMIT changed();
    // m_checking was already false when changed() went out, so a slot may have closed the dialog
    // through thinkAgain().
    if (!m_dialogOpen) return;
    const ConfirmReaction reaction = confirmReaction(status);
    switch (reaction.step) {
      case ConfirmStep::goHome:
        // paymentConfirmClosed() is not sent here, since going home replaces the whole route
        // stack.
        m_dialogOpen = false;
        Q_EMIT homeRequested(QString(), 0);
        break;
      case ConfirmStep::noticeAndClose:
        Q_EMIT notice(t(reaction.noticeKey), "info", 0);
        m_dialogOpen = false;
        Q_EMIT paymentConfirmClosed();
        break;
      case ConfirmStep::notice: Q_EMIT notice(t(reaction.noticeKey), "info", 0); break;
    }
  });
}

void CheckoutModel::thinkAgain() {
  if (!m_dialogOpen || m_checking) return;
  // The dialog closes before the service answers, and a failed cancellation does not bring it
  // back.
  m_dialogOpen = false;
  Q_EMIT paymentConfirmClosed();
  m_loading = true;
  Q_EMIT changed();
  m_api.cancelOrder(m_tradeNo, [this, alive = m_alive](Result<bool> r) {
    if (!*alive) return;
    m_loading = false;
    Q_EMIT changed();
    if (!r) {
      Q_EMIT notice(t("cancelOrderFailed") + ": " + q(shownError(r.error())), "error", 0);
      return;
    }
    // The request succeeded but the service answered false, which is reported apart from a failed
    // request.
    if (!*r) {
      Q_EMIT notice(t("orderCancelFailed"), "info", 0);
      return;
    }
    Q_EMIT notice(t("orderCanceled"), "info", 0);
    fetchOrderDetail();
    m_pendingTimers.push_back(m_timers.start(kCancelCloseDelay, [this, alive] {
      if (*alive) Q_EMIT closeRequested(false);
    }));
  });
}

}  // namespace lunvo::app::views
