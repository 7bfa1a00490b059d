#include "listener/manager/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "listener/inbound/local.h"
#include "listener/testing/listener_testing.h"
#include "testing/log_capture.h"
#include "adapter/inbound/inbound.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener {
namespace {

using lunvo::testing::FreePort;
using lunvo::testing::LogCapture;
constant::Tunnel& T() { return *::lunvo::tunnel::DefaultTunnel(); }

// True when a TCP listener can be bound on addr now (retrying briefly: closing is asynchronous).
bool bindable(const std::string& addr) {
  return common::base::testing::Eventually(
      [&] { return bool(adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", addr)); },
      std::chrono::milliseconds(500));
}

TEST(ListenAddress, AllowLanBindAddressPort) {
  struct Case {
    bool allowLan;
    std::string bind;
    int port;
    std::string want;
  };
  const Case cases[] = {{false, "192.168.1.2", 7890, "127.0.0.1:7890"}, {true, "*", 7890, ":7890"},
                        {true, "192.168.1.2", 7890, "192.168.1.2:7890"}, {true, "::1", 7890, "::1:7890"},
                        {true, "[::1]", 7890, "[::1]:7890"},           {false, "*", 70000, "127.0.0.1:70000"}};
  for (const auto& c : cases) EXPECT_EQ(genAddr(c.bind, c.port, c.allowLan), c.want);
}

class ManagerTest : public ::testing::Test {
protected:
  // The configuration's default LAN lists: every client admitted.
  void SetUp() override {
    adapter::inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
    adapter::inbound::SetDisAllowedIPs({});
  }
  void TearDown() override {
    StopListener();
    PatchTunnel({}, T());
    PatchInboundListeners({}, T(), true);
    SetAllowLan(false);
    SetBindAddress("*");
  }
  LogCapture logs;
};

TEST_F(ManagerTest, HttpSlotKeepsReplacesAndCloses) {
  const int port = FreePort(false);
  ReCreateHTTP(port, T());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(logs.Lines(log::LogLevel::Info), std::vector<std::string>{"HTTP proxy listening at: " + addr});
  EXPECT_EQ(GetPorts().Port, port);
  ReCreateHTTP(port, T());  // unchanged: stays, logs nothing
  EXPECT_EQ(logs.Lines(log::LogLevel::Info).size(), 1u);
  EXPECT_EQ(GetPorts().Port, port);
  ReCreateHTTP(0, T());  // closed silently
  EXPECT_EQ(GetPorts().Port, 0);
  EXPECT_EQ(logs.Lines(log::LogLevel::Info).size(), 1u);
  EXPECT_TRUE(logs.Lines(log::LogLevel::Error).empty());
  EXPECT_TRUE(bindable(addr));
}

TEST_F(ManagerTest, PortAboveRangeFailsInsteadOfTruncating) {
  const int port = 65536 + FreePort(false);
  ReCreateHTTP(port, T());
  auto errs = logs.Lines(log::LogLevel::Error);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("Start HTTP server error: ")) << errs[0];
  EXPECT_EQ(GetPorts().Port, 0);
}

TEST_F(ManagerTest, AllowLanSwitchRebindsLoopback) {
  const int port = FreePort(false);
  SetAllowLan(true);
  ReCreateMixed(port, T());
  EXPECT_EQ(GetPorts().MixedPort, port);
  auto info = logs.Lines(log::LogLevel::Info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].starts_with("Mixed(http+socks) proxy listening at: ")) << info[0];
  SetAllowLan(false);
  ReCreateMixed(port, T());
  info = logs.Lines(log::LogLevel::Info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[1], "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(port));
}

TEST_F(ManagerTest, UnsplittableIPv6BindStartsNothing) {
  const int port = FreePort(false);
  SetAllowLan(true);
  SetBindAddress("::1");
  ReCreateSocks(port, T());
  EXPECT_EQ(GetPorts().SocksPort, 0);
  EXPECT_TRUE(logs.Events().empty());
  SetBindAddress("[::1]");
  ReCreateSocks(port, T());
  EXPECT_EQ(logs.Lines(log::LogLevel::Info),
            std::vector<std::string>{"SOCKS proxy listening at: [::1]:" + std::to_string(port)});
}

TEST_F(ManagerTest, MixedWithoutUdpPartLeavesSlotEmpty) {
  const int port = FreePort(true);
  // A socket without address reuse holds the UDP port.
  int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ReCreateMixed(port, T());
  EXPECT_EQ(GetPorts().MixedPort, 0);
  auto errs = logs.Lines(log::LogLevel::Error);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("Start Mixed(http+socks) server error: ")) << errs[0];
  // The TCP part made before the UDP part failed is closed again.
  EXPECT_TRUE(bindable("127.0.0.1:" + std::to_string(port)));
  ::close(taken);
}

TEST_F(ManagerTest, RedirAndTProxyLines) {
  const int rp = FreePort(false), tp = FreePort(false);
  ReCreateRedir(rp, T());
  ReCreateTProxy(tp, T());
  EXPECT_EQ(GetPorts().RedirPort, rp);
  EXPECT_EQ(GetPorts().TProxyPort, 0);
  std::vector<std::string> lines;
  for (const auto& e : logs.Events()) lines.push_back(e.Payload);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Failed to start Redir UDP Listener: not supported on current platform",
                       "Redirect proxy listening at: 127.0.0.1:" + std::to_string(rp),
                       "Start Redir server error: not supported on current platform",
                       "Start TProxy server error: not supported on current platform",
                   }));
}

