/*
 * Reads the arguments after the program name in one pass, sorting each into a valued option, a
 * switch, an unknown option or a link. A problem is only recorded in error and the pass goes on,
 * so a later message replaces an earlier one and rejected values may still sit in their fields.
 * Rules that span several options wait until the loop has ended, so their order on the command
 * line doesn't matter.
 */
#include "shell_options.h"

#include <QStringList>

namespace lunvo::app::ui {

ShellOptions parseShellOptions(const QStringList& arguments) {
  ShellOptions o;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    auto value = [&](const char* name, QString& into) {
      // The '=' is part of the match: --screen-argument=5 cannot be taken for --screen, and a bare
      // --route ends up as an unknown option.
      const QString prefix = QString::fromLatin1(name) + '=';
      if (!a.startsWith(prefix)) { return false; }
      into = a.mid(prefix.size());
      if (into.isEmpty()) { o.error = QString::fromLatin1(name) + " needs a value"; }
      return true;
    };
    if (value("--route", o.route) || value("--locale", o.locale) || value("--screen", o.screen) || value("--screen-argument", o.screenArgument) || value("--grab-screen", o.grabName) ||
        value("--grab-to", o.grabDir) || value("--report-items", o.reportItems)) {
      continue;
    }
    if (QString delay; value("--grab-delay", delay)) {
      bool ok = false;
      o.grabDelayMs = delay.toInt(&ok);
      if (!ok || o.grabDelayMs < 0 || o.grabDelayMs > 60000) { o.error = "--grab-delay takes 0 to 60000 ms"; }
      continue;
    }
    if (QString names; value("--grab-click", names)) {
      o.grabClicks = names.split(',', Qt::SkipEmptyParts);
      continue;
    }
    if (QString size; value("--window-size", size)) {
      const QStringList wh = size.split('x');
      // Missing or non-numeric parts become 0 and fail the range check: 800x600 passes, 800 alone
      // gives a height of 0.
      const int w = wh.value(0).toInt(), h = wh.value(1).toInt();
      // Kept within what a display of the tests can hold.
      if (wh.size() != 2 || w < 320 || h < 320 || w > 3840 || h > 2160) {
        o.error = "--window-size takes WIDTHxHEIGHT, 320 to 3840 by 320 to 2160";
      }
      o.windowSize = QSize(w, h);
      continue;
    }
    if (a == "--grab-tray-menu") {
      o.grabTrayMenu = true;
    } else if (a == "--report-first-frame") {
      o.reportFirstFrame = true;
    } else if (a.startsWith("--")) {
      o.error = "unknown option " + a;
    } else {
      o.link = a;
    }
  }
  if (o.error.isEmpty() && (!o.grabName.isEmpty() || o.grabTrayMenu) && o.grabDir.isEmpty()) {
    o.error = "--grab-screen and --grab-tray-menu need --grab-to=DIR";
  }
  if (o.error.isEmpty() && o.grabTrayMenu && o.grabName.isEmpty()) { o.grabName = "tray-menu"; }
  return o;
}

}  // namespace lunvo::app::ui
