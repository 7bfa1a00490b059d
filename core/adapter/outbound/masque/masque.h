#pragma once
// The "masque" outbound: the engine's TCP connections and UDP sockets as IP packets through a
// CONNECT-IP tunnel of the commercial service (the client known by its ECDSA key, the server
// pinned by its key). The first dial starts the stack device and a tunnel session; two pump
// tasks move packets between them; when a pump stops the session is torn down and the next
// dial starts a new one on the same device. Dial, packet-listen and resolve are the layer-3
// frame's.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/layer3/layer3.h"
#include "common/base/async_lock.h"
#include "common/base/channel.h"
#include "component/tls/config.h"
#include "transport/masque/h2_tunnel.h"
#include "transport/masque/ip_conn.h"
#include "transport/quic/quic.h"

namespace lunvo::adapter::outbound {

struct MasqueOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Ip;
  std::string Ipv6;
  std::string URI;
  std::string SNI;
  int64_t MTU = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Network;
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BbrProfile;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
};
LUNVO_DESCRIBE(MasqueOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"), LUNVO_FIELD(PrivateKey, "private-key"),
               LUNVO_FIELD(PublicKey, "public-key"), LUNVO_FIELD(Ip, "ip,omitempty"), LUNVO_FIELD(Ipv6, "ipv6,omitempty"),
               LUNVO_FIELD(URI, "uri,omitempty"), LUNVO_FIELD(SNI, "sni,omitempty"), LUNVO_FIELD(MTU, "mtu,omitempty"),
               LUNVO_FIELD(UDP, "udp,omitempty"), LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Network, "network,omitempty"),
               LUNVO_FIELD(CongestionController, "congestion-controller,omitempty"), LUNVO_FIELD(CWND, "cwnd,omitempty"),
               LUNVO_FIELD(BbrProfile, "bbr-profile,omitempty"),
               LUNVO_FIELD(RemoteDnsResolve, "remote-dns-resolve,omitempty"), LUNVO_FIELD(Dns, "dns,omitempty"))

class Masque final : public layer3::Layer3Adapter {
public:
  Masque(BaseOption base, MasqueOption option, component::tls::Config tls, std::string uri);
  ~Masque() override;

  // Starts a tunnel session when none is up; concurrent callers wait for one start.
  Task<Result<void>> Start(Context ctx) override;
  // Ends the adapter: the session is torn down, the device closed, every later dial fails with
  // the cancellation error.
  Result<void> Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const component::tls::Config& TlsConfig() const { return tls_; }
  const std::string& Uri() const { return uri_; }
  // Sessions started so far, and whether one is up (tests).
  int SessionsStarted() const;
  bool Running() const { return running_.load(); }

  struct Session;

private:
  Task<Result<void>> run(Context ctx);
  static Task<Result<NetConnPtr>> dialTls(Masque* self, Context ctx);
  void startPumps(std::shared_ptr<Session> session);

  MasqueOption option_;
  component::tls::Config tls_;
  std::string uri_;
  transport::masque::H2Transport h2_;  // "network" "h2" only
  transport::quic::Config quic_;       // HTTP/3 only
  Context runCtx_;
  Context::CancelFunc runCancel_;
  AsyncMutex runLock_;  // one start at a time: the wait spans co_awaits
  std::atomic<bool> running_{false};
  std::atomic<bool> runDevice_{false};

  mutable std::mutex mu_;  // guards what follows
  std::shared_ptr<Session> session_;
  int started_ = 0;
};

Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);
void RegisterMasque();

}  // namespace lunvo::adapter::outbound