TEST_F(ManagerTest, PortForwardsFollowTheList) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort(false));
  config::Tunnel both{{"tcp", "udp"}, addr, "example.com:80", ""};
  PatchTunnel({both}, T());
  EXPECT_EQ(RunningForwardersForTest(),
            (std::vector<std::string>{"tcp:" + addr + "/example.com:80/", "udp:" + addr + "/example.com:80/"}));
  auto before = RunningForwardersForTest();
  config::Tunnel tcpOnly{{"tcp"}, addr, "example.com:80", ""};
  PatchTunnel({tcpOnly}, T());
  EXPECT_EQ(RunningForwardersForTest(), std::vector<std::string>{"tcp:" + addr + "/example.com:80/"});
  // A bad target is logged with the target and starts nothing.
  PatchTunnel({tcpOnly, config::Tunnel{{"udp"}, addr, "nohost", "P"}}, T());
  bool logged = false;
  for (const auto& l : logs.Lines(log::LogLevel::Error)) logged |= l == "Start tunnel nohost error: invalid target address nohost";
  EXPECT_TRUE(logged);
  EXPECT_EQ(RunningForwardersForTest().size(), 1u);
}

// ---- entries ----

YAML::Node yaml(const std::string& text) { return YAML::Load(text); }

TEST(ParseListener, Refusals) {
  struct Case {
    std::string text;
    std::string wantErrPrefix;
  };
  std::string ports29;
  for (int i = 0; i < 29; ++i) ports29 += (i ? "," : "") + std::to_string(7000 + i);
  const Case cases[] = {
      {"{name: a, port: 1}", "missing type"},
      {"{type: 1, name: a}", "missing type"},
      {"{type: Socks, name: a}", "unsupport proxy type: Socks"},
      {"{type: http, port: 1}", "'"},  // the decoder's unset-fields message
      {"{type: http, name: a, listen: localhost}", "ParseAddr"},
      {"{type: socks, name: a, port: \"" + ports29 + "\"}", ""},
      {"{type: tunnel, name: a, network: [tcp]}", "'"},
      {"{type: http, name: a, users: [{username: u}]}", "'"},
  };
  for (const auto& c : cases) {
    auto r = ParseListener(yaml(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.wantErrPrefix)) << c.text << " -> " << r.error().message();
  }
}

