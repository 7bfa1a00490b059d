#pragma once
// Incoming links. The desktop hands "lunvo://install-config?url=<subscription>" links to the
// application (scheme registered by installSchemeHandler); they reach LinkManager from the
// command line of this process and, through LinkReceiver, from later launches. Only an
// install-config link whose url is http or https goes on to the application; opening a URL
// from the application likewise accepts only http and https.
#include <deque>
#include <functional>
#include <string>

#include <QObject>
#include <QString>

#include "controller/controller_services.h"

namespace lunvo::app::desktop {

class LinkReceiver;

inline constexpr const char* kLinkScheme = "lunvo";

// The subscription url of an install-config link of our scheme; none for any other link, or
// when url is not an absolute http(s) URL with a host.
std::optional<std::string> installConfigUrl(const QString& link);
// True for an absolute http or https URL with a host.
bool isWebUrl(const QString& url);

class LinkManager final : public QObject, public LinkService {
  Q_OBJECT
public:
  // receiver: the hand-off from later launches, or none.
  explicit LinkManager(LinkReceiver* receiver = nullptr, QObject* parent = nullptr);

  // Replaces the previous subscription; links that arrived while nobody listened (the
  // command-line link of this launch above all) are delivered now, on the event loop.
  void initAppLinksListen(std::function<void(const std::string& url)> onInstall);
  void destroy();

  // A link from this process's command line, or from any other source.
  void handleLink(const QString& link);

  // LinkService
  void listen(std::function<void(const std::string& url)> handler) override { initAppLinksListen(std::move(handler)); }
  bool canOpen(const std::string& url) override;
  // Opens an http(s) URL in the desktop's browser; false for any other.
  bool open(const std::string& url) override;

  // Where open sends URLs (tests record them); the desktop's URL handler by default.
  void setOpener(std::function<bool(const QString&)> opener) { m_opener = std::move(opener); }

private:
  void dispatch(const QString& link);

  std::function<void(const std::string&)> m_onInstall;
  std::deque<QString> m_pending;
  std::function<bool(const QString&)> m_opener;
};

// The first command-line argument that is a link of our scheme, or the empty text.
QString linkFromArguments(const QStringList& arguments);

}  // namespace lunvo::app::desktop
