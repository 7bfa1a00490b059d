/*
 * Connects the QML support pages (invitations, tickets, notices and chat) to the models behind
 * them. The API client is taken from screenContext() when a model is made, and without it the
 * invitation, ticket and notice pages have no model. Models ask for desktop work through signals,
 * answered here with the clipboard or an external program. The chat page is built in any case and
 * picks up its configuration and visitor records as they become available.
 */
#include "support_qml.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include "account/config_service.h"
#include "account/user_state.h"
#include "common/timers.h"
#include "l10n/catalogue_hooks.h"
#include "screen_context.h"

namespace lunvo::app::ui {
namespace {

QString t(const QString& key) { return QString::fromStdString(l10n::catalogueText(key.toStdString())); }

// The notices' element styles; the body's font size, colour and margins come from the Text.
QString noticeStyles(const QString& textColor, const QString& linkColor) {
  return QStringLiteral(
             "body { font-size: 14px; color: %1; margin: 0; padding: 0; }"
             "a { color: %2; text-decoration: underline; }"
             "h1 { font-size: 20px; font-weight: bold; margin-top: 16px; margin-bottom: 8px; }"
             "h2 { font-size: 18px; font-weight: bold; margin-top: 16px; margin-bottom: 8px; }"
             "h3 { font-size: 16px; font-weight: bold; margin-top: 16px; margin-bottom: 8px; }"
             "p { margin-bottom: 8px; }"
             "li { margin-bottom: 4px; }"
             "ul, ol { margin-left: 20px; margin-bottom: 16px; }")
      .arg(textColor, linkColor);
}

}  // namespace

SupportInvite::SupportInvite(QObject* parent) : QObject(parent) {
  account::ApiService* api = screenContext().api;
  if (!api) return;
  // The invite link is looked up on each call instead of being captured, so a configuration cached
  // after this page opened is still found. Until then the model receives nullopt.
  m_model = new support::InviteRewardsModel(
      *api,
      [] () -> std::optional<std::string> {
        const account::ConfigService* config = screenContext().remoteConfig;
        if (!config || !config->cachedConfig()) return std::nullopt;
        return config->cachedConfig()->inviteLink;
      },
      this);
  connect(m_model, &support::InviteRewardsModel::copyRequested, this,
          [this](const QString& text, const QString& noticeText) {
            QClipboard* clipboard = QGuiApplication::clipboard();
            if (!clipboard) {
              Q_EMIT m_model->notice(t("copyInviteCodeFailed") + QStringLiteral(": clipboard"), "error");
              return;
            }
            clipboard->setText(text);
            Q_EMIT m_model->notice(noticeText, "success");
          });
}

SupportTickets::SupportTickets(QObject* parent) : QObject(parent) {
  if (account::ApiService* api = screenContext().api) m_model = new support::TicketListModel(*api, systemTimers(), this);
}

// The check gives a catalogue key for the problem, or an empty one when the title passes; an empty
// key is answered directly and never looked up as a text.
QString SupportTickets::titleError(const QString& text) const {
  const QString key = support::checkTicketTitle(text);
  return key.isEmpty() ? QString() : t(key);
}

QString SupportTickets::contentError(const QString& text) const {
  const QString key = support::checkTicketContent(text);
  return key.isEmpty() ? QString() : t(key);
}

// Takes effect once: the first positive id builds the model and later ones are ignored. Without an
// API client nothing is stored, so setting the id again can still succeed. modelChanged is emitted
// last, when both the id and the model are in place.
void SupportTicketDetail::setTicketId(qint64 id) {
  if (m_model || id <= 0) return;  // one ticket per page
  account::ApiService* api = screenContext().api;
  if (!api) return;
  m_id = id;
  m_model = new support::TicketDetailModel(*api, systemTimers(), id, this);
  Q_EMIT modelChanged();
}

SupportNotices::SupportNotices(QObject* parent) : QObject(parent) {
  account::ApiService* api = screenContext().api;
  if (!api) return;
  m_model = new support::NoticesModel(*api, systemTimers(), this);
  // Only an http or https address whose host the user confirmed gets here.
  connect(m_model, &support::NoticesModel::openUrlRequested, this,
          [](const QString& url) { QProcess::startDetached(QStringLiteral("xdg-open"), {url}); });
}

QString SupportNotices::richText(const QString& content, bool html, const QString& textColor,
                                 const QString& linkColor) const {
  QTextDocument doc;
  // Must come before the content: Qt applies the default style sheet while it parses HTML, and
  // setting it later leaves existing text unchanged.
  doc.setDefaultStyleSheet(noticeStyles(textColor, linkColor));
  if (html) {
    doc.setHtml(content);
  } else {
    doc.setMarkdown(content);
  }
  // Markdown links carry the palette's own colour: every anchor takes the theme's.
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    // A link may span several fragments, for example when part of it is bold, so each anchor
    // fragment is coloured by itself.
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid() || !fragment.charFormat().isAnchor()) continue;
      QTextCursor cursor(&doc);
      cursor.setPosition(fragment.position());
      // KeepAnchor turns the move into a selection: a fragment at position 10 with length 4
      // selects 10 to 14.
      cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      QTextCharFormat format;
      format.setForeground(QColor(linkColor));
      format.setFontUnderline(true);
      // Merging changes only what was set above, so the fragment keeps its link target and weight.
      cursor.mergeCharFormat(format);
    }
  }
  return doc.toHtml();
}

