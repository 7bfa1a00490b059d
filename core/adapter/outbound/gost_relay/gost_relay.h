#pragma once
// The "gost-relay" outbound: every TCP connection and UDP session goes through a gost relay
// server on a relay connection of its own (optionally inside TLS and an smux session of its
// own); in forward mode the server picks the target.

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/gost/relay.h"

namespace lunvo::adapter::outbound {

struct GostRelayOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};
LUNVO_DESCRIBE(GostRelayOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"), LUNVO_FIELD(Forward, "forward,omitempty"),
               LUNVO_FIELD(UDP, "udp,omitempty"), LUNVO_FIELD(TLS, "tls,omitempty"), LUNVO_FIELD(Mux, "mux,omitempty"),
               LUNVO_FIELD(SNI, "sni,omitempty"), LUNVO_FIELD(Username, "username,omitempty"),
               LUNVO_FIELD(Password, "password,omitempty"), LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"), LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(ClientFingerprint, "client-fingerprint,omitempty"))

class GostRelay final : public Base {
public:
  GostRelay(BaseOption base, const GostRelayOption& option);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  // The base's answer with smux = "mux" and the dialer proxy.
  constant::ProxyInfo ProxyInfo() const override;

  const transport::gost::RelayOption& RelayOption() const { return relay_->Option(); }

private:
  std::string dialerProxy_;
  bool mux_;
  std::shared_ptr<transport::gost::RelayDialer> relay_;
};

Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option);

// Makes "gost-relay" known to the outbound factory.
void RegisterGostRelay();

}  // namespace lunvo::adapter::outbound
