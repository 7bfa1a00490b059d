// The mieru server with our own client end to end (1 MiB from nginx with its digest, several
// streams at once, both handshake modes, UDP round a socat echo, the client's start on the first
// dial and again after Close), what reaches the dispatcher from a request, the UDP association's
// endings, and the failures of New.
#include "listener/mieru/mieru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include "adapter/inbound/listen.h"
#include "adapter/outbound/mieru/mieru.h"
#include "common/base/testing/fuzz_conn.h"
#include "common/base/testing/testing.h"
#include "listener/mieru/handle.h"
#include "listener/sing_vmess/server_testing.h"
#include "listener/testing/listener_testing.h"
#include "transport/mieru/packet.h"
#include "transport/mieru/udp.h"
#include "tunnel/tunnel.h"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc) and its matching frame delete as
// a mismatched pair for some of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::listener::mieru {
namespace {

namespace st = servertest;
namespace mi = transport::mieru;
using adapter::outbound::Mieru;

mi::ServerConfig serverConfig(std::vector<mi::PortBinding> ports = {mi::PortBinding{0, "", mi::TransportProtocol::TCP}}) {
  mi::ServerConfig c;
  c.port_bindings = std::move(ports);
  c.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}};
  c.bind_host = "127.0.0.1";
  return c;
}

// A "mieru" proxy map as a profile has it, with extra keys added or replaced.
Result<std::shared_ptr<Mieru>> client(uint16_t port, const std::string& extra = "") {
  YAML::Node map = YAML::Load(fmt::format(
      "{{name: m, type: mieru, server: 127.0.0.1, port: {}, transport: TCP, udp: true, username: bob, password: bob-pw}}",
      port));
  for (const auto& kv : YAML::Load("{" + extra + "}")) map[kv.first.as<std::string>()] = kv.second;
  YAML::Emitter out;
  out << YAML::Flow << map;
  return st::OutboundFromYaml<adapter::outbound::MieruOption>(
      out.c_str(), [](const adapter::outbound::MieruOption& o) { return adapter::outbound::NewMieru(o); });
}

// GET of /1m.bin through the adapter: the body's digest, read up to its Content-Length with
// every read bounded.
Task<std::string> fetchBody(std::shared_ptr<Mieru> a, uint16_t site) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = site;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return "dial: " + c.error().message();
  const std::string req = "GET /1m.bin HTTP/1.0\r\nHost: x\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w) co_return "write: " + w.error().message();
  std::string all;
  std::vector<std::byte> buf(65536);
  size_t want = std::string::npos;
  while (want == std::string::npos || all.size() < want) {
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return fmt::format("read after {} bytes: {}", all.size(), n.error().message());
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (want == std::string::npos) {
      const auto at = all.find("\r\n\r\n");
      const auto cl = all.find("Content-Length: ");
      if (at != std::string::npos && cl != std::string::npos && cl < at)
        want = at + 4 + std::stoull(all.substr(cl + 16, all.find("\r\n", cl) - cl - 16));
    }
  }
  (void)(*c)->Close();
  co_return st::Sha256(std::string_view(all).substr(all.find("\r\n\r\n") + 4));
}

class MieruServerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { site_ = new st::Site(st::Site::Start()); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  static st::Site* site_;
  listener::testing::ScopedDirect direct_;
};
st::Site* MieruServerTest::site_ = nullptr;

TEST_F(MieruServerTest, OurClientFetchesAMiBInEitherHandshakeMode) {
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(serverConfig(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = st::PortOf((*l)->AddrList().at(0));
  for (std::string mode : {"", "handshake-mode: HANDSHAKE_STANDARD", "handshake-mode: HANDSHAKE_NO_WAIT",
                           "multiplexing: MULTIPLEXING_HIGH"}) {
    SCOPED_TRACE(mode);
    auto c = client(port, mode);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(RunSync(DefaultRuntime().executor(), fetchBody(*c, site_->nginx.port)), site_->digest);
  }
}

// The UDP transport: sessions over datagrams with their own acknowledgements and repeats.
TEST_F(MieruServerTest, UdpTransportCarriesAMiBAndSeveralStreams) {
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(serverConfig({mi::PortBinding{0, "", mi::TransportProtocol::UDP}}), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ((*l)->AddrList().size(), 1u);
  auto c = client(st::PortOf((*l)->AddrList().at(0)), "transport: UDP");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), fetchBody(*c, site_->nginx.port)), site_->digest);
  std::vector<std::future<std::string>> got;
  for (int i = 0; i < 4; ++i)
    got.push_back(std::async(std::launch::async, [&] { return RunSync(DefaultRuntime().executor(), fetchBody(*c, site_->nginx.port)); }));
  for (auto& f : got) EXPECT_EQ(f.get(), site_->digest);
}

