#pragma once
// The "hysteria2" outbound: TCP connections and UDP flows through a Hysteria 2 server over the
// one QUIC connection of its client, with Salamander and port hopping when configured.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "transport/hysteria2/client/client.h"

namespace lunvo::adapter::outbound {

struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> StunServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
};
LUNVO_DESCRIBE(Hysteria2RealmOption, "proxy", LUNVO_FIELD(Enable, "enable,omitempty"),
               LUNVO_FIELD(ServerURL, "server-url,omitempty"), LUNVO_FIELD(Token, "token,omitempty"),
               LUNVO_FIELD(RealmID, "realm-id,omitempty"), LUNVO_FIELD(StunServers, "stun-servers,omitempty"),
               LUNVO_FIELD(SNI, "sni,omitempty"), LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"), LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"), LUNVO_FIELD(ALPN, "alpn,omitempty"))

struct Hysteria2Option : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Ports;
  std::string HopInterval;
  std::string Up;
  std::string Down;
  std::string Password;
  std::string Obfs;
  std::string ObfsPassword;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t UdpMTU = 0;
  Hysteria2RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
};
LUNVO_DESCRIBE(Hysteria2Option, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port,omitempty"), LUNVO_FIELD(Ports, "ports,omitempty"),
               LUNVO_FIELD(HopInterval, "hop-interval,omitempty"), LUNVO_FIELD(Up, "up,omitempty"),
               LUNVO_FIELD(Down, "down,omitempty"), LUNVO_FIELD(Password, "password,omitempty"),
               LUNVO_FIELD(Obfs, "obfs,omitempty"), LUNVO_FIELD(ObfsPassword, "obfs-password,omitempty"),
               LUNVO_FIELD(SNI, "sni,omitempty"), LUNVO_FIELD(ECHOpts, "ech-opts,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"), LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"), LUNVO_FIELD(ALPN, "alpn,omitempty"),
               LUNVO_FIELD(CWND, "cwnd,omitempty"), LUNVO_FIELD(BBRProfile, "bbr-profile,omitempty"),
               LUNVO_FIELD(UdpMTU, "udp-mtu,omitempty"), LUNVO_FIELD(RealmOpts, "realm-opts,omitempty"),
               LUNVO_FIELD(InitialStreamReceiveWindow, "initial-stream-receive-window,omitempty"),
               LUNVO_FIELD(MaxStreamReceiveWindow, "max-stream-receive-window,omitempty"),
               LUNVO_FIELD(InitialConnectionReceiveWindow, "initial-connection-receive-window,omitempty"),
               LUNVO_FIELD(MaxConnectionReceiveWindow, "max-connection-receive-window,omitempty"))

// What NewHysteria2 hands the client, kept for inspection.
struct Hysteria2Settings {
  std::string ServerAddress;
  std::vector<uint16_t> Ports;
  std::chrono::seconds HopMin{0}, HopMax{0};
  uint64_t SendBps = 0, ReceiveBps = 0;
  std::string SalamanderPassword;
  size_t UdpMtu = 0;
  std::vector<std::string> ALPN;
  std::string ServerName;
  transport::quic::Config Quic;
  // With realm-opts: the service's URL and realm, and where its HTTP client finds the adapter's
  // dialer once the adapter has one.
  std::string RealmURL, RealmID;
  std::shared_ptr<constant::DialerPtr> RealmDialer;
};

class Hysteria2 final : public Base {
public:
  Hysteria2(BaseOption base, const Hysteria2Option& option, Hysteria2Settings settings,
            transport::hysteria2::ClientConfig cfg);
  ~Hysteria2() override;
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the client with "proxy removed".
  Result<void> Close() override;

  const Hysteria2Settings& Settings() const { return settings_; }
  const transport::hysteria2::ClientPtr& Client() const { return client_; }

private:
  Hysteria2Option option_;
  Hysteria2Settings settings_;
  transport::hysteria2::ClientPtr client_;
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

// Makes "hysteria2" known to the outbound factory.
void RegisterHysteria2();

}  // namespace lunvo::adapter::outbound
