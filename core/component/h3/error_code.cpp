/*
 * Attaches an HTTP/3 code to an error as a tagged detail and looks it up again by the same tag.
 */
#include "component/h3/error_code.h"

#include <memory>

namespace lunvo::component::h3 {
namespace {
// The address is the key and the value is not read; being local to this file, it pairs only with
// the uint64_t stored by H3Error, which the cast in H3ErrorCode depends on.
const char kTag = 0;
}  // namespace

Error H3Error(std::string text, uint64_t code, Error cause) {
  return Error::Tagged(std::move(text), &kTag, std::move(cause), std::make_shared<const uint64_t>(code));
}

std::optional<uint64_t> H3ErrorCode(const Error& e) {
  Error tagged = e.FindTag(&kTag);
  if (!tagged || !tagged.Detail()) return std::nullopt;
  return *static_cast<const uint64_t*>(tagged.Detail().get());
}

}  // namespace lunvo::component::h3
