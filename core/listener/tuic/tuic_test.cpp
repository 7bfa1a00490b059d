#include "listener/tuic/tuic.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/base/testing/testing.h"
#include "listener/testing/handshake_deadline.h"
#include "listener/testing/listener_testing.h"
#include "transport/quic/go_peer_testing.h"
#include "transport/quic/quic_testing.h"
#include "transport/tuic/client/client.h"
#include "transport/tuic/v4/protocol.h"
#include "common/utils/uuid.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::tuic {
namespace {

using namespace std::chrono_literals;
namespace qt = transport::quic::quictest;
namespace tc = transport::tuic::client;

// The two sizes stay 27 bytes apart: 1000 gives a packet of 1000 and a frame of 1027. The frame is
// capped at 1400, so 1500 comes down to 1400 - 27 = 1373, and 0 gives that same maximum.
TEST(TuicListenerTest, PacketSizes) {
  struct Case {
    int64_t setting;
    size_t frame, packet;
  };
  const std::vector<Case> cases = {{0, 1400, 1373}, {1500, 1400, 1373}, {1000, 1027, 1000}, {1373, 1400, 1373}};
  for (const auto& c : cases) {
    auto s = DerivePacketSizes(c.setting);
    EXPECT_EQ(s.frame, c.frame) << c.setting;
    EXPECT_EQ(s.packet, c.packet) << c.setting;
  }
}

// Both handlers copy the metadata under mu and then end the traffic at once, so nothing is relayed
// to the destinations the tests name. Tests read through snapshot, which copies under the same
// lock, because the server may still be calling in from another thread.
class RecordingTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    seen.push_back(*m);
    (void)conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    seen.push_back(*m);
    p->Drop();
  }
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
  std::vector<constant::Metadata> snapshot() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<constant::Metadata> seen;
};

const std::string kUser = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(TuicListenerTest, RefusesBadSettings) {
  RecordingTunnel rec;
  TuicServer s;
  s.Listen = "127.0.0.1:0";
  EXPECT_FALSE(Listener::New(s, rec));  // neither tokens nor users
  // A user key that does not parse as a UUID is refused, and the message has to name the users
  // setting.
  s.Users["not-a-uuid"] = "pw";
  auto l = Listener::New(s, rec);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message().find("users"), std::string::npos) << l.error().message();

  struct Case {
    std::string name;
    std::function<void(TuicServer&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      // No ECH on the QUIC TLS stack: keys that could not be used are refused, not dropped.
      {"ech-key", [](TuicServer& t) { t.EchKey = "-----BEGIN ECH KEYS-----\nAAAA\n-----END ECH KEYS-----"; },
       "ech-key: Encrypted Client Hello is not available over QUIC"},
      {"client CA missing", [](TuicServer& t) { t.ClientAuthType = "require-and-verify"; t.ClientAuthCert = "/nonexistent/ca.pem"; },
       ""},
      {"client CA not a certificate", [](TuicServer& t) { t.ClientAuthCert = "not a certificate"; }, ""},
  };
  // Each case starts from a server with a valid user, so the refusal comes from the one setting
  // that set changes. An empty error string means that only the refusal is checked, not its
  // wording.
  for (const auto& c : cases) {
    TuicServer t;
    t.Listen = "127.0.0.1:0";
    t.Users[kUser] = "pw";
    c.set(t);
    auto made = Listener::New(t, rec);
    ASSERT_FALSE(made) << c.name;
    if (!c.error.empty()) {
      EXPECT_NE(made.error().message().find(c.error), std::string::npos) << c.name << ": " << made.error().message();
    }
  }
}


Task<Result<transport::quic::ConnectionPtr>> dialTo(AddrPort a) {
  component::tls::Config tls;
  tls.InsecureSkipVerify = true;
  tls.ServerName = "localhost";
  tls.NextProtos = {"h3"};
  transport::quic::Config cfg;
  cfg.EnableDatagrams = true;
  auto sock = qt::NewLoopbackSocket();
  co_return co_await transport::quic::Dial(std::move(sock), a, std::move(tls), std::move(cfg));
}

// The shared pointers are taken by value so that the coroutine frame keeps both clients alive
// across its suspensions. The result of the stream write is dropped because the recorder closes
// the stream as soon as it has noted it, so that write may lose the race.
Task<Result<void>> useBoth(std::shared_ptr<tc::Client> tcp, std::shared_ptr<tc::Client> udp) {
  constant::Metadata m;
  m.Host = "example.org";
  m.DstPort = 443;
  auto c = co_await tcp->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  std::string hi = "hi";
  auto w = co_await (*c)->Write(std::as_bytes(std::span(hi)));
  (void)w;
  auto pc = co_await udp->ListenPacket(Context::Background());
  if (!pc) co_return Fail(pc.error());
  const Addr to = Addr::Udp(*AddrPort::Parse("192.0.2.1:53"));
  auto wu = co_await (*pc)->WriteTo(std::as_bytes(std::span(hi)), to);
  if (!wu) co_return Fail(wu.error());
  // Nothing tells the client that the server has dispatched the stream and the packet, so both
  // stay open for a while; closing at once could end them before they are recorded.
  co_await Sleep(500ms);
  (void)(*c)->Close();
  (void)(*pc)->Close();
  co_return Result<void>{};
}

