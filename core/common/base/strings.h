#pragma once
// ASCII case folding for protocol texts (scheme names, header values, enum names): bytes
// outside A-Z, UTF-8 included, pass unchanged whatever the process locale.

#include <string>
#include <string_view>

namespace lunvo {

char AsciiLower(char c);
std::string AsciiLower(std::string_view s);

}  // namespace lunvo
