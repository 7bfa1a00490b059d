#pragma once
// TUIC version 4 commands: the head (version 0x04, type) and each command's body in wire order,
// big-endian. Writers append a whole command to a buffer that goes out as one stream write or
// one datagram; readers read exactly the command's bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/tuic/types/address.h"
#include "transport/tuic/types/reader.h"

namespace lunvo::transport::tuic::v4 {

using types::Address;
using types::Reader;
using types::Writer;

inline constexpr uint8_t kVersion = 0x04;

enum CommandType : uint8_t {
  Authenticate = 0x00,
  Connect = 0x01,
  Packet = 0x02,
  Dissociate = 0x03,
  Heartbeat = 0x04,
  Response = 0xFF,
};
// "Authenticate" ... "Response"; any other value "UnknowCommand: 0x<hex>".
std::string CommandTypeName(uint8_t t);

// A Packet with an IPv6 address and no data: 2 + 4 + 2 + (1 + 16 + 2).
inline constexpr size_t kPacketOverhead = 27;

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
  std::array<uint8_t, 32> TKN{};
  void WriteTo(Writer& w) const;
};

struct ConnectCmd {
  CommandHead Head{kVersion, Connect};
  Address ADDR;
  void WriteTo(Writer& w) const;
};

struct PacketCmd {
  CommandHead Head{kVersion, Packet};
  uint32_t ASSOC_ID = 0;
  uint16_t LEN = 0;
  Address ADDR;
  std::vector<uint8_t> DATA;
  void WriteTo(Writer& w) const;
};
// A Packet of data (LEN = its size, which must fit 16 bits).
PacketCmd NewPacket(uint32_t assocId, Address addr, std::vector<uint8_t> data);

struct DissociateCmd {
  CommandHead Head{kVersion, Dissociate};
  uint32_t ASSOC_ID = 0;
  void WriteTo(Writer& w) const;
};

struct HeartbeatCmd {
  CommandHead Head{kVersion, Heartbeat};
  void WriteTo(Writer& w) const { Head.WriteTo(w); }
};

struct ResponseCmd {
  CommandHead Head{kVersion, Response};
  uint8_t REP = 0x00;  // 0x00 succeeded, 0xFF failed
  bool IsSucceed() const { return REP == 0x00; }
  void WriteTo(Writer& w) const;
};

// VER then TYPE, neither checked.
Task<Result<CommandHead>> ReadCommandHead(Reader& r);
// Each fails with "error command type: <name>" when the head's TYPE is not its command's.
Task<Result<AuthenticateCmd>> ReadAuthenticateWithHead(CommandHead h, Reader& r);
Task<Result<ConnectCmd>> ReadConnectWithHead(CommandHead h, Reader& r);
Task<Result<PacketCmd>> ReadPacketWithHead(CommandHead h, Reader& r);
Task<Result<DissociateCmd>> ReadDissociateWithHead(CommandHead h, Reader& r);
Task<Result<HeartbeatCmd>> ReadHeartbeatWithHead(CommandHead h, Reader& r);
Task<Result<ResponseCmd>> ReadResponseWithHead(CommandHead h, Reader& r);
Task<Result<ConnectCmd>> ReadConnect(Reader& r);
Task<Result<PacketCmd>> ReadPacket(Reader& r);
Task<Result<ResponseCmd>> ReadResponse(Reader& r);

inline Task<Result<Address>> ReadAddress(Reader& r) { return types::ReadAddress(r, false); }

// The token: the 32-byte BLAKE3 hash of the token text.
std::array<uint8_t, 32> GenTKN(std::string_view token);

}  // namespace lunvo::transport::tuic::v4
