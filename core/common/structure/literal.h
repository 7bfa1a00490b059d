#pragma once
// Literal codecs of the decoder: numbers in the configuration language's literal syntax, the
// exponent form of reals, quoting for messages, base64 and case folding. Internal to the package.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lunvo::common::structure::detail {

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
