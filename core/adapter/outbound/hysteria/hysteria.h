#pragma once
// The "hysteria" outbound: TCP connections and UDP flows through a Hysteria v1 server over one
// QUIC connection with fixed rates and Brutal congestion control, optionally XPlus-obfuscated,
// dressed as WeChat video, or hopping over a list of server ports.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "transport/hysteria/client/client.h"

namespace lunvo::adapter::outbound {

struct HysteriaOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int64_t UpSpeed = 0;
  std::string Down;
  int64_t DownSpeed = 0;
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int64_t HopInterval = 0;

  // The upload and download rates in bytes per second.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};
LUNVO_DESCRIBE(HysteriaOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port,omitempty"), LUNVO_FIELD(Ports, "ports,omitempty"),
               LUNVO_FIELD(Protocol, "protocol,omitempty"), LUNVO_FIELD(ObfsProtocol, "obfs-protocol,omitempty"),
               LUNVO_FIELD(Up, "up"), LUNVO_FIELD(UpSpeed, "up-speed,omitempty"), LUNVO_FIELD(Down, "down"),
               LUNVO_FIELD(DownSpeed, "down-speed,omitempty"), LUNVO_FIELD(Auth, "auth,omitempty"),
               LUNVO_FIELD(AuthString, "auth-str,omitempty"), LUNVO_FIELD(Obfs, "obfs,omitempty"),
               LUNVO_FIELD(SNI, "sni,omitempty"), LUNVO_FIELD(ECHOpts, "ech-opts,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"), LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"), LUNVO_FIELD(ALPN, "alpn,omitempty"),
               LUNVO_FIELD(ReceiveWindowConn, "recv-window-conn,omitempty"),
               LUNVO_FIELD(ReceiveWindow, "recv-window,omitempty"),
               LUNVO_FIELD(DisableMTUDiscovery, "disable-mtu-discovery,omitempty"),
               LUNVO_FIELD(FastOpen, "fast-open,omitempty"), LUNVO_FIELD(HopInterval, "hop-interval,omitempty"))

class Hysteria final : public Base {
public:
  Hysteria(BaseOption base, const HysteriaOption& option, transport::hysteria::ClientOptions client);
  ~Hysteria() override;
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const transport::hysteria::Client& Client() const { return *client_; }

private:
  std::shared_ptr<transport::hysteria::PacketDialer> packetDialer(Context ctx) const;
  HysteriaOption option_;
  std::shared_ptr<transport::hysteria::Client> client_;
};

// The Brutal controller at the granted rate, paced in 1252-byte datagrams.
std::unique_ptr<transport::quic::CongestionControl> HysteriaBrutal(uint64_t bps);

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

// Makes "hysteria" known to the outbound factory.
void RegisterHysteria();

}  // namespace lunvo::adapter::outbound
