#include "bridge/tarvo_service.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/log.h"

namespace lunvo::app {

TarvoService::TarvoService(QString runtimeDir, QString corePath, Timers& timers, TarvoMessage& messages,
                           QObject* parent)
    : QObject(parent), TarvoHandler(timers, messages), m_runtimeDir(std::move(runtimeDir)),
      m_corePath(std::move(corePath)) {
  setUpServer();
}

TarvoService::~TarvoService() {
  if (m_process) {
    m_process->disconnect(this);
    dropConnection();
    endProcess(m_process);
  }
  destroy();
}

void TarvoService::endProcess(QProcess* process) {
  // The closed channel already tells the core to end; SIGTERM says it again should it not be
  // reading. It is waited for here, since this is the exit path and the event loop may not run
  // again to see it finish; a SIGKILL would leave the TUN routes in place, so it comes only
  // past the bound.
  process->terminate();
  if (!process->waitForFinished(kCoreStopBoundMs)) {
    commonPrint().error("the core did not end within " + std::to_string(kCoreStopBoundMs) + " ms; killing it");
    process->kill();
    process->waitForFinished(kCoreKillReapMs);
  }
}

void TarvoService::setUpServer() {
  QDir().mkpath(m_runtimeDir);
  QTemporaryDir dir(QDir(m_runtimeDir).filePath("lunvo-XXXXXX"));
  if (!dir.isValid()) {
    commonPrint().error("core socket directory failed: " + dir.errorString().toStdString());
    return;
  }
  dir.setAutoRemove(false);
  m_socketDir = dir.path();
  // mkdtemp makes it 0700 already; say so explicitly, the whole trust rests on it.
  QFile::setPermissions(m_socketDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  m_socketPath = QDir(m_socketDir).filePath("core.sock");
  m_server = new QLocalServer(this);
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(m_server, &QLocalServer::newConnection, this, &TarvoService::onNewConnection);
  if (!m_server->listen(m_socketPath)) {
    commonPrint().error("core server failed: " + m_server->errorString().toStdString());
    return;
  }
  m_listening = true;
}

void TarvoService::onNewConnection() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    // A new connection always supersedes the old one.
    dropConnection();
    m_connection = socket;
    m_buffer.clear();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket]() {
      if (m_connection == socket) {
        m_connection = nullptr;
        Q_EMIT connectedChanged();
      }
      socket->deleteLater();
    });
    connect(socket, &QLocalSocket::errorOccurred, this, [this, socket](QLocalSocket::LocalSocketError error) {
      if (m_connection != socket || error == QLocalSocket::PeerClosedError) { return; }
      QString text = socket->errorString();
      commonPrint().error("core connection error: " + text.toStdString());
      Q_EMIT socketError(text);
    });
    Q_EMIT connectedChanged();
    auto waiting = std::move(m_waiting);
    m_waiting.clear();
    for (const auto& line : waiting) { writeLine(line); }
    if (socket->bytesAvailable() > 0) { onReadyRead(socket); }
  }
}

void TarvoService::dropConnection() {
  if (!m_connection) { return; }
  QLocalSocket* old = m_connection;
  m_connection = nullptr;
  old->disconnect(this);
  old->abort();
  old->deleteLater();
}

void TarvoService::onReadyRead(QLocalSocket* socket) {
  if (socket != m_connection) { return; }
  m_buffer.append(socket->readAll());
  // Lines end in "\n", "\r\n" or "\r"; bytes are decoded only per whole line, so a character
  // split across two reads is still read correctly.
  qsizetype start = 0;
  for (qsizetype i = 0; i < m_buffer.size(); ++i) {
    char c = m_buffer[i];
    if (c != '\n' && c != '\r') { continue; }
    if (c == '\r' && i + 1 == m_buffer.size()) { break; }  // wait: it may be "\r\n"
    QByteArray line = m_buffer.mid(start, i - start);
    if (c == '\r' && m_buffer[i + 1] == '\n') { ++i; }
    start = i + 1;
    handleRawLine(line);
    if (socket != m_connection) { return; }
  }
  m_buffer.remove(0, start);
}

void TarvoService::handleRawLine(const QByteArray& raw) {
  TarvoHandler::handleLine(std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())));
}

void TarvoService::writeLine(const QByteArray& line) {
  if (!m_connection) {
    m_waiting.push_back(line);
    return;
  }
  if (m_connection->write(line) != line.size()) {
    QString text = m_connection->errorString();
    commonPrint().error("core write failed: " + text.toStdString());
    Q_EMIT socketError(text);
  }
}

void TarvoService::sendMessage(const std::string& text) {
  QByteArray line = QByteArray::fromStdString(text);
  line.append('\n');
  writeLine(line);
}

void TarvoService::reStart() {
  if (m_starting) { return; }
  m_starting = true;
  // Requests sent from now on wait for the new core's connection.
  dropConnection();
  if (m_process) { shutdown(); }
  if (m_helper) {
    // A failed or refused helper start falls back to a child process of our own.
    m_helper->startCore(m_socketPath, [this, self = QPointer<TarvoService>(this)](bool started) {
      if (!self) { return; }
      if (started) {
        m_starting = false;
        return;
      }
      startOwnProcess();
    });
    return;
  }
  startOwnProcess();
}

void TarvoService::startOwnProcess() {
  auto* process = new QProcess(this);
  m_process = process;
  process->setProgram(m_corePath);
  process->setArguments({m_socketPath});
  process->setStandardOutputFile(QProcess::nullDevice());
  connect(process, &QProcess::readyReadStandardError, this, [process]() {
    QString text = QString::fromUtf8(process->readAllStandardError()).trimmed();
    if (!text.isEmpty()) { commonPrint().log("内核输出: " + text.toStdString()); }
  });
  connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus) {
    commonPrint().log("内核进程已退出, exitCode: " + std::to_string(exitCode));
    if (m_process == process) { m_process = nullptr; }
    process->deleteLater();
    Q_EMIT coreExited(exitCode);
  });
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) { return; }
    commonPrint().log("内核启动失败: " + process->errorString().toStdString());
    if (m_process == process) { m_process = nullptr; }
    process->deleteLater();
  });
  process->start();
  m_starting = false;
}

bool TarvoService::shutdown() {
  if (m_helper) { m_helper->stopCore(); }
  dropConnection();
  if (m_process) {
    QProcess* process = m_process;
    m_process = nullptr;
    endProcess(process);
  }
  return true;
}

bool TarvoService::destroy() {
  if (m_server) {
    m_server->close();
    m_listening = false;
  }
  if (!m_socketDir.isEmpty()) {
    QFile::remove(m_socketPath);
    QDir().rmdir(m_socketDir);
    m_socketDir.clear();
  }
  return true;
}

}  // namespace lunvo::app
