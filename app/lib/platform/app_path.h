#pragma once
// Every file and folder the application uses. On Linux the data directory follows the XDG
// base directories ("$XDG_DATA_HOME/Lunvo"), the control socket lives under the runtime
// directory, and the core binary "LunvoCore" sits beside the application's executable.
#include <optional>

#include <QString>

#include "common/json.h"

namespace lunvo::app {

class AppPath {
public:
  // Looks the directories up from the environment.
  AppPath();
  // Fixed directories (tests, portable set-ups).
  AppPath(QString dataDir, QString downloadDir, QString executableDir, QString runtimeDir);

  QString homeDirPath() const { return m_dataDir; }
  QString profilesPath() const;
  // Profile ids are decimal digits; anything else is refused before a path is built, so an id
  // can never name a file outside the profiles folder.
  Result<QString> getProfilePath(const std::string& id) const;
  Result<QString> getProvidersPath(const std::string& id) const;
  QString lockFilePath() const;
  QString sharedPreferencesPath() const;
  QString downloadDirPath() const { return m_downloadDir; }
  QString executableDirPath() const { return m_executableDir; }
  QString runtimeDirPath() const { return m_runtimeDir; }
  QString corePath() const;
  QString helperPath() const;
  // True when the executable's folder is not an installed location: it, or a folder above it,
  // is not root's or is writable by others (isPortableFolder).
  bool isPortable() const;

private:
  QString m_dataDir;
  QString m_downloadDir;
  QString m_executableDir;
  QString m_runtimeDir;
  mutable std::optional<bool> m_isPortable;  // computed once, at first use
};

bool isValidProfileId(std::string_view id);

// True unless the folder and every folder above it are owned by root and writable by nobody
// else. Then neither a script beside the application nor a core copied from its folder could
// be trusted with root's rights, and TUN cannot be authorised.
bool isPortableFolder(const QString& folder);

AppPath& appPath();

}  // namespace lunvo::app
