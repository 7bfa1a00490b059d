#pragma once
// HashType: the MD5 content hash by which providers tell whether downloaded or stored content
// changed; MapHash: the process-seeded text hash of the consistent-hashing balancer.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::common::utils {

class HashType {
public:
  static constexpr size_t kSize = 16;

  HashType() = default;  // all zero: no hash
  explicit HashType(const std::array<uint8_t, kSize>& md5) : md5_(md5) {}

  std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // 32 hexadecimal digits, either case. A text whose half length is not 16 fails with
  // "invalid hash length"; a failed decode leaves the hash unchanged.
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  // Exactly 16 bytes, else "invalid hash length".
  [[nodiscard]] Result<void> UnmarshalBinary(std::span<const uint8_t> data);
  static constexpr size_t Len() { return kSize; }
  bool IsValid() const;
  bool Equal(const HashType& other) const { return md5_ == other.md5_; }
  friend bool operator==(const HashType&, const HashType&) = default;

private:
  std::array<uint8_t, kSize> md5_{};
};

HashType MakeHash(std::span<const uint8_t> data);
HashType MakeHash(std::string_view data);

// Equal texts hash equally within one process; its seed is drawn at start, so values differ
// between processes and must never be stored.
uint64_t MapHash(std::string_view text);

}  // namespace lunvo::common::utils
