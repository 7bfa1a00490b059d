#pragma once
// Range texts of the XHTTP settings: "N" or "A-B" (decimal, blanks allowed around the numbers,
// 0 <= A <= B), and the uniform draw from such a range.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/base/error.h"

namespace lunvo::transport::xhttp {

struct Range {
  int64_t Min = 0;
  int64_t Max = 0;
  // Min when Min == Max, else uniformly from Min to Max inclusive (not for secrets).
  int64_t Rand() const;
  bool operator==(const Range&) const = default;
};

// Parses text, or def when text is blank. Errors: the number reader's, or "invalid range: %s".
Result<Range> ParseRange(std::string_view text, std::string_view def);

// A uniform integer from lo to hi inclusive from the shared non-cryptographic source.
int64_t RandBetween(int64_t lo, int64_t hi);
// Uniform in [0, 1).
double RandUnit();
// n bytes from the cryptographic source; false when it failed.
bool CryptoRandom(std::span<uint8_t> out);

}  // namespace lunvo::transport::xhttp