TEST(ParseListener, AddressesAndIdentity) {
  struct Case {
    std::string text;
    std::string wantRaw;
  };
  const Case cases[] = {
      {"{type: http, name: a, port: 7890}", "0.0.0.0:7890"},
      {"{type: http, name: a, listen: '::1', port: 7890}", "[::1]:7890"},
      {"{type: http, name: a}", "0.0.0.0:0"},
      {"{type: http, name: a, port: '*'}", "0.0.0.0:0"},
      {"{type: http, name: a, port: '7892-7890,7895'}", "0.0.0.0:7890,0.0.0.0:7891,0.0.0.0:7892,0.0.0.0:7895"},
      {"{type: http, name: a, port: '7890,7890'}", "0.0.0.0:7890,0.0.0.0:7890"},
  };
  for (const auto& c : cases) {
    auto r = ParseListener(yaml(c.text));
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ((*r)->RawAddress(), c.wantRaw) << c.text;
  }
  auto equal = [](const std::string& a, const std::string& b) {
    auto x = ParseListener(yaml(a)), y = ParseListener(yaml(b));
    EXPECT_TRUE(x && y) << a << " / " << b;
    return x && y && (*x)->Config()->Equal(*(*y)->Config());
  };
  EXPECT_TRUE(equal("{type: socks, name: a, port: 7890}", "{type: socks, name: a, port: '7890', listen: 0.0.0.0}"));
  EXPECT_TRUE(equal("{type: socks, name: a, port: 7890}", "{type: socks, name: a, port: 7890, udp: true}"));
  EXPECT_FALSE(equal("{type: socks, name: a, port: 7890}", "{type: socks, name: a, port: 7890, udp: false}"));
  EXPECT_FALSE(equal("{type: http, name: a, port: '7890,7891'}", "{type: http, name: a, port: 7890/7891}"));
  EXPECT_TRUE(equal("{type: socks, name: a, port: 1}", "{type: mixed, name: a, port: 1}"));
  EXPECT_FALSE(equal("{type: http, name: a}", "{type: http, name: a, users: []}"));
  EXPECT_FALSE(equal("{type: http, name: a, users: []}", "{type: http, name: a, users: [{username: u, password: p}]}"));
  EXPECT_TRUE(equal("{type: vmess, name: a, users: [{uuid: x}]}", "{type: vmess, name: a, users: [{uuid: x}]}"));
  EXPECT_TRUE(equal("{type: shadowsocks, name: a, cipher: c, password: p}",
                    "{type: shadowsocks, name: a, cipher: c, password: p, udp: true}"));
  EXPECT_FALSE(equal("{type: shadowsocks, name: a, cipher: c, password: p}",
                     "{type: shadowsocks, name: a, cipher: c, password: p, udp: false}"));
  EXPECT_TRUE(equal("{type: tuic, name: a, certificate: c, private-key: k}",
                    "{type: tuic, name: a, certificate: c, private-key: k, max-idle-time: 15000, alpn: [h3]}"));
  EXPECT_TRUE(equal("{type: anytls, name: a, certificate: c, private-key: k, users: {u: 1, v: 2}}",
                    "{type: anytls, name: a, certificate: c, private-key: k, users: {v: 2, u: 1}}"));
  EXPECT_FALSE(equal("{type: vmess, name: a, users: [{uuid: x}, {uuid: y}]}",
                     "{type: vmess, name: a, users: [{uuid: y}, {uuid: x}]}"));
}

TEST(AuthStoreChoice, UsersStates) {
  EXPECT_EQ(inbound::GetAuthStore(std::nullopt), auth::Default());
  EXPECT_EQ(inbound::GetAuthStore(std::vector<inbound::AuthUser>{}), auth::Nil());
  auto own = inbound::GetAuthStore(std::vector<inbound::AuthUser>{{"u", "1"}, {"u", "2"}});
  ASSERT_NE(own, auth::Default());
  ASSERT_TRUE(own->Authenticator());
  EXPECT_TRUE(own->Authenticator()->Verify("u", "2"));  // the later password wins
  EXPECT_FALSE(own->Authenticator()->Verify("u", "1"));
}

TEST_F(ManagerTest, EntriesKeepRestartAndFail) {
  const int p = FreePort(false);
  const std::string ps = std::to_string(p);
  auto parse = [](const std::string& t) { return *ParseListener(yaml(t)); };

  // Same port twice: the second bind fails, the entry is closed and nothing stays bound.
  PatchInboundListeners({{"dup", parse("{type: mixed, name: dup, listen: 127.0.0.1, port: '" + ps + "," + ps + "'}")}},
                        T(), true);
  EXPECT_TRUE(RunningEntriesForTest().empty());
  auto errs = logs.Lines(log::LogLevel::Error);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("Listener dup listen err: ")) << errs[0];
  EXPECT_TRUE(bindable("127.0.0.1:" + ps));

  auto socksEntry = parse("{type: socks, name: s, listen: 127.0.0.1, port: " + ps + "}");
  PatchInboundListeners({{"s", socksEntry}}, T(), true);
  ASSERT_EQ(RunningEntriesForTest().at("s"), socksEntry);
  EXPECT_EQ(socksEntry->Address(), "127.0.0.1:" + ps);
  EXPECT_EQ(logs.Lines(log::LogLevel::Info).back(), "SOCKS[s] proxy listening at: 127.0.0.1:" + ps);
  // Unchanged: kept.
  PatchInboundListeners({{"s", parse("{type: socks, name: s, listen: 127.0.0.1, port: " + ps + "}")}}, T(), true);
  EXPECT_EQ(RunningEntriesForTest().at("s"), socksEntry);
  // Kind changed to mixed: restarted as mixed, serving HTTP on the same port.
  auto mixedEntry = parse("{type: mixed, name: s, listen: 127.0.0.1, port: " + ps + "}");
  PatchInboundListeners({{"s", mixedEntry}}, T(), true);
  EXPECT_EQ(RunningEntriesForTest().at("s"), mixedEntry);
  {
    listener::testing::Client c(static_cast<uint16_t>(p));
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(c.RecvAll().starts_with("HTTP/1.1 400")) << "not served as mixed";
  }
  // A protocol server kind fails with a clear error naming it.
  PatchInboundListeners({{"s", mixedEntry}, {"v", parse("{type: vless, name: v, port: 1, users: [{uuid: x}]}")}}, T(), true);
  EXPECT_EQ(logs.Lines(log::LogLevel::Error).back(),
            "Listener v listen err: vless inbound server is not available in this build");
  // Drop-old removes entries that went away.
  PatchInboundListeners({}, T(), true);
  EXPECT_TRUE(RunningEntriesForTest().empty());
  EXPECT_TRUE(bindable("127.0.0.1:" + ps));
}

