#include "desktop/hot_key_table.h"

#include <array>
#include <utility>

#include <xcb/xproto.h>

namespace lunvo::app::desktop {
namespace {
// Keysym values of X11/keysymdef.h.
constexpr std::pair<std::uint16_t, std::uint32_t> kNamedKeys[] = {
    {0x28, 0xff0d},  // Return
    {0x29, 0xff1b},  // Escape
    {0x2A, 0xff08},  // BackSpace
    {0x2B, 0xff09},  // Tab
    {0x2C, 0x0020},  // space
    {0x2D, 0x002d},  // minus
    {0x2E, 0x003d},  // equal
    {0x2F, 0x005b},  // bracketleft
    {0x30, 0x005d},  // bracketright
    {0x31, 0x005c},  // backslash
    {0x32, 0x005c},  // non-US hash: the same key as backslash on ISO boards
    {0x33, 0x003b},  // semicolon
    {0x34, 0x0027},  // apostrophe
    {0x35, 0x0060},  // grave
    {0x36, 0x002c},  // comma
    {0x37, 0x002e},  // period
    {0x38, 0x002f},  // slash
    {0x39, 0xffe5},  // Caps_Lock
    {0x46, 0xff61},  // Print
    {0x47, 0xff14},  // Scroll_Lock
    {0x48, 0xff13},  // Pause
    {0x49, 0xff63},  // Insert
    {0x4A, 0xff50},  // Home
    {0x4B, 0xff55},  // Prior
    {0x4C, 0xffff},  // Delete
    {0x4D, 0xff57},  // End
    {0x4E, 0xff56},  // Next
    {0x4F, 0xff53},  // Right
    {0x50, 0xff51},  // Left
    {0x51, 0xff54},  // Down
    {0x52, 0xff52},  // Up
    {0x53, 0xff7f},  // Num_Lock
    {0x54, 0xffaf},  // KP_Divide
    {0x55, 0xffaa},  // KP_Multiply
    {0x56, 0xffad},  // KP_Subtract
    {0x57, 0xffab},  // KP_Add
    {0x58, 0xff8d},  // KP_Enter
    {0x62, 0xffb0},  // KP_0
    {0x63, 0xffae},  // KP_Decimal
    {0x64, 0x003c},  // less (the key left of Z on ISO boards)
    {0x65, 0xff67},  // Menu
    {0x67, 0xffbd},  // KP_Equal
};
}  // namespace

std::optional<std::uint32_t> keysymForUsbHidUsage(std::int64_t usage) {
  if (usage > 0xFFFF) {
    if ((usage >> 16) != 0x07) { return std::nullopt; }  // another usage page
    usage &= 0xFFFF;
  }
  if (usage >= 0x04 && usage <= 0x1D) { return 0x61 + static_cast<std::uint32_t>(usage - 0x04); }  // a-z
  if (usage >= 0x1E && usage <= 0x26) { return 0x31 + static_cast<std::uint32_t>(usage - 0x1E); }  // 1-9
  if (usage == 0x27) { return 0x30; }                                                              // 0
  if (usage >= 0x3A && usage <= 0x45) { return 0xffbe + static_cast<std::uint32_t>(usage - 0x3A); }  // F1-F12
  if (usage >= 0x68 && usage <= 0x73) { return 0xffca + static_cast<std::uint32_t>(usage - 0x68); }  // F13-F24
  if (usage >= 0x59 && usage <= 0x61) { return 0xffb1 + static_cast<std::uint32_t>(usage - 0x59); }  // KP_1-KP_9
  for (const auto& [u, sym] : kNamedKeys) {
    if (u == usage) { return sym; }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> modifierMask(KeyboardModifier modifier) {
  switch (modifier) {
    case KeyboardModifier::alt: return XCB_MOD_MASK_1;
    case KeyboardModifier::capsLock: return XCB_MOD_MASK_LOCK;
    case KeyboardModifier::control: return XCB_MOD_MASK_CONTROL;
    case KeyboardModifier::meta: return XCB_MOD_MASK_4;
    case KeyboardModifier::shift: return XCB_MOD_MASK_SHIFT;
    case KeyboardModifier::fn: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> modifierMask(const std::set<KeyboardModifier>& modifiers) {
  std::uint16_t mask = 0;
  for (KeyboardModifier m : modifiers) {
    auto bit = modifierMask(m);
    if (!bit) { return std::nullopt; }
    mask |= *bit;
  }
  return mask;
}

}  // namespace lunvo::app::desktop
