/*
 * Drives the purchase of one plan from the choice of period to the created order. Construction
 * derives the billing periods from the plan and asks for the account balance; period, coupon and
 * balance then feed one price calculation, which the summary turns into rows. A coupon check and
 * an order each have a flag that stops a second one from starting while the first runs. Replies
 * look at a shared flag first, because they may arrive after the model has been destroyed.
 */
#include "views/plan_detail_model.h"

#include "account/api_service.h"
#include "l10n/catalogue_hooks.h"

namespace lunvo::app::views {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QString t(std::string_view key) { return q(l10n::catalogueText(key)); }

}  // namespace

// The plan is moved into m_plan before the periods are worked out, because m_plan is declared
// first in the class. The periods must be read from the member; the parameter has been moved from
// by then.
PlanDetailModel::PlanDetailModel(account::ApiService& api, account::PlanDetail plan, QObject* parent)
    : QObject(parent), m_api(api), m_plan(std::move(plan)), m_options(priceOptions(m_plan)) {
  // A plan sold for any period opens with its first one chosen.
  if (!m_options.empty()) m_selected = 0;
  // The balance counts as 0 until it is read, and stays 0 when it cannot be.
  m_api.fetchUserInfo([this, alive = m_alive](Result<account::UserInfoResponse> r) {
    if (!*alive) return;
    m_balance = r ? r->data.balance : 0;
    Q_EMIT changed();
  });
}

PlanDetailModel::~PlanDetailModel() { *m_alive = false; }

QString PlanDetailModel::headerLine() const {
  const LimitText speed = speedText(m_plan.speedLimit);
  // A missing device limit means unlimited, while a limit of 0 would be shown as the number 0.
  const QString device = m_plan.deviceLimit ? QString::number(*m_plan.deviceLimit) : t("unlimited");
  return t("traffic") + ": " + QString::number(m_plan.transferEnable) + " GB  |  " + t("device") + ": " + device +
         "  |  " + t("speed") + ": " + (speed.unlimited ? t("unlimited") : q(speed.text));
}

QString PlanDetailModel::resetLine() const {
  return m_plan.resetPrice ? t("resetPrice") + ": " + q(priceText(*m_plan.resetPrice)) : QString();
}

QVariantList PlanDetailModel::options() const {
  QVariantList out;
  for (std::size_t i = 0; i < m_options.size(); ++i) {
    const PeriodOption& o = m_options[i];
    const auto monthly = perMonth(o);
    // Where there is no monthly share, the one-time text takes its place. A quarter at 8000 shows
    // 26.67 per month.
    out.append(QVariantMap{{"label", t(o.labelKey)},
                           {"price", q(priceText(o.price))},
                           {"perMonth", monthly ? q(priceText(*monthly)) + "/" + t("month") : t("oneTime")},
                           {"selected", static_cast<int>(i) == m_selected}});
  }
  return out;
}

void PlanDetailModel::select(int index) {
  // Rejecting bad indices here keeps m_selected either -1 or a valid position, which the unchecked
  // indexing elsewhere relies on.
  if (index < 0 || index >= static_cast<int>(m_options.size())) return;
  m_selected = index;  // an applied coupon stays applied
  Q_EMIT changed();
}

PaymentCalculation PlanDetailModel::preview() const {
  // Without a period there is no price to start from, so the result is a default calculation.
  if (m_selected < 0) return {};
  return PaymentCalculation::calculate(m_coupon, m_options[static_cast<std::size_t>(m_selected)].price, m_balance);
}

QVariantMap PlanDetailModel::couponMap() const {
  if (!m_coupon) return {};
  return {{"name", q(m_coupon->name)}, {"line", t("sale") + ": " + q(m_coupon->getDiscountDescription())}};
}

QVariantList PlanDetailModel::summary() const {
  if (m_selected < 0) return {};
  const PaymentCalculation p = preview();
  QVariantList rows;
  auto row = [&](const char* key, const QString& value, const char* tone) {
    rows.append(QVariantMap{{"label", t(key) + ":"}, {"value", value}, {"tone", tone}});
  };
  row("packagePeriod", t(m_options[static_cast<std::size_t>(m_selected)].labelKey), "text");
  row("originalPrice", q(priceText(p.basePrice)), "text");
  // Deductions get a row when they take something off. They are stored as positive amounts, so the
  // minus sign is added here.
  if (p.couponDiscount > 0) row("sale", "-" + q(priceText(p.couponDiscount)), "error");
  if (p.balanceUsed > 0) row("balanceDeduction", "-" + q(priceText(p.balanceUsed)), "tertiary");
  row("amountToPay", q(priceText(p.payable)), "total");
  return rows;
}

void PlanDetailModel::checkCoupon(const QString& text) {
  const std::string code = text.trimmed().toStdString();
  // Blank input sets a message and returns before the applied coupon is touched.
  if (code.empty()) {
    m_couponError = t("couponCodeInput");
    Q_EMIT changed();
    return;
  }
  if (m_checking) return;
  m_checking = true;
  m_couponError.clear();
  // The old coupon goes as soon as a new check starts, so the preview shows the price without a
  // discount until the reply comes.
  m_coupon.reset();
  Q_EMIT changed();
  m_api.checkCoupon(code, m_plan.id, [this, alive = m_alive](Result<Json> r) {
    if (!*alive) return;
    m_checking = false;
    // The service's own reason is not shown: every failure reads the same.
    auto coupon = r ? Coupon::fromJson(*r) : Result<Coupon>(std::unexpected(r.error()));
    // A refused request and a reply that cannot be read as a coupon both arrive here as an error.
    if (coupon) {
      m_coupon = std::move(*coupon);
    } else {
      m_couponError = t("checkCouponFailed");
    }
    Q_EMIT changed();
  });
}

void PlanDetailModel::buy() {
  // This also guarantees a chosen period, which the indexing below needs.
  if (!buyEnabled()) return;
  m_creating = true;
  Q_EMIT changed();
  const std::optional<std::string> code = m_coupon ? std::optional<std::string>(m_coupon->code) : std::nullopt;
  m_api.createOrder(m_plan.id, m_options[static_cast<std::size_t>(m_selected)].type, code,
                    [this, alive = m_alive](Result<std::string> r) {
                      if (!*alive) return;
                      // Cleared before the outcome is announced, so buying is possible again when
                      // the notice appears.
                      m_creating = false;
                      Q_EMIT changed();
                      if (r) {
                        Q_EMIT paymentRequested(q(*r));
                      } else {
                        Q_EMIT notice(q(r.error()), "error", 0);
                      }
                    });
}

}  // namespace lunvo::app::views