// The apply re-creates the top-level listeners in a fixed order; two that trade ports both end
// up listening, whichever of them is re-created first.
TEST_F(ManagerTest, TopLevelListenersTradingPortsBothListen) {
  using ReCreate = void (*)(int, constant::Tunnel&);
  struct Side {
    const char* name;
    ReCreate make;
    int Ports::*port;
  };
  const Side http{"http", ReCreateHTTP, &Ports::Port}, socks{"socks", ReCreateSocks, &Ports::SocksPort},
      mixed{"mixed", ReCreateMixed, &Ports::MixedPort};
  const std::pair<Side, Side> cases[] = {{socks, mixed}, {mixed, socks}, {http, socks}, {mixed, http}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(first.name) + " re-created before " + second.name);
    const int p1 = FreePort(true), p2 = FreePort(true);
    first.make(p1, T());
    second.make(p2, T());
    ASSERT_EQ(GetPorts().*first.port, p1);
    ASSERT_EQ(GetPorts().*second.port, p2);
    first.make(p2, T());
    second.make(p1, T());
    EXPECT_EQ(GetPorts().*first.port, p2);
    EXPECT_EQ(GetPorts().*second.port, p1);
    for (int port : {p1, p2}) {
      EXPECT_FALSE(adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp",
                                            "127.0.0.1:" + std::to_string(port)))
          << "nothing listens on " << port;
    }
    StopListener();
  }
}

