/*
 * Loads the invite figures, codes and commission history and sends transfers and withdrawals,
 * telling its views about each step through signals. load() joins two parallel reads, creates a
 * first code if the user has none, then reads the current history page; finishLoad() ends it on
 * success and failure alike. A transfer or withdrawal ends in submitted(), which reloads after a
 * success. Replies arrive through callbacks that hold a copy of m_alive and test it before they
 * touch the model, because the model may be gone by then.
 */
#include "support/invite_model.h"

#include "account/api_service.h"
#include "l10n/catalogue_hooks.h"
#include "platform/log.h"
#include "views/commerce.h"

namespace lunvo::app::support {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QString t(std::string_view key) { return q(l10n::catalogueText(key)); }
// A check's answer is a catalogue key or a built-in text.
QString keyOrText(const std::string& s) { return s == views::kInvalidAmount ? q(s) : t(s); }

}  // namespace

std::string inviteLinkFor(const std::optional<std::string>& prefix, const std::string& code) {
  return prefix && !prefix->empty() ? *prefix + code : code;
}

// The three-level rates win when distribution is enabled. Otherwise the size check guards stat[3],
// so a list of three entries gives "0%".
std::string commissionRateText(const account::InviteStats& stats,
                               const std::optional<account::InviteSystemConfig>& config) {
  if (config && config->commissionDistributionEnable) {
    return config->commissionDistributionL1 + "%, " + config->commissionDistributionL2 + "%, " +
           config->commissionDistributionL3 + "%";
  }
  return std::to_string(stats.stat.size() > 3 ? stats.stat[3] : 0) + "%";
}

// Adding pageSize - 1 rounds the division up: 25 entries by 10 give 34 / 10 = 3 pages, and 10 give
// 19 / 10 = 1. pageSize must be above 0.
std::int64_t commissionPages(std::int64_t total, std::int64_t pageSize) {
  return total <= 0 ? 0 : (total + pageSize - 1) / pageSize;
}

// Loading starts in the constructor, before anyone can connect to the signals, so a view has to
// read the properties once and not wait for the first changed().
InviteRewardsModel::InviteRewardsModel(account::ApiService& api, LinkPrefix prefix, QObject* parent)
    : QObject(parent), m_api(api), m_prefix(std::move(prefix)) {
  load();
}

// Replies still under way share this flag through their own shared_ptr. It outlives the model, so
// they can see that they have to return.
InviteRewardsModel::~InviteRewardsModel() { *m_alive = false; }

account::Cents InviteRewardsModel::available() const {
  return m_stats && m_stats->stat.size() >= 5 ? m_stats->stat[4] : 0;
}

// Works before the first load as well: missing stats count as an empty record, and withdrawals
// stay visible until a configuration says they are closed. The actions need at least one cent
// available.
QVariantMap InviteRewardsModel::stats() const {
  const account::InviteStats s = m_stats.value_or(account::InviteStats{});
  return {{"registeredUsers", QVariant::fromValue<qint64>(s.registeredUsers())},
          {"total", q(s.totalCommissionText())},
          {"pending", q(s.pendingCommissionText())},
          {"rate", q(commissionRateText(s, m_config))},
          {"available", q(s.availableCommissionText())},
          {"availableCents", QVariant::fromValue<qint64>(available())},
          {"actionsEnabled", s.stat.size() >= 5 && available() >= 1},
          {"withdrawVisible", !(m_config && m_config->withdrawClose)}};
}

QVariantList InviteRewardsModel::codes() const {
  QVariantList out;
  if (!m_stats) return out;
  // The prefix is asked for on each read, so a configuration that arrives later shows up in the
  // links without a reload of the codes.
  const std::optional<std::string> prefix = m_prefix ? m_prefix() : std::nullopt;
  for (const account::InviteCode& c : m_stats->codes) {
    out.append(QVariantMap{{"code", q(c.code)}, {"link", q(inviteLinkFor(prefix, c.code))}});
  }
  return out;
}

