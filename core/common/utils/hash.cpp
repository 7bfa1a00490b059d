#include "common/utils/hash.h"

#include <openssl/evp.h>

#include "common/maphash/maphash.h"

namespace lunvo::common::utils {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error invalidByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return Error::New(fmt::format("invalid byte: U+{:04X} '{}'", u, c));
  return Error::New(fmt::format("invalid byte: U+{:04X}", u));
}

// Decodes pairs first, so a bad digit is reported before an odd length.
Result<void> decodeHex(std::string_view text, std::span<uint8_t> out) {
  const size_t pairs = text.size() / 2;
  for (size_t i = 0; i < pairs; ++i) {
    const int hi = hexValue(text[2 * i]);
    if (hi < 0) return Fail(invalidByte(text[2 * i]));
    const int lo = hexValue(text[2 * i + 1]);
    if (lo < 0) return Fail(invalidByte(text[2 * i + 1]));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    if (hexValue(text.back()) < 0) return Fail(invalidByte(text.back()));
    return Fail("odd length hex string");
  }
  return {};
}

const maphash::Seed& processSeed() {
  static const maphash::Seed seed = maphash::MakeSeed();
  return seed;
}

}  // namespace

std::string HashType::String() const {
  std::string out;
  out.reserve(2 * kSize);
  for (uint8_t b : md5_) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

Result<void> HashType::UnmarshalText(std::string_view text) {
  if (text.size() / 2 != kSize) return Fail("invalid hash length");
  std::array<uint8_t, kSize> decoded{};
  if (auto r = decodeHex(text, decoded); !r) return r;
  md5_ = decoded;
  return {};
}

Result<void> HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != kSize) return Fail("invalid hash length");
  std::copy(data.begin(), data.end(), md5_.begin());
  return {};
}

bool HashType::IsValid() const {
  for (uint8_t b : md5_) {
    if (b != 0) return true;
  }
  return false;
}

HashType MakeHash(std::span<const uint8_t> data) {
  std::array<uint8_t, HashType::kSize> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr);
  return HashType(digest);
}

HashType MakeHash(std::string_view data) {
  return MakeHash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

uint64_t MapHash(std::string_view text) { return maphash::Comparable(processSeed(), text); }

}  // namespace lunvo::common::utils
