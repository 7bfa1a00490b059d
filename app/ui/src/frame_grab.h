#pragma once
// Test and benchmark hooks run after the first frame: saving the window (or, with the tray
// menu open, the whole screen) as a PNG, or printing how long the start took and how much
// memory it holds. Each ends the application afterwards through done.
#include <functional>

#include <QObject>

#include "shell_options.h"

namespace lunvo::app::ui {

class MainWindow;
class TrayIcon;

class FrameGrab final : public QObject {
  Q_OBJECT
public:
  FrameGrab(ShellOptions options, MainWindow& window, TrayIcon& tray, std::function<void(int status)> done,
            QObject* parent = nullptr);
  bool enabled() const { return !m_options.grabName.isEmpty() || m_options.reportFirstFrame; }

private:
  void onFirstFrame();
  void grabWindow();
  void clickNext(int index);
  void openTrayMenu(int attempt);
  void grabScreen();

  ShellOptions m_options;
  MainWindow& m_window;
  TrayIcon& m_tray;
  std::function<void(int)> m_done;
  bool m_seen = false;
};

// Resident memory of this process in KiB (0 when it cannot be read).
long residentKiB();

}  // namespace lunvo::app::ui
