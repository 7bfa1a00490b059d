#pragma once
// The application's end of the connection to LunvoCore. The application is the server: it
// listens on a Unix socket inside a private (0700) directory under the runtime directory,
// starts the core with the socket's path as its one argument, and the core dials back. Only
// this user can reach the socket, so no other local user can pose as the core or take over
// the control channel; a newer connection on the socket supersedes the current one.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "bridge/tarvo_handler.h"

class QLocalServer;
class QLocalSocket;
class QProcess;

namespace lunvo::app {

// Starting the core through the privileged helper service, where one is installed.
class CoreHelper {
public:
  virtual ~CoreHelper() = default;
  // Asks the helper service for a core that dials the given target: done(true) when it started
  // one, done(false) when the helper is not running or refused (the service then starts its
  // own child process).
  virtual void startCore(const QString& target, std::function<void(bool)> done) = 0;
  virtual void stopCore() = 0;
};

// How long the core started as our own child gets to end by itself once it is asked to stop
// (its channel closed, then SIGTERM): it removes the TUN device's routes and rules on the way
// out, giving that clean-up at most 3 s of its own. Only past this bound, a second more than
// that, is it killed, leaving them behind.
inline constexpr int kCoreStopBoundMs = 4000;
// How long a killed core is waited for before the exit goes on without it.
inline constexpr int kCoreKillReapMs = 1000;

class TarvoService final : public QObject, public TarvoHandler {
  Q_OBJECT
public:
  // runtimeDir: where the private socket directory is made; corePath: the core executable.
  TarvoService(QString runtimeDir, QString corePath, Timers& timers = systemTimers(),
               TarvoMessage& messages = tarvoMessage(), QObject* parent = nullptr);
  ~TarvoService() override;

  // True once the server socket is bound.
  bool preload() const { return m_listening; }
  QString socketPath() const { return m_socketPath; }
  // (Re)starts the core; returns when the start attempt is over, not when the core connected.
  void reStart();
  // Stops the core: the helper is asked to stop its own, the connection is closed, and our own
  // child is asked to end (SIGTERM) and killed only when it has not ended within
  // kCoreStopBoundMs. Returns once the child is gone.
  bool shutdown();
  // Closes the server socket and removes its directory.
  bool destroy();
  void sendMessage(const std::string& text) override;

  void setHelper(CoreHelper* helper) { m_helper = helper; }
  bool isConnected() const { return m_connection != nullptr; }
  bool hasOwnProcess() const { return m_process != nullptr; }

Q_SIGNALS:
  void connectedChanged();
  // A socket error while serving the connection: the controller shows it and restarts the core.
  void socketError(const QString& text);
  void coreExited(int exitCode);

private:
  void setUpServer();
  void startOwnProcess();
  // Asks our own core to end and waits for it, killing it past the bound.
  void endProcess(QProcess* process);
  void onNewConnection();
  void onReadyRead(QLocalSocket* socket);
  void handleRawLine(const QByteArray& line);
  void writeLine(const QByteArray& line);
  void dropConnection();

  QString m_runtimeDir;
  QString m_corePath;
  QString m_socketDir;
  QString m_socketPath;
  QLocalServer* m_server = nullptr;
  QLocalSocket* m_connection = nullptr;
  QByteArray m_buffer;
  std::vector<QByteArray> m_waiting;  // lines issued before the core connected, in order
  QProcess* m_process = nullptr;
  CoreHelper* m_helper = nullptr;
  bool m_listening = false;
  bool m_starting = false;
};

}  // namespace lunvo::app