// The ports are read (by the controller, by the command channel) while another thread applies
// new ones: every read sees a slot either before or after a re-create, never half of one.
TEST_F(ManagerTest, PortsReadWhileListenersAreReCreated) {
  const int p1 = FreePort(false), p2 = FreePort(false);
  std::atomic<bool> done{false};
  std::atomic<int> odd{0};
  std::thread reader([&] {
    while (!done.load()) {
      const int port = GetPorts().Port;
      if (port != 0 && port != p1 && port != p2) odd.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) ReCreateHTTP(i % 2 ? p2 : p1, T());
  StopListener();
  done = true;
  reader.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(GetPorts().Port, 0);
}

// Two top-level listeners given one port: the second waits for the address and starts as soon as
// the first moves away; a new port for the waiting one ends its wait.
TEST_F(ManagerTest, TopLevelListenerWaitsForAnAddressAnotherHolds) {
  const int p1 = FreePort(true), p2 = FreePort(true), p3 = FreePort(true);
  ReCreateSocks(p1, T());
  ReCreateMixed(p1, T());
  EXPECT_EQ(GetPorts().MixedPort, 0);
  auto errs = logs.Lines(log::LogLevel::Error);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("Start Mixed(http+socks) server error: ")) << errs[0];
  ReCreateSocks(p2, T());
  EXPECT_EQ(GetPorts().SocksPort, p2);
  EXPECT_EQ(GetPorts().MixedPort, p1) << "the waiting listener did not start on the freed address";
  EXPECT_EQ(logs.Lines(log::LogLevel::Info).back(),
            "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(p1));

  // Waiting for p2 (held by socks), then told to use p3: it listens on p3, and later freeing p2
  // starts nothing on it.
  ReCreateMixed(p2, T());
  EXPECT_EQ(GetPorts().MixedPort, 0);
  ReCreateMixed(p3, T());
  EXPECT_EQ(GetPorts().MixedPort, p3);
  ReCreateSocks(0, T());
  EXPECT_EQ(GetPorts().MixedPort, p3);
  EXPECT_TRUE(bindable("127.0.0.1:" + std::to_string(p2)));
}

// What goes away is closed before what is new listens: a renamed entry and two entries that
// trade ports keep their ports served.
TEST_F(ManagerTest, EntriesRenamedOrTradingPortsKeepListening) {
  const int p1 = FreePort(false), p2 = FreePort(false);
  auto socks = [](const std::string& name, int port) {
    return *ParseListener(yaml("{type: socks, name: " + name + ", listen: 127.0.0.1, port: " + std::to_string(port) + "}"));
  };
  PatchInboundListeners({{"a", socks("a", p1)}}, T(), true);
  ASSERT_EQ(RunningEntriesForTest().size(), 1u);
  PatchInboundListeners({{"b", socks("b", p1)}}, T(), true);
  auto running = RunningEntriesForTest();
  EXPECT_EQ(running.size(), 1u);
  EXPECT_TRUE(running.contains("b")) << "the renamed entry did not start";
  {
    listener::testing::Client c(static_cast<uint16_t>(p1));
    ASSERT_TRUE(c.Send(std::vector<uint8_t>{5, 1, 0}));
    EXPECT_EQ(c.Recv(2), std::string("\x05\x00", 2)) << "nothing serves the port after the rename";
  }
  PatchInboundListeners({{"a", socks("a", p1)}, {"b", socks("b", p2)}}, T(), true);
  ASSERT_EQ(RunningEntriesForTest().size(), 2u);
  auto a = socks("a", p2), b = socks("b", p1);
  PatchInboundListeners({{"a", a}, {"b", b}}, T(), true);
  running = RunningEntriesForTest();
  ASSERT_EQ(running.size(), 2u) << "an entry was lost when the two traded ports";
  EXPECT_EQ(running.at("a"), a);
  EXPECT_EQ(running.at("b"), b);
  EXPECT_TRUE(logs.Lines(log::LogLevel::Error).empty());
}

TEST_F(ManagerTest, TunnelEntryAddresses) {
  const int p1 = FreePort(false), p2 = FreePort(true);
  auto e = *ParseListener(yaml("{type: tunnel, name: t, listen: 127.0.0.1, port: '" + std::to_string(p1) + "," +
                               std::to_string(p2) + "', network: [tcp, udp, TCP], target: 'example.com:80'}"));
  ASSERT_TRUE(e->Listen(T()));
  const std::string a1 = "127.0.0.1:" + std::to_string(p1), a2 = "127.0.0.1:" + std::to_string(p2);
  EXPECT_EQ(e->Address(), "tcp://" + a1 + ",tcp://" + a2 + ",udp://" + a1 + ",udp://" + a2);
  auto warns = logs.Lines(log::LogLevel::Warning);
  EXPECT_EQ(std::count(warns.begin(), warns.end(), "unknown network type: TCP, passed"), 2);
  EXPECT_EQ(logs.Lines(log::LogLevel::Info).back(), "Tunnel[t](example.com:80)proxy listening at: " + e->Address());
  EXPECT_TRUE(e->Close());
}

}  // namespace
}  // namespace lunvo::listener

