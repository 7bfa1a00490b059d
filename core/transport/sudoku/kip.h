#pragma once
// KIP: the control messages of a Sudoku session, always carried through the record layer:
//   "kip" (3) | type (1) | payload length (2, big-endian) | payload
// with the two handshake payloads, the record-layer key schedule (pre-shared bases from the
// seed, session bases from an X25519 exchange), the client's user hash, and the choice and the
// check of the obfuscation table.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"
#include "common/crypto/x25519.h"
#include "transport/sudoku/config.h"

namespace lunvo::transport::sudoku {

inline constexpr uint8_t KIPTypeClientHello = 1;
inline constexpr uint8_t KIPTypeServerHello = 2;
inline constexpr uint8_t KIPTypeOpenTCP = 16;
inline constexpr uint8_t KIPTypeStartMux = 17;
inline constexpr uint8_t KIPTypeStartUoT = 18;
inline constexpr uint8_t KIPTypeIgnored = 20;

inline constexpr size_t kClientHelloSize = 68;          // without the table hint
inline constexpr size_t kClientHelloWithHintSize = 72;
inline constexpr size_t kServerHelloSize = 52;

// The class of every framing error ("kip protocol error"); the texts read
// "kip protocol error: bad magic" and so on.
const Error& ErrKIPProtocol();

struct KIPMessage {
  uint8_t Type = 0;
  std::vector<uint8_t> Payload;  // empty when the length is 0
};

// Header and payload go out as two writes (an empty payload makes none).
Task<Result<void>> WriteKIPMessage(NetConn* w, uint8_t type, std::span<const uint8_t> payload);
// One message; a stream that ends gives errors::EOF_() before any byte of a field,
// errors::UnexpectedEOF() inside one. Every type is accepted.
Task<Result<KIPMessage>> ReadKIPMessage(NetConn* r);

using UserHashBytes = std::array<uint8_t, 8>;
using HelloNonce = std::array<uint8_t, 16>;

struct KIPClientHello {
  uint64_t Timestamp = 0;  // Unix seconds
  UserHashBytes UserHash{};
  HelloNonce Nonce{};
  common::crypto::x25519::Key ClientPub{};
  uint32_t Features = 0;
  uint32_t TableHint = 0;
  bool HasTableHint = false;

  std::vector<uint8_t> EncodePayload() const;
};
struct KIPServerHello {
  HelloNonce Nonce{};
  common::crypto::x25519::Key ServerPub{};
  uint32_t SelectedFeats = 0;

  std::vector<uint8_t> EncodePayload() const;
};
Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> p);
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> p);

// From the configured key as written (not the text it stands for): zeros for an empty key, else the first 8 bytes of
// the SHA-256 of the hex-decoded bytes, or of the trimmed text when it is not hexadecimal.
UserHashBytes KipUserHashFromKey(std::string_view key);
// The user hash as the server shows it: 16 lower-case hexadecimal digits.
std::string UserHashHex(const UserHashBytes& h);

using BaseKey = std::array<uint8_t, 32>;
struct DirectionalBases {
  BaseKey c2s{};  // what the client sends and the server receives
  BaseKey s2c{};
};
// HKDF-Expand (SHA-256) with SHA-256(seed) as the pseudorandom key.
DirectionalBases DerivePSKDirectionalBases(std::string_view seed);
// HKDF with salt SHA-256(seed) over shared || nonce.
Result<DirectionalBases> DeriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                       const HelloNonce& nonce);
// priv may be null ("nil priv").
Result<common::crypto::x25519::Key> X25519SharedSecret(const common::crypto::x25519::Key* priv,
                                                       std::span<const uint8_t> peerPub);

struct ClientTableChoice {
  TablePtr table;
  uint32_t hint = 0;
  bool sendHint = false;
};
// One candidate: it, no hint sent; several: one picked with a secure random byte, hint sent.
Result<ClientTableChoice> PickClientTable(const ProtocolConfig& cfg);
// The table the server goes on with, given the one that decoded the hello by probing.
Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello* hello);

}  // namespace lunvo::transport::sudoku
