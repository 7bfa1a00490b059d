#pragma once
// The "vmess" outbound: VMess over a plain stream, TLS, WebSocket, HTTP/2, HTTP/1 obfuscation
// or a gRPC tunnel; UDP rides inside the VMess stream.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/vmess/transport_options.h"
#include "adapter/outbound/vmess/v2ray_transport.h"
#include "transport/vmess/vmess_client.h"

namespace lunvo::adapter::outbound {

// The defaults here hold for keys an entry leaves out. LUNVO_DESCRIBE below ties the fields to
// their config keys, so the two lists must be kept together.
struct VmessOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UUID;
  int64_t AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  // "ws", "h2", "http" and "grpc" select a carrier; any other value leaves the plain or TLS
  // stream.
  std::string Network;
  bool TLS = false;
  // Has no effect with "ws", "h2" or "grpc", which set their own protocol list.
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  // NewVmess clears this when XUDP is set, so at most one of the two is true in an adapter it
  // builds.
  bool PacketAddr = false;
  bool XUDP = false;
  // Takes "xudp", "packet" or "packetaddr", case sensitive. Other text changes nothing, and no
  // value turns XUDP off once its own key has set it.
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
};
LUNVO_DESCRIBE(VmessOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"), LUNVO_FIELD(Server, "server"),
               LUNVO_FIELD(Port, "port"), LUNVO_FIELD(UUID, "uuid"), LUNVO_FIELD(AlterID, "alterId"),
               LUNVO_FIELD(Cipher, "cipher"), LUNVO_FIELD(UDP, "udp,omitempty"),
               LUNVO_FIELD(Network, "network,omitempty"), LUNVO_FIELD(TLS, "tls,omitempty"),
               LUNVO_FIELD(ALPN, "alpn,omitempty"), LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"), LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"), LUNVO_FIELD(ServerName, "servername,omitempty"),
               LUNVO_FIELD(ECHOpts, "ech-opts,omitempty"), LUNVO_FIELD(RealityOpts, "reality-opts,omitempty"),
               LUNVO_FIELD(HTTPOpts, "http-opts,omitempty"), LUNVO_FIELD(HTTP2Opts, "h2-opts,omitempty"),
               LUNVO_FIELD(GrpcOpts, "grpc-opts,omitempty"), LUNVO_FIELD(WSOpts, "ws-opts,omitempty"),
               LUNVO_FIELD(PacketAddr, "packet-addr,omitempty"), LUNVO_FIELD(XUDP, "xudp,omitempty"),
               LUNVO_FIELD(PacketEncoding, "packet-encoding,omitempty"),
               LUNVO_FIELD(GlobalPadding, "global-padding,omitempty"),
               LUNVO_FIELD(AuthenticatedLength, "authenticated-length,omitempty"),
               LUNVO_FIELD(ClientFingerprint, "client-fingerprint,omitempty"))

class Vmess final : public StreamAdapter {
public:
  // Takes already parsed values and has no way to report an error in them; NewVmess is the route
  // from raw options.
  Vmess(BaseOption base, VmessOption option, transport::vmess::User user, transport::vmess::Security security,
        std::shared_ptr<const component::ech::Config> ech, std::shared_ptr<const transport::tls::RealityConfig> reality);

  Task<Result<NetConnPtr>> StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) override;
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  Result<void> Close() override;

  const VmessOption& Option() const { return option_; }
  const GunPool* Gun() const { return dynamic_cast<const GunPool*>(pooled_.get()); }
  // Network "grpc": makes the pooled transport every dial asks for its carrier (NewX calls it).
  Result<void> InitTransport();
  // The TLS settings the plain, "http" and "h2" paths hand to the TLS set-up.
  transport::tls::TLSConfig TLSSettings() const;
  // The WebSocket settings of the "ws" path (TLS completed when tls is set).
  Result<transport::ws::WebsocketConfig> WebsocketSettings() const;
  // The TLS and transport layers its "network" puts under VMess.
  Result<V2rayLayers> Layers() const;

private:
  Task<Result<NetConnPtr>> dialCarrier(Context ctx);

  VmessOption option_;
  transport::vmess::User user_;
  transport::vmess::Security security_;
  std::shared_ptr<const component::ech::Config> ech_;
  std::shared_ptr<const transport::tls::RealityConfig> reality_;
  std::optional<transport::gun::PooledOptions> grpc_;  // until InitTransport
  transport::PooledTransportPtr pooled_;  // network "grpc": lives and closes with the adapter
};

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

// Makes "vmess" known to the outbound factory.
void RegisterVmess();

}  // namespace lunvo::adapter::outbound
