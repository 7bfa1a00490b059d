#pragma once
// The client side of the TLS 1.3 and TLS 1.2 handshakes as a machine without I/O: it is given
// the bytes the server sent and hands back the bytes to send. Everything the server sends is
// outside input: every length is checked before use, and any fault ends the machine with an
// error that names the alert to send (AlertOf).

#include <cstdint>
#include <memory>
#include <optional>

#include <openssl/types.h>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "component/tls/config.h"
#include "component/tlsclient/cert_compression.h"
#include "component/tlsclient/config.h"
#include "component/tlsclient/crypto.h"
#include "component/tlsclient/ech_hello.h"
#include "component/tlsclient/hello.h"
#include "component/tlsclient/record.h"

namespace lunvo::component::tlsclient {

// Handshake messages larger than this are refused (certificate chains of real sites stay far
// below it).
inline constexpr size_t kMaxHandshakeMessage = 256 * 1024;

class ClientHandshake {
public:
  ClientHandshake(const Config& cfg, HelloState&& hello);

  // The hello (outer) carries an encrypted inner hello: the server's confirmation decides
  // which of the two the handshake continues with. Call before Start.
  void SetECH(ECHClientState ech) { ech_ = std::move(ech); }
  bool ECHAccepted() const { return ech_accepted_; }

  // The first flight: the hello as it stands now (callers may edit hello() and re-marshal
  // before calling this).
  Bytes Start();
  // Feeds received bytes and runs the handshake as far as they allow; appends records to send
  // to out (also on failure: the alert record). Bytes after the server's last handshake flight
  // stay in records() for the application.
  [[nodiscard]] Result<void> Feed(std::span<const uint8_t> in, Bytes& out);
  bool Done() const { return state_ == State::Done; }

  HelloState& hello() { return hello_; }
  RecordLayer& records() { return rec_; }
  tls::ConnectionState ConnectionState() const;
  uint16_t Version() const { return version_; }
  uint16_t CipherSuite() const { return suite_ ? suite_->id : 0; }
  // The group of the server's key share (TLS 1.3) or key exchange (TLS 1.2).
  uint16_t KeyShareGroup() const { return group_; }
  const Suite* suite() const { return suite_; }
  // The certificate compression the server used (0: none).
  uint16_t CertificateCompression() const { return cert_compression_; }

  // After the handshake: a handshake message of the server (NewSessionTicket, KeyUpdate).
  [[nodiscard]] Result<void> PostHandshake(std::span<const uint8_t> msg, Bytes& out);
  // Whole post-handshake messages out of a handshake record's payload.
  [[nodiscard]] Result<void> PostHandshakeRecord(std::span<const uint8_t> data, Bytes& out);
  // Records an error alert for err into out (encrypted when keys are set).
  void SendAlert(const Error& err, Bytes& out);

private:
  enum class State { Start, WaitServerHello, WaitEncryptedExtensions, WaitCertificate, WaitCertificateVerify,
                     WaitFinished, Wait12Certificate, Wait12KeyExchange, Wait12HelloDone, Wait12Ticket,
                     Wait12ChangeCipherSpec, Wait12Finished, Done };

  Result<void> handleRecord(uint8_t type, std::span<const uint8_t> data, Bytes& out);
  Result<void> handleMessage(uint8_t type, std::span<const uint8_t> msg, Bytes& out);
  Result<void> serverHello(std::span<const uint8_t> msg, Bytes& out);
  Result<void> helloRetry(uint16_t group, std::span<const uint8_t> cookie, std::span<const uint8_t> msg, Bytes& out);
  Result<void> encryptedExtensions(std::span<const uint8_t> body);
  Result<void> certificate(std::span<const uint8_t> body, bool tls13);
  Result<void> checkCertificates();
  Result<Bytes> decompressCertificate(std::span<const uint8_t> body);
  Result<void> certificateVerify(std::span<const uint8_t> body);
  Result<void> finished13(std::span<const uint8_t> body, Bytes& out);
  Result<void> serverKeyExchange(std::span<const uint8_t> body);
  Result<void> helloDone12(Bytes& out);
  Result<void> finished12(std::span<const uint8_t> body);
  void sendHandshake(std::span<const uint8_t> msg, Bytes& out);
  Result<void> readAuthorities(Reader& r);
  // The certificate to answer a CertificateRequest with; null: none (an empty Certificate).
  Result<tls::CertificatePtr> clientCertificate();
  Result<Bytes> certificateVerifyMessage(const tls::Certificate& cert, std::span<const uint8_t> signed_msg, bool tls13);
  void keyLog(std::string_view label, std::span<const uint8_t> secret);
  bool offeredSigAlg(uint16_t scheme);

  // The name the server's certificate must match: the public name after an ECH rejection.
  const std::string& verifyName() const;
  bool echRejected() const { return ech_ && !ech_accepted_; }

  Config cfg_;
  HelloState hello_;
  std::optional<ECHClientState> ech_;
  bool ech_accepted_ = false;
  Bytes ech_retry_configs_;
  RecordLayer rec_;
  Transcript transcript_;
  State state_ = State::Start;
  Bytes hs_buf_;
  size_t hs_rest_ = 0;
  uint16_t cert_compression_ = 0;  // bytes of hs_buf_ after the message being handled
  bool retried_ = false;
  bool sent_ccs_ = false;
  bool cert_requested_ = false;
  Bytes cert_request_context_;
  std::vector<uint16_t> peer_sigalgs_;         // from the CertificateRequest
  std::vector<std::string> acceptable_cas_;    // DER names from the CertificateRequest
  uint16_t version_ = 0;
  uint16_t group_ = 0;
  const Suite* suite_ = nullptr;
  Bytes server_random_;
  std::string alpn_;
  std::vector<std::string> peer_certs_;
  std::vector<std::vector<std::string>> verified_chains_;
  // TLS 1.3 secrets.
  Bytes handshake_secret_, master_secret_, client_hs_, server_hs_, client_app_, server_app_;
  // TLS 1.2.
  bool ems_ = false;
  bool ticket_expected_ = false;
  Bytes master12_;
  Bytes ske_public_;
  Bytes alpn_ext_;
  struct PkeyFree {
    void operator()(EVP_PKEY* k) const;
  };
  std::unique_ptr<EVP_PKEY, PkeyFree> leaf_key_;  // the server certificate's public key  // a TLS 1.2 server's ALPN extension, checked like TLS 1.3's
};

}  // namespace lunvo::component::tlsclient
