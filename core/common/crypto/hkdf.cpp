#include "common/crypto/hkdf.h"

#include <algorithm>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace lunvo::common::crypto {
namespace {

// HMAC() takes a null key to mean "the previous key" in some OpenSSL versions; an empty key is
// passed as a valid pointer with length 0, which HMAC pads to a block of zeros, as HKDF's
// empty salt requires.
const uint8_t kNoKey = 0;

void hmac(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t, kSha256Size> out) {
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kNoKey : data.data(), data.size(), out.data(), &n) == nullptr ||
      n != kSha256Size) {
    std::abort();  // only on allocation failure inside OpenSSL
  }
}

}  // namespace

std::array<uint8_t, kSha256Size> HkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  std::array<uint8_t, kSha256Size> prk;
  hmac(salt, ikm, prk);
  return prk;
}

Result<std::vector<uint8_t>> HkdfSha256Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                              std::size_t length) {
  if (length > 255 * kSha256Size) return Failf("hkdf: cannot expand to {} bytes", length);
  std::vector<uint8_t> out;
  out.reserve(length);
  std::array<uint8_t, kSha256Size> t{};
  std::vector<uint8_t> block;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    // T(i) = HMAC(prk, T(i-1) || info || i), with T(0) empty.
    block.assign(counter == 1 ? t.end() : t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    hmac(prk, block, t);
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(std::min(kSha256Size, length - out.size())));
  }
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

}  // namespace lunvo::common::crypto
