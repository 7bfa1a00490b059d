#include "listener/tuic/tuic.h"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include "adapter/inbound/listen.h"
#include "common/utils/uuid.h"
#include "component/ca/key_pair_loader.h"
#include "component/ca/pool.h"
#include "component/tls/server_ctx.h"
#include "listener/handler/server_handler.h"
#include "listener/inbound/server_entries.h"
#include "listener/kit/kit.h"
#include "log/log.h"
#include "transport/quic/quic.h"
#include "transport/tuic/v4/protocol.h"

namespace lunvo::listener::tuic {

namespace ts = transport::tuic::server;

PacketSizes DerivePacketSizes(int64_t maxUdp) {
  // Both versions size the frame from the same overhead.
  const size_t overhead = transport::tuic::v4::kPacketOverhead;
  size_t packet = maxUdp <= 0 ? 1500 : size_t(maxUdp);
  // With the setting at 0 the payload starts at 1500, which already exceeds the cap: the frame
  // becomes 1400 and the payload 1400 less the overhead. A smaller setting passes unchanged as
  // long as it fits together with the overhead.
  size_t frame = std::min<size_t>(overhead + packet, 1400);
  return {frame, frame - overhead};
}

namespace {

// Empty pieces are kept and blanks are not trimmed: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty string, so the caller always gets at least one address to try.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(',', start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// The dispatcher's face of a received TUIC packet.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
public:
  explicit Packet(ts::UdpPacketPtr p) : p_(std::move(p)) {}
  // The span points into the wrapped packet and copies nothing, so it must not be used beyond that
  // packet's life.
  std::span<const std::byte> Data() const override { return std::as_bytes(p_->Data()); }
  void Drop() override { p_->Drop(); }
  Addr LocalAddr() const override { return p_->LocalAddr(); }
  Addr InAddr() const override { return p_->InAddr(); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    // The wrapped call is synchronous, so this coroutine finishes without suspending; it is a task
    // only because the interface asks for one.
    co_return p_->WriteBack({reinterpret_cast<const uint8_t*>(b.data()), b.size()}, from);
  }

private:
  ts::UdpPacketPtr p_;
};

Task<Result<void>> handleTcp(handler::ListenerHandlerPtr h, NetConnPtr conn, Addr target, std::string user) {
  adapter::inbound::Additions more;
  if (!user.empty()) more.push_back(adapter::inbound::WithInUser(user));
  co_await h->HandleSocket(std::move(target), std::move(conn), std::move(more));
  co_return Result<void>{};
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const TuicServer& s, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  auto h = handler::NewServerHandler(tunnel, constant::Type::Tuic, "DEFAULT-TUIC", std::move(additions), s.MuxOption);
  if (!h) return Fail(h.error());
  handler::ListenerHandlerPtr hp = std::move(*h);

  ts::ServerOption opt;
  for (const auto& t : s.Token) opt.Tokens.push_back(transport::tuic::v4::GenTKN(t));
  for (const auto& [id, password] : s.Users) {
    auto u = ::lunvo::common::utils::ParseUUID(id);
    if (!u) return Failf("tuic: users: {:?} is not a UUID", id);
    opt.Users[u->bytes] = password;
  }
  opt.AuthenticationTimeout = std::chrono::milliseconds(s.AuthenticationTimeout == 0 ? 1000 : s.AuthenticationTimeout);
  // Every listener's handshake deadline holds here too: the stricter of it and the
  // authentication time-out closes a client that has not authenticated.
  opt.HandshakeTimeout = kit::HandshakeTimeout();
  const auto sizes = DerivePacketSizes(s.MaxUdpRelayPacketSize);
  opt.MaxUdpRelayPacketSize = sizes.packet;
  opt.CongestionController = s.CongestionController;
  opt.CWND = s.CWND == 0 ? 32 : int(s.CWND);
  opt.BBRProfile = s.BBRProfile;
  opt.HandleTcpFn = [hp](NetConnPtr c, Addr target, std::string user) {
    return handleTcp(hp, std::move(c), std::move(target), std::move(user));
  };
  constant::Tunnel* tun = &tunnel;
  opt.HandleUdpFn = [hp, tun](Addr target, ts::UdpPacketPtr p, std::string user) {
    auto adds = hp->Config().Additions;
    if (!user.empty()) adds.push_back(adapter::inbound::WithInUser(user));
    auto pm = adapter::inbound::NewPacket(target, std::make_shared<Packet>(std::move(p)), constant::Type::Tuic, adds);
    tun->HandleUDPPacket(std::move(pm.packet), std::move(pm.metadata));
  };

  auto keys = component::ca::NewTLSKeyPairLoader(s.Certificate, s.PrivateKey);
  if (!keys) return Fail(keys.error());
  auto cert = (*keys)();
  if (!cert) return Fail(cert.error());
  component::tls::Config tlsCfg;
  tlsCfg.Certificates.push_back(**cert);
  tlsCfg.NextProtos = s.ALPN.empty() ? std::vector<std::string>{"h3"} : s.ALPN;
  tlsCfg.MinVersion = component::tls::VersionTLS13;
  if (auto r = component::ca::SetClientAuth(tlsCfg, s.ClientAuthType, s.ClientAuthCert); !r) return Fail(r.error());
  // ECH has the TLS stack decrypt the inner ClientHello and confirm it in the ServerHello; the
  // QUIC handshake runs on GnuTLS 3.7, which has no ECH, so keys given here could not be used.
  if (!s.EchKey.empty()) {
    return Failf("tuic: ech-key: Encrypted Client Hello is not available over QUIC: its TLS stack (GnuTLS {}) has no "
                 "ECH support", GNUTLS_VERSION);
  }

  transport::quic::Config qc;
  qc.MaxIdleTimeout = std::chrono::milliseconds(s.MaxIdleTime == 0 ? 15000 : s.MaxIdleTime);
  qc.MaxIncomingStreams = int64_t(4294967295LL);
  qc.MaxIncomingUniStreams = int64_t(4294967295LL);
  qc.HandshakeIdleTimeout = std::min(qc.HandshakeIdleTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   kit::HandshakeTimeout()));
  // No early data: the server serves a connection once its handshake has completed, so 0-RTT
  // would save the client no round trip here, while a handshake in progress would hold what it
  // sent early (up to the receive windows) before its address or ticket is any proof.
  qc.Allow0RTT = false;
  qc.EnableDatagrams = true;
  qc.MaxDatagramFrameSize = sizes.frame;
  qc.InitialStreamReceiveWindow = 1572864;
  qc.MaxStreamReceiveWindow = 15728640;
  qc.InitialConnectionReceiveWindow = 6710886;
  qc.MaxConnectionReceiveWindow = 67108864;

