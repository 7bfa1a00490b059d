#pragma once
// Capsules (HTTP Datagrams and the Capsule Protocol): type and length as QUIC variable-length
// integers, then that many value bytes, back to back on a request stream. HTTP/3 frames have
// the same layout, so the control stream's reader is built on the same streaming reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/base/error.h"

namespace lunvo::component::h3 {

inline constexpr uint64_t kCapsuleDatagram = 0x00;

// The largest IP packet or UDP payload a tunnel carries.
inline constexpr size_t kMaxPacketSize = 65535;
// Room beside the packet for what a DATAGRAM capsule puts in front of it (a context id) and for
// the address capsules, whose lists are far shorter than a packet in practice.
inline constexpr size_t kCapsuleHeadroom = 256;
// A capsule whose length field announces more is refused before anything is buffered for it:
// the reader never sizes memory by what the peer claims.
inline constexpr size_t kMaxCapsuleValue = kMaxPacketSize + kCapsuleHeadroom;

struct Capsule {
  uint64_t type = 0;
  std::vector<uint8_t> value;
  friend bool operator==(const Capsule&, const Capsule&) = default;
};

// Appends one capsule in the shortest integer forms.
void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value);
std::vector<uint8_t> EncodeCapsule(uint64_t type, std::span<const uint8_t> value);

// A length field over the reader's limit; the error in the chain names the announced length.
Error ErrCapsuleTooLong();
// The stream ended inside a record.
Error ErrCapsuleTruncated();

// Reads records from a byte stream delivered in pieces of any size. A framing error is final:
// the stream's position is lost with it, so every later call gives the same error. Memory held
// is what was fed and not yet taken; a caller that calls Next after each Feed holds at most one
// record and the piece it just fed.
class CapsuleReader {
public:
  explicit CapsuleReader(size_t maxValue = kMaxCapsuleValue) : maxValue_(maxValue) {}

  // The next bytes of the stream.
  void Feed(std::span<const uint8_t> bytes);
  // The next whole record; nothing while more bytes are needed; the framing error otherwise.
  Result<std::optional<Capsule>> Next();
  // The stream ended cleanly (called once Next has given every whole record): fails with
  // ErrCapsuleTruncated when it ended inside a record
  // (or with the earlier framing error).
  Result<void> Finish();

  // Bytes fed and not yet returned in a record.
  size_t Buffered() const { return buf_.size() - pos_; }

private:
  size_t maxValue_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // start of the unread bytes in buf_
  Error failed_;
};

}  // namespace lunvo::component::h3
