#include "desktop/link_handoff.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include "platform/log.h"

namespace lunvo::app::desktop {
namespace {
// A link is a URI; anything longer is not one the application would act on.
constexpr qint64 kMaxLineBytes = 64 * 1024;
}  // namespace

QString defaultHandoffSocketPath() {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty() || !QDir::isAbsolutePath(dir)) {
    dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  }
  return dir + "/Lunvo.links";
}

LinkReceiver::LinkReceiver(QObject* parent) : QObject(parent), m_server(new QLocalServer(this)) {
  // Qt binds under a private temporary name and only then moves the socket into place, so
  // no other user ever sees it with wider rights.
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(m_server, &QLocalServer::newConnection, this, [this]() {
    while (QLocalSocket* s = m_server->nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, this, [this, s]() {
        if (!s->canReadLine()) {
          if (s->bytesAvailable() > kMaxLineBytes) { s->abort(); }
          return;
        }
        QString link = QString::fromUtf8(s->readLine(kMaxLineBytes)).trimmed();
        s->write("ok\n");
        s->disconnectFromServer();
        if (link.isEmpty()) {
          Q_EMIT activationRequested();
        } else {
          Q_EMIT linkReceived(link);
        }
      });
    }
  });
}

LinkReceiver::~LinkReceiver() { close(); }

bool LinkReceiver::listen(const QString& socketPath) {
  close();
  QLocalServer::removeServer(socketPath);
  if (!m_server->listen(socketPath)) {
    commonPrint().error("link hand-off: cannot listen on " + socketPath.toStdString() + ": " +
                        m_server->errorString().toStdString());
    return false;
  }
  // Only the owner reads and writes; nobody needs to execute a socket.
  QFile::setPermissions(socketPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return true;
}

void LinkReceiver::close() {
  if (!m_server->isListening()) { return; }
  QString path = m_server->fullServerName();
  m_server->close();
  QFile::remove(path);
}

QString LinkReceiver::socketPath() const { return m_server->fullServerName(); }

bool sendLink(const QString& socketPath, const QString& link, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  QLocalSocket s;
  s.connectToServer(socketPath);
  if (!s.waitForConnected(static_cast<int>(deadline.remainingTime()))) { return false; }
  QByteArray line = link.trimmed().toUtf8();
  line.replace('\n', "");
  s.write(line + "\n");
  if (!s.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) { return false; }
  while (!s.canReadLine()) {
    if (deadline.hasExpired() || !s.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) { return false; }
  }
  return s.readLine().trimmed() == "ok";
}

}  // namespace lunvo::app::desktop
