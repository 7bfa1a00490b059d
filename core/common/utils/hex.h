#pragma once
// Hexadecimal text of bytes: the one encoder and decoder behind content hashes, certificate
// fingerprints and identifiers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::common::utils {

// The value of one hexadecimal digit of either case; -1 for any other character.
int HexDigitValue(char c);

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);

// Digits of either case, decoded pair by pair from the left, so the first bad digit is
// reported ("invalid byte: U+0067 'g'", a non-printable byte without the quoted character)
// before an odd length ("odd length hex string").
[[nodiscard]] Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace lunvo::common::utils
