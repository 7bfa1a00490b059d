#pragma once
// The support tickets: the list (create, close, open) and one ticket's conversation (reply,
// close). Both pages space their actions by ActionGuard; the detail page reads its ticket up
// to three times, a second apart, before it shows the failure.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "account/records.h"
#include "support/action_guard.h"

namespace lunvo::app::account {
class ApiService;
}

namespace lunvo::app::support {

// The built-in texts of a ticket's priority and status; "未知" for any other value.
QString ticketLevelText(std::int64_t level);
QString ticketStatusText(std::int64_t status);
// The colour role of a priority: "error" (high), "secondary" (medium), else "primary".
QString ticketLevelTone(std::int64_t level);
// Local "yyyy-MM-dd HH:mm"; the detail page's form shows unknownTime for 0 or below.
QString ticketTimeText(std::int64_t seconds);
QString ticketDetailTimeText(std::int64_t seconds);
// The create dialog's checks: the catalogue key of the failure, empty when the trimmed text
// is not empty.
QString checkTicketTitle(const QString& text);
QString checkTicketContent(const QString& text);

class TicketListModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QVariantList tickets READ tickets NOTIFY changed)
  Q_PROPERTY(bool creating READ creating NOTIFY changed)
  Q_PROPERTY(bool closing READ closing NOTIFY changed)

public:
  TicketListModel(account::ApiService& api, Timers& timers, QObject* parent = nullptr);
  ~TicketListModel() override;

  bool loading() const { return m_loading; }
  QString errorText() const { return m_error; }
  // {id, subject, levelLine, tone, created, statusText, open, lastMessage} per ticket.
  QVariantList tickets() const;
  bool creating() const { return m_creating; }
  bool closing() const { return m_closing; }

  Q_INVOKABLE void reload();
  // The add button: true when the create dialog may open (the guard passed, nothing is
  // being created).
  Q_INVOKABLE bool beginCreate();
  // The dialog said yes with these values (trimmed here).
  Q_INVOKABLE void create(const QString& subject, int level, const QString& content);
  // A ticket's close button: true when the confirmation may open.
  Q_INVOKABLE bool beginClose();
  Q_INVOKABLE void close(qint64 id);

Q_SIGNALS:
  void changed();
  void notice(const QString& text, const QString& tone);

private:
  void fetch(std::function<void()> then);
  std::function<void(Result<bool>)> answered(bool TicketListModel::*busy, const char* successKey);
  account::ApiService& m_api;
  ActionGuard m_guard;
  bool m_loading = true;
  QString m_error;
  std::vector<account::Ticket> m_tickets;
  bool m_creating = false;
  bool m_closing = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class TicketDetailModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(QVariantMap ticket READ ticket NOTIFY changed)
  Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)

public:
  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kAttemptGap{1000};

  TicketDetailModel(account::ApiService& api, Timers& timers, std::int64_t ticketId, QObject* parent = nullptr);
  ~TicketDetailModel() override;

  bool loading() const { return m_loading; }
  QString errorText() const { return m_error; }
  bool loaded() const { return m_ticket.has_value(); }
  // Only an open ticket (status 0) takes replies and has a close button.
  bool open() const { return m_ticket && m_ticket->status == 0; }
  // {subject, statusText, levelLine, tone, created}
  QVariantMap ticket() const;
  // {text, time, mine} per message, in the service's order.
  QVariantList messages() const;
  bool sending() const { return m_sending; }

  Q_INVOKABLE void reload();
  Q_INVOKABLE void reply(const QString& text);
  Q_INVOKABLE void closeTicket();

Q_SIGNALS:
  void changed();
  void notice(const QString& text, const QString& tone);
  // The reply went through: the input is emptied.
  void replySent();
  // The ticket was closed: the page goes back to the list, which reads again.
  void closeRequested();

private:
  void attempt(int n, std::function<void()> then);
  account::ApiService& m_api;
  Timers& m_timers;
  ActionGuard m_guard;
  std::int64_t m_id;
  bool m_loading = true;
  QString m_error;
  std::optional<account::Ticket> m_ticket;
  bool m_sending = false;
  std::vector<Timers::Id> m_pending;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::support
