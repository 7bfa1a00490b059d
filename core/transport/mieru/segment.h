#pragma once
// The mieru wire format over a stream: keys, segment metadata and the sealed segment layout.
//
// Key: hashed = SHA-256(password | 0x00 | user name); the key of a time slot is
// PBKDF2-HMAC-SHA256(hashed, salt = SHA-256(slot as 8 bytes big-endian), 64 rounds, 32 bytes),
// where the slot is the Unix time rounded to the nearest 120 s. A server tries the slot of its
// own clock and the two beside it, so clocks may differ by about two minutes.
//
// Stream layout, each direction on its own: the first segment starts with a 24-byte nonce
// (20 random bytes and a 4-byte user hint, SHA-256(user name | the 20 bytes)[0..4]); every AEAD
// operation of that direction uses the nonce, which is then incremented (big-endian, the whole
// 24 bytes). A segment is
//   sealed metadata (32 bytes + 16-byte tag) | sealed payload (payload + 16-byte tag, absent
//   when the length is 0) | suffix padding (random, in the clear)
// with XChaCha20-Poly1305 and no additional data.
//
// Metadata (32 bytes, integers big-endian), for session segments (open/close request and
// response):
//   type | 0 | timestamp (4, Unix minutes) | session id (4) | sequence (4) | status (1) |
//   payload length (2) | suffix padding length (1) | zero (14)
// and for data and ack segments:
//   type | 0 | timestamp (4) | session id (4) | sequence (4) | unacknowledged sequence (4) |
//   window (2) | fragment (1) | prefix padding length (1, always 0 here) | payload length (2) |
//   suffix padding length (1) | zero (7)
// A metadata block whose type is unknown, whose zero bytes are not zero, whose payload is longer
// than kMaxPayload or whose timestamp is more than kMaxClockSkewMinutes away is refused.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::transport::mieru {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
inline constexpr size_t kMaxPayload = 16384;
inline constexpr size_t kMaxPadding = 255;
inline constexpr int64_t kKeySlotSeconds = 120;
inline constexpr int64_t kMaxClockSkewMinutes = 5;

using Key = std::array<uint8_t, kKeySize>;
using Nonce = std::array<uint8_t, kNonceSize>;

enum class SegmentType : uint8_t {
  CloseConnRequest = 0,
  CloseConnResponse = 1,
  OpenSessionRequest = 2,
  OpenSessionResponse = 3,
  CloseSessionRequest = 4,
  CloseSessionResponse = 5,
  DataClientToServer = 6,
  DataServerToClient = 7,
  AckClientToServer = 8,
  AckServerToClient = 9,
};
bool IsSessionType(SegmentType t);
bool IsDataOrAckType(SegmentType t);

struct Metadata {
  SegmentType type = SegmentType::DataClientToServer;
  uint32_t timestamp = 0;  // Unix minutes
  uint32_t session_id = 0;
  uint32_t seq = 0;
  uint8_t status = 0;        // session segments
  uint32_t unack_seq = 0;    // data and ack segments
  uint16_t window = 0;       // data and ack segments
  uint8_t fragment = 0;      // data and ack segments
  uint16_t payload_len = 0;
  uint8_t padding_len = 0;
  bool operator==(const Metadata&) const = default;
};

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m);
// "invalid segment type: %d", "metadata has non-zero reserved bytes", "payload too large: %d",
// "segment timestamp out of range" (against nowMinutes).
Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b, uint32_t nowMinutes);

std::array<uint8_t, 32> HashPassword(std::string_view user, std::string_view password);
// The key of the slot holding unixSeconds (rounded to the nearest slot).
Key DeriveKey(std::span<const uint8_t, 32> hashedPassword, int64_t unixSeconds);
// The three keys a server tries for a client's first segment: its own slot first, then the
// previous one, then the next.
std::array<Key, 3> CandidateKeys(std::span<const uint8_t, 32> hashedPassword, int64_t unixSeconds);
// The nearest slot start of unixSeconds.
int64_t KeySlot(int64_t unixSeconds);

// A fresh nonce carrying the user's hint.
Nonce NewNonce(std::string_view user);
bool HintMatches(const Nonce& n, std::string_view user);

// One direction's AEAD with its implicit nonce sequence.
class Cipher {
public:
  Cipher(const Key& key, const Nonce& nonce) : key_(key), nonce_(nonce) {}
  std::vector<uint8_t> Seal(std::span<const uint8_t> plain);
  // "cipher: message authentication failed" when the tag does not match; the nonce advances
  // only on success, so a failed trial with one key leaves the cipher as it was.
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> sealed);
  const Nonce& NextNonce() const { return nonce_; }

private:
  void advance();
  Key key_;
  Nonce nonce_;
};

// A whole segment (without the stream's leading nonce): metadata sealed, payload sealed,
// padding appended. m.payload_len and m.padding_len are set from payload and padding.
std::vector<uint8_t> SealSegment(Cipher& c, Metadata m, std::span<const uint8_t> payload,
                                 std::span<const uint8_t> padding);

}  // namespace lunvo::transport::mieru