TEST_F(MieruServerTest, SeveralStreamsAtOnce) {
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(serverConfig(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(st::PortOf((*l)->AddrList().at(0)));
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::future<std::string>> got;
  for (int i = 0; i < 6; ++i)
    got.push_back(std::async(std::launch::async, [&] { return RunSync(DefaultRuntime().executor(), fetchBody(*c, site_->nginx.port)); }));
  for (auto& f : got) EXPECT_EQ(f.get(), site_->digest);
}

TEST_F(MieruServerTest, ClientStartsOnFirstDialAndAgainAfterClose) {
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(serverConfig(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(st::PortOf((*l)->AddrList().at(0)));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->LibraryClient().IsRunning());
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), fetchBody(*c, site_->nginx.port)), site_->digest);
  EXPECT_TRUE((*c)->LibraryClient().IsRunning());
  // The started client got the dialers and resolver.
  auto cfg = (*c)->LibraryClient().Load();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->dialer && cfg->packet_dialer && cfg->resolver && cfg->bypass_dialer_dns);
  EXPECT_TRUE((*c)->Close());
  EXPECT_FALSE((*c)->LibraryClient().IsRunning());
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), fetchBody(*c, site_->nginx.port)), site_->digest);
  EXPECT_TRUE((*c)->LibraryClient().IsRunning());
}

TEST_F(MieruServerTest, DialFailures) {
  auto l = Listener::New(serverConfig(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = st::PortOf((*l)->AddrList().at(0));
  // A password the server does not know: it closes the stream.
  auto wrong = client(port, "password: nope");
  ASSERT_TRUE(wrong);
  auto d = RunSync(DefaultRuntime().executor(), fetchBody(*wrong, 80));
  EXPECT_TRUE(d.starts_with("dial: dial to 127.0.0.1:80 failed: ")) << d;
}

// A socat UDP echo on loopback (one peer: the first sender's datagrams come back).
struct SocatEcho {
  uint16_t port = 0;
  lunvo::testing::Process proc;
  static SocatEcho Start() {
    SocatEcho e;
    if (!lunvo::testing::HaveProgram("/usr/bin/socat")) return e;
    e.port = lunvo::testing::FreePort(true);
    e.proc = lunvo::testing::Process(
        {"timeout", "60", "socat", fmt::format("UDP4-LISTEN:{},bind=127.0.0.1", e.port), "PIPE"});
    return e;
  }
};

Task<std::string> udpRoundTrip(std::shared_ptr<Mieru> c, uint16_t port, std::string payload) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = port;
  auto pc = co_await c->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return "listen: " + pc.error().message();
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), port));
  std::string got;
  std::vector<std::byte> buf(4096);
  // The echo may not be bound yet when the first datagram comes.
  for (int i = 0; i < 10 && got.empty(); ++i) {
    auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)), to);
    if (!w) co_return "write: " + w.error().message();
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    auto r = co_await (*pc)->ReadFrom(buf);
    if (r) {
      got.assign(reinterpret_cast<const char*>(buf.data()), r->first);
      if (r->second.String() != to.String()) co_return "reply from " + r->second.String();
    }
  }
  (void)(*pc)->Close();
  co_return got;
}

