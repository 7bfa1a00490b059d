#pragma once
// The TLS settings of the engine: one plain record that every TLS layer reads, whichever library
// it runs on. Stream transports build an OpenSSL context from it (openssl_ctx.h); QUIC
// transports and our own client read the same fields for their libraries. Nothing here names a
// TLS library: trust material is DER, keys are PKCS #8 DER, and hooks are plain functions.
//
// A Config is a value: copying it copies the settings; pools and certificates inside are shared
// immutable snapshots.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "component/tls/cert_pool.h"

namespace lunvo::component::tls {

// Protocol versions as they appear on the wire.
inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// A certificate chain with its private key.
struct Certificate {
  std::vector<std::string> Chain;  // DER, leaf first
  std::string PrivateKey;          // PKCS #8 DER
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// What a server learns from a client hello (server-side hooks).
struct ClientHelloInfo {
  std::string ServerName;
  std::vector<std::string> SupportedProtos;
  std::vector<uint16_t> SupportedVersions;
};

// What a client learns from a server's certificate request.
struct CertificateRequestInfo {
  std::vector<std::string> AcceptableCAs;  // DER distinguished names
  uint16_t Version = 0;
};

// The state handed to verification hooks.
struct ConnectionState {
  uint16_t Version = 0;
  bool HandshakeComplete = false;
  std::string ServerName;
  std::string NegotiatedProtocol;
  std::vector<std::string> PeerCertificates;            // DER, as presented, leaf first
  std::vector<std::vector<std::string>> VerifiedChains;  // DER, leaf first, root last
  bool ECHAccepted = false;
};

// One configuration a server can decrypt Encrypted Client Hello with.
struct EncryptedClientHelloKey {
  std::vector<uint8_t> Config;      // one ECHConfig, header included
  std::vector<uint8_t> PrivateKey;
  bool SendAsRetry = false;
};
using EncryptedClientHelloKeys = std::shared_ptr<const std::vector<EncryptedClientHelloKey>>;

enum class ClientAuthType {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

enum class RenegotiationSupport { RenegotiateNever, RenegotiateOnceAsClient, RenegotiateFreelyAsClient };

struct Config {
  // The clock certificates are checked against; absent: the system clock.
  std::function<WallTime()> Time;
  // Server: the certificates offered; GetCertificate, when set, is asked first.
  std::vector<Certificate> Certificates;
  std::function<Result<CertificatePtr>(const ClientHelloInfo&)> GetCertificate;
  // Client: the certificate sent when the server asks for one. A null or empty result sends
  // none; an error ends the handshake.
  std::function<Result<CertificatePtr>(const CertificateRequestInfo&)> GetClientCertificate;
  // Trusted roots for server certificates; null: the operating system's roots.
  std::shared_ptr<const CertPool> RootCAs;
  // Client: when set, asked for the trusted roots at each handshake in place of RootCAs, so that
  // settings made once and kept (an outbound's, built with its profile) trust a pool that grows
  // later (the engine's, which gets the profile's custom CAs after the outbounds are built).
  std::function<std::shared_ptr<const CertPool>()> GetRootCAs;
  std::vector<std::string> NextProtos;  // ALPN, in preference order
  std::string ServerName;               // SNI (not sent for IP literals) and the name to verify
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  std::shared_ptr<const CertPool> ClientCAs;
  // Skips chain and name verification; VerifyConnection still runs.
  bool InsecureSkipVerify = false;
  // Runs on every handshake after the chain check (if any); an error ends the handshake.
  std::function<Result<void>(const ConnectionState&)> VerifyConnection;
  std::vector<uint16_t> CipherSuites;  // TLS 1.2 suites by IANA number; empty: defaults
  bool SessionTicketsDisabled = false;
  uint16_t MinVersion = 0;  // 0: the stack's default (TLS 1.2)
  uint16_t MaxVersion = 0;  // 0: the newest the stack speaks
  std::vector<uint16_t> CurvePreferences;  // IANA group numbers; empty: defaults
  RenegotiationSupport Renegotiation = RenegotiationSupport::RenegotiateNever;
  // Receives NSS key log lines (without line end) for debugging with packet captures.
  std::function<void(std::string_view line)> KeyLogWriter;
  // Client: the ECHConfigList to encrypt the inner hello with; empty: no ECH.
  std::vector<uint8_t> EncryptedClientHelloConfigList;
  // Client: decides on a server's rejection of ECH (retry configs offered).
  std::function<Result<void>(const ConnectionState&)> EncryptedClientHelloRejectionVerify;
  // Server: the ECH keys; GetEncryptedClientHelloKeys, when set, is asked for each hello.
  std::vector<EncryptedClientHelloKey> EncryptedClientHelloKeysList;
  std::function<Result<EncryptedClientHelloKeys>(const ClientHelloInfo&)> GetEncryptedClientHelloKeys;
};

// The roots a client handshake starting now trusts: GetRootCAs' answer when it is set, else
// RootCAs (null: the operating system's roots).
inline std::shared_ptr<const CertPool> TrustedRoots(const Config& cfg) {
  return cfg.GetRootCAs ? cfg.GetRootCAs() : cfg.RootCAs;
}

}  // namespace lunvo::component::tls