// A version 5 client through the inbound: the dispatcher sees the inbound type Tuic, the default
// inbound name, the authenticated user and the destination, for a stream and for a packet.
TEST(TuicListenerTest, ConnectionsReachTheDispatcher) {
  RecordingTunnel rec;
  TuicServer s;
  // Two addresses in one string, each with port 0, so the system picks two free ports. The client
  // dials the second, which shows that the list is served beyond its first entry.
  s.Listen = "127.0.0.1:0,127.0.0.1:0";
  s.Users[kUser] = "pw";
  auto l = Listener::New(s, rec);
  ASSERT_TRUE(l) << l.error().message();
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_NE(addrs[0], addrs[1]);
  auto server = *AddrPort::Parse(addrs[1]);

  auto opt = std::make_shared<tc::ClientOption>();
  opt->Version = 5;
  opt->Uuid = (*::lunvo::common::utils::ParseUUID(kUser)).bytes;
  opt->Password = "pw";
  auto dial = [server](Context) { return dialTo(server); };
  // One client carries the stream and the other the packet; they share the option record and the
  // dial function, which opens a new connection on each call.
  auto tcp = tc::Client::New(opt, false, dial);
  auto udp = tc::Client::New(opt, true, dial);
  auto r = qt::RunBounded(10s, [&] { return useBoth(tcp, udp); });
  ASSERT_TRUE(r) << r.error().message();
  auto seen = rec.snapshot();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& m : seen) {
    EXPECT_EQ(m.Type, constant::Type::Tuic);
    EXPECT_EQ(m.InName, "DEFAULT-TUIC");
    EXPECT_EQ(m.InUser, kUser);
  }
  // The two records may come in either order, so they are told apart by network. The stream's
  // target was given as a name and shows up in Host, the packet's as a literal address and shows
  // up in DstIP.
  bool sawTcp = false, sawUdp = false;
  for (const auto& m : seen) {
    if (m.NetWork == constant::NetWork::TCP) {
      sawTcp = true;
      EXPECT_EQ(m.Host, "example.org");
      EXPECT_EQ(m.DstPort, 443);
    } else {
      sawUdp = true;
      EXPECT_EQ(m.DstIP.String(), "192.0.2.1");
      EXPECT_EQ(m.DstPort, 53);
    }
  }
  EXPECT_TRUE(sawTcp);
  EXPECT_TRUE(sawUdp);
  (void)(*l)->Close();
}

// What the rules see of each destination a client can name, for streams and for packets. The
// port names the case, as the records may arrive in any order.
const std::vector<listener::testing::DestinationForm>& kDestinations = listener::testing::DestinationForms();
uint16_t casePort(size_t i) { return uint16_t(4321 + i); }

struct Opened {
  std::vector<NetConnPtr> streams;
  NetPacketConnPtr packets;
};

Task<Result<std::shared_ptr<Opened>>> openEvery(std::shared_ptr<tc::Client> tcp, std::shared_ptr<tc::Client> udp) {
  auto out = std::make_shared<Opened>();
  const std::string hi = "hi";
  auto pc = co_await udp->ListenPacket(Context::Background());
  if (!pc) co_return Fail(pc.error());
  out->packets = std::move(*pc);
  for (size_t i = 0; i < kDestinations.size(); ++i) {
    const auto& d = kDestinations[i];
    auto c = co_await tcp->DialContext(Context::Background(), d.Metadata(casePort(i)));
    if (!c) co_return Fail(c.error());
    if (auto w = co_await (*c)->Write(std::as_bytes(std::span(hi))); !w) co_return Fail(w.error());
    out->streams.push_back(std::move(*c));
    if (auto w = co_await out->packets->WriteTo(std::as_bytes(std::span(hi)), d.DatagramTarget(casePort(i))); !w) {
      co_return Fail(w.error());
    }
  }
  co_return out;
}

Task<Result<void>> closeEvery(std::shared_ptr<Opened> o) {
  for (auto& c : o->streams) (void)c->Close();
  (void)o->packets->Close();
  co_return Result<void>{};
}