TEST_F(MieruServerTest, UdpRoundTripsASocatEcho) {
  auto l = Listener::New(serverConfig({mi::PortBinding{0, "", mi::TransportProtocol::TCP},
                                       mi::PortBinding{0, "", mi::TransportProtocol::UDP}}),
                         *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ((*l)->AddrList().size(), 2u);
  auto overTcp = client(st::PortOf((*l)->AddrList().at(0)));
  ASSERT_TRUE(overTcp) << overTcp.error().message();
  auto overUdp = client(st::PortOf((*l)->AddrList().at(1)), "transport: UDP");
  ASSERT_TRUE(overUdp) << overUdp.error().message();
  for (auto c : {overTcp, overUdp})
  for (size_t size : {size_t(1), size_t(1200), size_t(3000)}) {
    // socat answers the first peer only: one echo per session.
    auto echo = SocatEcho::Start();
    ASSERT_NE(echo.port, 0);
    const std::string payload(size, char('a' + size % 26));
    EXPECT_EQ(RunSync(DefaultRuntime().executor(), udpRoundTrip(*c, echo.port, payload)), payload) << size;
  }
}

// Notes what reaches the dispatcher.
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
    payloads.emplace_back(reinterpret_cast<const char*>(p->Data().data()), p->Data().size());
    p->Drop();
  }
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
  std::vector<constant::Metadata> snapshot() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<constant::Metadata> seen;
  std::vector<std::string> payloads;
};

Task<std::string> dialOnly(std::shared_ptr<Mieru> a, constant::MetadataPtr m) {
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return c.error().message();
  (void)(*c)->Close();
  co_return "ok";
}

void connectRequestsBecomeMetadata(mi::TransportProtocol protocol, const std::string& transport);

TEST(MieruHandle, ConnectRequestsBecomeMetadata) {
  for (std::string transport : {"TCP", "UDP"}) {
    SCOPED_TRACE(transport);
    connectRequestsBecomeMetadata(transport == "UDP" ? mi::TransportProtocol::UDP : mi::TransportProtocol::TCP, transport);
  }
}
void connectRequestsBecomeMetadata(mi::TransportProtocol protocol, const std::string& transport) {
  RecordingTunnel rec;
  auto l = Listener::New(serverConfig({mi::PortBinding{0, "", protocol}}), rec, {adapter::inbound::WithInName("mieru-in")});
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(st::PortOf((*l)->AddrList().at(0)), "transport: " + transport);
  ASSERT_TRUE(c);
  struct Case {
    std::string name;
    std::function<void(constant::Metadata&)> fill;
    std::string host;
    std::string ip;  // "" when unset
  };
  const std::vector<Case> cases = {
      {"domain", [](auto& m) { m.Host = "example.com"; }, "example.com", ""},
      {"ipv4", [](auto& m) { m.DstIP = *IpAddr::Parse("192.0.2.7"); }, "", "192.0.2.7"},
      {"mapped", [](auto& m) { m.DstIP = *IpAddr::Parse("::ffff:192.0.2.8"); }, "", "192.0.2.8"},
      {"ipv6", [](auto& m) { m.DstIP = *IpAddr::Parse("2001:db8::9"); }, "", "2001:db8::9"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& cs = cases[i];
    auto m = std::make_shared<constant::Metadata>();
    m->DstPort = uint16_t(4321 + i);  // names the case: requests may reach the dispatcher in any order
    cs.fill(*m);
    EXPECT_EQ(RunSync(DefaultRuntime().executor(), dialOnly(*c, m)), "ok") << cs.name;
  }
  // The dispatcher runs after the reply: wait for the last one.
  (void)common::base::testing::Eventually([&] { return rec.snapshot().size() >= cases.size(); }, std::chrono::seconds(2));
  auto seen = rec.snapshot();
  ASSERT_EQ(seen.size(), cases.size());
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.DstPort < b.DstPort; });
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(seen[i].Host, cases[i].host);
    EXPECT_EQ(seen[i].DstIP.IsValid() ? seen[i].DstIP.String() : "", cases[i].ip);
    EXPECT_EQ(seen[i].DstPort, 4321 + i);
    EXPECT_EQ(seen[i].Type, constant::Type::Mieru);
    EXPECT_EQ(seen[i].NetWork, constant::NetWork::TCP);
    EXPECT_EQ(seen[i].InName, "mieru-in");
    EXPECT_EQ(seen[i].InUser, "bob");
    EXPECT_EQ(seen[i].SrcIP.String(), "127.0.0.1");
    EXPECT_NE(seen[i].SrcPort, 0);
    EXPECT_EQ(seen[i].InPort, st::PortOf((*l)->AddrList().at(0)));
  }
}

struct Stats {
  int reads = 0;
  bool closed = false;
};

