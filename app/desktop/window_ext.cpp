/*
 * Turns termination signals, a session manager's commit request and a returning tray host into two
 * method names, and hands each to the registered listeners through handleMethodCall. Signals take
 * a longer way: the handler puts a byte in a process-wide pipe, a socket notifier sees it, and
 * readSignals makes the call from the event loop. The pipe's descriptors also tell whether some
 * manager already owns the signals.
 */
#include "desktop/window_ext.h"

#include <algorithm>
#include <csignal>

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <fcntl.h>
#include <unistd.h>

#include "desktop/tray_host_watcher.h"

namespace lunvo::app::desktop {
namespace {
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};
// Same index as kSignals; filled on installing, read back by the destructor.
struct sigaction g_previous[std::size(kSignals)];

void onSignal(int signal) {
  // The write may change errno while the interrupted code is about to read its own, so the old
  // value is put back.
  int saved = errno;
  char byte = static_cast<char>(signal);
  // Async-signal-safe; a full pipe already holds an unread request to end.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}
}  // namespace

WindowExtManager::WindowExtManager(QObject* parent) : QObject(parent) {}

WindowExtManager::~WindowExtManager() {
  if (!m_ownsSignals) { return; }
  // Handlers go first: one running after the close would write to a dead or reused descriptor. The
  // notifier goes before the descriptor it watches.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) { ::sigaction(kSignals[i], &g_previous[i], nullptr); }
  delete m_signalNotifier;
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void WindowExtManager::addListener(WindowExtListener* listener) { m_listeners.push_back(listener); }

void WindowExtManager::removeListener(WindowExtListener* listener) { std::erase(m_listeners, listener); }

void WindowExtManager::handleMethodCall(const QString& method) {
  if (method == QLatin1String("taskbarCreated")) {
    for (WindowExtListener* l : m_listeners) { l->onTaskbarCreated(); }
  } else if (method == QLatin1String("shouldTerminate")) {
    for (WindowExtListener* l : m_listeners) { l->onShouldTerminate(); }
  }
}

bool WindowExtManager::watchTerminationSignals() {
  if (m_ownsSignals) { return true; }
  if (g_pipe[0] >= 0) { return false; }
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) { return false; }
  m_ownsSignals = true;
  m_signalNotifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(m_signalNotifier, &QSocketNotifier::activated, this, &WindowExtManager::readSignals);
  // Pipe and notifier exist before the first handler is installed, so the earliest signal has
  // somewhere to write.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &sa, &g_previous[i]);
  }
  return true;
}

void WindowExtManager::readSignals() {
  char buf[64];
  bool any = false;
  // Empties the non-blocking pipe until read fails: SIGTERM and SIGINT arriving before one turn of
  // the loop give two bytes but one call.
  while (::read(g_pipe[0], buf, sizeof buf) > 0) { any = true; }
  if (any) { handleMethodCall(QStringLiteral("shouldTerminate")); }
}

void WindowExtManager::watchSessionEnd(QGuiApplication& app) {
  // aboutToQuit is not one of them: it follows the application's own quit, which the exit
  // path itself asks for.
  connect(&app, &QGuiApplication::commitDataRequest, this,
          [this](QSessionManager&) { handleMethodCall(QStringLiteral("shouldTerminate")); });
}

bool WindowExtManager::watchTrayHost(const QString& display, std::chrono::milliseconds interval) {
  m_trayHost = TrayHostWatcher::open(display, interval);
  if (!m_trayHost) { return false; }
  connect(m_trayHost.get(), &TrayHostWatcher::hostAppeared, this,
          [this]() { handleMethodCall(QStringLiteral("taskbarCreated")); });
  return true;
}

void WindowExtManager::watchTrayAvailability(std::function<bool()> available, std::chrono::milliseconds interval) {
  delete m_availabilityTimer;
  m_availabilityTimer = new QTimer(this);
  m_availabilityTimer->setInterval(interval);
  // Asked once before the function is moved into the lambda. Answers true, false, true give one
  // call, at the third.
  auto last = std::make_shared<bool>(available());
  connect(m_availabilityTimer, &QTimer::timeout, this, [this, available = std::move(available), last]() {
    bool now = available();
    bool appeared = now && !*last;
    *last = now;
    if (appeared) { handleMethodCall(QStringLiteral("taskbarCreated")); }
  });
  m_availabilityTimer->start();
}

}  // namespace lunvo::app::desktop
