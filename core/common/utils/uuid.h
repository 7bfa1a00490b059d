#pragma once
// UUIDs: random (version 4) identifiers for connections, contexts, proxies and sessions, and the
// name-based (version 5) mapping of any user-given text to a UUID.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace lunvo::common::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};  // byte 0 first

  // The 8-4-4-4-12 form in lower-case hexadecimal.
  std::string String() const;
  uint8_t Version() const { return bytes[6] >> 4; }
  friend bool operator==(const UUID&, const UUID&) = default;
};

// 16 bytes from the system's cryptographic random source with the version-4 and variant bits.
UUID NewUUIDV4();
// SHA-1 of the namespace's 16 bytes followed by name, cut to 16 bytes, with the version-5 and
// variant bits.
UUID NewUUIDV5(const UUID& ns, std::string_view name);

// Accepts, with hexadecimal digits in either case: the 36-character form with "-" at 8, 13, 18
// and 23; 32 bare digits; either of these inside "{" "}"; either after "urn:uuid:".
[[nodiscard]] Result<UUID> ParseUUID(std::string_view text);

// The UUID text itself when text is one, else the version-5 UUID of text under the all-zero
// namespace, so the same text always maps to the same UUID.
UUID UUIDMap(std::string_view text);

}  // namespace lunvo::common::utils
