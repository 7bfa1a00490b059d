#pragma once
// Control packets and their tls-crypt protection: HMAC-SHA256 over header and body, the body
// encrypted with AES-256-CTR, keys from the two halves of the shared static key.

#include <optional>
#include <span>
#include <vector>

#include "transport/openvpn/config.h"
#include "transport/openvpn/packet.h"

namespace lunvo::transport::openvpn {

inline constexpr size_t kControlHeaderSize = 9;    // opcode/key id byte and session id
inline constexpr size_t kTLSCryptOverhead = 40;    // packet id, time and tag
inline constexpr size_t kTLSCryptHeaderEnd = 49;   // where the ciphertext starts

class TLSCrypt {
public:
  // client: encrypt with the second half of the key, decrypt with the first.
  static Result<TLSCrypt> New(std::span<const uint8_t> key, bool client);

  struct Unwrapped {
    Bytes header;
    uint32_t packetID = 0;
    uint32_t time = 0;
    Bytes plain;
  };
  Result<Bytes> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                     std::span<const uint8_t> plain) const;
  Result<Unwrapped> Unwrap(std::span<const uint8_t> packet) const;

private:
  std::array<uint8_t, 32> encCipher_{}, encHMAC_{}, decCipher_{}, decHMAC_{};
};

struct ControlPacket {
  Opcode op = Opcode::ControlV1;
  uint8_t keyID = 0;
  SessionID localSession{};
  std::vector<uint32_t> ackIDs;
  SessionID ackRemoteSession{};
  uint32_t messageID = 0;
  Bytes payload;

  Result<Bytes> EncodePlain() const;
  Result<Bytes> Encode(const TLSCrypt* tc, uint32_t packetID, uint32_t time) const;
};

struct DecodedControl {
  ControlPacket packet;
  uint32_t packetID = 0;
  uint32_t time = 0;
};

// Fills ackIDs, ackRemoteSession, messageID and payload of out from a body of opcode op.
Error DecodeControlPlain(Opcode op, std::span<const uint8_t> body, ControlPacket& out);
Result<DecodedControl> DecodeControlPacket(const TLSCrypt* tc, std::span<const uint8_t> packet);

}  // namespace lunvo::transport::openvpn
