#pragma once
// Table types: which byte layout (ASCII or entropy) each direction of a Sudoku stream uses.

#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"

namespace lunvo::transport::sudoku {

inline constexpr std::string_view kModeASCII = "ascii";
inline constexpr std::string_view kModeEntropy = "entropy";

// (uplink, downlink), each "ascii" or "entropy"; fails with "invalid ascii mode: %s" showing
// the text as passed.
Result<std::pair<std::string, std::string>> ParseASCIIMode(std::string_view mode);
// "prefer_ascii", "prefer_entropy" or "up_<up>_down_<down>".
Result<std::string> NormalizeASCIIMode(std::string_view mode);

}  // namespace lunvo::transport::sudoku
