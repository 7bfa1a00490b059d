#pragma once
// Watches who owns the XEmbed system-tray selection "_NET_SYSTEM_TRAY_S<screen>" on its own
// X connection. The owner is asked again every interval without waiting for the answer: the
// reply is collected at the next tick, so the event loop never blocks on the X server.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

class QTimer;
struct xcb_connection_t;

namespace lunvo::app::desktop {

class TrayHostWatcher final : public QObject {
  Q_OBJECT
public:
  // None when the display cannot be opened.
  static std::unique_ptr<TrayHostWatcher> open(const QString& display, std::chrono::milliseconds interval);
  ~TrayHostWatcher() override;

Q_SIGNALS:
  // A tray host took the selection after the first look (a host that was already there at
  // the start is not an appearance).
  void hostAppeared();

private:
  TrayHostWatcher(xcb_connection_t* connection, std::uint32_t selection, std::chrono::milliseconds interval);
  void tick();

  xcb_connection_t* m_connection;
  std::uint32_t m_selection;
  QTimer* m_timer;
  std::optional<unsigned int> m_pending;  // sequence of the request in flight
  std::optional<std::uint32_t> m_owner;   // none before the first answer
};

}  // namespace lunvo::app::desktop
