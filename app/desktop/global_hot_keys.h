#pragma once
// System-wide hot keys on X11: each is a passive grab of its key (xcb_grab_key on the root
// window) with its modifiers, grabbed once more for every combination of Num Lock and Caps
// Lock (unless Caps Lock is one of its modifiers), so a lit lock light does not switch the
// key off. Key presses arrive on the connection's own socket; auto-repeat while the key is
// held does not fire again.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "common/enums.h"

class QSocketNotifier;
struct xcb_connection_t;
struct _XCBKeySymbols;  // xcb_key_symbols_t

namespace lunvo::app::desktop {

class GlobalHotKeys final : public QObject {
  Q_OBJECT
public:
  // None when the display cannot be opened.
  static std::unique_ptr<GlobalHotKeys> open(const QString& display = {});
  ~GlobalHotKeys() override;

  // False when the key has no keycode here, a modifier has no X mask, or the X server refused
  // the grab (another client holds it); nothing of it stays grabbed then.
  bool registerHotKey(const std::string& id, std::int64_t usbHidUsage, const std::set<KeyboardModifier>& modifiers,
                      std::function<void()> onKeyDown);
  void unregisterAll();
  std::size_t size() const { return m_keys.size(); }
  // False once the X server has gone.
  bool connected() const;

private:
  struct Grab {
    std::uint8_t keycode;
    std::uint16_t modifiers;
  };
  struct Key {
    std::string id;
    std::vector<Grab> grabs;
    std::uint16_t modifiers;
    std::vector<std::uint8_t> keycodes;
    std::function<void()> onKeyDown;
  };

  GlobalHotKeys(xcb_connection_t* connection, std::uint32_t root);
  void ungrab(const std::vector<Grab>& grabs);
  void drain();
  void handle(const void* event);

  xcb_connection_t* m_connection;
  _XCBKeySymbols* m_symbols;
  std::uint32_t m_root;
  std::uint16_t m_numLockMask;
  QSocketNotifier* m_notifier;
  std::vector<Key> m_keys;
  // Time of the last release per keycode: X auto-repeat sends a release and a press with the
  // same time stamp.
  std::uint32_t m_releaseTime[256] = {};
};

}  // namespace lunvo::app::desktop
