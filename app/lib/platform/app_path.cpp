/*
 * Works out where the application keeps its files and whether its program folder can be changed by
 * ordinary users. Paths are only composed here; no folder is created. Profile ids are checked
 * before they become part of a path.
 */
#include "platform/app_path.h"

#include <sys/stat.h>

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace lunvo::app {

// Accepts 1 to 32 ASCII digits. With no dots or slashes possible, an id such as "../x" cannot lead
// out of the folder it is placed in.
bool isValidProfileId(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

AppPath::AppPath()
    : m_dataDir(QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath("Lunvo")),
      m_downloadDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)),
      m_executableDir(QCoreApplication::applicationDirPath()),
      m_runtimeDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)) {}

AppPath::AppPath(QString dataDir, QString downloadDir, QString executableDir, QString runtimeDir)
    : m_dataDir(std::move(dataDir)),
      m_downloadDir(std::move(downloadDir)),
      m_executableDir(std::move(executableDir)),
      m_runtimeDir(std::move(runtimeDir)) {}

QString AppPath::profilesPath() const { return QDir(m_dataDir).filePath("profiles"); }

Result<QString> AppPath::getProfilePath(const std::string& id) const {
  if (!isValidProfileId(id)) { return std::unexpected("invalid profile id \"" + id + "\""); }
  return QDir(profilesPath()).filePath(QString::fromStdString(id) + ".yaml");
}

Result<QString> AppPath::getProvidersPath(const std::string& id) const {
  if (!isValidProfileId(id)) { return std::unexpected("invalid profile id \"" + id + "\""); }
  return QDir(QDir(m_dataDir).filePath("providers")).filePath(QString::fromStdString(id));
}

QString AppPath::lockFilePath() const { return QDir(m_dataDir).filePath("Movetta.lock"); }
QString AppPath::sharedPreferencesPath() const { return QDir(m_dataDir).filePath("shared_preferences.json"); }
QString AppPath::corePath() const { return QDir(m_executableDir).filePath("LunvoCore"); }
QString AppPath::helperPath() const { return QDir(m_executableDir).filePath("LunvoHelperService"); }

bool AppPath::isPortable() const {
  // Worked out on the first call and then kept, so later permission changes are not noticed by
  // this object.
  if (!m_isPortable) { m_isPortable = isPortableFolder(m_executableDir); }
  return *m_isPortable;
}

// Gives false only if the folder and each parent up to "/" belong to root and are not writable by
// group or others. A failed stat counts as portable.
bool isPortableFolder(const QString& folder) {
  if (folder.isEmpty()) { return true; }
  QString path = QDir(folder).absolutePath();
  while (true) {
    struct stat st {};
    if (::stat(path.toLocal8Bit().constData(), &st) != 0) { return true; }
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) { return true; }
    // Tested after the stat so that "/" itself is checked too; without this exit the loop would
    // not end, as the parent of "/" is "/".
    if (path == "/") { return false; }
    path = QFileInfo(path).path();
  }
}

AppPath& appPath() {
  // Built on the first call, which needs an existing QCoreApplication for the executable's folder.
  static AppPath path;
  return path;
}

}  // namespace lunvo::app
