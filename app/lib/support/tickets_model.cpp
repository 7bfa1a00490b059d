/*
 * Backs the ticket list and the single ticket page with rows, busy flags and notices built from
 * the service's answers. In the list a create or a close sets its flag, sends the request and,
 * once accepted, reads the list again before the notice and the end of the flag. On the detail
 * page a read goes through attempt(), which repeats itself by timer until it succeeds or the tries
 * run out, and a reply that went through ends in such a read too. The answers check the shared
 * m_alive flag first, as the model may be gone by then.
 */
#include "support/tickets_model.h"

#include <QDateTime>

#include "account/api_service.h"
#include "l10n/catalogue_hooks.h"
#include "views/checkout_model.h"

namespace lunvo::app::support {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QString t(std::string_view key) { return q(l10n::catalogueText(key)); }
// Used by the detail model; the list model shows its errors through q() unchanged, so the two
// pages can word the same failure differently.
QString shown(const std::string& error) { return q(views::shownError(error)); }

QString levelLine(std::int64_t level) { return t("priority") + QStringLiteral("：") + ticketLevelText(level); }

}  // namespace

QString ticketLevelText(std::int64_t level) {
  switch (level) {
    case 0: return QStringLiteral("低");
    case 1: return QStringLiteral("中");
    case 2: return QStringLiteral("高");
    default: return QStringLiteral("未知");
  }
}

QString ticketStatusText(std::int64_t status) {
  switch (status) {
    case 0: return QStringLiteral("待处理");
    case 1: return QStringLiteral("已关闭");
    case 2: return QStringLiteral("已处理");
    default: return QStringLiteral("未知");
  }
}

QString ticketLevelTone(std::int64_t level) {
  return level == 2 ? QStringLiteral("error") : level == 1 ? QStringLiteral("secondary") : QStringLiteral("primary");
}

