#pragma once
// The application's client of LunvoHelperService, the root service that starts the core with
// the rights TUN needs: ping, start and stop over its loopback HTTP endpoint. Every request
// carries the per-install token (readable by root and the installing user only) and ends
// after 2 s at the latest; every error and every time-out is a false.
#include <chrono>
#include <functional>
#include <string>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "common/timers.h"

class QNetworkAccessManager;
class QNetworkRequest;

namespace lunvo::app {

// The helper's answer to a ping: seven digits shared with the helper at build time.
extern const char* const kHelperVersion;
inline constexpr quint16 kHelperPort = 53725;
inline constexpr const char* kHelperTokenHeader = "X-Lunvo-Helper-Token";
inline constexpr const char* kHelperTokenFile = "/var/lib/LunvoHelperService/token";

class HelperClient final : public QObject {
  Q_OBJECT
public:
  using Done = std::function<void(bool)>;
  explicit HelperClient(Timers& timers = systemTimers(), QString tokenFile = kHelperTokenFile,
                        QObject* parent = nullptr);

  // True when the helper answers 200 with exactly its version text.
  void pingHelper(Done done);
  // Asks the helper to start corePath (the installed LunvoCore) with the application's control
  // socket as its one argument; true when it answered 200 with an empty body.
  void startCoreByHelper(const QString& corePath, const QString& socketPath, Done done);
  // Asks the helper to stop the core it started; true when it answered 200 with an empty body.
  void stopCoreByHelper(Done done);

private:
  // done gets the status (0 on a transport error or time-out) and the body.
  void send(const QByteArray& verb, const QString& path, const QByteArray& body,
            std::function<void(int status, const QByteArray& body)> done);

  Timers& m_timers;
  QString m_tokenFile;
  QNetworkAccessManager* m_manager;
};

}  // namespace lunvo::app