SupportChat::SupportChat(QObject* parent) : QObject(parent) {
  const ScreenContext& c = screenContext();
  std::optional<account::UserInfo> user;
  std::optional<account::SubscribeInfo> subscription;
  if (c.userState) {
    user = c.userState->userInfoProvider().value();
    subscription = c.userState->subscribeInfoProvider().value();
  }
  // Both functions read screenContext() when called, so a configuration service that appears later
  // is used. The fetch reports failure as plain text: a missing service gives "no configuration"
  // at once, a failed request its error's toString().
  m_page = new support::ChatPage(
      [] { return screenContext().remoteConfig ? screenContext().remoteConfig->cachedConfig() : std::nullopt; },
      [](auto done) {
        account::ConfigService* config = screenContext().remoteConfig;
        if (!config) return done(std::unexpected(std::string("no configuration")));
        config->fetchConfig([done](std::expected<account::RemoteConfig, account::ConfigError> r) {
          if (r) return done(*r);
          done(std::unexpected(r.error().toString()));
        });
      },
      support::chatVisitor(user, subscription), support::chatAddresses(), systemTimers(), this);
  // Opened before the account's records arrived: the chat gets them once they do.
  if (account::UserState* state = c.userState) {
    // Either signal rebuilds the visitor from both records, so it doesn't matter which arrives
    // first.
    auto update = [this, state] {
      m_page->setVisitor(support::chatVisitor(state->userInfoProvider().value(), state->subscribeInfoProvider().value()));
    };
    connect(state, &account::UserState::userInfoChanged, this, update);
    connect(state, &account::UserState::subscribeInfoChanged, this, update);
    // Asked for after the connections are made, so that a result delivered immediately is not
    // missed.
    if (!user) state->refresh();
  }
}

QUrl SupportChat::hostPage() const { return QUrl(QStringLiteral("qrc:/lunvo/customer_service/host.html")); }

void SupportChat::requestPermission(const QUrl& origin, int feature, const QString& kind) {
  using P = support::ChatPermission;
  const std::pair<const char*, P> kinds[] = {{"camera", P::camera},
                                             {"microphone", P::microphone},
                                             {"cameraAndMicrophone", P::cameraAndMicrophone},
                                             {"location", P::location},
                                             {"screen", P::screen},
                                             {"screenAndAudio", P::screenAndAudio}};
  // Names must match exactly, including case: "screen" gives P::screen, while "Screen" or an
  // unlisted name stays P::other and is still passed on.
  P p = P::other;
  for (const auto& [name, value] : kinds) {
    if (kind == QLatin1String(name)) p = value;
  }
  m_permissions.request(origin, feature, p);
}

}  // namespace lunvo::app::ui