QString ticketTimeText(std::int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString ticketDetailTimeText(std::int64_t seconds) {
  // Zero is a valid time to Qt and would print as a day around the start of 1970, so it is caught
  // before the conversion.
  if (seconds <= 0) return t("unknownTime");
  const QDateTime when = QDateTime::fromSecsSinceEpoch(seconds);
  if (!when.isValid()) return t("timeError");
  return when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString checkTicketTitle(const QString& text) {
  return text.trimmed().isEmpty() ? QStringLiteral("pleaseInputTicketTitle") : QString();
}

QString checkTicketContent(const QString& text) {
  return text.trimmed().isEmpty() ? QStringLiteral("pleaseInputTicketContent") : QString();
}

TicketListModel::TicketListModel(account::ApiService& api, Timers& timers, QObject* parent)
    : QObject(parent), m_api(api), m_guard(timers) {
  reload();
}

TicketListModel::~TicketListModel() { *m_alive = false; }

QVariantList TicketListModel::tickets() const {
  QVariantList out;
  for (const account::Ticket& tk : m_tickets) {
    // The messages may be absent or empty, and back() on an empty vector is undefined.
    const bool anyMessage = tk.message && !tk.message->empty();
    out.append(QVariantMap{
        {"id", QVariant::fromValue<qint64>(tk.id)},
        {"subject", q(tk.subject)},
        {"levelLine", levelLine(tk.level)},
        {"tone", ticketLevelTone(tk.level)},
        {"created", ticketTimeText(tk.createdAt)},
        {"statusText", ticketStatusText(tk.status)},
        {"open", tk.status == 0},
        {"lastMessage", anyMessage ? q(tk.message->back().message) : QString()},
    });
  }
  return out;
}

// then runs after a failed read as well as a good one, so a caller can end its busy state in it. A
// failure leaves the old m_tickets in place beside the error text.
void TicketListModel::fetch(std::function<void()> then) {
  m_loading = true;
  m_error.clear();
  Q_EMIT changed();
  m_api.fetchTickets([this, alive = m_alive, then = std::move(then)](Result<std::vector<account::Ticket>> r) {
    if (!*alive) return;
    if (r) {
      m_tickets = std::move(*r);
    } else {
      m_error = q(r.error());
    }
    m_loading = false;
    Q_EMIT changed();
    if (then) then();
  });
}

void TicketListModel::reload() { fetch({}); }

// The guard is shared with beginClose(), so a passed beginCreate() holds off a close for the same
// window.
bool TicketListModel::beginCreate() { return m_guard.accept() && !m_creating; }

// The answer of a create or a close: its failure shown, or the list read again before the
// success notice; either way the busy flag goes off.
std::function<void(Result<bool>)> TicketListModel::answered(bool TicketListModel::*busy, const char* successKey) {
  return [this, alive = m_alive, busy, successKey](Result<bool> r) {
    if (!*alive) return;
    auto done = [this, busy] {
      this->*busy = false;
      Q_EMIT changed();
    };
    if (!r) {
      Q_EMIT notice(q(r.error()), "error");
      done();
    } else if (*r) {
      fetch([this, done, successKey] {
        Q_EMIT notice(t(successKey), "info");
        done();
      });
    } else {
      // The service answered but said no: the flag goes off with no notice and no new read.
      done();
    }
  };
}

void TicketListModel::create(const QString& subject, int level, const QString& content) {
  m_creating = true;
  Q_EMIT changed();
  // A level below 0 is sent as 0: -1 becomes 0, while 2 stays 2.
  m_api.createTicket(subject.trimmed().toStdString(), level < 0 ? 0 : level, content.trimmed().toStdString(),
                     answered(&TicketListModel::m_creating, "ticketCreatedSuccessfully"));
}

bool TicketListModel::beginClose() { return m_guard.accept() && !m_closing; }

void TicketListModel::close(qint64 id) {
  m_closing = true;
  Q_EMIT changed();
  m_api.closeTicket(id, answered(&TicketListModel::m_closing, "ticketClosed"));
}

TicketDetailModel::TicketDetailModel(account::ApiService& api, Timers& timers, std::int64_t ticketId,
                                     QObject* parent)
    : QObject(parent), m_api(api), m_timers(timers), m_guard(timers), m_id(ticketId) {
  reload();
}

TicketDetailModel::~TicketDetailModel() {
  *m_alive = false;
  // The timer callbacks hold a bare this and do not look at m_alive, so they must be cancelled
  // here.
  for (Timers::Id id : m_pending) m_timers.cancel(id);
}

QVariantMap TicketDetailModel::ticket() const {
  if (!m_ticket) return {};
  return {{"subject", q(m_ticket->subject)},
          {"statusText", ticketStatusText(m_ticket->status)},
          {"levelLine", levelLine(m_ticket->level)},
          {"tone", ticketLevelTone(m_ticket->level)},
          {"created", ticketDetailTimeText(m_ticket->createdAt)}};
}

QVariantList TicketDetailModel::messages() const {
  QVariantList out;
  if (!m_ticket || !m_ticket->message) return out;
  for (const account::TicketMessage& m : *m_ticket->message) {
    out.append(QVariantMap{{"text", q(m.message)}, {"time", ticketDetailTimeText(m.createdAt)}, {"mine", m.isMe}});
  }
  return out;
}

void TicketDetailModel::reload() {
  m_loading = true;
  m_error.clear();
  Q_EMIT changed();
  attempt(1, {});
}

// n counts from 1. With kAttempts at 3, a failure of try 1 or 2 starts a 1000 ms timer for the
// next, and a failure of try 3 fills m_error. then is passed along and runs once, at the end of
// the chain, whichever way it ends.
void TicketDetailModel::attempt(int n, std::function<void()> then) {
  m_api.fetchTicketDetail(m_id, [this, alive = m_alive, n, then = std::move(then)](Result<account::Ticket> r) {
    if (!*alive) return;
    if (r) {
      m_ticket = std::move(*r);
      m_loading = false;
      Q_EMIT changed();
      if (then) then();
      return;
    }
    if (n < kAttempts) {
      m_pending.push_back(m_timers.start(kAttemptGap, [this, n, then] { attempt(n + 1, then); }));
      return;
    }
    m_error = shown(r.error());
    m_loading = false;
    Q_EMIT changed();
    if (then) then();
  });
}

void TicketDetailModel::reply(const QString& text) {
  // The guard comes before the blank check, so a blank text sends nothing and still uses up the
  // window.
  if (!m_guard.accept()) return;
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return;
  m_sending = true;
  Q_EMIT changed();
  m_api.replyTicket(m_id, trimmed.toStdString(), [this, alive = m_alive](Result<bool> r) {
    if (!*alive) return;
    auto done = [this] {
      m_sending = false;
      Q_EMIT changed();
    };
    if (!r) {
      Q_EMIT notice(t("replyFailed") + QStringLiteral("：") + shown(r.error()), "error");
      done();
      return;
    }
    Q_EMIT replySent();
    m_loading = true;
    m_error.clear();
    Q_EMIT changed();
    // done goes to attempt(), so m_sending stays true until the new read has ended, retries
    // included; replySent went out earlier.
    attempt(1, done);
  });
}

void TicketDetailModel::closeTicket() {
  if (!m_guard.accept()) return;
  m_api.closeTicket(m_id, [this, alive = m_alive](Result<bool> r) {
    if (!*alive) return;
    if (!r) {
      Q_EMIT notice(t("failedToCloseTicket") + QStringLiteral("：") + shown(r.error()), "error");
      return;
    }
    // There is no new read here: m_ticket keeps its old status and closeRequested leaves the rest
    // to the page.
    Q_EMIT notice(t("ticketClosed"), "info");
    Q_EMIT closeRequested();
  });
}

}  // namespace lunvo::app::support
