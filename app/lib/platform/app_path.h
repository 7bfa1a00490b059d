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
  // True when no uninstaller lies beside the executable.
  bool isPortable() const;

private:
  QString m_dataDir;
  QString m_downloadDir;
  QString m_executableDir;
  QString m_runtimeDir;
  mutable std::optional<bool> m_isPortable;  // computed once, at first use
};

bool isValidProfileId(std::string_view id);

AppPath& appPath();

}  // namespace lunvo::app
