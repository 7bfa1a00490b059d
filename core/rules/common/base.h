#pragma once
// What every simple rule kind shares: no rule providers, and the text helpers for the payloads.

#include <string>
#include <string_view>
#include <vector>

#include "constant/rule.h"

namespace lunvo::rules::common {

class Base : public constant::Rule {
public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// Lower case of UTF-8 text, letter by letter (non-ASCII letters too; invalid bytes are kept).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under simple Unicode case folding ("Chrome.exe" equals "chrome.exe").
bool EqualFold(std::string_view a, std::string_view b);

// "payloadRule error": the payload of a port or address rule cannot be read.
const Error& ErrPayload();

}  // namespace lunvo::rules::common
