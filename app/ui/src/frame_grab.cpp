#include "frame_grab.h"

#include <time.h>

#include <cstdio>

#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMetaMethod>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include "item_tree_check.h"
#include "main_window.h"
#include "platform/log.h"
#include "tray_icon.h"

namespace lunvo::app::ui {

long residentKiB() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) { return 0; }
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) { return line.mid(6).trimmed().split(' ').value(0).toLong(); }
  }
  return 0;
}

FrameGrab::FrameGrab(ShellOptions options, MainWindow& window, TrayIcon& tray, std::function<void(int)> done,
                     QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_window(window), m_tray(tray), m_done(std::move(done)) {
  if (enabled()) { connect(&m_window, &MainWindow::frameDrawn, this, &FrameGrab::onFirstFrame); }
  // A picture shows the window at rest: the pointer, which a bare X server leaves at the
  // screen's centre over the window, goes to a corner, so no row shows a hover.
  if (!m_options.grabName.isEmpty() && !m_options.grabTrayMenu) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) { QCursor::setPos(screen, screen->geometry().bottomRight()); }
  }
}

void FrameGrab::onFirstFrame() {
  if (m_seen) { return; }
  m_seen = true;
  if (m_options.reportFirstFrame) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    std::printf("first-frame-realtime-ns=%lld rss-kib=%ld\n", ns, residentKiB());
    std::fflush(stdout);
    if (m_options.grabName.isEmpty()) {
      QTimer::singleShot(0, this, [this] { m_done(0); });
      return;
    }
  }
  // Let the fonts and images of the first frame settle (and a screen's data arrive) before the
  // picture is taken.
  QTimer::singleShot(m_options.grabDelayMs, this, [this] {
    if (m_options.grabTrayMenu) {
      openTrayMenu(0);
    } else {
      clickNext(0);
    }
  });
}

void FrameGrab::grabWindow() {
  QImage image = m_window.window() ? m_window.window()->grabWindow() : QImage();
  QDir().mkpath(m_options.grabDir);
  const QString path = QDir(m_options.grabDir).filePath(m_options.grabName + ".png");
  const bool ok = !image.isNull() && image.save(path);
  commonPrint().log("grab: " + path.toStdString() + (ok ? " written" : " failed"));
  // The picture shows what was drawn; the item tree says whether it can be read.
  const QStringList findings = checkItemTree(m_window.window(), m_options.grabName);
  for (const QString& finding : findings) { commonPrint().error("layout: " + finding.toStdString()); }
  m_done(ok && findings.isEmpty() ? 0 : 1);
}

namespace {
// The visible item of that name, searched through the window's items and its popups.
QQuickItem* findVisible(QQuickItem* root, const QString& name) {
  if (!root || !root->isVisible()) { return nullptr; }
  if (root->objectName() == name && root->width() > 0 && root->height() > 0) { return root; }
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findVisible(child, name)) { return found; }
  }
  return nullptr;
}
}  // namespace

void FrameGrab::clickNext(int index) {
  QQuickWindow* window = m_window.window();
  if (index >= m_options.grabClicks.size() || !window) {
    grabWindow();
    return;
  }
  const QString& name = m_options.grabClicks[index];
  QQuickItem* item = findVisible(window->contentItem(), name);
  if (!item) {
    commonPrint().error("grab: no visible item " + name.toStdString() + " to click");
    m_done(1);
    return;
  }
  // The item's own activation: a control's clicked() or a row's tapped(), as a press and
  // release on it would emit.
  const QMetaObject* meta = item->metaObject();
  const int signal = meta->indexOfSignal("clicked()") >= 0 ? meta->indexOfSignal("clicked()") : meta->indexOfSignal("tapped()");
  if (signal < 0) {
    commonPrint().error("grab: " + name.toStdString() + " has no clicked() or tapped() to click");
    m_done(1);
    return;
  }
  meta->method(signal).invoke(item, Qt::DirectConnection);
  QTimer::singleShot(1500, this, [this, index] { clickNext(index + 1); });
}

void FrameGrab::openTrayMenu(int attempt) {
  QSystemTrayIcon* icon = m_tray.icon();
  QMenu* menu = m_tray.menu();
  // The tray host embeds the icon a moment after it was shown.
  if (!icon || !menu || icon->geometry().isEmpty()) {
    if (attempt >= 50) {
      commonPrint().log("grab: the tray icon never appeared");
      m_done(1);
      return;
    }
    QTimer::singleShot(100, this, [this, attempt] { openTrayMenu(attempt + 1); });
    return;
  }
  menu->popup(icon->geometry().bottomLeft());
  QTimer::singleShot(500, this, &FrameGrab::grabScreen);
}

void FrameGrab::grabScreen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  QImage image = screen ? screen->grabWindow(0).toImage() : QImage();
  QDir().mkpath(m_options.grabDir);
  const QString path = QDir(m_options.grabDir).filePath(m_options.grabName + ".png");
  const bool ok = !image.isNull() && image.save(path);
  commonPrint().log("grab: " + path.toStdString() + (ok ? " written" : " failed"));
  if (m_tray.menu()) { m_tray.menu()->hide(); }
  m_done(ok ? 0 : 1);
}

}  // namespace lunvo::app::ui
