#pragma once
// The one application window: 390 logical pixels wide and 844 high, or as high as the
// display's available area when that is lower (the pages scroll), frameless under the views'
// own 40 px header, centred on the display under the pointer, never resized by the user. Closing it is a request the
// controller decides (hide to the tray or exit); while rendering is paused its frame requests
// are dropped, and the first frame after resuming is asked for at once.
#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

#include "app_bridge.h"
#include "controller/controller_services.h"

#include <QQuickWindow>

namespace lunvo::app::ui {

class RenderControl;

inline constexpr int kWindowWidth = 390;
inline constexpr int kWindowHeight = 844;
inline constexpr int kHeaderHeight = 40;

// The window's size on a display whose available area is `available`.
QSize windowSizeFor(const QRect& available);

// What the window reports to the window manager of the root (focus, minimise, close, hover).
struct WindowEvents {
  std::function<void()> close;
  std::function<void()> focus;
  std::function<void()> blur;
  std::function<void()> minimize;
  std::function<void()> hover;
};

class MainWindow final : public QObject, public WindowControl, public AppSystem, public HeaderActions {
  Q_OBJECT
public:
  explicit MainWindow(RenderControl& render, QObject* parent = nullptr);

  // Takes the window the views made and applies the window options; it stays hidden.
  void attach(QQuickWindow* window);
  QQuickWindow* window() const { return m_window; }
  void setEvents(WindowEvents events) { m_events = std::move(events); }
  const WindowEvents& events() const { return m_events; }

  // WindowControl
  std::optional<bool> isVisible() override;
  void show() override;
  void hide() override;
  // AppSystem: exit ends the event loop with the status (at once, if it is not running yet).
  void exit(int status) override;
  void back() override { hide(); }
  bool exitRequested() const { return m_exitStatus.has_value(); }
  int exitStatus() const { return m_exitStatus.value_or(0); }
  // HeaderActions
  bool isAlwaysOnTop() const override;
  void setAlwaysOnTop(bool on) override;
  void minimize() override;
  void startDragging() override;
  void requestClose() override;

Q_SIGNALS:
  // Every frame the window has drawn.
  void frameDrawn();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void centre();

  RenderControl& m_render;
  QPointer<QQuickWindow> m_window;
  WindowEvents m_events;
  std::optional<int> m_exitStatus;
};

}  // namespace lunvo::app::ui
