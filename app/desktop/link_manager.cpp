/*
 * Filters incoming links down to http(s) subscription urls and hands them to one install handler.
 * A link enters through handleLink, waits in a bounded queue while no handler is set, and
 * otherwise goes to dispatch, where installConfigUrl decides whether the handler hears of it.
 * Opening a URL runs through the same isWebUrl test before the opener sees it.
 */
#include "desktop/link_manager.h"

#include <QDesktopServices>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "desktop/link_handoff.h"
#include "platform/log.h"

namespace lunvo::app::desktop {
namespace {
// Links waiting for a listener: a page that is never opened must not grow the list forever.
constexpr std::size_t kMaxPending = 16;
}  // namespace

bool isWebUrl(const QString& url) {
  QUrl u(url, QUrl::StrictMode);
  if (!u.isValid() || u.isRelative() || u.host().isEmpty()) { return false; }
  QString scheme = u.scheme().toLower();
  return scheme == "http" || scheme == "https";
}

std::optional<std::string> installConfigUrl(const QString& link) {
  QUrl u(link);
  if (!u.isValid() || u.scheme().toLower() != kLinkScheme || u.host() != "install-config") { return std::nullopt; }
  QUrlQuery q(u);
  if (!q.hasQueryItem("url")) { return std::nullopt; }
  QString url = q.queryItemValue("url", QUrl::FullyDecoded);
  // A link from a web page names what to download: a local file or another scheme would let
  // a page make the application read something of the user's.
  if (!isWebUrl(url)) {
    commonPrint().log("install-config link refused: the url is not http(s)");
    return std::nullopt;
  }
  return url.toStdString();
}

QString linkFromArguments(const QStringList& arguments) {
  // Starts at 1 because argument 0 is the program's own name.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i].startsWith(QString(kLinkScheme) + ":", Qt::CaseInsensitive)) { return arguments[i]; }
  }
  return {};
}

LinkManager::LinkManager(LinkReceiver* receiver, QObject* parent)
    : QObject(parent), m_opener([](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); }) {
  if (receiver) { connect(receiver, &LinkReceiver::linkReceived, this, &LinkManager::handleLink); }
}

void LinkManager::initAppLinksListen(std::function<void(const std::string& url)> onInstall) {
  commonPrint().log("initAppLinksListen");
  destroy();
  m_onInstall = std::move(onInstall);
  if (m_pending.empty()) { return; }
  // The zero timer makes delivery start after this call has returned. The loop tests m_onInstall
  // each time round because a handler may call destroy, and the remaining links then stay queued.
  QTimer::singleShot(0, this, [this]() {
    while (m_onInstall && !m_pending.empty()) {
      QString link = m_pending.front();
      m_pending.pop_front();
      dispatch(link);
    }
  });
}

void LinkManager::destroy() { m_onInstall = nullptr; }

void LinkManager::handleLink(const QString& link) {
  if (!m_onInstall) {
    // With 16 links waiting, a 17th pushes out the oldest.
    if (m_pending.size() == kMaxPending) { m_pending.pop_front(); }
    m_pending.push_back(link);
    return;
  }
  dispatch(link);
}

void LinkManager::dispatch(const QString& link) {
  commonPrint().log("onAppLink: " + link.toStdString());
  auto url = installConfigUrl(link);
  if (url && m_onInstall) { m_onInstall(*url); }
}

bool LinkManager::canOpen(const std::string& url) { return isWebUrl(QString::fromStdString(url)); }

bool LinkManager::open(const std::string& url) {
  QString u = QString::fromStdString(url);
  if (!isWebUrl(u)) { return false; }
  return m_opener(u);
}

}  // namespace lunvo::app::desktop
