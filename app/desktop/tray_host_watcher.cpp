/*
 * Polls the X server for the owner of the screen's system tray selection and emits hostAppeared
 * when a new owner shows up. open makes the connection and looks up the selection's atom, and from
 * then on tick reads the last answer and sends the next question without blocking the event loop.
 */
#include "desktop/tray_host_watcher.h"

#include <cstdlib>

#include <QTimer>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace lunvo::app::desktop {

std::unique_ptr<TrayHostWatcher> TrayHostWatcher::open(const QString& display, std::chrono::milliseconds interval) {
  int screen = 0;
  QByteArray name = display.toLocal8Bit();
  // A null name makes xcb use the DISPLAY variable. xcb also fills in the screen number, so screen
  // 0 gives _NET_SYSTEM_TRAY_S0.
  xcb_connection_t* c = xcb_connect(display.isEmpty() ? nullptr : name.constData(), &screen);
  if (!c || xcb_connection_has_error(c)) {
    // A failed connection is still an object that must be released.
    if (c) { xcb_disconnect(c); }
    return nullptr;
  }
  QByteArray atomName = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
  // One round trip at start.
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(atomName.size()), atomName.constData()), nullptr);
  if (!atom) {
    xcb_disconnect(c);
    return nullptr;
  }
  std::uint32_t selection = atom->atom;
  std::free(atom);
  return std::unique_ptr<TrayHostWatcher>(new TrayHostWatcher(c, selection, interval));
}

TrayHostWatcher::TrayHostWatcher(xcb_connection_t* connection, std::uint32_t selection,
                                 std::chrono::milliseconds interval)
    : m_connection(connection), m_selection(selection), m_timer(new QTimer(this)) {
  m_timer->setInterval(interval);
  connect(m_timer, &QTimer::timeout, this, &TrayHostWatcher::tick);
  m_timer->start();
  tick();
}

TrayHostWatcher::~TrayHostWatcher() { xcb_disconnect(m_connection); }

void TrayHostWatcher::tick() {
  // An xcb connection does not recover from an error, so polling ends for good.
  if (xcb_connection_has_error(m_connection)) {
    m_timer->stop();
    return;
  }
  if (m_pending) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (!xcb_poll_for_reply(m_connection, *m_pending, &reply, &error)) { return; }  // not yet: next tick
    m_pending.reset();
    std::free(error);
    if (reply) {
      std::uint32_t owner = static_cast<xcb_get_selection_owner_reply_t*>(reply)->owner;
      std::free(reply);
      // The first answer only sets the baseline. After that, none to 7 or 5 to 7 emits, while 5 to
      // none does not.
      bool appeared = m_owner && owner != XCB_NONE && owner != *m_owner;
      m_owner = owner;
      if (appeared) { Q_EMIT hostAppeared(); }
    }
  }
  m_pending = xcb_get_selection_owner(m_connection, m_selection).sequence;
  // xcb buffers requests, so without the flush the question might not leave before the next tick.
  xcb_flush(m_connection);
}

}  // namespace lunvo::app::desktop
