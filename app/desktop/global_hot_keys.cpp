/*
 * Grabs keys on an X connection of its own and runs a callback when a grabbed combination is
 * pressed. registerHotKey goes from HID usage to keysym to keycodes and grabs each keycode once
 * per lock combination, keeping all of the grabs or none. Events come in through drain, called by
 * the socket notifier and once after the grab checks of a registration, and handle compares each
 * press with m_keys. Both sides rely on the same m_numLockMask: registration adds the lock bits
 * and handle takes them out again.
 */
#include "desktop/global_hot_keys.h"

#include <algorithm>
#include <cstdlib>

#include <QSocketNotifier>
#include <QTimer>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "desktop/hot_key_table.h"

namespace lunvo::app::desktop {
namespace {
constexpr std::uint32_t kNumLockKeysym = 0xff7f;
// The state of a key event also carries pointer buttons above these eight bits; without this mask
// a held mouse button would prevent a match.
constexpr std::uint16_t kModifierBits = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 |
                                        XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

// One keysym can sit on several keycodes, and all of them are returned. The list from xcb ends
// with XCB_NO_SYMBOL and must be freed here; repeated keycodes are dropped so that each is grabbed
// once per modifier set.
std::vector<std::uint8_t> keycodesOf(xcb_key_symbols_t* symbols, std::uint32_t keysym) {
  std::vector<std::uint8_t> out;
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
  if (!codes) { return out; }
  for (xcb_keycode_t* k = codes; *k != XCB_NO_SYMBOL; ++k) {
    if (std::find(out.begin(), out.end(), *k) == out.end()) { out.push_back(*k); }
  }
  std::free(codes);
  return out;
}

// The modifier bit Num Lock sits on (usually Mod2); 0 when it has none.
std::uint16_t numLockMask(xcb_connection_t* c, xcb_key_symbols_t* symbols) {
  std::vector<std::uint8_t> numLock = keycodesOf(symbols, kNumLockKeysym);
  xcb_get_modifier_mapping_reply_t* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
  if (!reply) { return 0; }
  std::uint16_t mask = 0;
  xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply);
  int perModifier = reply->keycodes_per_modifier;
  // The map has eight rows of perModifier keycodes, and the row number is the bit number: Num Lock
  // in row 4 gives 1 << 4 = 16, which is Mod2.
  for (int mod = 0; mod < 8 && mask == 0; ++mod) {
    for (int i = 0; i < perModifier; ++i) {
      xcb_keycode_t k = map[mod * perModifier + i];
      // Keycode 0 marks an unused slot in a row.
      if (k != 0 && std::find(numLock.begin(), numLock.end(), k) != numLock.end()) {
        mask = static_cast<std::uint16_t>(1u << mod);
        break;
      }
    }
  }
  std::free(reply);
  return mask;
}
}  // namespace

std::unique_ptr<GlobalHotKeys> GlobalHotKeys::open(const QString& display) {
  int screenNumber = 0;
  QByteArray name = display.toLocal8Bit();
  xcb_connection_t* c = xcb_connect(display.isEmpty() ? nullptr : name.constData(), &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    // xcb reports a failed connect through a connection in the error state, which still has to be
    // released.
    if (c) { xcb_disconnect(c); }
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen the display name selects; rem reaches 0 when there is no such screen.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) { xcb_screen_next(&it); }
  if (it.rem == 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  // The constructor is private, which rules out make_unique. From here on the object owns the
  // connection.
  return std::unique_ptr<GlobalHotKeys>(new GlobalHotKeys(c, it.data->root));
}

// The members are initialised in the order of their declaration, and numLockMask needs m_symbols
// to be ready.
GlobalHotKeys::GlobalHotKeys(xcb_connection_t* connection, std::uint32_t root)
    : m_connection(connection),
      m_symbols(xcb_key_symbols_alloc(connection)),
      m_root(root),
      m_numLockMask(numLockMask(connection, m_symbols)),
      m_notifier(new QSocketNotifier(xcb_get_file_descriptor(connection), QSocketNotifier::Read, this)) {
  connect(m_notifier, &QSocketNotifier::activated, this, &GlobalHotKeys::drain);
}

GlobalHotKeys::~GlobalHotKeys() {
  // Ungrabbing and freeing the symbols come before the disconnect, as the ungrab requests still
  // need the connection.
  unregisterAll();
  xcb_key_symbols_free(m_symbols);
  xcb_disconnect(m_connection);
}

bool GlobalHotKeys::registerHotKey(const std::string& id, std::int64_t usbHidUsage,
                                   const std::set<KeyboardModifier>& modifiers, std::function<void()> onKeyDown) {
  if (!connected()) { return false; }
  auto keysym = keysymForUsbHidUsage(usbHidUsage);
  auto mask = modifierMask(modifiers);
  if (!keysym || !mask) { return false; }
  std::vector<std::uint8_t> keycodes = keycodesOf(m_symbols, *keysym);
  if (keycodes.empty()) { return false; }
  // Builds every combination of the lock bits by doubling the list for each lock. With Num Lock on
  // 16 and Caps Lock on 2 it grows from {0} to {0, 16} to {0, 16, 2, 18}, so each keycode takes
  // four grabs.
  std::vector<std::uint16_t> locks = {0};
  for (std::uint16_t lock : {m_numLockMask, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK)}) {
    // A lock without a bit, or one the hot key itself requires, adds no variants.
    if (lock == 0 || (*mask & lock) != 0) { continue; }
    for (std::size_t i = 0, n = locks.size(); i < n; ++i) { locks.push_back(locks[i] | lock); }
  }
  std::vector<Grab> grabs;
  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint8_t keycode : keycodes) {
    for (std::uint16_t lock : locks) {
      Grab g{keycode, static_cast<std::uint16_t>(*mask | lock)};
      grabs.push_back(g);
      // The checked form ties a refusal to its cookie; otherwise the error would turn up among the
      // events. The asynchronous modes keep keyboard and pointer events flowing while the key is
      // down.
      cookies.push_back(xcb_grab_key_checked(m_connection, 1, m_root, g.modifiers, g.keycode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    }
  }
  // One round trip for the whole set: the checks are answered in order.
  std::vector<Grab> held;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    // A null result means the grab succeeded. cookies and grabs were filled in step, so index i
    // names the same grab in both.
    if (xcb_generic_error_t* e = xcb_request_check(m_connection, cookies[i])) {
      std::free(e);
    } else {
      held.push_back(grabs[i]);
    }
  }
  // The checks may have read key events into the queue, which the socket no longer announces.
  QTimer::singleShot(0, this, &GlobalHotKeys::drain);
  // A partly held set would work under some lock states and not under others, so one refusal gives
  // back the rest.
  if (held.size() != grabs.size()) {
    ungrab(held);
    return false;
  }
  m_keys.push_back(Key{id, std::move(grabs), *mask, std::move(keycodes), std::move(onKeyDown)});
  return true;
}

