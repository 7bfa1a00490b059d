#pragma once
// The configuration of our fingerprinting client. It mirrors the engine's TLS settings record
// (component/tls/config.h) for the members a client reads; the types it shares with that record
// (certificates, states, pools) are the library-independent ones defined there.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "component/tls/config.h"

namespace lunvo::component::tlsclient {

struct Config {
  std::function<WallTime()> Time;  // absent: the system clock
  std::vector<tls::Certificate> Certificates;
  std::function<Result<tls::CertificatePtr>(const tls::ClientHelloInfo&)> GetCertificate;
  std::function<Result<tls::CertificatePtr>(const tls::CertificateRequestInfo&)> GetClientCertificate;
  std::shared_ptr<const tls::CertPool> RootCAs;  // null: the operating system's roots
  std::vector<std::string> NextProtos;
  std::string ServerName;
  tls::ClientAuthType ClientAuth = tls::ClientAuthType::NoClientCert;
  std::shared_ptr<const tls::CertPool> ClientCAs;
  bool InsecureSkipVerify = false;
  std::function<Result<void>(const tls::ConnectionState&)> VerifyConnection;
  std::vector<uint16_t> CipherSuites;
  bool SessionTicketsDisabled = false;
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
  std::vector<uint16_t> CurvePreferences;
  tls::RenegotiationSupport Renegotiation = tls::RenegotiationSupport::RenegotiateNever;
  std::function<void(std::string_view line)> KeyLogWriter;
  std::vector<uint8_t> EncryptedClientHelloConfigList;
  std::function<Result<void>(const tls::ConnectionState&)> EncryptedClientHelloRejectionVerify;
  std::vector<tls::EncryptedClientHelloKey> EncryptedClientHelloKeys;
  // Accepts a TLS 1.3 CertificateVerify made with Ed25519 even when the hello's signature
  // algorithms (a browser's, which lack it) do not list it: a REALITY server signs with the
  // Ed25519 key of its temporary certificate.
  bool AcceptEd25519CertificateVerify = false;
  // Writes the hello's 32-byte session id just before the hello is sent. It is given the
  // handshake message (4-byte header on) as it stands with an all-zero session id, and the
  // session id to fill; protocols that authenticate inside the hello (ShadowTLS) sign it here.
  // Its error ends the handshake.
  std::function<Result<void>(std::span<const uint8_t> hello, std::span<uint8_t, 32> session_id)> SessionIDGenerator;
};

}  // namespace lunvo::component::tlsclient
