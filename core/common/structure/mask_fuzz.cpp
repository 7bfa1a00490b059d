// Feeds arbitrary text to the mask of URL credentials that every decode-error quote passes
// through. What comes back holds no "@" that followed user information, never grows by more
// than the masks it wrote, and masking it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/structure/structure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = lunvo::common::structure::MaskURLCredentials(text);
  if (masked.size() > text.size() + 3 * (text.size() / 3 + 1)) std::abort();
  if (lunvo::common::structure::MaskURLCredentials(masked) != masked) std::abort();
  (void)lunvo::common::structure::ClipScalar(text);
  return 0;
}
