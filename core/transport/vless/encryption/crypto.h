#pragma once
// The ciphers of the VLESS encryption layer: the counter-nonce AEAD of its records and
// handshake, the AES-CTR keystream that masks keys and record headers, their key derivations
// (BLAKE3 derive-key), and the record header check.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/base/error.h"

namespace lunvo::transport::vless::encryption {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kOverhead = 16;
using Nonce = std::array<uint8_t, kNonceSize>;
inline constexpr Nonce kMaxNonce = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Whether the processor has AES instructions: clients then use AES-256-GCM, else
// ChaCha20-Poly1305.
bool HasAESHardware();

// AES-256-GCM or ChaCha20-Poly1305 with a 96-bit big-endian counter as nonce. One object serves
// one direction.
class Aead {
public:
  Aead(std::span<const uint8_t, 32> key, bool useAES);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // out.size() == plain.size() + 16; out may start at plain.data(). Without an explicit nonce,
  // Nonce is first incremented (all ones wraps to zero) and the new value is used.
  [[nodiscard]] Result<void> Seal(std::span<uint8_t> out, std::span<const uint8_t> plain,
                                  std::span<const uint8_t> ad = {}, const Nonce* nonce = nullptr);
  // out.size() == sealed.size() - 16 (sealed holds at least the tag); out may start at
  // sealed.data(). A wrong tag is ErrOpen().
  [[nodiscard]] Result<void> Open(std::span<uint8_t> out, std::span<const uint8_t> sealed,
                                  std::span<const uint8_t> ad = {}, const Nonce* nonce = nullptr);
  bool UsesAES() const { return aes_; }

  Nonce nonce{};  // the counter; the value of the last record sealed or opened

private:
  const Nonce& next(const Nonce* given);
  void* ctx_;
  bool aes_;
};
using AeadPtr = std::unique_ptr<Aead>;

// "cipher: message authentication failed".
const Error& ErrOpen();

// The AEAD whose key is BLAKE3 derive_key(context, key) (32 bytes).
AeadPtr NewAEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES);

// AES-256-CTR; Xor masks (or unmasks) bytes with the next bytes of the keystream.
class Ctr {
public:
  Ctr(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> iv);
  ~Ctr();
  Ctr(const Ctr&) = delete;
  Ctr& operator=(const Ctr&) = delete;
  void Xor(std::span<uint8_t> b);

private:
  void* ctx_;
};
using CtrPtr = std::unique_ptr<Ctr>;

// The keystream whose key is BLAKE3 derive_key("VLESS", key).
CtrPtr NewCTR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv);

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMaxPlain = 8192;     // a writer's largest record
inline constexpr size_t kMinBody = 17;        // a reader's bounds on the body length
inline constexpr size_t kMaxBody = 17000;

// The length field of a header whose first bytes are 23, 3, 3; 0 for any other.
size_t HeaderLength(std::span<const uint8_t, kHeaderSize> h);
// The body length of a record header: 23, 3, 3 and a length from 17 to 17000; else an error
// that wraps ErrInvalidHeader() and shows the five bytes.
[[nodiscard]] Result<size_t> DecodeHeader(std::span<const uint8_t, kHeaderSize> h);
// "invalid header".
const Error& ErrInvalidHeader();
// "new handshake needed": a 0-RTT attempt met a server that did not know its ticket.
const Error& ErrNewHandshakeNeeded();

// "[1 2 3]": bytes as decimal numbers in square brackets.
std::string ByteList(std::span<const uint8_t> b);

}  // namespace lunvo::transport::vless::encryption
