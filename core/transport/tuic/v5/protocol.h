#pragma once
// TUIC version 5 commands: the head (version 0x05, type) and each command's body in wire order,
// big-endian. Writers append a whole command to a buffer that goes out as one stream write or
// one datagram; readers read exactly the command's bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/quic/quic.h"
#include "transport/tuic/types/address.h"
#include "transport/tuic/types/reader.h"

namespace lunvo::transport::tuic::v5 {

using types::Address;
using types::Reader;
using types::Writer;

inline constexpr uint8_t kVersion = 0x05;

enum CommandType : uint8_t {
  Authenticate = 0x00,
  Connect = 0x01,
  Packet = 0x02,
  Dissociate = 0x03,
  Heartbeat = 0x04,
};
// "Authenticate" ... "Heartbeat"; any other value (0xFF too) "UnknowCommand: 0x<hex>".
std::string CommandTypeName(uint8_t t);

// The version-4 sum, kept for both versions: the datagram frame is sized from it.
inline constexpr size_t kPacketOverhead = 27;
inline constexpr size_t kMaxFragmentSize = 1197 - kPacketOverhead;  // 1170
// The header of a Packet before its address: head, ASSOC_ID, PKT_ID, FRAG_TOTAL, FRAG_ID, SIZE.
inline constexpr size_t kPacketFixedHeader = 2 + 2 + 2 + 1 + 1 + 2;

struct CommandHead {
  uint8_t VER = kVersion;
  uint8_t TYPE = 0;
  void WriteTo(Writer& w) const {
    types::PutU8(w, VER);
    types::PutU8(w, TYPE);
  }
};

struct AuthenticateCmd {
  CommandHead Head{kVersion, Authenticate};
  std::array<uint8_t, 16> UUID{};
  std::array<uint8_t, 32> TOKEN{};
  void WriteTo(Writer& w) const;
};

struct ConnectCmd {
  CommandHead Head{kVersion, Connect};
  Address ADDR;
  void WriteTo(Writer& w) const;
};

struct PacketCmd {
  CommandHead Head{kVersion, Packet};
  uint16_t ASSOC_ID = 0;
  uint16_t PKT_ID = 0;
  uint8_t FRAG_TOTAL = 1;
  uint8_t FRAG_ID = 0;
  uint16_t SIZE = 0;
  Address ADDR;
  std::vector<uint8_t> DATA;
  void WriteTo(Writer& w) const;
  size_t HeaderLen() const { return kPacketFixedHeader + ADDR.WireLen(true); }
};
// A whole packet (FRAG_TOTAL 1) with a random PKT_ID; SIZE is the data's size cut to 16 bits.
PacketCmd NewPacket(uint16_t assocId, Address addr, std::vector<uint8_t> data);

struct DissociateCmd {
  CommandHead Head{kVersion, Dissociate};
  uint16_t ASSOC_ID = 0;
  void WriteTo(Writer& w) const;
};

struct HeartbeatCmd {
  CommandHead Head{kVersion, Heartbeat};
  void WriteTo(Writer& w) const { Head.WriteTo(w); }
};

Task<Result<CommandHead>> ReadCommandHead(Reader& r);
// Each fails with "error command type: <name>" when the head's TYPE is not its command's.
Task<Result<AuthenticateCmd>> ReadAuthenticateWithHead(CommandHead h, Reader& r);
Task<Result<ConnectCmd>> ReadConnectWithHead(CommandHead h, Reader& r);
Task<Result<PacketCmd>> ReadPacketWithHead(CommandHead h, Reader& r);
Task<Result<DissociateCmd>> ReadDissociateWithHead(CommandHead h, Reader& r);
Task<Result<HeartbeatCmd>> ReadHeartbeatWithHead(CommandHead h, Reader& r);
Task<Result<ConnectCmd>> ReadConnect(Reader& r);
Task<Result<PacketCmd>> ReadPacket(Reader& r);

inline Task<Result<Address>> ReadAddress(Reader& r) { return types::ReadAddress(r, true); }

// The token: 32 bytes of keying material exported from the connection's TLS session with the
// 16 raw UUID bytes as label and the password as context. Both ends compute the same bytes.
Task<Result<std::array<uint8_t, 32>>> GenToken(quic::Connection& conn, std::array<uint8_t, 16> uuid,
                                               std::string password);

}  // namespace lunvo::transport::tuic::v5
