#pragma once
// Encrypted Client Hello on the wire: choosing a configuration from a server's ECHConfigList,
// the EncodedClientHelloInner (session id left out, extensions shared with the outer hello
// compressed into one ech_outer_extensions, zero padding that hides the name's length), its
// decoding against the outer hello, sealing and opening the payload with HPKE, and the
// acceptance confirmation a server puts in its random.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "common/base/error.h"
#include "common/crypto/hpke.h"
#include "component/ech/echparser/echparser.h"
#include "component/tlsclient/hello.h"
#include "component/tlsclient/wire.h"


namespace lunvo::component::tlsclient {

inline constexpr uint16_t kExtECHOuterExtensions = 0xfd00;
inline constexpr uint8_t kAlertECHRequired = 121;
inline constexpr uint8_t kECHOuter = 0;
inline constexpr uint8_t kECHInner = 1;

// The extensions our outer hello shares with the inner one (by reference, not repeated).
inline constexpr uint16_t kECHCompressed[] = {0x0033 /*key_share*/, 0x000a /*supported_groups*/,
                                              0x000d /*signature_algorithms*/};

struct ECHTarget {
  ech::echparser::ECHConfig config;
  common::crypto::hpke::Suite suite;
  uint16_t kdf = 0;
  uint16_t aead = 0;
};

// The first configuration of list this client can encrypt to (X25519 KEM with a 32-byte key,
// a suite we offer), none when no entry fits; a malformed list is an error.
[[nodiscard]] Result<std::optional<ECHTarget>> ChooseECHConfig(std::span<const uint8_t> list);

// The zero padding added to an EncodedClientHelloInner of encoded_len bytes: room for the
// longest name the configuration announces, then up to a multiple of 32.
size_t ECHInnerPadding(size_t encoded_len, std::optional<size_t> server_name_len, uint8_t max_name_length);

// A ClientHello handshake message split into its fields (extension bodies point into the
// message given).
struct RawHello {
  uint16_t legacy_version = 0;
  std::span<const uint8_t> random, session_id, cipher_suites, compression;
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> extensions;
  std::optional<std::span<const uint8_t>> Find(uint16_t code) const;
};
// msg has its 4-byte header when with_header is set; every length is checked.
[[nodiscard]] Result<RawHello> ParseRawHello(std::span<const uint8_t> msg, bool with_header = true);
// The ClientHello message (header on), session id as given.
Bytes MarshalRawHello(const RawHello& h, std::span<const uint8_t> session_id);

// The EncodedClientHelloInner of an inner ClientHello message (header on): without session id
// and padding extension, the extensions listed in compress (in the inner hello's order) replaced
// by one ech_outer_extensions where the first of them stood, then the zero padding.
[[nodiscard]] Result<Bytes> EncodeClientHelloInner(std::span<const uint8_t> inner_msg, std::span<const uint16_t> compress,
                                                   uint8_t max_name_length);
// The inner ClientHello message (header on) from a decrypted EncodedClientHelloInner and the
// outer hello message it arrived in: the outer's session id, each referenced extension copied
// from the outer hello (which must hold them in the same order), non-zero padding refused.
[[nodiscard]] Result<Bytes> DecodeClientHelloInner(std::span<const uint8_t> encoded, std::span<const uint8_t> outer_msg);

// The outer ECH extension body: type, suite, config id, enc, payload.
struct ECHOuterExt {
  uint16_t kdf = 0, aead = 0;
  uint8_t config_id = 0;
  Bytes enc;
  Bytes payload;
};
Bytes MarshalECHOuter(const ECHOuterExt& e);
// An ECH extension of a client hello: the outer form, or nullopt for the inner form (one byte 1).
[[nodiscard]] Result<std::optional<ECHOuterExt>> ParseECHExt(std::span<const uint8_t> body);

// "tls ech" 0 ECHConfig: the HPKE info.
Bytes ECHInfo(std::span<const uint8_t> config_raw);
// The outer hello message with the payload's bytes zeroed, header off: the AAD of the payload.
[[nodiscard]] Result<Bytes> ECHOuterAAD(std::span<const uint8_t> outer_msg);

// The 8 confirmation bytes: HKDF-Expand-Label(HKDF-Extract(0, inner random), label,
// transcript hash, 8). label is "ech accept confirmation" or "hrr ech accept confirmation".
Bytes ECHConfirmation(const EVP_MD* md, std::span<const uint8_t> inner_random, std::string_view label,
                      std::span<const uint8_t> transcript_hash);
// The confirmation of a ServerHello message (header on): over inner_msg and the server hello
// with its random's last 8 bytes zeroed.
Bytes ECHServerHelloConfirmation(const EVP_MD* md, std::span<const uint8_t> inner_msg, std::span<const uint8_t> server_hello);

// The error a client gives when the server did not accept its ECH: the retry configurations the
// server sent (possibly none), after the outer handshake was authenticated for the public name.
Error ECHRejectionError(std::vector<uint8_t> retry_configs);
// The retry configurations carried by err, when it is such an error.
std::optional<std::vector<uint8_t>> ECHRetryConfigs(const Error& err);

// What the client keeps of the hello it encrypted: the inner hello as the server will decode
// it (the transcript starts with it when the server accepts), and the names of both hellos.
struct ECHClientState {
  Bytes inner_msg;
  Bytes inner_random;
  std::string server_name;  // the inner (real) name
  std::string public_name;  // the outer name, which a rejecting server's certificate must match
};

// Turns st (the hello to send, with its real name) into an outer hello carrying it encrypted
// to target: st's ECH extension (a GREASE one, or a new one at the end) becomes the inner
// marker, the inner hello is encoded and sealed, then st takes a fresh random, the public name
// and the outer ECH extension, and is marshalled (st.raw is the outer hello to send).
[[nodiscard]] Result<ECHClientState> SealClientHello(HelloState& st, const ECHTarget& target);

}  // namespace lunvo::component::tlsclient
