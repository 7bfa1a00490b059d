#pragma once
// Whether LunvoHelperService can be used, and its one-time installation: an elevated run
// (pkexec) of our install script, which copies the helper and the core into a root-owned
// folder, writes the systemd unit with its drop-in for this user and starts the service.
#include <functional>
#include <string>

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "common/enums.h"
#include "common/json.h"
#include "common/timers.h"

namespace lunvo::app {

class HelperClient;

inline constexpr const char* kHelperServiceName = "LunvoHelperService";
inline constexpr const char* kInstallScriptName = "lunvo-install-helper.sh";

struct HelperInstallPaths {
  QString appDir;                            // the running application's executables (the copy's source)
  QString installDir = "/opt/lunvo-helper";  // root's alone up to /: where the helper and core go
  QString unitDir;                           // empty: /etc/systemd/system
  QString tokenFile;                         // empty: /var/lib/LunvoHelperService/token
  QString script() const;                    // the install script beside the application
};

class HelperInstaller final : public QObject {
  Q_OBJECT
public:
  // uid: the user the helper is installed for. environment: where pkexec and systemctl are
  // looked up and what they run with.
  HelperInstaller(HelperClient& client, HelperInstallPaths paths, unsigned uid, Timers& timers = systemTimers(),
                  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment(),
                  QObject* parent = nullptr);

  // none: not installed; presence: installed but not active or not answering its ping with
  // the expected version; running: active and answering.
  void checkService(std::function<void(WindowsHelperServiceStatus)> done);
  // True when the helper is running (despite the name, it tests the helper, not the user).
  void checkIsAdmin(std::function<void(bool)> done);
  // none when the helper is already usable; unsupported in a portable set-up (nothing is run);
  // success once installed; error when the installation failed or was refused.
  void authorizeCore(std::function<void(AuthorizeCode)> done);
  // Installs (unless running already). Fails with the reason; "port busy: ..." when another
  // program holds the helper's port, which is never ended.
  void registerService(std::function<void(Result<void>)> done);
  bool isPortable() const;
  // The core the helper starts.
  QString installedCorePath() const { return m_paths.installDir + "/LunvoCore"; }

private:
  struct Outcome {
    bool started = false;
    int exitCode = -1;
    QString out;
    QString err;
  };
  void run(const QString& program, const QStringList& args, std::chrono::milliseconds bound,
           std::function<void(Outcome)> done);

  HelperClient& m_client;
  HelperInstallPaths m_paths;
  unsigned m_uid;
  Timers& m_timers;
  QProcessEnvironment m_environment;
};

}  // namespace lunvo::app