  auto self = std::make_shared<Listener>();
  for (const auto& addr : splitComma(s.Listen)) {
    auto pc = adapter::inbound::ListenPacket(DefaultRuntime().ConnIo(), Context::Background(), "udp", addr, true);
    if (!pc) return Fail(pc.error());
    auto ql = transport::quic::Listen(std::move(*pc), tlsCfg, qc);
    if (!ql) return Fail(ql.error());
    auto server = ts::Server::New(opt, std::move(*ql));
    if (!server) return Fail(server.error());
    self->addrs_.push_back((*server)->ListenAddr().String());
    asio::co_spawn(DefaultRuntime().ConnIo(), (*server)->Serve(), [](std::exception_ptr, Error) {});
    self->servers_.push_back(std::move(*server));
  }
  return self;
}

Listener::~Listener() { (void)Close(); }

std::vector<std::string> Listener::AddrList() const { return addrs_; }

// Carries on after a failure so that every server is closed, and returns the last error. Clearing
// the list makes a second call, such as the destructor's after an explicit Close, a successful
// no-op.
Result<void> Listener::Close() {
  Result<void> last;
  for (auto& s : servers_) {
    auto r = s->Close();
    if (!r) last = r;
  }
  servers_.clear();
  return last;
}

namespace {

Result<inbound::RunningServerPtr> runTuic(const inbound::ServerStart& start) {
  const auto* o = inbound::OptionOf<inbound::TuicOption>(start);
  if (!o) return Fail("tuic: wrong option record");
  // The base is built from a copy, which leaves the registered option record untouched.
  inbound::TuicOption copy = *o;
  auto base = inbound::Base::New(copy);
  if (!base) return Fail(base.error());
  TuicServer s;
  s.Enable = true;
  s.Listen = base->RawAddress();
  s.Token = o->Token;
  s.Users = o->Users;
  s.Certificate = o->Certificate;
  s.PrivateKey = o->PrivateKey;
  s.ClientAuthType = o->ClientAuthType;
  s.ClientAuthCert = o->ClientAuthCert;
  s.EchKey = o->EchKey;
  s.MuxOption = o->MuxOption;
  s.CongestionController = o->CongestionController;
  s.MaxIdleTime = o->MaxIdleTime;
  s.AuthenticationTimeout = o->AuthenticationTimeout;
  s.ALPN = o->ALPN;
  s.MaxUdpRelayPacketSize = o->MaxUdpRelayPacketSize;
  s.CWND = o->CWND;
  s.BBRProfile = o->BBRProfile;
  auto l = Listener::New(s, start.tunnel, start.additions);
  if (!l) return Fail(l.error());
  log::Infoln("Tuic[{}] proxy listening at: {}", start.name, fmt::join((*l)->AddrList(), ","));
  return inbound::RunningServerPtr(std::move(*l));
}

}  // namespace

TuicServer FromConfig(const config::TuicServer& c) {
  TuicServer s;
  // New does not read this flag and starts a server whatever it says, so the decision lies with
  // the caller.
  s.Enable = c.Enable;
  s.Listen = c.Listen;
  s.Token = c.Token;
  s.Users = c.Users;
  s.Certificate = c.Certificate;
  s.PrivateKey = c.PrivateKey;
  s.ClientAuthType = c.ClientAuthType;
  s.ClientAuthCert = c.ClientAuthCert;
  s.EchKey = c.EchKey;
  s.CongestionController = c.CongestionController;
  s.MaxIdleTime = c.MaxIdleTime;
  s.AuthenticationTimeout = c.AuthenticationTimeout;
  s.ALPN = c.ALPN;
  s.MaxUdpRelayPacketSize = c.MaxUdpRelayPacketSize;
  s.CWND = c.CWND;
  s.BBRProfile = c.BBRProfile;
  // Copied field by field, unlike the listener path, which assigns the whole record. A new
  // multiplex setting has to be added here by hand.
  s.MuxOption.Padding = c.MuxOption.Padding;
  s.MuxOption.Brutal = {c.MuxOption.Brutal.Enabled, c.MuxOption.Brutal.Up, c.MuxOption.Brutal.Down};
  return s;
}

namespace {
// The top-level "tuic-server" block.
void installSlot() {
  listener::SetTuicServerFactory([](const config::TuicServer& c, constant::Tunnel& t) -> Result<listener::ProtocolServerPtr> {
    auto l = Listener::New(FromConfig(c), t);
    if (!l) return Fail(l.error());
    return listener::ProtocolServerPtr(std::move(*l));
  });
}
}  // namespace

inbound::ServerRegistration Server() { return {.kind = "tuic", .run = &runTuic, .installSlot = &installSlot}; }
void Register() { (void)inbound::RegisterServer(Server()); }

}  // namespace lunvo::listener::tuic
