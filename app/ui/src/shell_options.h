#pragma once
// The command line of the application. A plain start takes no options; the last argument that
// is not an option is an incoming link handed over to the running instance. The grab and
// report options exist for the tests and the start-up benchmark only.
#include <optional>

#include <QSize>
#include <QString>
#include <QStringList>

namespace lunvo::app::ui {

struct ShellOptions {
  QSize windowSize;          // --window-size=WxH: a window of that size (screen tests of wide layouts)
  QString link;              // an incoming link ("lunvo://install-config?url=..."), or empty
  QString route;             // --route=PATH: a page opened over the first one once the frame is up
  QString locale;            // --locale=NAME: the catalogue's locale instead of the setting's
  QString screen;            // --screen=PATH: a screen (a .qml file under qml/, without ".qml")
                             // shown over the first page once the frame is up
  QString screenArgument;    // --screen-argument=TEXT: the screen's `argument` (a page's trade number)
  QString grabName;          // --grab-screen=NAME: after the first frame, the window into NAME.png
  QString grabDir;           // --grab-to=DIR: where the picture goes
  int grabDelayMs = 300;     // --grab-delay=MS: how long after the first frame the picture is taken
  QStringList grabClicks;    // --grab-click=NAME,NAME...: before the picture, the visible item of each
                             // object name is activated in turn (its clicked() or tapped()), 1.5 s apart
  bool grabTrayMenu = false;  // --grab-tray-menu: the whole screen with the tray menu open instead
  QString reportItems;       // --report-items=FILE: the window's named items and their places, kept
                             // current in FILE (for the input-driven tests)
  bool reportFirstFrame = false;  // --report-first-frame: prints the first frame's time and memory, then quits
  QString error;             // an unknown option or a missing value
};

ShellOptions parseShellOptions(const QStringList& arguments);

}  // namespace lunvo::app::ui
