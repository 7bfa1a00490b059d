/*
 * Classifies packet opcodes and draws random session ids. An opcode may come straight from the
 * upper five bits of a received byte, so values from 0 to 31 reach these functions, including ones
 * the enum does not name.
 */
#include "transport/openvpn/packet.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace lunvo::transport::openvpn {

std::string_view OpcodeName(Opcode op) {
  switch (op) {
    case Opcode::ControlHardResetClientV1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case Opcode::ControlHardResetServerV1: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case Opcode::ControlSoftResetV1: return "P_CONTROL_SOFT_RESET_V1";
    case Opcode::ControlV1: return "P_CONTROL_V1";
    case Opcode::AckV1: return "P_ACK_V1";
    case Opcode::DataV1: return "P_DATA_V1";
    case Opcode::ControlHardResetClientV2: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case Opcode::ControlHardResetServerV2: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case Opcode::DataV2: return "P_DATA_V2";
    case Opcode::ControlHardResetClientV3: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case Opcode::ControlWKCV1: return "P_CONTROL_WKC_V1";
  }
  // Reached by values outside the enum, such as 0 or 31; without a default above, the compiler can
  // warn of an enumerator left out.
  return "P_UNKNOWN";
}

bool IsControl(Opcode op) {
  switch (op) {
    case Opcode::ControlHardResetClientV1:
    case Opcode::ControlHardResetServerV1:
    case Opcode::ControlSoftResetV1:
    case Opcode::ControlV1:
    case Opcode::AckV1:
    case Opcode::ControlHardResetClientV2:
    case Opcode::ControlHardResetServerV2:
    case Opcode::ControlHardResetClientV3:
    case Opcode::ControlWKCV1: return true;
    // Covers both data opcodes and unknown values.
    default: return false;
  }
}

// An acknowledgement is a control packet but has no message id of its own.
bool HasMessageID(Opcode op) { return IsControl(op) && op != Opcode::AckV1; }

Result<SessionID> NewSessionID() {
  SessionID id;
  // RAND_bytes reports success only as 1, so any other result fails instead of returning the id.
  if (RAND_bytes(id.data(), int(id.size())) != 1)
    return Failf("random session id: openssl error {:#x}", ERR_get_error());
  return id;
}

}  // namespace lunvo::transport::openvpn
