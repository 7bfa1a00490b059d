/*
 * Turns the text of a table mode into an uplink and downlink pair and back into one canonical
 * text. Case and surrounding blanks are ignored, and NormalizeASCIIMode relies on ParseASCIIMode
 * for all checking.
 */
#include "transport/sudoku/mode.h"

#include <fmt/format.h>

#include "common/base/strings.h"

namespace lunvo::transport::sudoku {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// "" for a text that names no mode.
std::string_view token(std::string_view t) {
  // Empty text counts as entropy, so "up_ascii_down_" gives ascii up and entropy down. The result
  // views a constant, not the local string, and so outlives this call.
  const std::string s = AsciiLower(trimSpace(t));
  if (s == "ascii" || s == "prefer_ascii") return kModeASCII;
  if (s.empty() || s == "entropy" || s == "prefer_entropy") return kModeEntropy;
  return {};
}

}  // namespace

Result<std::pair<std::string, std::string>> ParseASCIIMode(std::string_view mode) {
  const std::string m = AsciiLower(trimSpace(mode));
  if (m == "ascii" || m == "prefer_ascii") return std::pair{std::string(kModeASCII), std::string(kModeASCII)};
  if (m.empty() || m == "entropy" || m == "prefer_entropy") {
    return std::pair{std::string(kModeEntropy), std::string(kModeEntropy)};
  }
  if (m.starts_with("up_")) {
    // A view into m, which must stay alive while the parts are read.
    const std::string_view rest = std::string_view(m).substr(3);
    const auto cut = rest.find("_down_");
    if (cut != std::string_view::npos) {
      const auto up = token(rest.substr(0, cut));
      const auto down = token(rest.substr(cut + 6));
      if (!up.empty() && !down.empty()) return std::pair{std::string(up), std::string(down)};
    }
  }
  return Fail(fmt::format("invalid ascii mode: {}", mode));
}

Result<std::string> NormalizeASCIIMode(std::string_view mode) {
  auto p = ParseASCIIMode(mode);
  if (!p) return Fail(p.error());
  // Equal directions shrink to the short form: "up_ascii_down_ascii" becomes "prefer_ascii".
  if (p->first == p->second) return p->first == kModeASCII ? "prefer_ascii" : "prefer_entropy";
  return "up_" + p->first + "_down_" + p->second;
}

}  // namespace lunvo::transport::sudoku
