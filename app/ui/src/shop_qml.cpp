/*
 * Gives QML the commerce view models and the plan list, all fed by the account client of the
 * screen context. The checkout and plan detail types build their model once, when their argument
 * first arrives, and announce it with modelChanged. ShopPlans instead keeps the fetched plans
 * itself and rebuilds the list for QML at each read, with changed telling QML to read again. Where
 * there is no account client, setters and requests return without changing anything.
 */
#include "shop_qml.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "account/api_service.h"
#include "common/timers.h"
#include "l10n/catalogue_hooks.h"
#include "views/commerce.h"
#include "screen_context.h"

namespace lunvo::app::ui {

void ShopCheckout::setTradeNo(const QString& tradeNo) {
  if (m_model || tradeNo.isEmpty()) return;  // one order per page
  account::ApiService* api = screenContext().api;
  // Returns before m_tradeNo is stored, so the page still counts as unset and a later call can
  // succeed.
  if (!api) return;
  m_tradeNo = tradeNo;
  // The model is a child of this object and is deleted with it, which also ends the connection
  // below.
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
  // The map travels as JSON text because PlanDetail::fromJson reads the account library's Json,
  // not Qt's. Text that does not parse is replaced by an empty object, so the page gets a model
  // either way.
  const QByteArray bytes = QJsonDocument(QJsonObject::fromVariantMap(plan)).toJson(QJsonDocument::Compact);
  auto parsed = json::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  m_model = new views::PlanDetailModel(*api, account::PlanDetail::fromJson(parsed ? *parsed : Json::object()), this);
  Q_EMIT modelChanged();
}

ShopOrders::ShopOrders(QObject* parent) : QObject(parent) {
  // The model property is CONSTANT, so QML is never told of a later change; the model has to be
  // made here or not at all.
  if (account::ApiService* api = screenContext().api) m_model = new views::OrdersModel(*api, this);
}

void ShopOrders::copy(const QString& text) const {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QString t(std::string_view key) { return q(l10n::catalogueText(key)); }

QVariant optValue(const std::optional<std::int64_t>& v) { return v ? QVariant::fromValue<qint64>(*v) : QVariant(); }

// Writes a plan detail under the service's key names, the form that setPlan reads back. Absent
// optional values are left out, not written as null: a plan with only a month price gets
// "month_price" and no other price key.
QVariantMap detailMap(const account::PlanDetail& d) {
  QVariantMap m{{"id", QVariant::fromValue<qint64>(d.id)}, {"name", q(d.name)},
                {"transfer_enable", QVariant::fromValue<qint64>(d.transferEnable)}};
  const std::pair<const char*, const std::optional<std::int64_t>*> fields[] = {
      {"device_limit", &d.deviceLimit},     {"speed_limit", &d.speedLimit},         {"month_price", &d.monthPrice},
      {"quarter_price", &d.quarterPrice},   {"half_year_price", &d.halfYearPrice}, {"year_price", &d.yearPrice},
      {"two_year_price", &d.twoYearPrice}, {"three_year_price", &d.threeYearPrice}, {"onetime_price", &d.onetimePrice},
      {"reset_price", &d.resetPrice}};
  for (const auto& [key, value] : fields) {
    if (*value) m[key] = optValue(*value);
  }
  return m;
}

}  // namespace

ShopPlans::ShopPlans(QObject* parent) : QObject(parent) { reload(); }

// Pending replies hold their own share of the token, so they can still read it after this object
// is gone, find false and return before touching any member.
ShopPlans::~ShopPlans() { *m_alive = false; }

void ShopPlans::reload() {
  account::ApiService* api = screenContext().api;
  if (!api) return;
  m_loading = true;
  m_error.clear();
  Q_EMIT changed();
  // A failed reload leaves m_all as it was, so plans fetched earlier stay listed beside the error
  // text.
  api->fetchPlans([this, alive = m_alive](Result<account::PlanResponse> r) {
    if (!*alive) return;
    m_loading = false;
    if (r) {
      m_all = std::move(r->data);
    } else {
      m_error = QStringLiteral("获取套餐数据失败: ") + q(r.error());
    }
    Q_EMIT changed();
  });
}

// Builds one map for each recurring plan. The colour follows the position in the filtered list,
// not the plan's id, so it can change when the list does. A plan without a price to display gets
// empty price and period texts, and a missing device limit reads as unlimited.
QVariantList ShopPlans::plans() const {
  QVariantList out;
  const std::vector<account::Plan> listed = views::recurringPlans(m_all);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const account::Plan& p = listed[i];
    const auto price = views::displayPrice(p);
    const views::LimitText traffic = views::trafficText(p.transferEnable);
    const views::LimitText speed = views::speedText(p.speedLimit);
    QVariantMap m{{"id", QVariant::fromValue<qint64>(p.id)},
                  {"name", q(p.name)},
                  {"colour", q(views::planColour(i))},
                  {"price", price ? q(views::priceText(price->price)) : QString()},
                  {"period", price ? t(price->periodKey) : QString()},
                  {"traffic", traffic.unlimited ? t("unlimited") : q(traffic.text)},
                  {"device", p.deviceLimit ? QString::number(*p.deviceLimit) : t("unlimited")},
                  {"speed", speed.unlimited ? t("unlimited") : q(speed.text)},
                  {"opening", m_opening.contains(p.id) && m_opening.at(p.id)}};
    if (p.content && !p.content->empty()) {
      // The card gets either "features" or "html": content that cannot be read as feature rows is
      // passed on unchanged. A plan without content has neither key.
      if (auto rows = views::featureRows(*p.content)) {
        QVariantList list;
        for (const views::FeatureRow& r : *rows) {
          list.append(QVariantMap{{"icon", q(r.icon)}, {"error", r.error}, {"text", q(r.text)}});
        }
        m["features"] = list;
      } else {
        m["html"] = q(*p.content);
      }
    }
    out.append(m);
  }
  return out;
}

void ShopPlans::open(qint64 planId) {
  account::ApiService* api = screenContext().api;
  // A second call for the same plan does nothing while its detail is on the way; other plans can
  // be opened meanwhile.
  if (!api || (m_opening.contains(planId) && m_opening[planId])) return;
  m_opening[planId] = true;
  Q_EMIT changed();
  api->fetchPlanDetail(planId, [this, alive = m_alive, planId](Result<account::PlanDetail> r) {
    if (!*alive) return;
    // Cleared before the outcome is looked at, so the card leaves its opening state on failure
    // too, and the handlers of planReady and notice already see it cleared.
    m_opening[planId] = false;
    Q_EMIT changed();
    if (r) {
      Q_EMIT planReady(detailMap(*r));
    } else {
      Q_EMIT notice(t("gettingPlanInfoFailed") + ": " + q(views::shownError(r.error())));
    }
  });
}

}  // namespace lunvo::app::ui
