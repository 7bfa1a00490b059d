#pragma once
// The support pages' QML types: invite rewards, tickets, the notice centre and the live chat.
// Each builds its view model from app/lib/support over the running application's account
// client (screenContext()), and hands the clipboard and the browser only what its model let
// through.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "support/chat.h"
#include "support/invite_model.h"
#include "support/notices_model.h"
#include "support/tickets_model.h"

namespace lunvo::app::ui {

class SupportInvite : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* model READ modelObject CONSTANT)

public:
  explicit SupportInvite(QObject* parent = nullptr);
  QObject* modelObject() const { return m_model; }

private:
  support::InviteRewardsModel* m_model = nullptr;
};

class SupportTickets : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* model READ modelObject CONSTANT)

public:
  explicit SupportTickets(QObject* parent = nullptr);
  QObject* modelObject() const { return m_model; }
  // The create dialog's checks, as the texts to show.
  Q_INVOKABLE QString titleError(const QString& text) const;
  Q_INVOKABLE QString contentError(const QString& text) const;

private:
  support::TicketListModel* m_model = nullptr;
};

class SupportTicketDetail : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qint64 ticketId READ ticketId WRITE setTicketId NOTIFY modelChanged)
  Q_PROPERTY(QObject* model READ modelObject NOTIFY modelChanged)

public:
  explicit SupportTicketDetail(QObject* parent = nullptr) : QObject(parent) {}
  qint64 ticketId() const { return m_id; }
  void setTicketId(qint64 id);
  QObject* modelObject() const { return m_model; }

Q_SIGNALS:
  void modelChanged();

private:
  qint64 m_id = 0;
  QPointer<support::TicketDetailModel> m_model;
};

class SupportNotices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* model READ modelObject CONSTANT)

public:
  explicit SupportNotices(QObject* parent = nullptr);
  QObject* modelObject() const { return m_model; }
  // The notice's content as the rich text of a QML Text: HTML as it is, Markdown through
  // QTextDocument, both under the notices' style sheet in the theme's colours.
  Q_INVOKABLE QString richText(const QString& content, bool html, const QString& textColor,
                               const QString& linkColor) const;

private:
  support::NoticesModel* m_model = nullptr;
};

// The live-chat page: the chat's choice and session, the page's permission requests and the
// host page of the Chatra chat.
class SupportChat : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* page READ pageObject CONSTANT)
  Q_PROPERTY(QObject* permissions READ permissionsObject CONSTANT)
  Q_PROPERTY(QUrl hostPage READ hostPage CONSTANT)

public:
  explicit SupportChat(QObject* parent = nullptr);
  QObject* pageObject() const { return m_page; }
  QObject* permissionsObject() const { return &m_permissions; }
  QUrl hostPage() const;
  // A permission request of the page, with the web view's feature named: "camera",
  // "microphone", "cameraAndMicrophone", "location", "screen", "screenAndAudio" (anything else
  // is refused).
  Q_INVOKABLE void requestPermission(const QUrl& origin, int feature, const QString& kind);

private:
  support::ChatPage* m_page = nullptr;
  mutable support::ChatPermissions m_permissions;
};

}  // namespace lunvo::app::ui
