/*
 * Finds out whether the helper service can be used and installs it through pkexec when it can't.
 * The external commands go through run, which reports an Outcome to a callback under a time limit.
 * The status check asks systemctl first and pings the helper only when its unit is active;
 * authorisation and registration both build on that check. Registration repeats the check itself,
 * so it can be called alone, and a first installation asks systemctl twice.
 */
#include "helper/helper_install.h"

#include <memory>

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>

#include "helper/helper_client.h"
#include "platform/app_path.h"
#include "platform/log.h"

namespace lunvo::app {
namespace {
constexpr std::chrono::seconds kSystemctlBound{10};
// The user may take a while at the password prompt.
constexpr std::chrono::minutes kInstallBound{5};
// pkexec's own codes: the prompt was dismissed, or the user is not allowed.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;
constexpr int kScriptPortBusy = 3;
}  // namespace

QString HelperInstallPaths::script() const { return QDir(appDir).filePath(kInstallScriptName); }

bool HelperInstaller::isPortable() const { return isPortableFolder(m_paths.appDir); }

HelperInstaller::HelperInstaller(HelperClient& client, HelperInstallPaths paths, unsigned uid, Timers& timers,
                                 QProcessEnvironment environment, QObject* parent)
    : QObject(parent), m_client(client), m_paths(std::move(paths)), m_uid(uid), m_timers(timers),
      m_environment(std::move(environment)) {}

// Runs a program without blocking and calls done once at most. The end of the process, a failed
// start and the time limit compete, and the shared finished flag lets only the first of them
// through.
void HelperInstaller::run(const QString& program, const QStringList& args, std::chrono::milliseconds bound,
                          std::function<void(Outcome)> done) {
  const QStringList path = m_environment.value("PATH").split(':', Qt::SkipEmptyParts);
  // The lookup uses the PATH of m_environment, not that of this process, so a caller can put its
  // own pkexec or systemctl in front.
  QString resolved = QStandardPaths::findExecutable(program, path);
  auto* p = new QProcess(this);
  p->setProcessEnvironment(m_environment);
  auto shared = std::make_shared<std::function<void(Outcome)>>(std::move(done));
  auto finished = std::make_shared<bool>(false);
  QPointer<QProcess> guard(p);
  Timers::Id timer = m_timers.start(bound, [guard, shared, finished, program]() {
    if (*finished) { return; }
    *finished = true;
    commonPrint().log(program.toStdString() + ": no end in time, killed");
    if (guard) {
      // Disconnecting first keeps the signals of the killed process from reaching finish. The
      // caller gets a default Outcome, with started false and exit code -1, just as for a program
      // that could not be started.
      guard->disconnect();
      guard->kill();
      guard->deleteLater();
    }
    (*shared)(Outcome{});
  });
  auto finish = [this, p, shared, finished, timer](bool started) {
    if (*finished) { return; }
    *finished = true;
    m_timers.cancel(timer);
    Outcome o;
    o.started = started;
    if (started) {
      // A crash has no exit code of its own and becomes -1, which no caller takes for success.
      o.exitCode = p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
      // Trimming removes the line end, so that "active\n" compares equal to "active".
      o.out = QString::fromUtf8(p->readAllStandardOutput()).trimmed();
      o.err = QString::fromUtf8(p->readAllStandardError()).trimmed();
    }
    // This can run inside a signal of the process itself, so the object is deleted later, from the
    // event loop.
    p->deleteLater();
    (*shared)(std::move(o));
  };
  connect(p, &QProcess::finished, this, [finish](int, QProcess::ExitStatus) { finish(true); });
  connect(p, &QProcess::errorOccurred, this, [finish](QProcess::ProcessError e) {
    // Only a failed start comes without a finished signal. Other errors, such as a crash, are left
    // to that signal.
    if (e == QProcess::FailedToStart) { finish(false); }
  });
  // This path calls done before run returns, so callers must not count on a later callback.
  if (resolved.isEmpty()) {
    commonPrint().log(program.toStdString() + " not found");
    finish(false);
    return;
  }
  p->start(resolved, args);
}

void HelperInstaller::checkService(std::function<void(WindowsHelperServiceStatus)> done) {
  run("systemctl", {"is-active", kHelperServiceName}, kSystemctlBound, [this, done](Outcome active) {
    if (active.exitCode == 0 && active.out == "active") {
      m_client.pingHelper([done](bool ok) {
        // An active unit whose helper fails the ping counts as presence, so registerService will
        // install again.
        done(ok ? WindowsHelperServiceStatus::running : WindowsHelperServiceStatus::presence);
      });
      return;
    }
    // Not active: installed (a unit file is loaded) or not.
    run("systemctl", {"show", "--property=LoadState", "--value", kHelperServiceName}, kSystemctlBound,
        [done](Outcome load) {
          // For an unknown unit, show still exits with 0 and prints "not-found", so the text has
          // to decide. A systemctl that can't be run ends here as none.
          done(load.exitCode == 0 && load.out == "loaded" ? WindowsHelperServiceStatus::presence
                                                          : WindowsHelperServiceStatus::none);
        });
  });
}

void HelperInstaller::checkIsAdmin(std::function<void(bool)> done) {
  checkService([done](WindowsHelperServiceStatus s) { done(s == WindowsHelperServiceStatus::running); });
}

// The running check comes before the portable one, so a helper that already works is used even
// from a portable folder.
void HelperInstaller::authorizeCore(std::function<void(AuthorizeCode)> done) {
  checkIsAdmin([this, done](bool running) {
    if (running) {
      done(AuthorizeCode::none);
      return;
    }
    if (isPortable()) {
      done(AuthorizeCode::unsupported);
      return;
    }
    registerService([done](Result<void> r) { done(r ? AuthorizeCode::success : AuthorizeCode::error); });
  });
}

void HelperInstaller::registerService(std::function<void(Result<void>)> done) {
  checkService([this, done](WindowsHelperServiceStatus status) {
    if (status == WindowsHelperServiceStatus::running) {
      done({});
      return;
    }
    if (isPortable()) {
      done(std::unexpected(std::string("the application does not run from an installed location")));
      return;
    }
    QStringList args{m_paths.script(), QDir(m_paths.appDir).absolutePath(), m_paths.installDir,
                     QString::number(m_uid)};
    // The script's arguments are positional. With only tokenFile set, the default unit folder must
    // be filled in as the fifth argument to keep the token sixth; with both empty, neither is
    // passed.
    if (!m_paths.unitDir.isEmpty() || !m_paths.tokenFile.isEmpty()) {
      args << (m_paths.unitDir.isEmpty() ? QString("/etc/systemd/system") : m_paths.unitDir);
      if (!m_paths.tokenFile.isEmpty()) { args << m_paths.tokenFile; }
    }
    run("pkexec", args, kInstallBound, [done, args](Outcome o) {
      commonPrint().log("helper install: pkexec " + args.join(' ').toStdString() +
                        " resultCode:" + std::to_string(o.exitCode));
      if (o.exitCode == 0) {
        done({});
        return;
      }
      std::string reason;
      // A program that never started has exit code -1, so this must be tested before the codes are
      // interpreted.
      if (!o.started) {
        reason = "pkexec could not be run";
      } else if (o.exitCode == kPkexecDismissed || o.exitCode == kPkexecNotAuthorised) {
        reason = "the administrator authorisation was refused";
      } else if (o.exitCode == kScriptPortBusy) {
        // The script's error text is passed on as it is, because it names who holds the port.
        reason = o.err.isEmpty() ? "port busy" : o.err.toStdString();
      } else {
        reason = "helper installation failed (" + std::to_string(o.exitCode) + "): " + o.err.toStdString();
      }
      commonPrint().log("helper install: " + reason);
      done(std::unexpected(reason));
    });
  });
}

}  // namespace lunvo::app
