/*
 * Turns start at login on and off by writing or deleting one desktop entry, and keeps no copy of
 * the state: isEnable reads the file anew on each call. enable writes the text that entryText
 * builds, while isEnable parses whatever is on disk, so an entry edited by hand counts too.
 * updateStatus compares the wanted state with isEnable and calls enable or disable only when they
 * differ.
 */
#include "desktop/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "desktop/desktop_entry.h"
#include "platform/log.h"

namespace lunvo::app::desktop {
namespace {
QString xdgDir(const char* variable, const QString& fallback) {
  QString v = qEnvironmentVariable(variable);
  // The base-directory rules ignore a relative path.
  if (!v.isEmpty() && QDir::isAbsolutePath(v)) { return v; }
  return QDir::homePath() + "/" + fallback;
}

QString readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) { return {}; }
  return QString::fromUtf8(f.readAll());
}
}  // namespace

QString xdgConfigHome() { return xdgDir("XDG_CONFIG_HOME", QStringLiteral(".config")); }
QString xdgDataHome() { return xdgDir("XDG_DATA_HOME", QStringLiteral(".local/share")); }

AutoLaunch::AutoLaunch(QString appName, QString executable, QString fileName, QString configHome)
    : m_appName(std::move(appName)),
      m_executable(std::move(executable)),
      m_fileName(std::move(fileName)),
      m_configHome(std::move(configHome)) {}

QString AutoLaunch::entryPath() const {
  QString home = m_configHome.isEmpty() ? xdgConfigHome() : m_configHome;
  return home + "/autostart/" + m_fileName + ".desktop";
}

QString AutoLaunch::entryText() const {
  QString name = m_appName;
  // A raw line break would end the Name line and leave the rest of the name as a line of its own.
  name.replace('\n', QStringLiteral("\\n"));
  // Both markers are replaced in one pass, so a "%2" inside the name is not taken for the second
  // marker.
  return QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nTerminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n")
      .arg(name, quoteExecArgument(m_executable));
}

bool AutoLaunch::isEnable() const {
  QString path = entryPath();
  if (!QFileInfo::exists(path)) { return false; }
  QString text = readText(path);
  auto hidden = desktopEntryValue(text, QStringLiteral("Hidden"));
  if (hidden && hidden->compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0) { return false; }
  auto exec = desktopEntryValue(text, QStringLiteral("Exec"));
  if (!exec) { return false; }
  auto args = parseExec(*exec);
  // The first argument is compared as a whole: "/opt/lunvo/Lunvo2" does not match
  // "/opt/lunvo/Lunvo", while further arguments after our path are accepted.
  return args && !args->isEmpty() && args->front() == m_executable;
}

bool AutoLaunch::enable() {
  QString path = entryPath();
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) { return false; }
  // QSaveFile writes to a temporary file that commit renames into place, so a failed write leaves
  // the former entry intact; commit also reports an error from the write above it.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) { return false; }
  f.write(entryText().toUtf8());
  return f.commit();
}

bool AutoLaunch::disable() {
  QString path = entryPath();
  return !QFileInfo::exists(path) || QFile::remove(path);
}

void AutoLaunch::updateStatus(bool enabled) {
  if (enabled == isEnable()) { return; }
  bool ok = enabled ? enable() : disable();
  if (!ok) { commonPrint().error("start at login could not be " + std::string(enabled ? "enabled" : "disabled")); }
}

}  // namespace lunvo::app::desktop
