// The Base64 forms share links are written in, over the engine's one codec.
#include "common/base/base64.h"

#include "common/convert/convert.h"

namespace lunvo::common::convert {

Result<std::string> DecodeBase64(std::string_view text, Alphabet alphabet, bool padded) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Each character carries 6 bits, so a last group of one character cannot hold a byte: "abcde" (5
  // characters) fails in both forms, while "YQ" (2) passes as unpadded.
  if (padded ? clean.size() % 4 != 0 : clean.size() % 4 == 1) return Fail("illegal base64 data: length");
  const Base64Mode mode{.alphabet = alphabet == Alphabet::Std ? Base64Alphabet::Std : Base64Alphabet::URL,
                        .padding = padded ? Base64Padding::Required : Base64Padding::None};
  Base64Error err;
  auto out = lunvo::DecodeBase64(clean, mode, &err);
  if (!out) {
    if (err.kind == Base64Error::Kind::Length) return Fail("illegal base64 data: length");
    // The codec sees clean, not text, so the position counts without line breaks and can be lower
    // than the offset in the caller's input.
    return Failf("illegal base64 data at input byte {}", err.at);
  }
  return std::move(*out);
}

Result<std::string> TryDecodeBase64(std::string_view text) {
  size_t len = 0;
  for (char c : text) len += (c != '\r' && c != '\n');
  // Line breaks are left out of the count because DecodeBase64 drops them too: "Y\r\nQ==" counts
  // as 4 and so takes the padded form.
  const bool padded = len % 4 == 0;
  for (Alphabet a : {Alphabet::Std, Alphabet::URL}) {
    if (auto r = DecodeBase64(text, a, padded)) return r;
  }
  return Fail("invalid base64-encoded string");
}

Result<std::string> tryDecodeBase64(std::string_view text) {
  if (auto r = DecodeBase64(text, Alphabet::Std, false)) return r;
  return DecodeBase64(text, Alphabet::Std, true);
}

std::string urlSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace lunvo::common::convert
