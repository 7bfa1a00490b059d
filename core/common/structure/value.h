#pragma once
// The decoder's view of input values. Internal to the package; a header of its own so the
// reading of scalars can be tested directly.

#include <cstdint>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace lunvo::common::structure::detail {

enum class InputKind : std::uint8_t { Null, Bool, Int, Uint, Float, String, List, Map };

// One input value as the YAML core schema reads it: a plain scalar 443 is an Int, 1e3 a
// Float, true a Bool, ~ or null a Null; a quoted or !!str scalar is always a String. Integers
// that fit 64 signed bits are Int, larger ones Uint.
struct Input {
  InputKind kind = InputKind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string_view text;  // String: the node's own scalar
};

Input Classify(const YAML::Node& node);
// Reads a plain scalar by the core schema's rules (kind String when nothing else fits).
Input ResolvePlain(std::string_view text);

bool IsNil(const YAML::Node& node);
// Messages name inputs by kind ("int", "string", "slice") or by type ("[]interface {}").
std::string_view InputKindName(const Input& in);
std::string InputTypeName(const YAML::Node& node, const Input& in);
// A value in its default printed form, for map entry names such as headers[Host].
std::string PrintValue(const YAML::Node& node);

}  // namespace lunvo::common::structure::detail
