#pragma once
// The block crypts of KCP datagrams. A crypted datagram starts with a 16-byte random nonce and a
// CRC-32 (IEEE, little-endian) of everything after those 20 bytes; the whole datagram is then
// encrypted in place. Block ciphers run in CFB mode with full-block feedback from a fixed initial
// vector (the random nonce makes every datagram's stream differ); Salsa20 takes the first 8 bytes
// as its nonce and encrypts the rest; "xor" XORs with a key-derived table; "none" leaves the bytes
// as they are (nonce and checksum still go out).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <span>
#include <string>

#include "common/base/error.h"

namespace lunvo::transport::kcptun {

inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kCryptHeaderSize = 20;

class BlockCrypt {
public:
  virtual ~BlockCrypt() = default;
  // In place; any length (a final partial block is handled).
  virtual void Encrypt(std::span<uint8_t> data) = 0;
  virtual void Decrypt(std::span<uint8_t> data) = 0;
  // The bytes a datagram reserves before and after its KCP data for this crypt: the nonce and
  // checksum of the block crypts; an AEAD's nonce, and its tag after the data.
  virtual size_t HeaderSize() const { return kCryptHeaderSize; }
  virtual size_t TrailerSize() const { return 0; }
  // Seals a datagram whose first HeaderSize() and last TrailerSize() bytes are reserved.
  virtual void Seal(std::span<uint8_t> packet);
  // Opens a datagram in place; the data between header and trailer, or nothing when it does
  // not authenticate (block crypts: its checksum does not match).
  virtual std::optional<std::span<uint8_t>> Open(std::span<uint8_t> packet);
};
using BlockCryptPtr = std::unique_ptr<BlockCrypt>;

// A fresh crypt of the named kind with key. Names: "none", "xor", "tea", "xtea", "3des",
// "cast5", "blowfish", "twofish", "salsa20", "aes" (key length picks AES-128/192/256), and
// "aes-gcm" (16-byte key): AES-128-GCM, each datagram a random 12-byte nonce, the sealed data
// and its 16-byte tag, no checksum. Each instance is
// for one thread at a time.
Result<BlockCryptPtr> NewBlockCrypt(const std::string& kind, std::span<const uint8_t> key);
// The kinds NewBlockCrypt knows, in its table's order.
std::vector<std::string> BlockCryptKinds();

// The raw block encryption of Twofish (16 bytes in place), for known-answer checks.
void TwofishEncryptBlock(std::span<const uint8_t> key, uint8_t* block);

// PBKDF2 with HMAC-SHA1.
std::vector<uint8_t> Pbkdf2Sha1(std::span<const uint8_t> password, std::span<const uint8_t> salt, int iterations,
                                size_t length);

// Seals a datagram whose first kCryptHeaderSize bytes are reserved: random nonce, checksum,
// encryption (the crypt's Seal; an AEAD: random nonce, sealed data, tag).
inline void SealPacket(BlockCrypt& crypt, std::span<uint8_t> packet) { crypt.Seal(packet); }
// Opens a datagram in place; gives the part after the crypt header, or nothing when it is too
// short or its checksum does not match.
inline std::optional<std::span<uint8_t>> OpenPacket(BlockCrypt& crypt, std::span<uint8_t> packet) {
  return crypt.Open(packet);
}

// CRC-32 with a reflected polynomial: 0xEDB88320 (IEEE) or 0x82F63B78 (Castagnoli).
uint32_t Crc32Reflected(std::span<const uint8_t> data, uint32_t poly);
uint32_t Crc32Ieee(std::span<const uint8_t> data);

}  // namespace lunvo::transport::kcptun