namespace lunvo::listener {
namespace {

struct FakeTunSettings final : TunSettings {
  bool enable = true;
  std::vector<std::string> hijack;
  std::string device;
  int reloadOnly = 0;  // a setting the comparison leaves out
  bool Enabled() const override { return enable; }
  void SetEnabled(bool on) override { enable = on; }
  void Sort() override { std::sort(hijack.begin(), hijack.end()); }
  bool Equal(const TunSettings& o) const override {
    auto& f = static_cast<const FakeTunSettings&>(o);
    return enable == f.enable && hijack == f.hijack && device == f.device;
  }
  std::shared_ptr<TunSettings> Clone() const override { return std::make_shared<FakeTunSettings>(*this); }
};

struct FakeTun final : TunInbound {
  explicit FakeTun(std::vector<std::string>* events) : events(events) {}
  Result<void> Close() override {
    events->push_back("close");
    return {};
  }
  void OnReload() override { events->push_back("reload"); }
  std::string Address() const override { return "Ulvi"; }
  std::vector<std::string>* events;
};

TEST(TunSlot, StartReloadRestartFailAndStop) {
  LogCapture logs;
  std::vector<std::string> events;
  bool failNext = false;
  SetTunFactory([&](const TunSettings& s, constant::Tunnel&) -> Result<std::shared_ptr<TunInbound>> {
    if (failNext) return Fail("no device");
    events.push_back("new " + static_cast<const FakeTunSettings&>(s).hijack.front());
    return std::make_shared<FakeTun>(&events);
  });
  FakeTunSettings a;
  a.hijack = {"b:53", "a:53"};
  ReCreateTun(a, T());
  EXPECT_EQ(events, std::vector<std::string>{"new a:53"});  // sorted before use
  EXPECT_EQ(logs.Lines(log::LogLevel::Info).back(), "[TUN] Tun adapter listening at: Ulvi");

  a.reloadOnly = 7;  // not compared: the inbound stays and reloads
  ReCreateTun(a, T());
  EXPECT_EQ(events.back(), "reload");

  FakeTunSettings b = a;
  b.device = "other";
  failNext = true;
  ReCreateTun(b, T());  // changed: closed, and the new start fails
  EXPECT_EQ(events.back(), "close");
  EXPECT_EQ(logs.Lines(log::LogLevel::Error).back(), "Start TUN listening error: no device");
  ASSERT_TRUE(GetTunConf());
  EXPECT_FALSE(GetTunConf()->Enabled());  // recorded as not enabled

  failNext = false;
  ReCreateTun(b, T());  // the same settings try again
  EXPECT_EQ(events.back(), "new a:53");
  StopListener();
  EXPECT_EQ(events.back(), "close");
  ASSERT_TRUE(GetTunConf());
  auto sorted = b.Clone();
  sorted->Sort();
  EXPECT_TRUE(GetTunConf()->Equal(*sorted));  // the last applied settings stay
  ReCreateTun(b, T());  // nothing runs to reload: a new inbound starts
  EXPECT_EQ(events.back(), "new a:53");
  Cleanup();
  EXPECT_EQ(events.back(), "close");

  b.enable = false;
  const size_t before = events.size();
  ReCreateTun(b, T());
  EXPECT_EQ(events.size(), before);
  SetTunFactory(nullptr);
}

}  // namespace
}  // namespace lunvo::listener

