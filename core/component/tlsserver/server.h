#pragma once
// A minimal TLS 1.3 server: X25519MLKEM768 when offered, else X25519, the three TLS 1.3 AEAD suites, one
// certificate chain with its key, ALPN, no client certificates, no tickets, no HelloRetryRequest. It takes
// the client's first flight already read (a caller that inspected the hello hands it over)
// and gives a connection that reads and writes application data.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <span>
#include <string>

#include <openssl/types.h>

#include "common/base/netconn.h"
#include "component/tls/config.h"
#include "component/tlsclient/record.h"
#include "component/tlsclient/wire.h"

namespace lunvo::component::tlsserver {

using tlsclient::Bytes;

// What the server needs of a client hello.
struct ClientHelloInfo {
  Bytes raw;         // the handshake message, 4-byte header on
  Bytes random;      // 32 bytes
  Bytes session_id;  // 0-32 bytes
  std::vector<uint16_t> cipher_suites;
  std::string server_name;
  Bytes x25519_share;  // the client's X25519 key share (or the X25519 half of X25519MLKEM768)
  Bytes mlkem_share;   // the 1216-byte X25519MLKEM768 share, when offered
  bool tls13 = false;  // supported_versions lists TLS 1.3
  std::vector<std::string> alpn;  // the protocols offered, in the client's order
  Bytes ech;           // the encrypted_client_hello extension's body
  bool ech_sent = false;  // the hello carries that extension (even an empty one)
  bool ech_accepted = false;  // this is the inner hello, decrypted from the outer one
};

// Parses a ClientHello handshake message (header on). Every length is checked.
[[nodiscard]] Result<ClientHelloInfo> ParseClientHello(std::span<const uint8_t> msg);

// Reads whole TLS records from conn until one handshake message (the ClientHello) is complete.
// Every byte read is also handed to mirror when given. Gives the message and the bytes read
// after it.
struct FirstFlight {
  Bytes message;
  Bytes rest;  // bytes read beyond the message's record
  Bytes all;   // everything read
};
[[nodiscard]] Task<Result<FirstFlight>> ReadClientHello(NetConn& conn, std::function<Task<Result<void>>(Bytes)> mirror);

struct ServerIdentity {
  std::string certificate_der;  // the leaf
  EVP_PKEY* key = nullptr;      // Ed25519, ECDSA or RSA-PSS signer (not owned)
  // Keys for Encrypted Client Hello; the configurations offered to a client whose hello could
  // not be decrypted are RetryConfigList's.
  std::vector<tls::EncryptedClientHelloKey> ech_keys;
  std::vector<std::string> intermediates;  // DER, sent after the leaf
  // Protocols in our order of preference: the first the client also offers is chosen; none in
  // common (or none here) goes on without ALPN.
  std::vector<std::string> alpn;
};

// The ECHConfigList a rejecting server sends as retry_configs: the configurations of the keys
// marked SendAsRetry, or of every key when none is marked (a server that holds keys must offer
// some); empty without keys.
Bytes RetryConfigList(const std::vector<tls::EncryptedClientHelloKey>& keys);

// The ALPN protocol a connection from ServerHandshake agreed on ("" when none); nullopt for a
// connection of another kind.
std::optional<std::string> NegotiatedProtocol(const NetConn& conn);

// The alert record a server sends before it gives up on a hello: the code err carries
// (internal_error when none).
Bytes AlertRecord(const Error& err);

// Decrypts the inner hello of an outer one with keys. Decrypted: hello becomes the inner hello
// (ech_accepted set) and the result is true. No ECH extension, no matching key or a payload that
// does not open: hello stays the outer one and the result is false (the handshake goes on with
// it). A payload that opens but does not decode into a valid inner hello is an error.
[[nodiscard]] Result<bool> OpenECH(ClientHelloInfo& hello, const std::vector<tls::EncryptedClientHelloKey>& keys);

// Runs the server handshake over conn for a hello already read (rest: bytes read after it).
// The result owns conn. A hello refused before our first flight gets its alert.
[[nodiscard]] Task<Result<NetConnPtr>> ServerHandshake(NetConnPtr conn, ClientHelloInfo hello, Bytes rest,
                                                       ServerIdentity id);

}  // namespace lunvo::component::tlsserver
