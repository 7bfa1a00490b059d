#pragma once
// The mieru wire format over a stream: keys, segment metadata and the sealed segment layout.
//
// Key: hashed = SHA-256(password | 0x00 | user name); the key of a time slot is
// PBKDF2-HMAC-SHA256(hashed, salt = SHA-256(slot as 8 bytes big-endian), 64 rounds, 32 bytes),
// where the slot is the Unix time in seconds rounded to the nearest 120 s (the rounded seconds
// themselves, not a slot index). A server tries the slot of its own clock and the two beside it,
// so a client's clock may be two to four minutes off (by where in its slot the server's clock
// is).
//
// Stream layout, each direction on its own: the first segment starts with a 24-byte nonce
// (bytes 0-19 random, bytes 20-23 the user hint, SHA-256(user name | nonce bytes 0-15)[0..4]);
// every AEAD operation of that direction uses the nonce, which is then incremented (big-endian,
// the whole 24 bytes). A segment is
//   sealed metadata (32 bytes + 16-byte tag) | prefix padding (data and ack segments) |
//   sealed payload (payload + 16-byte tag, absent when the length is 0) | suffix padding
// with XChaCha20-Poly1305 and no additional data; both paddings are random bytes in the clear
// whose lengths the metadata gives.
//
// Metadata (32 bytes, integers big-endian), for session segments (open/close request and
// response):
//   type | unused | timestamp (4, Unix minutes) | session id (4) | sequence (4) | status (1) |
//   payload length (2) | suffix padding length (1) | unused (14)
// and for data and ack segments:
//   type | unused | timestamp (4) | session id (4) | sequence (4) | unacknowledged sequence (4) |
//   window (2) | fragment (1) | prefix padding length (1) | payload length (2) |
//   suffix padding length (1) | unused (7)
// Low-entropy data segments (types 10 and 11) use the data layout with their own fields in the
// unused bytes: mode at 1, half mask (4) at 25, extracted payload length (2) at 29, rotation at
// 31; their payload is the ciphertext body expanded chunk by chunk (see LowEntropyDecode), the
// tag following it unchanged. We read them from any peer and never send them. Unused bytes are
// ignored. A metadata block whose type is unknown, whose payload is longer than its kind allows
// or whose timestamp is more than kMaxClockSkewMinutes away is refused.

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
// The largest payload of a data or ack segment (a fragment of the stream), and of a segment
// with session metadata.
inline constexpr size_t kMaxPayload = 32768;
inline constexpr size_t kMaxSessionPayload = 1024;
// The largest fragment a low-entropy data segment carries, so that its expansion (mode 1
// doubles it) still fits the 16-bit payload length.
inline constexpr size_t kMaxLowEntropyFragment = 32764;
inline constexpr size_t kMaxPadding = 255;
inline constexpr int64_t kKeySlotSeconds = 120;
inline constexpr int64_t kMaxClockSkewMinutes = 5;
// The nonce bytes the user hint covers, and where the hint sits.
inline constexpr size_t kHintedNonceBytes = 16;
inline constexpr size_t kHintAt = 20;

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
  DataClientToServerLowEntropy = 10,
  DataServerToClientLowEntropy = 11,
};
bool IsSessionType(SegmentType t);
bool IsDataOrAckType(SegmentType t);  // 6 to 11
bool IsLowEntropyType(SegmentType t);

struct Metadata {
  SegmentType type = SegmentType::DataClientToServer;
  uint32_t timestamp = 0;  // Unix minutes
  uint32_t session_id = 0;
  uint32_t seq = 0;
  uint8_t status = 0;        // session segments
  uint32_t unack_seq = 0;    // data and ack segments
  uint16_t window = 0;       // data and ack segments
  uint8_t fragment = 0;      // data and ack segments
  uint8_t prefix_len = 0;    // data and ack segments: padding between the metadata and the payload
  uint16_t payload_len = 0;  // on the wire (the expanded length for low-entropy data)
  uint8_t suffix_len = 0;    // padding after the payload
  // Low-entropy data segments only.
  uint8_t le_mode = 0;
  uint32_t le_half_mask = 0;
  uint16_t le_extracted_len = 0;
  uint8_t le_rotation = 0;
  bool operator==(const Metadata&) const = default;
};

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m);
// "invalid segment type: %d", "payload too large: %d", "segment timestamp out of range"
// (against nowMinutes), and for low-entropy data "invalid low-entropy mode: %d", "invalid
// low-entropy mask", "invalid low-entropy rotation: %d", "invalid low-entropy length".
Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b, uint32_t nowMinutes);

// The low-entropy expansion of a ciphertext body: each chunk of the mode's C bytes (the last one
// may be shorter) becomes 8 bytes whose mask bits carry it and whose other bits all hold the
// sender's padding bit; chunk i's mask is the initial one rotated by i times the rotation.
// Decode checks the padding bits ("invalid low-entropy padding") and the lengths.
Result<std::vector<uint8_t>> LowEntropyDecode(const Metadata& m, std::span<const uint8_t> encoded);
// The sending side, for tests and tools (m's mode, mask and rotation; valid ones assumed).
std::vector<uint8_t> LowEntropyEncode(const Metadata& m, std::span<const uint8_t> body, bool paddingBit);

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

// A whole segment (without the stream's leading nonce): metadata sealed, prefix padding (data
// and ack segments only), payload sealed, suffix padding. m's lengths are set from the pieces.
std::vector<uint8_t> SealSegment(Cipher& c, Metadata m, std::span<const uint8_t> payload,
                                 std::span<const uint8_t> suffix, std::span<const uint8_t> prefix = {});
// The same for a low-entropy data segment (m's type, mode, mask and rotation set), for tests and
// tools: our senders do not use the extension.
std::vector<uint8_t> SealLowEntropySegment(Cipher& c, Metadata m, std::span<const uint8_t> payload, bool paddingBit,
                                           std::span<const uint8_t> suffix, std::span<const uint8_t> prefix = {});

// How many bytes follow a segment's sealed metadata on the wire: prefix padding, the sealed (or
// low-entropy encoded) payload with its tag, suffix padding.
size_t SegmentRest(const Metadata& m);
// Opens the payload of a segment from the bytes after its sealed metadata (SegmentRest of
// them), decoding low-entropy data first; the paddings are skipped.
Result<std::vector<uint8_t>> OpenSegmentRest(Cipher& c, const Metadata& m, std::span<const uint8_t> rest);

}  // namespace lunvo::transport::mieru
