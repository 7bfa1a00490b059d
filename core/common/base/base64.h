#pragma once
// Base64 (RFC 4648): the one encoder and decoder of the engine. Callers differ in what they
// accept (padding required or absent, line breaks, either alphabet, stray bits in the last
// group), so each states its form as a Base64Mode; what a mode accepts is fixed here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lunvo {

enum class Base64Alphabet {
  Std,     // "+/"
  URL,     // "-_"
  Either,  // both, even mixed in one text
};

enum class Base64Padding {
  Required,  // the last group is filled to four characters with "="
  None,      // no "=" at all; a text of 4k+1 characters is too short
  Ignored,   // "=" is skipped wherever it stands
};

struct Base64Mode {
  Base64Alphabet alphabet = Base64Alphabet::Std;
  Base64Padding padding = Base64Padding::Required;
  bool skipLineBreaks = false;  // "\r" and "\n" are skipped wherever they stand
  bool canonical = false;       // the unused bits of the last group must be zero
};

// Where a text stops being Base64 of the mode.
struct Base64Error {
  enum class Kind {
    Byte,    // the byte at `at` cannot stand there
    Length,  // the text ends inside a group (`at` is its size)
  };
  Kind kind = Kind::Byte;
  std::size_t at = 0;
};

// Reads left to right and reports the first byte that cannot stand where it does. With
// padding required and line breaks not skipped, "=" is padding only where it ends the text.
std::optional<std::string> DecodeBase64(std::string_view text, Base64Mode mode, Base64Error* err = nullptr);

// Std or URL alphabet (Either encodes as Std), "=" padding when padded.
std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Std, bool padded = true);
std::string EncodeBase64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Std,
                         bool padded = true);
std::string EncodeBase64(std::span<const std::byte> bytes, Base64Alphabet alphabet = Base64Alphabet::Std,
                         bool padded = true);

}  // namespace lunvo
