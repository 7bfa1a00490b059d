/*
 * Computes MD5 digests as HashType values, converts them to and from hex text and raw bytes, and
 * hashes text with a per-process seed. Both Unmarshal methods check the length first and write the
 * digest last, so a failure leaves the old value in place.
 */
#include "common/utils/hash.h"

#include <openssl/evp.h>

#include "common/maphash/maphash.h"
#include "common/utils/hex.h"

namespace lunvo::common::utils {

namespace {

// The local static is initialised once, on the first call, even when several threads arrive
// together. MapHash depends on getting this same seed back.
const maphash::Seed& processSeed() {
  static const maphash::Seed seed = maphash::MakeSeed();
  return seed;
}

}  // namespace

std::string HashType::String() const { return HexEncode(md5_); }

Result<void> HashType::UnmarshalText(std::string_view text) {
  // The halving lets 33 characters through as well as 32. HexDecode then rejects the odd text, so
  // what reaches the copy is 16 bytes.
  if (text.size() / 2 != kSize) return Fail("invalid hash length");
  auto decoded = HexDecode(text);  // a bad digit is reported before an odd length
  if (!decoded) return Fail(decoded.error());
  std::copy(decoded->begin(), decoded->end(), md5_.begin());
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
