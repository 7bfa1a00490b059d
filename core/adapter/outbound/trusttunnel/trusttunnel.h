#pragma once
// The "trusttunnel" outbound: every TCP connection is one HTTP CONNECT tunnel, and UDP to any
// destination rides one multiplexing tunnel, to a TrustTunnel server over HTTP/2 on TLS or
// HTTP/3 on QUIC, with Basic authentication; the tunnels are spread over the pool of clients.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/frame.h"
#include "transport/trusttunnel/pool.h"

namespace lunvo::adapter::outbound {

struct TrustTunnelOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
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
  bool HealthCheck = false;
  bool Quic = false;
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
};
LUNVO_DESCRIBE(TrustTunnelOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"), LUNVO_FIELD(UserName, "username,omitempty"),
               LUNVO_FIELD(Password, "password,omitempty"), LUNVO_FIELD(ALPN, "alpn,omitempty"),
               LUNVO_FIELD(SNI, "sni,omitempty"), LUNVO_FIELD(ECHOpts, "ech-opts,omitempty"),
               LUNVO_FIELD(ClientFingerprint, "client-fingerprint,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"), LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"), LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(UDP, "udp,omitempty"), LUNVO_FIELD(HealthCheck, "health-check,omitempty"),
               LUNVO_FIELD(Quic, "quic,omitempty"), LUNVO_FIELD(CongestionController, "congestion-controller,omitempty"),
               LUNVO_FIELD(CWND, "cwnd,omitempty"), LUNVO_FIELD(BBRProfile, "bbr-profile,omitempty"),
               LUNVO_FIELD(MaxConnections, "max-connections,omitempty"),
               LUNVO_FIELD(MinStreams, "min-streams,omitempty"), LUNVO_FIELD(MaxStreams, "max-streams,omitempty"))

class TrustTunnel final : public Base {
public:
  // Builds the TLS settings and the pool (its first client, no traffic yet) with New.
  TrustTunnel(BaseOption base, const TrustTunnelOption& option);
  ~TrustTunnel() override;

  // One CONNECT tunnel to the destination; a host name travels as a name (the server resolves it).
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  // The UDP tunnel; a destination given by name is resolved here first.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the pool's clients; tunnels already open end with their own streams.
  Result<void> Close() override;

  const TrustTunnelOption& Option() const { return option_; }
  const transport::trusttunnel::ClientOptions& ClientOptions() const { return clientOpt_; }
  // The TLS settings the clients share (the ALPN list as the client completed it).
  const transport::tls::TLSConfig& TLSSettings() const { return *clientOpt_.TLSConfig; }
  transport::trusttunnel::PoolClient& Pool() { return *pool_; }

private:
  friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);
  TrustTunnelOption option_;
  transport::trusttunnel::ClientOptions clientOpt_;
  std::unique_ptr<transport::trusttunnel::PoolClient> pool_;
};

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);

// Makes "trusttunnel" known to the outbound factory.
void RegisterTrustTunnel();

}  // namespace lunvo::adapter::outbound
