/*
 * Renders a proxy chain for display, with the carrying proxy in brackets after the outermost name.
 */
#include "constant/chain.h"

#include <fmt/format.h>

namespace lunvo::constant {

std::string Chain::String() const {
  switch (size()) {
    case 0: return {};
    case 1: return front();
    default: return fmt::format("{}[{}]", back(), front());
  }
}

}  // namespace lunvo::constant
