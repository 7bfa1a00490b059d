#pragma once
// Registers the application as the desktop's handler of its link scheme: a desktop entry in
// "<data>/applications" with MimeType "x-scheme-handler/<scheme>" and Exec "<executable> %u",
// and the default in "<config>/mimeapps.list". Both are written by us; nothing is run.
#include <QString>

namespace lunvo::app::desktop {

struct SchemeHandlerPaths {
  QString dataHome;    // empty: $XDG_DATA_HOME or ~/.local/share
  QString configHome;  // empty: $XDG_CONFIG_HOME or ~/.config
};

// The entry's file name: "lunvo.desktop".
QString schemeHandlerFileName();
// Writes the entry (again when the executable moved) and makes it the scheme's default,
// keeping every other line of mimeapps.list. False when a file could not be written.
bool installSchemeHandler(const QString& appName, const QString& executable, const SchemeHandlerPaths& paths = {});
// The text of mimeapps.list with "x-scheme-handler/<scheme>=<entry>" set in
// "[Default Applications]" (the group is added when missing); other lines stay as they were.
QString withDefaultHandler(const QString& mimeapps, const QString& mimeType, const QString& entry);

}  // namespace lunvo::app::desktop
