/*
 * Carries out what the controller and the header ask of the window and turns window events into
 * the WindowEvents callbacks, skipping those that aren't set. attach() has to come first: before
 * it, and once the window is destroyed, m_window is null and no window is touched. Showing and
 * hiding go together with resuming and pausing the renderer, and the event filter relies on that
 * pause to drop frame requests.
 */
#include "main_window.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include "render_control.h"

namespace lunvo::app::ui {

MainWindow::MainWindow(RenderControl& render, QObject* parent) : QObject(parent), m_render(render) {
  connect(&m_render, &RenderControl::runningChanged, this, [this] {
    // The frame the pause held back, at once.
    if (m_window && m_render.running()) { m_window->requestUpdate(); }
  });
}

// Only the height gives way: an area 800 high gives 390 x 800, one 1080 high gives 390 x 844. An
// empty area gives the full size.
QSize windowSizeFor(const QRect& available) {
  if (available.isEmpty()) { return {kWindowWidth, kWindowHeight}; }
  return {kWindowWidth, std::min(kWindowHeight, available.height())};
}

void MainWindow::attach(QQuickWindow* window) {
  m_window = window;
  if (!window) { return; }
  window->setFlags(Qt::Window | Qt::FramelessWindowHint);
  window->setTitle(QString::fromUtf8("Lunvo加速"));
  centre();
  window->installEventFilter(this);
  connect(window, &QWindow::activeChanged, this, [this] {
    if (!m_window) { return; }
    if (m_window->isActive()) {
      if (m_events.focus) { m_events.focus(); }
    } else if (m_events.blur) {
      m_events.blur();
    }
  });
  connect(window, &QWindow::windowStateChanged, this, [this](Qt::WindowState state) {
    if (state == Qt::WindowMinimized && m_events.minimize) { m_events.minimize(); }
  });
  connect(window, &QQuickWindow::frameSwapped, this, &MainWindow::frameDrawn);
}

void MainWindow::centre() {
  if (!m_window) { return; }
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  // The pointer may be on no known screen; then the primary one serves.
  if (!screen) { screen = QGuiApplication::primaryScreen(); }
  if (!screen) { return; }
  const QRect area = screen->availableGeometry();
  m_window->setScreen(screen);
  // A display lower than the window's height gets a lower window: what was below its edge
  // could never be reached.
  const QSize size = windowSizeFor(area);
  m_window->resize(size);
  m_window->setMinimumSize(size);
  m_window->setMaximumSize(size);  // not resizable, not maximizable
  // The area's own origin is added because it needn't be 0: with x 1920 and width 1920 the window
  // lands at 1920 + (1920 - 390) / 2 = 2685.
  m_window->setPosition(area.x() + (area.width() - size.width()) / 2,
                        area.y() + std::max(0, (area.height() - size.height()) / 2));
}

std::optional<bool> MainWindow::isVisible() {
  // No window to ask is a different answer from a hidden window.
  if (!m_window) { return std::nullopt; }
  return m_window->isVisible();
}

void MainWindow::show() {
  // Resumed before the window appears, as eventFilter() swallows update requests while paused.
  m_render.resume();
  if (!m_window) { return; }
  if (m_window->windowState() & Qt::WindowMinimized) {
    m_window->showNormal();
  } else {
    m_window->show();
  }
  m_window->raise();
  m_window->requestActivate();
}

void MainWindow::hide() {
  m_render.pause();
  if (m_window) { m_window->hide(); }
}

void MainWindow::exit(int status) {
  // QCoreApplication::exit() has no effect before the event loop runs, so the status is also kept
  // for exitRequested() and exitStatus().
  m_exitStatus = status;
  QCoreApplication::exit(status);
}

bool MainWindow::isAlwaysOnTop() const { return m_window && (m_window->flags() & Qt::WindowStaysOnTopHint); }

void MainWindow::setAlwaysOnTop(bool on) {
  if (!m_window) { return; }
  // Read before the flag changes, so that a window hidden on purpose isn't shown below.
  const bool visible = m_window->isVisible();
  m_window->setFlag(Qt::WindowStaysOnTopHint, on);
  // Changing the flags may unmap the window on some window managers.
  if (visible && !m_window->isVisible()) { m_window->show(); }
}

void MainWindow::minimize() {
  if (m_window) { m_window->showMinimized(); }
}

void MainWindow::startDragging() {
  if (m_window) { m_window->startSystemMove(); }
}

void MainWindow::requestClose() {
  if (m_events.close) { m_events.close(); }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched != m_window) { return QObject::eventFilter(watched, event); }
  switch (event->type()) {
    case QEvent::UpdateRequest:
      // No frame is built or drawn while paused; resuming asks for one again.
      if (m_render.isPaused()) { return true; }
      break;
    case QEvent::Close:
      // The window never closes by itself: the controller decides.
      event->ignore();
      requestClose();
      return true;
    case QEvent::Enter:
    case QEvent::HoverMove:
    case QEvent::MouseMove:
      // Only reported: the event still goes on to the window.
      if (m_events.hover) { m_events.hover(); }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace lunvo::app::ui
