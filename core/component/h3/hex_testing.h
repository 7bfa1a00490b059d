#pragma once
// Test support: bytes from hex text ("02 07 01 04"; blanks ignored), as the wire tables of the
// HTTP/3 and capsule tests write them.

#include <cstdint>
#include <string_view>
#include <vector>

namespace lunvo::component::h3::testing {

inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') continue;
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    ++i;
  }
  return out;
}

}  // namespace lunvo::component::h3::testing