QVariantList InviteRewardsModel::commissions() const {
  QVariantList out;
  for (const account::CommissionDetail& d : m_commissions) {
    out.append(QVariantMap{{"tradeNo", q(d.tradeNo)},
                           {"orderAmount", q(d.orderAmountText())},
                           {"amount", q(d.getAmountText())},
                           {"date", q(d.formattedDate())}});
  }
  return out;
}

QStringList InviteRewardsModel::withdrawMethods() const {
  QStringList out;
  if (m_config) {
    for (const std::string& m : m_config->withdrawMethods) out.append(q(m));
  }
  return out;
}

// m_loading stays true through the whole chain, including the history. m_stats and m_config are
// replaced only after both reads and the parsing succeed, so a failed reload keeps the previous
// figures.
void InviteRewardsModel::load() {
  m_loading = true;
  m_error.clear();
  Q_EMIT changed();
  // Both reads at once, joined; then a first code when there is none, then the history.
  struct Join {
    std::optional<Result<account::InviteStats>> stats;
    std::optional<Result<Json>> config;
  };
  auto join = std::make_shared<Join>();
  auto both = [this, alive = m_alive, join] {
    // Runs after each of the two replies; the first finds the other slot empty and returns. With
    // both present, an error of the stats read is reported before one of the configuration.
    if (!*alive || !join->stats || !join->config) return;
    if (!*join->stats) return finishLoad(join->stats->error());
    if (!*join->config) return finishLoad(join->config->error());
    // The parser is given the configuration under a "data" key, so the value from the read is
    // wrapped again first.
    auto config = account::InviteSystemConfig::fromJson(Json{{"data", **join->config}});
    if (!config) return finishLoad(config.error());
    m_stats = std::move(**join->stats);
    m_config = std::move(*config);
    Q_EMIT changed();
    // history holds a bare this. That works because generateCode() and loadCommissions() test the
    // alive flag before they run their continuation.
    auto history = [this] { loadCommissions([this] { finishLoad(std::nullopt); }); };
    // A new code has to exist before loading ends, so the history waits for generateCode(). It
    // continues after a failure too: a missing code costs a notice, not the page.
    if (m_stats->codes.empty()) {
      generateCode(history);
    } else {
      history();
    }
  };
  m_api.fetchInviteCodes([join, both](Result<account::InviteStats> r) {
    join->stats = std::move(r);
    both();
  });
  m_api.fetchWithdrawConfig([join, both](Result<Json> r) {
    join->config = std::move(r);
    both();
  });
}

void InviteRewardsModel::finishLoad(const std::optional<std::string>& failure) {
  if (failure) {
    m_error = q(*failure);
    commonPrint().log("加载邀请数据失败: " + *failure);
  }
  m_loading = false;
  Q_EMIT changed();
}

// Creating a code returns no code, so the stats are fetched again to get it. Each path that finds
// the model alive ends in then(), otherwise load() would never finish.
void InviteRewardsModel::generateCode(std::function<void()> then) {
  m_api.createInviteCode([this, alive = m_alive, then = std::move(then)](Result<void> r) {
    if (!*alive) return;
    auto failed = [this, then](const std::string& why) {
      Q_EMIT notice(t("createInviteCodeFailed") + QStringLiteral("：") + q(why), "error");
      commonPrint().log("生成邀请码失败: " + why);
      then();
    };
    if (!r) return failed(r.error());
    m_api.fetchInviteCodes([this, alive, then, failed](Result<account::InviteStats> s) {
      if (!*alive) return;
      if (!s) return failed(s.error());
      m_stats = std::move(*s);
      Q_EMIT changed();
      Q_EMIT notice(t("createInviteCodeSuccess"), "success");
      then();
    });
  });
}

