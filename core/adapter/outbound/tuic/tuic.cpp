/*
 * Builds the outbound adapter for TUIC, which carries TCP streams and UDP packets over pooled QUIC
 * connections. Construction settles defaults and limits first, then freezes them into a TLS
 * config, a QUIC config and the client options that the pool shares. At run time every request
 * goes to the pool, which calls back into the adapter's own dial when it needs another connection.
 * UDP takes either the pool's packet path or, with UDP over stream, an ordinary stream to a
 * reserved host name.
 */
#include "adapter/outbound/tuic/tuic.h"

#include <gnutls/gnutls.h>

#include "adapter/outbound/frame.h"
#include "adapter/parser.h"
#include "common/base/clock.h"
#include "common/utils/uuid.h"
#include "component/ca/config.h"
#include "component/tlsclient/verify.h"
#include "transport/quic/congestion/controller/set_congestion.h"
#include "transport/quic/dial_quic.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/protocol.h"
#include "transport/uot/uot.h"

namespace lunvo::adapter::outbound {

namespace tc = transport::tuic::client;

namespace {

// The hello goes out without a server name, yet the server's certificate is still checked
// against that name (and the pinned fingerprint, when one is set, by the hook given before).
void OmitServerName(component::tls::Config& tls) {
  // The name is saved before it is cleared, since the hook below still needs it.
  const std::string name = tls.ServerName;
  tls.ServerName.clear();
  // Off with skip-cert-verify, and with a pin (which decides alone).
  const bool verify = !tls.InsecureSkipVerify;
  // The stack's own check would run against the now empty name, so it is switched off and the hook
  // takes over. This must follow the read into verify, or the hook would skip the chain check too.
  tls.InsecureSkipVerify = true;
  auto pinned = std::move(tls.VerifyConnection);
  auto roots = tls.RootCAs;
  auto getRoots = tls.GetRootCAs;
  auto clock = tls.Time;
  tls.VerifyConnection = [name, verify, pinned, roots, getRoots,
                          clock](const component::tls::ConnectionState& st) -> Result<void> {
    if (verify) {
      if (st.PeerCertificates.empty()) return Fail("tls: server presented no certificate");
      // Clock and roots are asked for at each handshake, so a long-lived adapter judges expiry by
      // the current time.
      const WallTime now = clock ? clock() : ProcessClock().Wall();
      auto pool = getRoots ? getRoots() : roots;
      auto chain = component::tlsclient::VerifyChain(st.PeerCertificates, name, now, pool.get());
      if (!chain) return Fail(chain.error());
    }
    if (!pinned) return {};
    // The handshake state has no server name, so the earlier hook gets a copy with the configured
    // one put back.
    component::tls::ConnectionState named = st;
    named.ServerName = name;
    return pinned(named);
  };
}

}  // namespace

Tuic::Tuic(BaseOption base, const TuicOption& o, component::tls::Config tls, transport::quic::Config quic,
           std::shared_ptr<const tc::ClientOption> clientOpt)
    : Base(std::move(base)), option_(o), tls_(std::move(tls)), quic_(std::move(quic)), clientOpt_(std::move(clientOpt)) {
  SetDialer(o.NewDialer(DialOptions()));
  // The callback holds a bare this: the adapter must stay at its address, and no dial may outlive
  // it.
  pool_ = std::make_unique<tc::PoolClient>(clientOpt_, [this](Context ctx) { return dial(std::move(ctx)); });
}

constant::ProxyInfo Tuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<transport::quic::ConnectionPtr>> Tuic::dial(Context ctx) {
  auto pd = transport::quic::PacketDialerOf(GetDialer());
  // DialQuic consumes its configs, so each dial works on copies and the members stay intact for
  // the next one. The copied QUIC config still points to the same session cache, which lets a
  // later connection resume an earlier session.
  auto tls = tls_;
  auto qc = quic_;
  auto opts = DialOptions();
  auto r = co_await transport::quic::DialQuic(std::move(ctx), addr_, std::move(opts), std::move(pd),
                                                      std::move(tls), std::move(qc), option_.ReduceRtt);
  if (!r) co_return Fail(r.error());
  // Set before the connection is handed to the pool, so no proxied stream starts under another
  // controller.
  co_await transport::quic::congestion::controller::SetCongestionController(r->Conn, option_.CongestionController, option_.CWND,
                                                            option_.BBRProfile);
  co_return r->Conn;
}

Task<Result<constant::ConnPtr>> Tuic::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto c = co_await pool_->DialContext(std::move(ctx), *metadata);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Tuic::listenPacketOnStream(Context ctx, constant::MetadataPtr metadata) {
  auto destination = metadata->UDPAddr();
  if (!destination) co_return Fail("can't resolve ip: no address");
  // The server learns from this reserved name that datagrams follow on the stream.
  constant::Metadata m = *metadata;
  // These edits touch only the copy; the caller's metadata keeps its UDP network and real
  // destination.
  m.NetWork = constant::NetWork::TCP;
  m.Host = std::string(transport::uot::RequestDestination(uint8_t(option_.UDPOverStreamVersion)));
  m.DstIP = IpAddr();
  m.DstPort = 0;
  auto c = co_await pool_->DialContext(std::move(ctx), m);
  if (!c) co_return Fail(c.error());
  std::optional<transport::uot::Request> request;
  // Only this version opens with a request naming the destination; otherwise the request stays
  // empty.
  if (option_.UDPOverStreamVersion == transport::uot::kVersion) {
    request = transport::uot::Request{.IsConnect = false, .Destination = *destination};
  }
  NetPacketConnPtr pc = std::make_unique<transport::uot::PacketConn>(std::move(*c), std::move(request));
  co_return NewPacketConn(std::move(pc), *this);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // Resolution comes first because the stream path fails without a destination address.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  if (option_.UDPOverStream) co_return co_await listenPacketOnStream(std::move(ctx), std::move(metadata));
  auto pc = co_await pool_->ListenPacket(std::move(ctx));
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(std::move(*pc), *this);
}

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& in) {
  TuicOption o = in;
  auto addr = JoinHostPort(o.Server, uint16_t(o.Port));

  component::tls::Config base;
  base.ServerName = o.SNI.empty() ? o.Server : o.SNI;
  base.InsecureSkipVerify = o.SkipCertVerify;
  base.MinVersion = 0x0304;
  auto tls = component::ca::GetTLSConfig({.TLSConfig = base, .Fingerprint = o.Fingerprint, .ZeroTrust = false,
                                         .Certificate = o.Certificate, .PrivateKey = o.PrivateKey});
  if (!tls) return Fail(tls.error());
  // A configured ALPN list replaces h3 rather than adding to it.
  tls->NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  // Has to run after GetTLSConfig, because it wraps the verification hook found in the finished
  // config.
  if (o.DisableSni) OmitServerName(*tls);

  if (o.RequestTimeout == 0) o.RequestTimeout = 8000;
  if (o.HeartbeatInterval <= 0) o.HeartbeatInterval = 10000;
  // Any value other than exactly "quic" selects native mode.
  const bool quicMode = o.UdpRelayMode == "quic";
  if (o.MaxUdpRelayPacketSize == 0) o.MaxUdpRelayPacketSize = 1252;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 100;
  if (o.CWND == 0) o.CWND = 32;

  const int64_t overhead = int64_t(o.Token.empty() ? transport::tuic::v5::kPacketOverhead : transport::tuic::v4::kPacketOverhead);
  // With an overhead of 27, the default 1252 gives a frame of 1279. A relay size of 1500 would
  // give 1527, which is cut to 1400, and the relay size is then worked back to 1373 so that packet
  // and header still fit one frame.
  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = overhead + o.MaxUdpRelayPacketSize;
  if (o.MaxDatagramFrameSize > 1400) o.MaxDatagramFrameSize = 1400;
  o.MaxUdpRelayPacketSize = o.MaxDatagramFrameSize - overhead;

  transport::quic::Config qc;
  qc.InitialStreamReceiveWindow = qc.MaxStreamReceiveWindow = uint64_t(o.ReceiveWindowConn);
  qc.InitialConnectionReceiveWindow = qc.MaxConnectionReceiveWindow = uint64_t(o.ReceiveWindow);
  // Adds a tenth, rounded up: 100 becomes 110, 20 becomes 22 and 1 becomes 2.
  qc.MaxIncomingStreams = qc.MaxIncomingUniStreams = o.MaxOpenStreams + (o.MaxOpenStreams + 9) / 10;
  qc.KeepAlivePeriod = std::chrono::milliseconds(o.HeartbeatInterval);
  qc.EnableDatagrams = true;
  qc.MaxDatagramFrameSize = uint64_t(std::max<int64_t>(o.MaxDatagramFrameSize, 0));
  // An explicit window is both start and ceiling, so it never grows; zero selects a window that
  // starts at about a tenth of its maximum.
  if (o.ReceiveWindowConn == 0) {
    qc.InitialStreamReceiveWindow = 1572864;
    qc.MaxStreamReceiveWindow = 15728640;
  }
  if (o.ReceiveWindow == 0) {
    qc.InitialConnectionReceiveWindow = 6710886;
    qc.MaxConnectionReceiveWindow = 67108864;
  }
  qc.Sessions = std::make_shared<transport::quic::SessionCache>();

  // Changes only the address dialled and shown in later errors; the TLS name was already taken
  // from SNI or Server.
  if (!o.Ip.empty()) addr = JoinHostPort(o.Ip, uint16_t(o.Port));
  auto ech = o.ECHOpts.Parse();
  // A malformed config is reported with its own error before the general refusal below.
  if (!ech) return Fail(ech.error());
  // ECH needs the TLS stack to build and encrypt an inner ClientHello; the QUIC handshake runs on
  // GnuTLS 3.7, which has no ECH at all. A connection without it would show the real server
  // name, so the option is refused instead of ignored.
  if (*ech) {
    return Failf("tuic {}: ech-opts: Encrypted Client Hello is not available over QUIC: its TLS stack (GnuTLS {}) "
                 "has no ECH support", addr, GNUTLS_VERSION);
  }
  if (o.UDPOverStreamVersion == 0) o.UDPOverStreamVersion = 1;
  // Checked even when UDP over stream is off, so a bad version always fails the build.
  if (o.UDPOverStreamVersion != 1 && o.UDPOverStreamVersion != 2) {
    return Failf("tuic {} unknown udp over stream protocol version: {}", addr, o.UDPOverStreamVersion);
  }

  auto co = std::make_shared<tc::ClientOption>();
  // A token selects version 4 and wins over a UUID, which is then not even parsed.
  if (!o.Token.empty()) {
    co->Version = 4;
    co->Token = transport::tuic::v4::GenTKN(o.Token);
    co->RequestTimeout = std::chrono::milliseconds(o.RequestTimeout);
    co->MaxUdpRelayPacketSize = size_t(o.MaxUdpRelayPacketSize);
    co->FastOpen = o.FastOpen;
  } else {
    co->Version = 5;
    auto u = ::lunvo::common::utils::ParseUUID(o.UUID);
    if (!u) return Failf("tuic {}: uuid {:?} is not a UUID", addr, o.UUID);
    co->Uuid = u->bytes;
    co->Password = o.Password;
    // Version 5 also caps the size at one fragment, so the default 1252 comes out as 1170.
    co->MaxUdpRelayPacketSize = std::min<size_t>(size_t(o.MaxUdpRelayPacketSize), transport::tuic::v5::kMaxFragmentSize);
  }
  co->UdpRelayMode = quicMode ? transport::tuic::types::UdpRelayMode::Quic : transport::tuic::types::UdpRelayMode::Native;
  // A limit of 100, defaulted or written out, becomes 90; other positive values stay, and negative
  // ones become 1.
  int64_t limit = o.MaxOpenStreams == 100 ? 90 : o.MaxOpenStreams;
  co->MaxOpenStreams = limit <= 0 ? 1 : limit;

  auto bo = NewBaseOption(o, o.Name, addr, constant::AdapterType::Tuic, true);
  bo.TFO = o.FastOpen;
  return std::make_shared<Tuic>(std::move(bo), o, std::move(*tls), std::move(qc), std::move(co));
}

// Must run before a profile entry of type "tuic" is parsed.
void RegisterTuic() {
  RegisterProxyKind("tuic", MakeProxyKind<TuicOption>([](const TuicOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewTuic(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
