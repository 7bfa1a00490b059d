#pragma once
// The "vless" outbound: the VLESS request over a plain stream, TLS, WebSocket, HTTP/2, HTTP/1
// obfuscation or a gRPC tunnel, optionally under the VLESS encryption layer ("encryption").

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/vmess/transport_options.h"
#include "adapter/outbound/vless/xhttp_options.h"
#include "adapter/outbound/vmess/v2ray_transport.h"
#include "transport/vless/encryption/instance.h"
#include "transport/vless/vless.h"
#include "transport/xhttp/client.h"

namespace lunvo::adapter::outbound {

struct VlessOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  // Decides over the two flags above: "packetaddr" or "packet" gives PacketAddr without XUDP, even
  // beside "xudp: true". The match is case-sensitive, so "PACKET" gives XUDP.
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  XHTTPOptions XHTTPOpts;
  std::map<std::string, std::string> WSHeaders;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
};
LUNVO_DESCRIBE(VlessOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"), LUNVO_FIELD(Server, "server"),
               LUNVO_FIELD(Port, "port"), LUNVO_FIELD(UUID, "uuid"), LUNVO_FIELD(Flow, "flow,omitempty"),
               LUNVO_FIELD(TLS, "tls,omitempty"), LUNVO_FIELD(ALPN, "alpn,omitempty"), LUNVO_FIELD(UDP, "udp,omitempty"),
               LUNVO_FIELD(PacketAddr, "packet-addr,omitempty"), LUNVO_FIELD(XUDP, "xudp,omitempty"),
               LUNVO_FIELD(PacketEncoding, "packet-encoding,omitempty"),
               LUNVO_FIELD(Encryption, "encryption,omitempty"), LUNVO_FIELD(Network, "network,omitempty"),
               LUNVO_FIELD(ECHOpts, "ech-opts,omitempty"), LUNVO_FIELD(RealityOpts, "reality-opts,omitempty"),
               LUNVO_FIELD(HTTPOpts, "http-opts,omitempty"), LUNVO_FIELD(HTTP2Opts, "h2-opts,omitempty"),
               LUNVO_FIELD(GrpcOpts, "grpc-opts,omitempty"), LUNVO_FIELD(WSOpts, "ws-opts,omitempty"),
               LUNVO_FIELD(XHTTPOpts, "xhttp-opts,omitempty"), LUNVO_FIELD(WSHeaders, "ws-headers,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"), LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"), LUNVO_FIELD(ServerName, "servername,omitempty"),
               LUNVO_FIELD(ClientFingerprint, "client-fingerprint,omitempty"))

class Vless final : public StreamAdapter {
public:
  Vless(BaseOption base, VlessOption option, transport::vless::Client client,
        std::shared_ptr<const component::ech::Config> ech,
        std::shared_ptr<const transport::tls::RealityConfig> reality,
        transport::vless::encryption::ClientInstancePtr encryption = nullptr);

  Task<Result<NetConnPtr>> StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) override;
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  Result<void> Close() override;

  const VlessOption& Option() const { return option_; }
  const transport::vless::Client& VlessClient() const { return client_; }
  const GunPool* Gun() const { return dynamic_cast<const GunPool*>(pooled_.get()); }
  transport::tls::TLSConfig TLSSettings(bool h2) const;
  Result<transport::ws::WebsocketConfig> WebsocketSettings() const;
  // The TLS and transport layers its "network" puts under VLESS.
  Result<V2rayLayers> Layers() const;
  // Network "xhttp": the XHTTP client every dial asks for a connection (built by NewVless).
  const transport::xhttp::Client* XHTTP() const { return dynamic_cast<const transport::xhttp::Client*>(pooled_.get()); }
  // Networks "grpc" and "xhttp": makes the pooled transport every dial asks for its carrier
  // (NewVless calls it).
  Result<void> InitTransport();
  Result<void> InitXHTTP();

private:
  Task<Result<NetConnPtr>> dialCarrier(Context ctx);

  VlessOption option_;
  transport::vless::Client client_;
  std::shared_ptr<const component::ech::Config> ech_;
  std::shared_ptr<const transport::tls::RealityConfig> reality_;
  std::optional<transport::gun::PooledOptions> grpc_;  // until InitTransport
  transport::vless::encryption::ClientInstancePtr encryption_;  // none without "encryption"
  transport::PooledTransportPtr pooled_;  // "grpc" or "xhttp": lives and closes with the adapter
};

// Takes the option by value, since the copy kept in the adapter is adjusted: a plain entry, for
// example, ends up with XUDP set.
Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

// Makes "vless" known to the outbound factory.
void RegisterVless();

}  // namespace lunvo::adapter::outbound
