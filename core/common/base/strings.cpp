/*
 * Folds capitals by arithmetic, 'Q' to 'q'; the string overload works on a copy.
 */
#include "common/base/strings.h"

namespace lunvo {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

}  // namespace lunvo
