/*
 * Holds one process-wide atomic flag, initially true, returned by reference.
 */
#include "component/profile/profile.h"

namespace lunvo::component::profile {

std::atomic<bool>& StoreSelected() {
  static std::atomic<bool> store_selected{true};
  return store_selected;
}

}  // namespace lunvo::component::profile
