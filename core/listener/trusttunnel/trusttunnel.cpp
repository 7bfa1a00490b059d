#include "listener/trusttunnel/trusttunnel.h"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <nlohmann/json.hpp>

#include "adapter/inbound/listen.h"
#include "component/ca/key_pair_loader.h"
#include "component/ca/pool.h"
#include "component/tls/server_ctx.h"
#include "listener/config/servers.h"
#include "listener/handler/server_handler.h"
#include "listener/inbound/base.h"
#include "listener/inbound/server_entries.h"
#include "listener/kit/kit.h"
#include "listener/sing_vmess/server_front.h"
#include "log/log.h"
#include "transport/trusttunnel/packet_conn.h"

namespace lunvo::listener::trusttunnel {

namespace tt = transport::trusttunnel;

namespace {

// Every tunnel goes to the shared handler with its user; a stream is the dispatcher's from then on.
class HandlerAdapter final : public tt::Handler {
public:
  explicit HandlerAdapter(handler::ListenerHandlerPtr h) : h_(std::move(h)) {}
  Task<void> NewConnection(Context, NetConnPtr conn, tt::ConnRecord record) override {
    handler::ConnContext cc;
    cc.User = record.User;
    h_->NewConnection(std::move(conn), record.Source, record.Destination, cc);
    co_return;
  }
  Task<void> NewPacketConnection(Context, NetPacketConnPtr conn, tt::ConnRecord record) override {
    handler::ConnContext cc;
    cc.User = record.User;
    (void)co_await h_->NewPacketConnection(std::move(conn), record.Source, record.Destination, cc);
  }

private:
  handler::ListenerHandlerPtr h_;
};

// Hellos the ECH keys open are served by our own TLS 1.3 server, every other one by OpenSSL.
Task<Result<tt::SecuredConn>> echHandshake(component::tlsserver::ECHServerPtr ech, NetConnPtr conn) {
  auto served = co_await ech->Handshake(std::move(conn));
  if (!served) co_return std::unexpected(served.error());
  co_return tt::SecuredConn{std::move(served->conn), std::move(served->protocol)};
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The QUIC side's TLS settings: the same certificate and client policy, ALPN "h3".
Result<component::tls::Config> quicTls(const TrustTunnelServer& s) {
  // ECH has the TLS stack decrypt the inner ClientHello and confirm it in the ServerHello; the
  // QUIC handshake runs on GnuTLS 3.7, which has no ECH, so keys given here could not be used.
  if (!s.EchKey.empty()) {
    return Failf("trusttunnel: ech-key: Encrypted Client Hello is not available over QUIC: its TLS stack (GnuTLS {}) "
                 "has no ECH support",
                 GNUTLS_VERSION);
  }
  auto keys = component::ca::NewTLSKeyPairLoader(s.Certificate, s.PrivateKey);
  if (!keys) return Fail(keys.error());
  auto cert = (*keys)();
  if (!cert) return Fail(cert.error());
  component::tls::Config cfg;
  cfg.Certificates.push_back(**cert);
  cfg.NextProtos = {"h3"};
  cfg.MinVersion = component::tls::VersionTLS13;
  if (auto r = component::ca::SetClientAuth(cfg, s.ClientAuthType, s.ClientAuthCert); !r) return Fail(r.error());
  return cfg;
}

}  // namespace

std::string TrustTunnelServer::String() const {
  nlohmann::ordered_json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  if (!Users.empty()) j["users"] = Users;
  j["certificate"] = Certificate;
  j["private-key"] = PrivateKey;
  if (!ClientAuthType.empty()) j["client-auth-type"] = ClientAuthType;
  if (!ClientAuthCert.empty()) j["client-auth-cert"] = ClientAuthCert;
  j["ech-key"] = EchKey;
  if (!Network.empty()) j["network"] = Network;
  if (!CongestionController.empty()) j["congestion-controller"] = CongestionController;
  if (CWND != 0) j["cwnd"] = CWND;
  if (!BBRProfile.empty()) j["bbr-profile"] = BBRProfile;
  return j.dump();
}

Result<std::shared_ptr<Listener>> Listener::New(const TrustTunnelServer& s, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  auto self = std::shared_ptr<Listener>(new Listener());
  self->config_ = s;
  auto h = handler::NewServerHandler(tunnel, constant::Type::TrustTunnel, "DEFAULT-TRUSTTUNNEL", std::move(additions),
                                     config::MuxOption{});
  if (!h) return Fail(h.error());
  // Checked before anything is loaded or opened, so a refusal leaves nothing bound.
  if (s.Certificate.empty() || s.PrivateKey.empty()) return Fail("disallow using TrustTunnel without certificates config");
  bool tcp = false, udp = false;
  for (const auto& n : s.Network) {
    tcp = tcp || hasPrefixFold(n, "tcp");
    udp = udp || hasPrefixFold(n, "udp");
  }
  if (s.Network.empty()) tcp = true;

  std::optional<component::tls::Config> qtls;
  if (udp) {
    auto q = quicTls(s);
    if (!q) return Fail(q.error());
    qtls = std::move(*q);
  }
  sing_vmess::FrontConfig fc;
  fc.Certificate = s.Certificate;
  fc.PrivateKey = s.PrivateKey;
  fc.ClientAuthType = s.ClientAuthType;
  fc.ClientAuthCert = s.ClientAuthCert;
  fc.EchKey = s.EchKey;
  fc.ServesHTTP = true;  // ALPN "http/1.1" and "h2"
  component::tlsserver::ECHServerPtr ech;
  auto ctx = sing_vmess::NewServerTLS(fc, &ech);
  if (!ctx) return Fail(ctx.error());
  tt::ServerTlsFunc tcpTls = tt::TlsHandshakeWith(*ctx);
  if (ech) {
    tcpTls = [ech](NetConnPtr conn) { return echHandshake(ech, std::move(conn)); };
  }

  auto adapterHandler = std::make_shared<HandlerAdapter>(std::move(*h));
  for (const auto& addr : inbound::SplitAddresses(s.Listen)) {
    NetListenerPtr ln;
    NetPacketConnPtr pc;
    std::vector<asio::any_io_executor> executors;
    if (tcp) {
      auto made = adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", addr);
      if (!made) {
        (void)self->Close();
        return Fail(made.error());
      }
      ln = std::move(*made);
      executors = adapter::inbound::AcceptExecutors(*ln);
      self->tcpAddrs_.push_back(ln->ListenAddr().String());
    }
    if (udp) {
      auto made = adapter::inbound::ListenPacket(DefaultRuntime().ConnIo(), Context(), "udp", addr, true);
      if (!made) {
        if (ln) (void)ln->Close();
        (void)self->Close();
        return Fail(made.error());
      }
      self->udpAddrs_.push_back((*made)->LocalAddr().String());
      pc = std::move(*made);
    }
    tt::ServiceOptions so;
    so.Ctx = Context::Background();
    so.Users = s.Users;
    so.Handler = adapterHandler;
    // "_udp2" tunnels carry datagrams in the multiplexing records.
    so.NewPacketConn = [](NetConnPtr tunnel) -> NetPacketConnPtr {
      return std::make_unique<tt::ServerPacketConn>(std::move(tunnel));
    };
    so.QUICCongestionControl = s.CongestionController;
    so.QUICCwnd = s.CWND;
    so.QUICBBRProfile = s.BBRProfile;
    so.HandshakeTimeout = kit::HandshakeTimeout();
    so.AcceptExecutors = std::move(executors);
    auto service = tt::Service::New(std::move(so));
    self->services_.push_back(service);
    auto started = service->Start(std::move(ln), std::move(pc), tcpTls, qtls);
    if (!started) {
      (void)self->Close();
      return Fail(started.error());
    }
  }
  return self;
}

Listener::~Listener() { (void)Close(); }

std::vector<std::string> Listener::AddrList() const {
  auto out = tcpAddrs_;
  out.insert(out.end(), udpAddrs_.begin(), udpAddrs_.end());
  return out;
}

Result<void> Listener::Close() {
  Result<void> last;
  for (auto& s : services_) {
    if (auto r = s->Close(); !r) last = r;
  }
  services_.clear();
  return last;
}

namespace {

Result<inbound::RunningServerPtr> runTrustTunnel(const inbound::ServerStart& start) {
  const auto* o = inbound::OptionOf<inbound::TrustTunnelOption>(start);
  if (!o) return Fail("trusttunnel: wrong option record");
  inbound::TrustTunnelOption copy = *o;
  auto base = inbound::Base::New(copy);
  if (!base) return Fail(base.error());
  TrustTunnelServer s;
  s.Enable = true;
  s.Listen = base->RawAddress();
  if (o->Users) {
    for (const auto& u : *o->Users) s.Users[u.Username] = u.Password;
  }
  s.Certificate = o->Certificate;
  s.PrivateKey = o->PrivateKey;
  s.ClientAuthType = o->ClientAuthType;
  s.ClientAuthCert = o->ClientAuthCert;
  s.EchKey = o->EchKey;
  s.Network = o->Network;
  s.CongestionController = o->CongestionController;
  s.CWND = o->CWND;
  s.BBRProfile = o->BBRProfile;
  auto l = Listener::New(s, start.tunnel, start.additions);
  if (!l) return Fail(l.error());
  log::Infoln("TrustTunnel[{}] proxy listening at: {}", start.name, sing_vmess::JoinAddrs((*l)->AddrList()));
  return inbound::RunningServerPtr(std::move(*l));
}

}  // namespace

inbound::ServerRegistration Server() { return {.kind = "trusttunnel", .run = &runTrustTunnel}; }
void Register() { (void)inbound::RegisterServer(Server()); }

}  // namespace lunvo::listener::trusttunnel
