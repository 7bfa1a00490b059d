#pragma once
// The vocabulary of OpenVPN packets: the opcode and key id byte and the session ids.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/base/error.h"

namespace lunvo::transport::openvpn {

enum class Opcode : uint8_t {
  ControlHardResetClientV1 = 1,
  ControlHardResetServerV1 = 2,
  ControlSoftResetV1 = 3,
  ControlV1 = 4,
  AckV1 = 5,
  DataV1 = 6,
  ControlHardResetClientV2 = 7,
  ControlHardResetServerV2 = 8,
  DataV2 = 9,
  ControlHardResetClientV3 = 10,
  ControlWKCV1 = 11,
};

std::string_view OpcodeName(Opcode op);
bool IsControl(Opcode op);
bool HasMessageID(Opcode op);

inline uint8_t OpcodeKeyID(Opcode op, uint8_t keyID) { return uint8_t(uint8_t(op) << 3 | (keyID & 7)); }
inline Opcode OpcodeOf(uint8_t first) { return Opcode(first >> 3); }
inline uint8_t KeyIDOf(uint8_t first) { return first & 7; }
// True when a packet with this first byte belongs to the control side.
inline bool IsControlByte(uint8_t first) { return IsControl(OpcodeOf(first)); }

using SessionID = std::array<uint8_t, 8>;
inline bool IsZero(const SessionID& id) { return id == SessionID{}; }
Result<SessionID> NewSessionID();

}  // namespace lunvo::transport::openvpn
