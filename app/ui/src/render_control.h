#pragma once
// Stops producing frames while the window is out of sight. A pause takes effect 15 s after the
// last request (the window losing focus, the application going to the background), so quick
// switches never stop rendering; any sign of the user (focus, hover, showing the window, a tray
// click) resumes at once. While paused, the window's frame requests are dropped and the views'
// animations and timers, bound to `running`, stand still.
#include <chrono>
#include <functional>

#include <QObject>

namespace lunvo::app {
class Debouncer;
}

namespace lunvo::app::ui {

class RenderControl final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
public:
  static constexpr std::chrono::milliseconds kPauseDelay{15000};

  explicit RenderControl(Debouncer& debouncer, QObject* parent = nullptr);
  ~RenderControl() override;

  bool running() const { return !m_paused; }
  bool isPaused() const { return m_paused; }

  // Pauses 15 s from now unless resumed meanwhile; a further pause restarts the 15 s.
  Q_INVOKABLE void pause();
  // Cancels a pending pause and resumes at once.
  Q_INVOKABLE void resume();
  // Wakes now and goes quiet again 15 s later.
  Q_INVOKABLE void active();

Q_SIGNALS:
  void runningChanged();

private:
  void doPause();
  void doResume();

  Debouncer& m_debouncer;
  bool m_paused = false;
};

}  // namespace lunvo::app::ui
