#pragma once
// The "anytls" outbound: every connection is one stream of the AnyTLS client's pooled sessions
// (TLS connections to the server, kept for reuse); UDP sessions ride a stream with UDP over
// TCP, version 2, each datagram with its own address.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/frame.h"
#include "transport/anytls/client.h"

namespace lunvo::adapter::outbound {

struct AnyTLSOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  int64_t IdleSessionCheckInterval = 0;  // seconds
  int64_t IdleSessionTimeout = 0;        // seconds
  int64_t MinIdleSession = 0;
};
LUNVO_DESCRIBE(AnyTLSOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"), LUNVO_FIELD(Password, "password"),
               LUNVO_FIELD(ALPN, "alpn,omitempty"), LUNVO_FIELD(SNI, "sni,omitempty"),
               LUNVO_FIELD(ECHOpts, "ech-opts,omitempty"), LUNVO_FIELD(ClientFingerprint, "client-fingerprint,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"), LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"), LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(UDP, "udp,omitempty"),
               LUNVO_FIELD(IdleSessionCheckInterval, "idle-session-check-interval,omitempty"),
               LUNVO_FIELD(IdleSessionTimeout, "idle-session-timeout,omitempty"),
               LUNVO_FIELD(MinIdleSession, "min-idle-session,omitempty"))

class AnyTLS final : public Base {
public:
  AnyTLS(BaseOption base, const AnyTLSOption& option, std::shared_ptr<const component::ech::Config> ech);
  ~AnyTLS() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the session pool: every session and stream ends; later dials fail.
  Result<void> Close() override;

  const AnyTLSOption& Option() const { return option_; }
  const transport::tls::TLSConfig& TLSSettings() const { return tls_; }
  transport::anytls::Client& Client() { return *client_; }

private:
  AnyTLSOption option_;
  transport::tls::TLSConfig tls_;
  std::unique_ptr<transport::anytls::Client> client_;
};

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

// Makes "anytls" known to the outbound factory.
void RegisterAnyTLS();

}  // namespace lunvo::adapter::outbound