TEST(TuicListenerTest, EveryDestinationReachesTheRulesAsSent) {
  listener::testing::MetadataRecorder rec;
  TuicServer s;
  s.Listen = "127.0.0.1:0";
  s.Users[kUser] = "pw";
  s.Token = {"tok"};
  auto l = Listener::New(s, rec);
  ASSERT_TRUE(l) << l.error().message();
  auto server = *AddrPort::Parse((*l)->AddrList().at(0));
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    auto opt = std::make_shared<tc::ClientOption>();
    opt->Version = version;
    if (version == 5) {
      opt->Uuid = (*::lunvo::common::utils::ParseUUID(kUser)).bytes;
      opt->Password = "pw";
    } else {
      opt->Token = transport::tuic::v4::GenTKN("tok");
    }
    auto dial = [server](Context) { return dialTo(server); };
    auto tcp = tc::Client::New(opt, false, dial);
    auto udp = tc::Client::New(opt, true, dial);
    const size_t before = rec.WaitFor(0).size();
    auto opened = qt::RunBounded(10s, [&] { return openEvery(tcp, udp); });
    ASSERT_TRUE(opened) << opened.error().message();
    auto seen = rec.WaitFor(before + 2 * kDestinations.size());
    ASSERT_EQ(seen.size(), before + 2 * kDestinations.size());
    seen.erase(seen.begin(), seen.begin() + std::ptrdiff_t(before));
    std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
      return std::pair(a.DstPort, a.NetWork) < std::pair(b.DstPort, b.NetWork);
    });
    for (size_t i = 0; i < seen.size(); ++i) {
      const auto& d = kDestinations[i / 2];
      const auto& m = seen[i];
      SCOPED_TRACE(d.name);
      EXPECT_EQ(m.DstPort, casePort(i / 2));
      EXPECT_EQ(m.NetWork, i % 2 == 0 ? constant::NetWork::TCP : constant::NetWork::UDP);
      EXPECT_EQ(m.Host, d.wantHost);
      EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", d.wantIP);
      EXPECT_EQ(m.Type, constant::Type::Tuic);
      EXPECT_EQ(m.InName, "DEFAULT-TUIC");
    }
    (void)qt::RunBounded(10s, [&] { return closeEvery(*opened); });
  }
  (void)(*l)->Close();
}

// The clock starts before the dial, so the result includes the handshake. No credentials are sent
// and the connection is not closed from here; the coroutine just waits for it to end.
Task<Result<std::chrono::steady_clock::duration>> timeToClose(AddrPort server) {
  auto start = std::chrono::steady_clock::now();
  auto c = co_await dialTo(server);
  if (!c) co_return Fail(c.error());
  auto why = co_await (*c)->Done();
  (void)why;
  co_return std::chrono::steady_clock::now() - start;
}

// A client that completes the QUIC handshake and never authenticates is closed at the handshake
// deadline when that comes before the authentication time-out.
TEST(TuicListenerTest, AClientThatNeverAuthenticatesIsClosedAtTheHandshakeDeadline) {
  // Long enough for the QUIC handshake itself (which it bounds too) on a loaded machine.
  listener::testing::ScopedHandshakeTimeout shorter(2s);
  RecordingTunnel rec;
  TuicServer s;
  s.Listen = "127.0.0.1:0";
  s.Users[kUser] = "pw";
  // Far above the 2 s handshake deadline and beyond the 8 s bound below, so this time-out cannot
  // be what closes the connection.
  s.AuthenticationTimeout = 60'000;
  auto l = Listener::New(s, rec);
  ASSERT_TRUE(l) << l.error().message();
  auto server = *AddrPort::Parse((*l)->AddrList()[0]);
  auto r = qt::RunBounded(8s, [&] { return timeToClose(server); });
  ASSERT_TRUE(r) << r.error().message();
  // Rules out a connection that was dropped straight away, with 500 ms of slack below the 2 s
  // deadline.
  EXPECT_GE(*r, 1500ms);
  EXPECT_TRUE(rec.snapshot().empty());
  (void)(*l)->Close();
}