void InviteRewardsModel::loadCommissions(std::function<void()> then) {
  m_commissionLoading = true;
  Q_EMIT changed();
  m_api.fetchCommissionDetails(m_page, [this, alive = m_alive, then = std::move(then)](
                                           Result<account::CommissionDetailResponse> r) {
    if (!*alive) return;
    // A failed page is silent: the previous entries stay.
    if (r) {
      m_commissions = std::move(r->data);
      m_total = r->total;
    }
    m_commissionLoading = false;
    Q_EMIT changed();
    // changePage() passes an empty function, and calling that would throw std::bad_function_call.
    if (then) then();
  });
}

void InviteRewardsModel::changePage(int page) {
  // pages() comes from the last total received. With a total of 0 there are no pages, so even page
  // 1 is ignored.
  if (page < 1 || page > pages()) return;
  // Set before the request, because loadCommissions() reads it. It is not put back on failure: the
  // pager shows the new number above the old entries.
  m_page = page;
  loadCommissions({});
}

void InviteRewardsModel::copyLink(const QString& code) {
  // Only a missing prefix stops the copy. An empty one passes, and inviteLinkFor() then gives the
  // bare code.
  if (!m_prefix || !m_prefix()) {
    Q_EMIT notice(t("copyInviteCodeFailed") + QStringLiteral(": ") + QStringLiteral("无法获取配置信息"), "error");
    return;
  }
  Q_EMIT copyRequested(q(inviteLinkFor(m_prefix(), code.toStdString())),
                       t("copyInviteLink") + t("copyInviteCodeSuccess"));
}

void InviteRewardsModel::copyCode(const QString& code) { Q_EMIT copyRequested(code, t("copyInviteCodeSuccess")); }

// A converted amount means the check passed. The amount available comes from the caller, not from
// m_stats.
QString InviteRewardsModel::transferError(const QString& yuan, qint64 availableCents) const {
  const views::AmountCheck c = views::checkTransferAmount(yuan.toStdString(), availableCents);
  return c.cents ? QString() : keyOrText(c.error);
}

QString InviteRewardsModel::withdrawError(const QString& method, const QString& account) const {
  const std::string key = views::checkWithdraw(
      method.isEmpty() ? std::nullopt : std::optional<std::string>(method.toStdString()), account.toStdString());
  return key.empty() ? QString() : t(key);
}

// Three outcomes: true closes the dialog and reloads; false shows the failure text alone; an error
// adds its reason after the colon.
void InviteRewardsModel::submitted(Result<bool> r, std::string_view okKey, std::string_view failKey) {
  if (r && *r) {
    // No changed() is emitted here, since load() emits it and views then see the cleared flag.
    m_submitting = false;
    Q_EMIT dialogDone();
    Q_EMIT notice(t(okKey), "success");
    load();
    return;
  }
  m_submitting = false;
  Q_EMIT changed();
  Q_EMIT notice(r ? t(failKey) : t(failKey) + QStringLiteral("：") + q(r.error()), "error");
}

void InviteRewardsModel::transfer(const QString& yuan, qint64 availableCents) {
  // One request at a time, shared with withdraw(): a second click while a reply is pending sends
  // nothing.
  if (m_submitting) return;
  const views::AmountCheck c = views::checkTransferAmount(yuan.toStdString(), availableCents);
  if (!c.cents) return;  // the dialog shows the check's text
  m_submitting = true;
  Q_EMIT changed();
  m_api.transferCommission(*c.cents, [this, alive = m_alive](Result<bool> r) {
    if (*alive) submitted(std::move(r), "transferSuccess", "transferFailed");
  });
}

void InviteRewardsModel::withdraw(const QString& method, const QString& account) {
  if (m_submitting || !withdrawError(method, account).isEmpty()) return;
  m_submitting = true;
  Q_EMIT changed();
  // The account is sent without its surrounding spaces, although the check above received it as
  // typed.
  m_api.submitWithdraw(account.trimmed().toStdString(), method.toStdString(), [this, alive = m_alive](Result<bool> r) {
    if (*alive) submitted(std::move(r), "withdrawApplicationSubmitted", "withdrawApplicationFailed");
  });
}

}  // namespace lunvo::app::support