void GlobalHotKeys::ungrab(const std::vector<Grab>& grabs) {
  for (const Grab& g : grabs) { xcb_ungrab_key(m_connection, g.keycode, m_root, g.modifiers); }
  // Requests wait in xcb's buffer; the flush sends them now, so the keys become free for other
  // programs without waiting for later traffic.
  xcb_flush(m_connection);
}

void GlobalHotKeys::unregisterAll() {
  for (const Key& k : m_keys) { ungrab(k.grabs); }
  m_keys.clear();
}

bool GlobalHotKeys::connected() const { return !xcb_connection_has_error(m_connection); }

void GlobalHotKeys::drain() {
  if (!connected()) {
    // The X server went away: its socket stays readable at its end and would wake us for good.
    m_notifier->setEnabled(false);
    return;
  }
  // The queue is emptied completely, because the notifier reports only unread bytes on the socket,
  // not events xcb has already taken in. Each event is ours to free.
  while (xcb_generic_event_t* e = xcb_poll_for_event(m_connection)) {
    handle(e);
    std::free(e);
  }
}

void GlobalHotKeys::handle(const void* event) {
  const auto* generic = static_cast<const xcb_generic_event_t*>(event);
  // The top bit only marks events sent by another client, so it is removed before the type is
  // compared.
  std::uint8_t type = generic->response_type & 0x7f;
  if (type == XCB_MAPPING_NOTIFY) {
    // The layout changed; the refreshed table serves the keycode lookups of later registrations.
    xcb_refresh_keyboard_mapping(m_symbols,
                                 const_cast<xcb_mapping_notify_event_t*>(static_cast<const xcb_mapping_notify_event_t*>(event)));
    return;
  }
  if (type == XCB_KEY_RELEASE) {
    const auto* r = static_cast<const xcb_key_release_event_t*>(event);
    m_releaseTime[r->detail] = r->time;
    return;
  }
  if (type != XCB_KEY_PRESS) { return; }
  const auto* p = static_cast<const xcb_key_press_event_t*>(event);
  // A release at 5000 followed by a press at 5000 is a repeat, while a press at 5120 is a new one.
  // Zero stands for no release seen yet.
  if (m_releaseTime[p->detail] != 0 && m_releaseTime[p->detail] == p->time) { return; }  // auto-repeat
  // The callbacks are copied out first: one that calls unregisterAll would otherwise destroy
  // itself and the list being walked.
  std::vector<std::function<void()>> fire;
  for (const Key& k : m_keys) {
    // For Ctrl (4) with Num Lock on 16 lit, the state is 20; taking out the ignored bits 16 and 2
    // leaves 4, which matches. Caps Lock counts only when the hot key names it.
    std::uint16_t ignored = m_numLockMask | ((k.modifiers & XCB_MOD_MASK_LOCK) ? 0 : XCB_MOD_MASK_LOCK);
    std::uint16_t state = p->state & kModifierBits & static_cast<std::uint16_t>(~ignored);
    bool key = std::find(k.keycodes.begin(), k.keycodes.end(), p->detail) != k.keycodes.end();
    if (key && state == k.modifiers) { fire.push_back(k.onKeyDown); }
  }
  // A handler may change the registrations.
  for (auto& f : fire) { f(); }
}

}  // namespace lunvo::app::desktop