// Dials twice with the same cfg, whose session cache carries the ticket from the first connection
// to the second. Without a ticket the second state would prove nothing about early data, so that
// case is returned as an error.
Task<Result<transport::quic::ConnectionState>> secondEarlyDial(AddrPort server) {
  component::tls::Config tls;
  tls.InsecureSkipVerify = true;
  tls.ServerName = "localhost";
  tls.NextProtos = {"h3"};
  transport::quic::Config cfg;
  cfg.EnableDatagrams = true;
  cfg.Sessions = std::make_shared<transport::quic::SessionCache>();
  {
    auto first = co_await transport::quic::Dial(qt::NewLoopbackSocket(), server, tls, cfg);
    if (!first) co_return Fail(first.error());
    // TLS 1.3 tickets come after the handshake, so the cache is polled for up to 1 s. The outcome
    // is then read from the cache itself, not from the poll.
    std::function<bool()> ticketed = [s = cfg.Sessions] { return s->Size() != 0; };
    auto ticket = common::base::testing::EventuallyAsync(std::move(ticketed), 1s);
    (void)co_await std::move(ticket);
    if (cfg.Sessions->Size() == 0) co_return Fail("no ticket");
    (void)(*first)->CloseWithError(0, "");
  }
  auto second = co_await transport::quic::DialEarly(qt::NewLoopbackSocket(), server, tls, cfg);
  if (!second) co_return Fail(second.error());
  // An early dial can return before the handshake is done, and whether early data was accepted is
  // settled only by then, so State is read after this wait.
  auto hs = co_await (*second)->HandshakeComplete();
  if (!hs) co_return Fail(hs.error());
  co_return (*second)->State();
}

// The server takes no early data: a client with a ticket resumes and connects in 1-RTT.
TEST(TuicListenerTest, ATicketResumesWithoutEarlyData) {
  RecordingTunnel rec;
  TuicServer s;
  s.Listen = "127.0.0.1:0";
  s.Users[kUser] = "pw";
  auto l = Listener::New(s, rec);
  ASSERT_TRUE(l) << l.error().message();
  auto server = *AddrPort::Parse((*l)->AddrList()[0]);
  auto st = qt::RunBounded(10s, [&] { return secondEarlyDial(server); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->HandshakeComplete);
  EXPECT_FALSE(st->Used0RTT) << "the server took early data";
  (void)(*l)->Close();
}

// The top-level "tuic-server" block starts the same server through the listener manager's slot;
// settings it cannot serve (ECH keys here) leave it stopped.
TEST(TuicListenerTest, TopLevelServerStartsThroughTheManager) {
  Register();
  RecordingTunnel rec;
  config::TuicServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Users[kUser] = "pw";
  c.ClientAuthType = "request";
  c.CongestionController = "bbr";
  c.MuxOption.Brutal = {true, "10 Mbps", "20 Mbps"};
  const TuicServer s = FromConfig(c);
  EXPECT_EQ(s.Listen, c.Listen);
  EXPECT_EQ(s.Users, c.Users);
  EXPECT_EQ(s.ClientAuthType, "request");
  EXPECT_EQ(s.CongestionController, "bbr");
  EXPECT_TRUE(s.MuxOption.Brutal.Enabled);
  EXPECT_EQ(s.MuxOption.Brutal.Down, "20 Mbps");

  // The outcome is read from the Enable flag of the configuration the manager reports: on after
  // this block, off after the same block with an ECH key added.
  listener::ReCreateTuic(c, rec);
  EXPECT_TRUE(listener::GetTuicConf().Enable);
  config::TuicServer withEch = c;
  withEch.EchKey = "keys";
  listener::ReCreateTuic(withEch, rec);
  EXPECT_FALSE(listener::GetTuicConf().Enable);
  // Resets the manager to a default block before rec, which it was given by reference, goes out of
  // scope.
  listener::ReCreateTuic(config::TuicServer{}, rec);
}

// The largest DATAGRAM frame the server announces is the one its settings give (at most 1400),
// as a quic-go client reads it from the transport parameters.
TEST(TuicListenerTest, AnnouncesTheDerivedDatagramFrameSizeToQuicGo) {
  qt::Pki pki;
  qt::QuicGoPeer peer("", pki.pki, {});
  // A peer that fails to build fails the test, while one that is merely not ready skips it, so the
  // build check comes first.
  if (peer.BuildFailed()) FAIL() << peer.Why();
  if (!peer.Ready()) GTEST_SKIP() << peer.Why();
  struct Case {
    int64_t maxUdp;
    std::string announced;
  };
  for (const auto& c : {Case{0, "params max_datagram_frame_size=1400"}, Case{1000, "params max_datagram_frame_size=1027"}}) {
    RecordingTunnel rec;
    TuicServer s;
    s.Listen = "127.0.0.1:0";
    s.Users[kUser] = "pw";
    s.MaxUdpRelayPacketSize = c.maxUdp;
    auto l = Listener::New(s, rec);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE(peer.RunOnce("client", {"-connect", (*l)->AddrList()[0], "-alpn", "h3"}, 20s)) << c.maxUdp;
    EXPECT_EQ(peer.Count(c.announced), 1u) << c.maxUdp << ": " << ::testing::PrintToString(peer.Lines());
    (void)(*l)->Close();
  }
}

}  // namespace
}  // namespace lunvo::listener::tuic