namespace lunvo::listener {
namespace {

TEST(ServerURL, Parts) {
  struct Case {
    std::string text;
    bool ok;
    std::string host, user, pass;
  };
  const std::vector<Case> cases = {
      {"ss://aes-128-gcm:secret@:8388", true, ":8388", "aes-128-gcm", "secret"},
      {"ss://chacha20-ietf-poly1305:p%40ss%3Aw@127.0.0.1:8388/", true, "127.0.0.1:8388", "chacha20-ietf-poly1305",
       "p@ss:w"},
      {"vmess://alice:b831381d-6324-4d53-ad4f-8cda48b30811@[::1]:10086", true, "[::1]:10086", "alice",
       "b831381d-6324-4d53-ad4f-8cda48b30811"},
      {"ss://:9000", true, ":9000", "", ""},          // no user part
      {"ss://a:b:c@h:1", true, "h:1", "a", "b:c"},   // the password keeps later colons
      {"not a url", false, "", "", ""},
      {"://x@h:1", false, "", "", ""},
      {"1ss://a:b@h:1", false, "", "", ""},
      {"ss://a:b%zz@h:1", false, "", "", ""},
      {"ss://a:b%4@h:1", false, "", "", ""},
      {"ss://a%:b@h:1", false, "", "", ""},
      {"ss://a:b@h:8x", false, "", "", ""},
      {"ss://a:b@h h:1", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseSSURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(u->Host, c.host) << c.text;
    EXPECT_EQ(u->Username, c.user) << c.text;
    EXPECT_EQ(u->Password, c.pass) << c.text;
  }
}

// The user information of a listener's URL is a credential: a bad escape in it is described by
// its length, and no part of the URL is echoed.
TEST(ServerURL, BadEscapeKeepsTheCredentialOut) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ss://aes-128-gcm:s3cr%zzet@127.0.0.1:8388", "invalid URL escape (length 3)"},
      {"ss://aes-128-gcm:s3cret%4@127.0.0.1:8388", "invalid URL escape (length 2)"},
      {"vmess://alice:s3cret%@127.0.0.1:8388", "invalid URL escape (length 1)"},
      {"ss://s3cr%g1et:pw@127.0.0.1:8388", "invalid URL escape (length 3)"},
  };
  for (const auto& [text, want] : cases) {
    auto u = ParseSSURL(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().message(), want) << text;
    EXPECT_EQ(u.error().message().find("s3cr"), std::string::npos) << text;
  }
}

// A protocol server that opens nothing: records what it was made with and whether it was closed.
struct FakeServer final : ProtocolServer {
  explicit FakeServer(std::vector<std::string> addrs) : addrs(std::move(addrs)) {}
  Result<void> Close() override {
    closed = true;
    return {};
  }
  std::vector<std::string> AddrList() const override { return addrs; }
  std::vector<std::string> addrs;
  bool closed = false;
};

class ServerSlotTest : public ::testing::Test {
protected:
  void TearDown() override {
    StopListener();
    SetShadowsocksServerFactory(nullptr);
    SetVmessServerFactory(nullptr);
    SetTuicServerFactory(nullptr);
  }
  LogCapture logs;
};

TEST_F(ServerSlotTest, WithoutServersTheStartFailsNamingTheKind) {
  ReCreateShadowSocks("ss://aes-128-gcm:secret@:8388", T());
  ReCreateVmess("vmess://u:b831381d-6324-4d53-ad4f-8cda48b30811@:10086", T());
  config::TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = ":443";
  ReCreateTuic(tuic, T());
  EXPECT_EQ(logs.Lines(log::LogLevel::Error),
            (std::vector<std::string>{
                "Start ShadowSocks server error: shadowsocks inbound server is not available in this build",
                "Start Vmess server error: vmess inbound server is not available in this build",
                "Start Tuic server error: tuic inbound server is not available in this build"}));
  auto ports = GetPorts();
  EXPECT_EQ(ports.ShadowSocksConfig, "");
  EXPECT_EQ(ports.VmessConfig, "");
  EXPECT_FALSE(GetTuicConf().Enable);
  EXPECT_EQ(LastTuicConf().String(), tuic.String());  // recorded although it did not start
}

TEST_F(ServerSlotTest, ShadowsocksKeepsReplacesAndCloses) {
  std::vector<config::ShadowsocksServer> made;
  std::vector<std::shared_ptr<FakeServer>> servers;
  SetShadowsocksServerFactory([&](const config::ShadowsocksServer& r, constant::Tunnel&) -> Result<ProtocolServerPtr> {
    made.push_back(r);
    servers.push_back(std::make_shared<FakeServer>(std::vector<std::string>{"0.0.0.0:8388", "[::]:8388"}));
    return ProtocolServerPtr(servers.back());
  });
  ReCreateShadowSocks("ss://aes-128-gcm:secret@:8388", T());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].Enable);
  EXPECT_EQ(made[0].Listen, ":8388");
  EXPECT_EQ(made[0].Cipher, "aes-128-gcm");
  EXPECT_EQ(made[0].Password, "secret");
  EXPECT_TRUE(made[0].Udp);
  EXPECT_FALSE(made[0].ShadowTLS.Enable);
  EXPECT_EQ(logs.Lines(log::LogLevel::Info),
            (std::vector<std::string>{"ShadowSocks proxy listening at: 0.0.0.0:8388",
                                      "ShadowSocks proxy listening at: [::]:8388"}));
  auto ports = GetPorts().ToJSON();
  EXPECT_EQ(ports["ss-config"], made[0].String());
  EXPECT_EQ(nlohmann::json::parse(ports["ss-config"].get<std::string>())["Cipher"], "aes-128-gcm");

  // Unchanged: kept, nothing logged.
  ReCreateShadowSocks("ss://aes-128-gcm:secret@:8388", T());
  EXPECT_EQ(made.size(), 1u);
  EXPECT_FALSE(servers[0]->closed);
  EXPECT_EQ(logs.Lines(log::LogLevel::Info).size(), 2u);
  // Changed password: replaced.
  ReCreateShadowSocks("ss://aes-128-gcm:other@:8388", T());
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(servers[0]->closed);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, made[1].String());
  // A text that is not a URL acts as empty: closed, nothing started.
  ReCreateShadowSocks("not a url", T());
  EXPECT_TRUE(servers[1]->closed);
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  // Empty after a start: closed too.
  ReCreateShadowSocks("ss://aes-128-gcm:secret@:8388", T());
  ASSERT_EQ(servers.size(), 3u);
  ReCreateShadowSocks("", T());
  EXPECT_TRUE(servers[2]->closed);
  EXPECT_TRUE(logs.Lines(log::LogLevel::Error).empty());
}

