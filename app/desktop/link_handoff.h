#pragma once
// Hands incoming links from a second launch to the running instance. The first instance
// listens on a local socket in the runtime directory (user-only, mode 0600); a second process
// connects, writes its link as one line, waits for the one-line acknowledgement and exits. An
// empty line asks the running instance only to show itself.
#include <QObject>
#include <QString>

class QLocalServer;

namespace lunvo::app::desktop {

// "<runtime dir>/Lunvo.links": $XDG_RUNTIME_DIR, else the platform's runtime location.
QString defaultHandoffSocketPath();

class LinkReceiver final : public QObject {
  Q_OBJECT
public:
  explicit LinkReceiver(QObject* parent = nullptr);
  ~LinkReceiver() override;

  // Takes over the socket path (a stale socket of an ended instance is removed: the caller
  // holds the single-instance lock). False when it cannot listen.
  bool listen(const QString& socketPath);
  void close();
  QString socketPath() const;

Q_SIGNALS:
  // A link a second process forwarded.
  void linkReceived(const QString& link);
  // A second process started without a link.
  void activationRequested();

private:
  QLocalServer* m_server;
};

// Sends link (may be empty) to the instance listening on socketPath; true once it
// acknowledged. Waits at most timeoutMs in all: a second process calls this before it has an
// event loop, then exits.
bool sendLink(const QString& socketPath, const QString& link, int timeoutMs = 3000);

}  // namespace lunvo::app::desktop
