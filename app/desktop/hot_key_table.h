#pragma once
// USB HID keyboard usages (page 7) to X keysyms, and the hot-key modifiers to X modifier
// masks. A usage may come bare (0x04 for A) or with its page in the upper half (0x00070004),
// the form the hot-key records store.
#include <cstdint>
#include <optional>
#include <set>

#include "common/enums.h"

namespace lunvo::app::desktop {

std::optional<std::uint32_t> keysymForUsbHidUsage(std::int64_t usage);
// None for a modifier X has no mask for (Fn never reaches the X server).
std::optional<std::uint16_t> modifierMask(KeyboardModifier modifier);
std::optional<std::uint16_t> modifierMask(const std::set<KeyboardModifier>& modifiers);

}  // namespace lunvo::app::desktop
