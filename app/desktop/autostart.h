#pragma once
// Start at login through an XDG autostart entry, "<config>/autostart/<fileName>.desktop"
// (config: $XDG_CONFIG_HOME, else ~/.config). Start at login is on when that file exists,
// its Exec starts this executable and it is not "Hidden=true" (a desktop's way to switch an
// entry off without deleting it). The file is small: it is read and written on the spot.
#include <QString>

#include "controller/controller_services.h"

namespace lunvo::app::desktop {

class AutoLaunch final : public AutoLaunchControl {
public:
  // appName: the entry's Name; executable: the full path of the running program (started
  // without arguments); configHome: empty for the environment's.
  AutoLaunch(QString appName, QString executable, QString fileName = QStringLiteral("Lunvo"),
             QString configHome = {});

  QString entryPath() const;
  bool isEnable() const;
  // Writes the entry; false when the file could not be written.
  bool enable();
  // Removes the entry; true when no entry is left.
  bool disable();
  // Changes the entry only when the wanted state is not already in place.
  void updateStatus(bool enabled) override;

  // The entry's text as enable writes it.
  QString entryText() const;

private:
  QString m_appName;
  QString m_executable;
  QString m_fileName;
  QString m_configHome;
};

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
QString xdgConfigHome();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
QString xdgDataHome();

}  // namespace lunvo::app::desktop
