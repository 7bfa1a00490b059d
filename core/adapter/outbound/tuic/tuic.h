/*
 * Declares the options, the adapter and its factory function. NewTuic turns a TuicOption into
 * three fixed parts, the TLS config, the QUIC config and the client options, and the adapter keeps
 * them for as long as it lives. Its connections all come from pool_, which calls back into dial
 * when it wants a new one. In most numeric options zero means unset, and NewTuic replaces it with
 * a default before the adapter stores the options.
 */
#pragma once
// The "tuic" outbound: TCP connections and UDP associations through a TUIC server (version 4 with
// a token, version 5 with a UUID and password), over the pool of TUIC clients.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "transport/quic/quic.h"
#include "transport/tuic/client/pool.h"

namespace lunvo::adapter::outbound {

struct TuicOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  // A non-empty token selects version 4, and UUID and Password are then ignored.
  std::string Token;
  std::string UUID;
  std::string Password;
  // Replaces Server as the address to dial, while Server still provides the TLS name when SNI is
  // empty.
  std::string Ip;
  // In milliseconds. Zero or a negative value becomes 10000, and the result is used as the QUIC
  // keep-alive period.
  int64_t HeartbeatInterval = 0;
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  // In milliseconds, 8000 when unset. It reaches the client options in version 4 only.
  int64_t RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  // The starting point for the frame size; NewTuic then derives it again from the final
  // MaxDatagramFrameSize, so a larger request may shrink.
  int64_t MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int64_t MaxOpenStreams = 0;
  int64_t CWND = 0;
  std::string BBRProfile;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  // When unset, the relay packet size plus the protocol overhead; values above 1400 are lowered to
  // 1400.
  int64_t MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  // Zero becomes 1, and values other than 1 and 2 are refused even when UDPOverStream is off.
  int64_t UDPOverStreamVersion = 0;
};
LUNVO_DESCRIBE(TuicOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"), LUNVO_FIELD(Server, "server"),
               LUNVO_FIELD(Port, "port"), LUNVO_FIELD(Token, "token,omitempty"), LUNVO_FIELD(UUID, "uuid,omitempty"),
               LUNVO_FIELD(Password, "password,omitempty"), LUNVO_FIELD(Ip, "ip,omitempty"),
               LUNVO_FIELD(HeartbeatInterval, "heartbeat-interval,omitempty"), LUNVO_FIELD(ALPN, "alpn,omitempty"),
               LUNVO_FIELD(ReduceRtt, "reduce-rtt,omitempty"), LUNVO_FIELD(RequestTimeout, "request-timeout,omitempty"),
               LUNVO_FIELD(UdpRelayMode, "udp-relay-mode,omitempty"),
               LUNVO_FIELD(CongestionController, "congestion-controller,omitempty"),
               LUNVO_FIELD(DisableSni, "disable-sni,omitempty"),
               LUNVO_FIELD(MaxUdpRelayPacketSize, "max-udp-relay-packet-size,omitempty"),
               LUNVO_FIELD(FastOpen, "fast-open,omitempty"), LUNVO_FIELD(MaxOpenStreams, "max-open-streams,omitempty"),
               LUNVO_FIELD(CWND, "cwnd,omitempty"), LUNVO_FIELD(BBRProfile, "bbr-profile,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"), LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"), LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(ReceiveWindowConn, "recv-window-conn,omitempty"),
               LUNVO_FIELD(ReceiveWindow, "recv-window,omitempty"),
               LUNVO_FIELD(DisableMTUDiscovery, "disable-mtu-discovery,omitempty"),
               LUNVO_FIELD(MaxDatagramFrameSize, "max-datagram-frame-size,omitempty"), LUNVO_FIELD(SNI, "sni,omitempty"),
               LUNVO_FIELD(ECHOpts, "ech-opts,omitempty"),
               LUNVO_FIELD(UDPOverStream, "udp-over-stream,omitempty"),
               LUNVO_FIELD(UDPOverStreamVersion, "udp-over-stream-version,omitempty"))

class Tuic final : public Base {
public:
  // Expects options already resolved by NewTuic, because it applies no defaults or checks of its
  // own.
  Tuic(BaseOption base, const TuicOption& option, component::tls::Config tls, transport::quic::Config quic,
       std::shared_ptr<const transport::tuic::client::ClientOption> clientOpt);
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  const transport::tuic::client::ClientOption& ClientOption() const { return *clientOpt_; }
  const transport::quic::Config& QuicConfig() const { return quic_; }

private:
  // The pool's callback for a new QUIC connection, with congestion control already applied to what
  // it returns.
  Task<Result<transport::quic::ConnectionPtr>> dial(Context ctx);
  // UDP as UDP-over-TCP inside one TUIC stream.
  Task<Result<constant::PacketConnPtr>> listenPacketOnStream(Context ctx, constant::MetadataPtr metadata);
  TuicOption option_;
  // A template: dial copies it for each connection and never changes it. The same holds for quic_.
  component::tls::Config tls_;
  transport::quic::Config quic_;
  std::shared_ptr<const transport::tuic::client::ClientOption> clientOpt_;
  // Keep this last. Its callback uses the members above through this, so it has to be destroyed
  // before them.
  std::unique_ptr<transport::tuic::client::PoolClient> pool_;
};

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

// Makes "tuic" known to the outbound factory.
void RegisterTuic();

}  // namespace lunvo::adapter::outbound
