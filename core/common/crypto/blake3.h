#pragma once
// BLAKE3: the plain hash, the keyed hash and key derivation, with extendable output. OpenSSL 3
// and libsodium do not carry it, so it is written here from the algorithm's definition
// (portable code, no SIMD). Its users hash short inputs (keys, salts), so speed is secondary.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lunvo::common::crypto {

class Blake3 {
public:
  static constexpr size_t kKeyLen = 32;
  static constexpr size_t kOutLen = 32;

  // The plain hash.
  Blake3();
  // The keyed hash (a 32-byte key).
  explicit Blake3(std::span<const uint8_t, kKeyLen> key);
  // Key derivation: the hasher for key material under a context text.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> in);
  // Fills all of out with the output; a longer out starts with the bytes a shorter one gives.
  // The hasher stays usable: Finalize does not change its state.
  void Finalize(std::span<uint8_t> out) const;

private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t blockLen = 0;
    uint8_t blocksCompressed = 0;
    uint32_t flags = 0;
    size_t Len() const { return size_t(blocksCompressed) * 64 + blockLen; }
  };
  struct Output {
    std::array<uint32_t, 8> cv;
    std::array<uint32_t, 16> block;
    uint64_t counter;
    uint32_t blockLen;
    uint32_t flags;
    std::array<uint32_t, 8> ChainingValue() const;
    void RootBytes(std::span<uint8_t> out) const;
  };

  Blake3(const std::array<uint32_t, 8>& key, uint32_t flags);
  static void chunkUpdate(ChunkState& cs, std::span<const uint8_t> in);
  static Output chunkOutput(const ChunkState& cs);
  Output parentOutput(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) const;
  void pushChunk(std::array<uint32_t, 8> cv, uint64_t totalChunks);

  std::array<uint32_t, 8> key_;
  uint32_t flags_;
  ChunkState chunk_;
  // One chaining value per tree level (at most 54 for inputs below 2^64 bytes).
  std::array<std::array<uint32_t, 8>, 54> stack_{};
  size_t stackLen_ = 0;
};

// One-call forms with the default 32-byte output.
std::array<uint8_t, 32> Blake3Hash(std::span<const uint8_t> in);
std::array<uint8_t, 32> Blake3KeyedHash(std::span<const uint8_t, 32> key, std::span<const uint8_t> in);
// derive_key(context, key material) with out.size() bytes of output.
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace lunvo::common::crypto
