#pragma once
// The "trojan" outbound: the Trojan request over TLS, a WebSocket or a gRPC tunnel, with an
// optional Shadowsocks AEAD layer beneath the request; UDP rides in the same stream.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/vmess/transport_options.h"
#include "adapter/outbound/vmess/v2ray_transport.h"
#include "transport/shadowsocks/core/cipher.h"

namespace lunvo::adapter::outbound {

// Password is required once Enabled is set, and an empty Method becomes AES-128-GCM in NewTrojan.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
LUNVO_DESCRIBE(TrojanSSOption, "proxy", LUNVO_FIELD(Enabled, "enabled,omitempty"),
               LUNVO_FIELD(Method, "method,omitempty"), LUNVO_FIELD(Password, "password,omitempty"))

struct TrojanOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  // NewTrojan replaces an empty value with Server, so the adapter's stored copy holds the name
  // that TLS uses.
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  // Compared exactly with "ws" and "grpc"; other values, unset included, run over plain TLS.
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
};
LUNVO_DESCRIBE(TrojanOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"), LUNVO_FIELD(Server, "server"),
               LUNVO_FIELD(Port, "port"), LUNVO_FIELD(Password, "password"), LUNVO_FIELD(ALPN, "alpn,omitempty"),
               LUNVO_FIELD(SNI, "sni,omitempty"), LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"), LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"), LUNVO_FIELD(UDP, "udp,omitempty"),
               LUNVO_FIELD(Network, "network,omitempty"), LUNVO_FIELD(ECHOpts, "ech-opts,omitempty"),
               LUNVO_FIELD(RealityOpts, "reality-opts,omitempty"), LUNVO_FIELD(GrpcOpts, "grpc-opts,omitempty"),
               LUNVO_FIELD(WSOpts, "ws-opts,omitempty"), LUNVO_FIELD(SSOpts, "ss-opts,omitempty"),
               LUNVO_FIELD(ClientFingerprint, "client-fingerprint,omitempty"))

class Trojan final : public StreamAdapter {
public:
  Trojan(BaseOption base, TrojanOption option, std::shared_ptr<const component::ech::Config> ech,
         std::shared_ptr<const transport::tls::RealityConfig> reality,
         transport::shadowsocks::core::CipherPtr ss);

  Task<Result<NetConnPtr>> StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) override;
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  Result<void> Close() override;

  const TrojanOption& Option() const { return option_; }
  const std::string& Key() const { return key_; }
  const GunPool* Gun() const { return dynamic_cast<const GunPool*>(pooled_.get()); }
  // Network "grpc": makes the pooled transport every dial asks for its carrier (NewX calls it).
  Result<void> InitTransport();
  transport::tls::TLSConfig TLSSettings() const;
  Result<transport::ws::WebsocketConfig> WebsocketSettings() const;
  // The TLS and transport layers its "network" puts under Trojan (TLS always, or a WebSocket
  // with TLS, or a gRPC tunnel).
  Result<V2rayLayers> Layers() const;

private:
  // Returns the connection that the handshake starts from: one from the gRPC pool when there is
  // one, otherwise a new connection to the server.
  Task<Result<NetConnPtr>> dialCarrier(Context ctx);

  TrojanOption option_;
  std::string key_;
  std::shared_ptr<const component::ech::Config> ech_;
  std::shared_ptr<const transport::tls::RealityConfig> reality_;
  transport::shadowsocks::core::CipherPtr ss_;
  std::optional<transport::gun::PooledOptions> grpc_;  // until InitTransport
  transport::PooledTransportPtr pooled_;  // network "grpc": lives and closes with the adapter
};

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

// Makes "trojan" known to the outbound factory.
void RegisterTrojan();

}  // namespace lunvo::adapter::outbound
