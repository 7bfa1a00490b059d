#pragma once
// The decoder's view of input values and the number and text codecs it needs. Internal to the
// package; exposed in a header so the codecs can be tested on their own.

#include <cstdint>
#include <optional>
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

// Integer literal parsing: optional sign (signed only), base prefix 0x 0b 0o or a leading 0
// for octal, "_" between digits. The error is "parsing \"<text>\": invalid syntax" or
// "parsing \"<text>\": value out of range" for the given width.
struct ParseError {
  std::string message;
  bool out_of_range = false;
};
std::optional<std::int64_t> ParseInt(std::string_view text, int bits, ParseError& err);
std::optional<std::uint64_t> ParseUint(std::string_view text, int bits, ParseError& err);
// Real literal: decimal or hexadecimal (with a p exponent), inf, infinity, nan in any case;
// rounded to 32 or 64 bits; beyond that width's range is an error.
std::optional<double> ParseFloat(std::string_view text, int bits, ParseError& err);
std::string RangeMessage(std::string_view value_text);
std::string QuoteText(std::string_view text);

// Shortest digits that read back to the same 64-bit real, in exponent form: 1.5E+00, 1E+06.
std::string FormatFloatE(double v);
// A real's default printed form (map entry names): shortest digits, exponent form when the
// decimal exponent is below -4 or at least 6: 1.5, 100000, 1e+06, 1e-05.
std::string FormatFloatG(double v);

// Standard base64 with "=" padding; line breaks are skipped. On failure the message names the
// offending input byte: "illegal base64 data at input byte N".
bool DecodeBase64(std::string_view text, std::string& out, std::string& err);

// Equality ignoring case by Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace lunvo::common::structure::detail