TEST_F(ServerSlotTest, VmessRecordAndFailure) {
  std::vector<config::VmessServer> made;
  bool fail = false;
  std::shared_ptr<FakeServer> last;
  SetVmessServerFactory([&](const config::VmessServer& r, constant::Tunnel&) -> Result<ProtocolServerPtr> {
    made.push_back(r);
    if (fail) return Fail("listen tcp :10086: bind: address already in use");
    last = std::make_shared<FakeServer>(std::vector<std::string>{"127.0.0.1:10086"});
    return ProtocolServerPtr(last);
  });
  const std::string url = "vmess://alice:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10086";
  ReCreateVmess(url, T());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].Listen, "127.0.0.1:10086");
  ASSERT_EQ(made[0].Users.size(), 1u);
  EXPECT_EQ(made[0].Users[0].Username, "alice");
  EXPECT_EQ(made[0].Users[0].UUID, "b831381d-6324-4d53-ad4f-8cda48b30811");
  EXPECT_EQ(made[0].Users[0].AlterID, 1);
  EXPECT_EQ(GetPorts().VmessConfig, made[0].String());
  EXPECT_EQ(logs.Lines(log::LogLevel::Info), std::vector<std::string>{"Vmess proxy listening at: 127.0.0.1:10086"});
  // StopListener closes it; a failing start leaves the slot empty and logs once.
  StopListener();
  EXPECT_TRUE(last->closed);
  EXPECT_EQ(GetPorts().VmessConfig, "");
  fail = true;
  ReCreateVmess(url, T());
  EXPECT_EQ(logs.Lines(log::LogLevel::Error),
            std::vector<std::string>{"Start Vmess server error: listen tcp :10086: bind: address already in use"});
  EXPECT_EQ(GetPorts().VmessConfig, "");
}

TEST_F(ServerSlotTest, TuicComparesWholeRecords) {
  int starts = 0;
  std::shared_ptr<FakeServer> last;
  SetTuicServerFactory([&](const config::TuicServer&, constant::Tunnel&) -> Result<ProtocolServerPtr> {
    ++starts;
    last = std::make_shared<FakeServer>(std::vector<std::string>{"0.0.0.0:443"});
    return ProtocolServerPtr(last);
  });
  config::TuicServer t;
  t.Enable = true;
  t.Listen = ":443";
  t.Users = {{"00000000-0000-0000-0000-000000000001", "pw"}};
  t.ALPN = {"h3"};
  ReCreateTuic(t, T());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(GetTuicConf().String(), t.String());
  EXPECT_EQ(logs.Lines(log::LogLevel::Info), std::vector<std::string>{"Tuic proxy listening at: 0.0.0.0:443"});
  ReCreateTuic(t, T());
  EXPECT_EQ(starts, 1);
  t.CongestionController = "cubic";  // any field counts
  ReCreateTuic(t, T());
  EXPECT_EQ(starts, 2);
  auto previous = last;
  t.Enable = false;
  ReCreateTuic(t, T());
  EXPECT_TRUE(previous->closed);
  EXPECT_FALSE(GetTuicConf().Enable);
  EXPECT_EQ(LastTuicConf().CongestionController, "cubic");
}

TEST(ServerRecords, JsonForm) {
  config::TuicServer t;
  // Zero values of the omitted keys are left out; the always-written ones stay.
  EXPECT_EQ(t.String(),
            R"({"enable":false,"listen":"","certificate":"","private-key":"","ech-key":"","mux-option":{"brutal":{"enabled":false}}})");
  t.MaxIdleTime = 15000;
  t.Token = {"a"};
  t.MuxOption.Brutal.Up = "10 Mbps";
  auto j = t.ToJSON();
  EXPECT_EQ(j["max-idle-time"], 15000);
  EXPECT_EQ(j["token"], nlohmann::ordered_json::array({"a"}));
  EXPECT_EQ(j["mux-option"]["brutal"]["up"], "10 Mbps");

  config::ShadowsocksServer a, b;
  a.ShadowTLS.HandshakeForServerName = {{"x.com", {"x.com:443", ""}}, {"a.com", {"a.com:443", ""}}};
  b.ShadowTLS.HandshakeForServerName = {{"a.com", {"a.com:443", ""}}, {"x.com", {"x.com:443", ""}}};
  EXPECT_EQ(a.String(), b.String());
  // An absent ShadowTLS user list and an empty one differ.
  b.ShadowTLS.Users = std::vector<config::ShadowTLSUser>{};
  EXPECT_NE(a.String(), b.String());
  // Text that is not UTF-8 has no JSON form: the text is empty, not a crash.
  a.Password = std::string("\xff\xfe", 2);
  EXPECT_EQ(a.String(), "");
}

}  // namespace
}  // namespace lunvo::listener
