#pragma once
// Profile-wide switches that the control plane sets from the configuration.

#include <atomic>

namespace lunvo::component::profile {

// Whether the proxy chosen in each selector group is saved to and restored from the cache
// file. On at start-up; the control plane sets it from "store-selected" on every profile
// update, from any thread.
std::atomic<bool>& StoreSelected();

}  // namespace lunvo::component::profile
