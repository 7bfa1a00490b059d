#pragma once
// The data channel: each IP packet in one P_DATA_V2 (or P_DATA_V1 without a pushed peer id)
// packet, sealed with AES-GCM or ChaCha20-Poly1305 under the derived keys, the nonce made of the
// packet id and the implicit IV. Received packet ids pass a sliding replay window.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "transport/openvpn/keymethod.h"

namespace lunvo::transport::openvpn {

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;
inline constexpr uint32_t kReplayWindowSize = 64;

// Accepts each packet id once within the last kReplayWindowSize ids below the highest seen.
class ReplayWindow {
public:
  // True when id is new (and records it); false for a repeat or an id too far behind.
  bool Accept(uint32_t id);
  // True when Accept(id) would pass; records nothing.
  bool Check(uint32_t id) const;

private:
  bool seen_ = false;
  uint32_t highest_ = 0;
  uint64_t bits_ = 0;  // bit i: highest_ - i was accepted
};


class DataChannel {
public:
  // cipher: one of the supported data ciphers; the keys must be of its length.
  static Result<std::unique_ptr<DataChannel>> New(const KeyMaterial* keys, std::string_view cipher, uint32_t peerID);

  // Fails once the packet id would run over, so that the session is made anew.
  Result<Bytes> Encrypt(std::span<const uint8_t> ip);
  Result<Bytes> Decrypt(std::span<const uint8_t> packet);

  // Lets a test start the send counter near its end.
  void SetLastSentPacketIDForTesting(uint32_t id);

private:
  DataChannel() = default;
  Bytes Header() const;

  std::string cipher_;
  Bytes sendKey_, recvKey_;
  std::array<uint8_t, 12> sendIV_{}, recvIV_{};
  uint8_t keyID_ = 0;
  uint32_t peerID_ = kNoPeerID;
  std::mutex mu_;
  uint32_t sendPacketID_ = 0;
  ReplayWindow replay_;
};

}  // namespace lunvo::transport::openvpn
