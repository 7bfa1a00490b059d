#pragma once
// ShadowsocksR protocols: the innermost layer of an SSR client stream (over the stream cipher),
// which authenticates the client in its first packet and frames both directions into packets
// with lengths, padding and checks; datagrams get a form of their own.
//
// A decode failure (a length, MAC or checksum that does not check out, or an offset that points
// outside its packet) is final for the connection: that read and every later one fail with the
// same error, and no unchecked byte is ever handed to the caller.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/netconn.h"
#include "transport/ssr/tools/tools.h"

namespace lunvo::transport::ssr::protocol {

using tools::Bytes;

// One per configured proxy.
struct Base {
  Bytes Key;         // the stream cipher's key (16 bytes of the password's key for "none")
  int Overhead = 0;  // the obfs overhead; PickProtocol adds the protocol's own
  std::string Param; // "protocol-param"
};

// The coding of one connection (or of one packet connection).
class Coder {
public:
  virtual ~Coder() = default;
  // Appends the packets that carry data.
  virtual Result<void> Encode(Bytes& out, std::span<const uint8_t> data) = 0;
  // Takes every complete packet off the front of under and appends its payload to decoded.
  virtual Result<void> Decode(Bytes& decoded, Bytes& under) = 0;
  // One client datagram.
  virtual Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) = 0;
  // The payload of one server datagram (possibly deciphered in place).
  virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) = 0;
};
using CoderPtr = std::unique_ptr<Coder>;

class Protocol {
public:
  virtual ~Protocol() = default;
  // A connection with fresh per-connection state; iv is the stream cipher's write IV (empty
  // for "none").
  virtual NetConnPtr StreamConn(NetConnPtr&& conn, Bytes iv) const = 0;
  virtual NetPacketConnPtr PacketConn(NetPacketConnPtr&& pc) const = 0;
  // The coder StreamConn puts over a connection (for tests and fuzzing of the codecs alone).
  virtual CoderPtr NewStreamCoder(Bytes iv) const = 0;
  virtual CoderPtr NewPacketCoder() const = 0;
};
using ProtocolPtr = std::shared_ptr<const Protocol>;

// Looks the name up (exact, case-sensitive), adds its overhead to base.Overhead and builds the
// protocol; "protocol <name> not supported" otherwise.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base base);

// The identity counter of a proxy: each stream connection takes the next id.
struct AuthData {
  std::array<uint8_t, 4> clientID{};
  uint32_t connectionID = 0;
};
class AuthCounter {
public:
  AuthData Next();

private:
  std::mutex mu_;
  AuthData d_;  // guarded by mu_
};

struct UserData {
  Bytes userKey;
  std::array<uint8_t, 4> userID{};
};

// The stream and packet wrappers every framing protocol shares.
NetConnPtr NewConn(NetConnPtr&& inner, CoderPtr coder);
NetPacketConnPtr NewPacketConn(NetPacketConnPtr&& inner, CoderPtr coder);

}  // namespace lunvo::transport::ssr::protocol