// A scripted association stream: serves `in` (tunnel datagrams), then fails every read with
// `then` (EOF when none); writes fail when asked. What it saw stays in stats after Handle ends.
class ScriptedStream final : public common::base::testing::InertConn<> {
public:
  ScriptedStream(std::vector<uint8_t> in, std::optional<Error> then, bool failWrites, std::shared_ptr<Stats> stats)
      : in_(std::move(in)), then_(std::move(then)), failWrites_(failWrites), stats_(std::move(stats)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    ++stats_->reads;
    if (pos_ < in_.size()) {
      const size_t n = std::min(b.size(), in_.size() - pos_);
      std::memcpy(b.data(), in_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    // A bound, so that a loop that never gives up still ends the test.
    if (!then_ || stats_->reads > 1000) co_return Fail(errors::EOF_());
    co_return Fail(*then_);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (failWrites_) co_return Fail(errors::ClosedPipe());
    co_return b.size();
  }
  Result<void> Close() override {
    stats_->closed = true;
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return common::base::testing::FuzzIo().get_executor(); }

private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  std::optional<Error> then_;
  bool failWrites_;
  std::shared_ptr<Stats> stats_;
};

std::vector<uint8_t> framed(std::initializer_list<std::pair<uint8_t, std::string>> datagrams) {
  std::vector<uint8_t> out;
  for (const auto& [frag, payload] : datagrams) {
    std::vector<uint8_t> d{0, 0, frag, 1, 127, 0, 0, 1, 0x1f, 0x90};
    d.insert(d.end(), payload.begin(), payload.end());
    out.push_back(0x00);
    out.push_back(uint8_t(d.size() >> 8));
    out.push_back(uint8_t(d.size()));
    out.insert(out.end(), d.begin(), d.end());
    out.push_back(0xff);
  }
  return out;
}

struct HandleCase {
  std::string name;
  uint8_t command;
  std::vector<uint8_t> in;
  std::optional<Error> then;
  bool failWrites;
  std::vector<std::string> dispatched;  // UDP payloads, or "tcp" for a connection
  int maxReads;
};

TEST(MieruHandle, AssociationsEndAndFailuresDispatchNothing) {
  const std::vector<HandleCase> cases = {
      {"eof_ends", 3, framed({{0, "one"}, {0, "two"}}), std::nullopt, false, {"one", "two"}, 5},
      {"fragment_ends", 3, framed({{0, "one"}, {1, "two"}, {0, "three"}}), std::nullopt, false, {"one"}, 4},
      // A stream that keeps failing: the association gives up after a few tries.
      {"persistent_error", 3, framed({{0, "one"}}), SysError("read", ECONNRESET), false, {"one"},
       2 + kMaxAssociationReadErrors},
      {"closed_pipe_ends", 3, framed({{0, "one"}}), errors::ClosedPipe(), false, {"one"}, 3},
      {"reply_write_fails", 1, {}, std::nullopt, true, {}, 0},
      {"reply_write_fails_udp", 3, framed({{0, "one"}}), std::nullopt, true, {}, 0},
      {"connect", 1, {}, std::nullopt, false, {"tcp"}, 0},
      {"other_command", 2, {}, std::nullopt, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTunnel rec;
    auto stats = std::make_shared<Stats>();
    NetConnPtr stream = std::make_unique<ScriptedStream>(c.in, c.then, c.failWrites, stats);
    ASSERT_TRUE(common::base::testing::RunToEnd(Handle(std::move(stream), rec, mi::Request{c.command, {1, 127, 0, 0, 1, 0, 53}}, {})));
    std::vector<std::string> got = rec.payloads;
    if (rec.payloads.empty() && !rec.snapshot().empty()) got = {"tcp"};
    EXPECT_EQ(got, c.dispatched);
    EXPECT_LE(stats->reads, c.maxReads);
    if (c.failWrites || c.command == 3) {
      EXPECT_TRUE(stats->closed);
    }
  }
}

// What the rules see of each SOCKS5 address form, in a connect request and in a datagram of an
// association. The port names the case.
TEST(MieruHandle, EveryAddressFormReachesTheRulesAsSent) {
  auto name = [](std::string_view n) {
    std::vector<uint8_t> b{3, uint8_t(n.size())};
    b.insert(b.end(), n.begin(), n.end());
    return b;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> addr;  // without the port
    std::string host, ip;
  };
  std::vector<Case> cases = {
      {"ipv4", {1, 192, 0, 2, 7}, "", "192.0.2.7"},
      {"ipv6", {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, "", "2001:db8::9"},
      {"mapped", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 8}, "", "192.0.2.8"},
      {"name", name("example.com"), "example.com", ""},
      {"ipv4 as name", name("192.0.2.10"), "", "192.0.2.10"},
  };
  auto withPort = [](std::vector<uint8_t> a, uint16_t port) {
    a.push_back(uint8_t(port >> 8));
    a.push_back(uint8_t(port));
    return a;
  };
  // A connect's name is kept as sent; a datagram's loses its trailing dots, as every other
  // inbound's names do.
  std::vector<Case> datagramCases = cases;
  cases.push_back({"trailing dots", name("example.com.."), "example.com..", ""});
  datagramCases.push_back({"trailing dots", name("example.com.."), "example.com", ""});
  std::vector<uint8_t> in;
  for (size_t i = 0; i < datagramCases.size(); ++i) {
    std::vector<uint8_t> d{0, 0, 0};
    auto a = withPort(datagramCases[i].addr, uint16_t(4321 + i));
    d.insert(d.end(), a.begin(), a.end());
    d.push_back('x');
    in.push_back(0x00);
    in.push_back(uint8_t(d.size() >> 8));
    in.push_back(uint8_t(d.size()));
    in.insert(in.end(), d.begin(), d.end());
    in.push_back(0xff);
  }
  for (bool datagrams : {false, true}) {
    SCOPED_TRACE(datagrams ? "datagrams" : "connects");
    listener::testing::MetadataRecorder rec;
    const auto& list = datagrams ? datagramCases : cases;
    if (datagrams) {
      NetConnPtr stream = std::make_unique<ScriptedStream>(in, std::nullopt, false, std::make_shared<Stats>());
      ASSERT_TRUE(common::base::testing::RunToEnd(
          Handle(std::move(stream), rec, mi::Request{mi::kCmdUDPAssociate, {1, 0, 0, 0, 0, 0, 0}}, {})));
    } else {
      for (size_t i = 0; i < list.size(); ++i) {
        NetConnPtr stream = std::make_unique<ScriptedStream>(std::vector<uint8_t>{}, std::nullopt, false,
                                                             std::make_shared<Stats>());
        ASSERT_TRUE(common::base::testing::RunToEnd(
            Handle(std::move(stream), rec, mi::Request{mi::kCmdConnect, withPort(list[i].addr, uint16_t(4321 + i))}, {})));
      }
    }
    auto seen = rec.WaitFor(list.size());
    ASSERT_EQ(seen.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(list[i].name);
      EXPECT_EQ(seen[i].DstPort, 4321 + i);
      EXPECT_EQ(seen[i].Host, list[i].host);
      EXPECT_EQ(seen[i].DstIP.IsValid() ? seen[i].DstIP.String() : "", list[i].ip);
      EXPECT_EQ(seen[i].Type, constant::Type::Mieru);
      EXPECT_EQ(seen[i].NetWork, datagrams ? constant::NetWork::UDP : constant::NetWork::TCP);
    }
  }
}

TEST(MieruListener, AFailedNewLeavesNoSocketOpen) {
  // A port that is taken, after one that is free: the start fails on the second.
  auto taken = adapter::inbound::Listen(DefaultRuntime().executor(), Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const uint16_t takenPort = (*taken)->ListenAddr().Port();
  const uint16_t freePort = lunvo::testing::FreePort(false);
  auto cfg = serverConfig({mi::PortBinding{freePort, "", mi::TransportProtocol::TCP},
                           mi::PortBinding{takenPort, "", mi::TransportProtocol::TCP}});
  RecordingTunnel rec;
  auto l = Listener::New(std::move(cfg), rec);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with("failed to start mieru server: ")) << l.error().message();
  // The first port was given back.
  auto again = adapter::inbound::Listen(DefaultRuntime().executor(), Context::Background(), "tcp",
                                        fmt::format("127.0.0.1:{}", freePort));
  EXPECT_TRUE(again) << again.error().message();
  // The same with a UDP port taken after a free TCP one.
  auto takenUdp = adapter::inbound::ListenPacket(DefaultRuntime().executor(), Context::Background(), "udp", "127.0.0.1:0");
  ASSERT_TRUE(takenUdp);
  const uint16_t freeTcp = lunvo::testing::FreePort(false);
  auto mixed = Listener::New(serverConfig({mi::PortBinding{freeTcp, "", mi::TransportProtocol::TCP},
                                           mi::PortBinding{(*takenUdp)->LocalAddr().Port(), "", mi::TransportProtocol::UDP}}),
                             rec);
  ASSERT_FALSE(mixed);
  auto againTcp = adapter::inbound::Listen(DefaultRuntime().executor(), Context::Background(), "tcp",
                                           fmt::format("127.0.0.1:{}", freeTcp));
  EXPECT_TRUE(againTcp) << againTcp.error().message();
  // A configuration the server refuses opens nothing either.
  auto bad = Listener::New(serverConfig({mi::PortBinding{0, "", mi::TransportProtocol::Unknown}}), rec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to store mieru server config: invalid transport protocol");
}

TEST(MieruListener, CloseStopsTheServerAndTheAcceptTask) {
  RecordingTunnel rec;
  auto l = Listener::New(serverConfig(), rec);
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = st::PortOf((*l)->AddrList().at(0));
  EXPECT_TRUE((*l)->Close());
  EXPECT_TRUE((*l)->AddrList().empty());
  EXPECT_TRUE((*l)->Close());  // once more: nothing to do
  auto c = client(port);
  ASSERT_TRUE(c);
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 1;
  EXPECT_NE(RunSync(DefaultRuntime().executor(), dialOnly(*c, m)), "ok");
}

// Keeps what our client writes: its first flight, to be replayed.
class Recorder final : public common::base::testing::InertConn<> {
public:
  explicit Recorder(std::shared_ptr<std::vector<uint8_t>> out) : out_(std::move(out)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    out_->insert(out_->end(), p, p + b.size());
    co_return b.size();
  }

private:
  std::shared_ptr<std::vector<uint8_t>> out_;
};

bool waitFor(const std::function<bool()>& done) { return common::base::testing::Eventually(done); }

// Our client's first flight sent to the server twice over TCP: served the first time (the open
// is answered and the request dispatched), the second time neither answered nor dispatched.
TEST(MieruListener, AReplayedFirstFlightIsNotServed) {
  RecordingTunnel rec;
  auto l = Listener::New(serverConfig(), rec);
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = st::PortOf((*l)->AddrList().at(0));
  auto flight = std::make_shared<std::vector<uint8_t>>();
  mi::Request req{mi::kCmdConnect, {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0, 80}};
  auto s = RunSync(DefaultRuntime().executor(),
                   mi::OpenSession(std::make_unique<Recorder>(flight), "bob", "bob-pw", req, false));
  ASSERT_TRUE(s) << s.error().message();
  {
    listener::testing::Client c(port);
    ASSERT_TRUE(c.Send(*flight));
    EXPECT_FALSE(c.Recv(1).empty());
    ASSERT_TRUE(waitFor([&] { return rec.snapshot().size() == 1; }));
  }
  listener::testing::Client again(port);
  ASSERT_TRUE(again.Send(*flight));
  again.ShutdownWrite();
  EXPECT_EQ(again.RecvAll(), "");
  EXPECT_EQ(rec.snapshot().size(), 1u);
}

// A UDP socket on 127.0.0.1 whose reads give up after 5 s.
struct UdpPeer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  UdpPeer() {
    timeval tv{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { ::close(fd); }
  bool send(const std::vector<uint8_t>& b, uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(b.size());
  }
  std::vector<uint8_t> recv() const {
    std::vector<uint8_t> b(65536);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
};

// Over UDP: an open request taken from one peer and sent again from another is dropped; that
// peer's own open is answered, and first.
TEST(MieruListener, AReplayedUdpOpenIsDropped) {
  RecordingTunnel rec;
  auto l = Listener::New(serverConfig({mi::PortBinding{0, "", mi::TransportProtocol::UDP}}), rec);
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = st::PortOf((*l)->AddrList().at(0));
  const mi::Key key = mi::DeriveKey(mi::HashPassword("bob", "bob-pw"), ProcessClock().UnixSeconds());
  auto open = [&](uint32_t session) {
    mi::Metadata m;
    m.type = mi::SegmentType::OpenSessionRequest;
    m.timestamp = mi::NowMinutes();
    m.session_id = session;
    const std::vector<uint8_t> socks{5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    return mi::SealPacket(key, "bob", m, socks);
  };
  auto answeredSession = [&](const UdpPeer& p) -> uint32_t {
    auto seg = mi::OpenPacket(key, p.recv());
    if (!seg || seg->meta.type != mi::SegmentType::OpenSessionResponse) return 0;
    return seg->meta.session_id;
  };
  const auto first = open(1001);
  UdpPeer a, b;
  ASSERT_TRUE(a.send(first, port));
  EXPECT_EQ(answeredSession(a), 1001u);
  ASSERT_TRUE(b.send(first, port));
  ASSERT_TRUE(b.send(open(1002), port));
  // Datagrams of one port are taken in order: a replay served would be answered before this.
  EXPECT_EQ(answeredSession(b), 1002u);
  // The two opens served reach the dispatcher after their answers: the recorder on this stack
  // frame must see both before the test ends, or a late dispatch lands in the next test.
  EXPECT_TRUE(waitFor([&] { return rec.snapshot().size() == 2; }));
  EXPECT_EQ(rec.snapshot().size(), 2u);
}

// An entry's "listen" is where its ports bind, TCP and UDP alike; without one they bind every
// IPv4 address as before.
TEST(MieruEntry, PortsBindTheListenAddress) {
  for (std::string transport : {"TCP", "UDP"}) {
    inbound::MieruOption o;
    o.Listen = "127.0.0.1";
    o.Port = "0";
    o.Transport = transport;
    o.Users = {{"u", "p"}};
    auto cfg = ServerConfigOf(o);
    ASSERT_TRUE(cfg) << cfg.error().message();
    RecordingTunnel rec;
    auto l = Listener::New(std::move(*cfg), rec);
    ASSERT_TRUE(l) << l.error().message();
    const auto addrs = (*l)->AddrList();
    ASSERT_EQ(addrs.size(), 1u) << transport;
    EXPECT_TRUE(addrs[0].starts_with("127.0.0.1:")) << transport << ": " << addrs[0];
    if (transport == "TCP") {
      // Another loopback address reaches a socket bound to every address, not this one.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(st::PortOf(addrs[0]));
      to.sin_addr.s_addr = htonl(0x7f000002);
      EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      ::close(fd);
    }
  }
  inbound::MieruOption o;
  o.Port = "8000";
  o.Transport = "TCP";
  o.Users = {{"u", "p"}};
  for (const std::string listen : {"", "0.0.0.0"}) {
    o.Listen = listen;
    auto cfg = ServerConfigOf(o);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->bind_host, listen);  // the server binds "0.0.0.0" for the empty one
  }
}

TEST(MieruEntry, ServerConfigFromTheEntry) {
  inbound::MieruOption o;
  o.Port = "8000,8010-8020";
  o.Transport = "TCP";
  o.Users = {{"u", "p"}, {"v", "q"}};
  o.TrafficPattern = "CAEQAQ==";
  auto c = ServerConfigOf(o);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->port_bindings.size(), 2u);
  EXPECT_EQ(c->port_bindings[0], (mi::PortBinding{8000, "", mi::TransportProtocol::TCP}));
  EXPECT_EQ(c->port_bindings[1], (mi::PortBinding{std::nullopt, "8010-8020", mi::TransportProtocol::TCP}));
  EXPECT_EQ(c->users.size(), 2u);
  ASSERT_TRUE(c->traffic_pattern);
  EXPECT_EQ(c->traffic_pattern->seed, 1);
  EXPECT_FALSE(c->user_hint_is_mandatory);
  o.UserHintIsMandatory = true;
  o.Transport = "UDP";
  c = ServerConfigOf(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user_hint_is_mandatory, true);
  EXPECT_EQ(c->port_bindings[0].protocol, mi::TransportProtocol::UDP);
  o.Port = "";
  c = ServerConfigOf(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "port is not set");
}

}  // namespace
}  // namespace lunvo::listener::mieru
