#include "adapter/outbound/tailscale/tailscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>

#include "adapter/outbound/tailscale/fake_node_test.h"
#include "common/dnsmsg/msg.h"
#include "component/dialer/dialer.h"
#include "dns/config.h"
#include "dns/resolver.h"
#include "dns/upstreams.h"
#include "log/log.h"

// g++ 12 sees Asio's coroutine frame allocation and its matching delete as a mismatched pair;
// the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::adapter::outbound::tailscale {
namespace {

using namespace std::chrono_literals;
using component::resolver::MsgPtr;

using fake::FakeNode;
using fake::ip;
using fake::kPeer;

// Blocks the test thread until the task ends on the first executor, so it must not be called from
// a task running there. The 30 s limit lies above the limits the tests give their dials, 10 s at
// most, so a context deadline shows as an error and not as a timeout here.
template <typename T>
T await(Task<T> t) {
  auto f = asio::co_spawn(DefaultRuntime().IoExecutors()[0], std::move(t), asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the task still refers to the test's frame
  }
  return f.get();
}

// ---- the DNS layer's part, as the engine installs it ----------------------------------------

class TransportClient final : public dns::DnsClient {
public:
  explicit TransportClient(DnsTransport t) : t_(std::move(t)) {}
  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override { return t_.Exchange(std::move(ctx), std::move(query)); }
  std::string Address() const override { return t_.Address; }
  void ResetConnection() override {}

private:
  DnsTransport t_;
};

// The same client goes into the resolver and into the registry of names, so both reach one
// transport. It is the resolver's sole upstream: a name the tailnet does not know has no other
// server to ask. The registry's undo becomes the binding's Unregister, which Close runs.
DnsBinding bindTransport(const DnsTransport& t) {
  auto client = std::make_shared<TransportClient>(t);
  dns::Resolver::Options o;
  o.ipv6 = true;
  o.main = {client};
  o.cache = dns::NewCache("", 0);
  return {std::make_shared<dns::Resolver>(std::move(o)), dns::RegisterTailscaleDnsClient(t.Name, client)};
}

// ---- loopback echo servers ------------------------------------------------------------------

Task<void> echoConn(asio::ip::tcp::socket s) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_result);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_result);
    if (wec) co_return;
  }
}

Task<void> tcpEcho(asio::ip::tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(use_result);
    if (ec) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echoConn(std::move(s)), asio::detached);
  }
}

Task<void> udpEcho(asio::ip::udp::socket& s) {
  std::array<char, 2048> buf;
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, use_result);
    if (ec) co_return;
    (void)co_await s.async_send_to(asio::buffer(buf.data(), n), from, use_result);
  }
}

// An empty IpAddr leaves DstIP invalid, which makes the adapter resolve host; an address with an
// empty host skips DNS.
constant::MetadataPtr meta(constant::NetWork net, std::string host, IpAddr dst, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->Host = std::move(host);
  m->DstIP = dst;
  m->DstPort = port;
  return m;
}

// The limit covers the dial, which includes waiting for the node's start and its backend; the
// write and read carry no context. The text returned is what a single Read gives, enough for four
// bytes.
Task<Result<std::string>> pingThrough(std::shared_ptr<Tailscale> a, constant::MetadataPtr m, Duration limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  auto c = co_await a->DialContext(ctx, m);
  if (!c) co_return Fail(c.error());
  std::string msg = "ping";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(msg))); !w) co_return Fail(w.error());
  std::array<char, 16> buf{};
  auto r = co_await (*c)->Read(std::as_writable_bytes(std::span(buf)));
  if (!r) co_return Fail(r.error());
  (void)(*c)->Close();
  co_return std::string(buf.data(), *r);
}

// Repeats the text of CheckRoute word for word, so a change there has to be made here too.
std::string routeRefusal(const IpAddr& a, uint16_t port) {
  return "destination " + AddrPort(a, port).String() +
         " is not routed by Tailscale; configure exit-node or accept an advertised subnet route";
}

class TailscaleNode : public testing::Test {
protected:
  void SetUp() override {
    // Must come before make, because an adapter asks for the binder while it is built.
    SetDnsBinder(bindTransport);
    auto ex = DefaultRuntime().IoExecutors()[2];
    acceptor.emplace(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    echoPort = acceptor->local_endpoint().port();
    asio::co_spawn(ex, tcpEcho(*acceptor), asio::detached);
    udp.emplace(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udpPort = udp->local_endpoint().port();
    asio::co_spawn(ex, udpEcho(*udp), asio::detached);
  }
  void TearDown() override {
    for (auto& a : adapters) (void)a->Close();
    std::promise<void> done;
    // The sockets are closed on the executor their coroutines run on, as an Asio socket is not to
    // be used from two threads at once. The wait also keeps done alive until the posted closure
    // has used it.
    asio::post(DefaultRuntime().IoExecutors()[2], [&] {
      acceptor->close();
      udp->close();
      done.set_value();
    });
    done.get_future().wait();
    SetDnsBinder(nullptr);
  }

  // The maker passed in stores the settings in n and returns that same node, so a test can call
  // the sinks and look at the calls. A failed build is reported and gives null, which the tests
  // check before going on.
  std::shared_ptr<Tailscale> make(TailscaleOption o, std::shared_ptr<FakeNode> n) {
    if (o.Name.empty()) o.Name = "ts";
    auto a = NewTailscale(o, [n](NodeSettings s) -> Result<NodePtr> {
      n->settings = std::move(s);
      return NodePtr(n);
    });
    if (!a) {
      ADD_FAILURE() << a.error().message();
      return nullptr;
    }
    adapters.push_back(*a);
    return *a;
  }

  Result<std::string> ping(const std::shared_ptr<Tailscale>& a, const IpAddr& dst, Duration limit = 10s) {
    return await(pingThrough(a, meta(constant::NetWork::TCP, "", dst, echoPort), limit));
  }

  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::optional<asio::ip::udp::socket> udp;
  uint16_t echoPort = 0, udpPort = 0;
  std::vector<std::shared_ptr<Tailscale>> adapters;
};

TEST_F(TailscaleNode, SettingsStartOrderAndTheBackendWait) {
  auto node = std::make_shared<FakeNode>();
  // Delays the backend's state by 300 ms. The dial's time is compared with 250 ms further down,
  // which leaves 50 ms for clock and scheduling differences.
  node->runAfter = 300ms;
  TailscaleOption o;
  o.Hostname = "lunvo-test";
  o.AuthKey = "tskey-auth-1";
  o.ControlURL = "https://hs.example";
  o.Ephemeral = true;
  o.AcceptRoutes = true;
  auto a = make(o, node);
  ASSERT_TRUE(a);
  // Made, not started.
  EXPECT_TRUE(node->Calls().empty());
  EXPECT_EQ(node->settings.Dir, constant::Path().Resolve("tailscale"));
  EXPECT_EQ(node->settings.Hostname, "lunvo-test");
  EXPECT_EQ(node->settings.AuthKey, "tskey-auth-1");
  EXPECT_EQ(node->settings.ControlURL, "https://hs.example");
  EXPECT_TRUE(node->settings.Ephemeral);
  EXPECT_TRUE(node->settings.Dial && node->settings.ListenPacket && node->settings.Lookup);
  EXPECT_TRUE(node->settings.RootCAs);
  EXPECT_EQ(a->Addr(), "https://hs.example");

  // The node's log sinks: user messages at info, the library's at debug.
  log::SetLevel(log::LogLevel::Debug);
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  node->settings.UserLog("logged in");
  node->settings.LibraryLog("magicsock: ready");
  std::vector<log::Event> events;
  // Drains what is queued without waiting, so both events must have been delivered by the time the
  // sinks return.
  while ((*sub)->try_receive([&](error_code, log::Event e) { events.push_back(e); })) {
  }
  log::UnSubscribe(*sub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (log::Event{log::LogLevel::Info, "[Tailscale](ts) logged in"}));
  EXPECT_EQ(events[1], (log::Event{log::LogLevel::Debug, "[Tailscale](ts) magicsock: ready"}));

  const auto began = std::chrono::steady_clock::now();
  auto r = ping(a, kPeer);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "ping");
  // The dial waited for the backend's first real state.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
  // The watch ends on its own at the first real state, whenever that falls among the rest.
  auto calls = node->Calls();
  std::erase(calls, "watch-closed");
  ASSERT_GE(calls.size(), 5u);
  // The edit stems from AcceptRoutes. Its place before the watch shows that dials, which wait for
  // the watch, go out with the preferences set; the route check stands right before the dial.
  const std::vector<std::string> want = {"start", "edit", "watch", "routes " + AddrPort(kPeer, echoPort).String(),
                                         "dial tcp " + AddrPort(kPeer, echoPort).String()};
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5), want);
  ASSERT_EQ(node->Edits().size(), 1u);
  EXPECT_EQ(node->Edits()[0].RouteAll, std::optional<bool>(true));
}

TEST_F(TailscaleNode, ABackendThatNeverStartsHoldsDialsToTheirContext) {
  auto node = std::make_shared<FakeNode>();
  // With no time set the backend does not come up, so the dial has to end by its 300 ms deadline.
  node->runAfter.reset();
  auto a = make({}, node);
  ASSERT_TRUE(a);
  auto r = ping(a, kPeer, 300ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::ContextDeadline())) << r.error().message();
  EXPECT_EQ(node->Count("dial tcp " + AddrPort(kPeer, echoPort).String()), 0u);
  // Closing ends the watch, the node and every later wait.
  ASSERT_TRUE(a->Close());
  auto after = ping(a, kPeer, 5s);
  ASSERT_FALSE(after);
  // The second dial has 5 s, but Canceled is expected: ctx_ has ended, and the wait stops for that
  // reason rather than by the dial's deadline. The start is not repeated, as the count of one
  // shows.
  EXPECT_TRUE(after.error().Is(errors::Canceled())) << after.error().message();
  EXPECT_TRUE(node->WaitFor("watch-closed"));
  EXPECT_EQ(node->Count("close"), 1u);
  EXPECT_EQ(node->Count("start"), 1u);
}

TEST_F(TailscaleNode, ConcurrentDialsStartTheNodeOnce) {
  auto node = std::make_shared<FakeNode>();
  node->runAfter = 100ms;
  auto a = make({}, node);
  ASSERT_TRUE(a);
  std::vector<std::future<Result<std::string>>> dials;
  for (int i = 0; i < 8; ++i) {
    // Dial i runs on executor i modulo their number: with four executors, dials 0 and 4 share one,
    // while dials on different executors can race for the start.
    auto ex = DefaultRuntime().IoExecutors()[static_cast<size_t>(i) % DefaultRuntime().IoExecutors().size()];
    dials.push_back(asio::co_spawn(ex, pingThrough(a, meta(constant::NetWork::TCP, "", kPeer, echoPort), 10s),
                                   asio::use_future));
  }
  for (auto& d : dials) {
    ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
    auto r = d.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "ping");
  }
  EXPECT_EQ(node->Count("start"), 1u);
  EXPECT_EQ(node->Count("watch"), 1u);
  // Without preferences to change the node is not asked to edit any.
  EXPECT_EQ(node->Count("edit"), 0u);
}

TEST_F(TailscaleNode, AFailedStartIsFinal) {
  auto node = std::make_shared<FakeNode>();
  node->startError = "state folder is locked";
  auto a = make({}, node);
  ASSERT_TRUE(a);
  // The second round shows that the error was kept: a new start would raise the count checked
  // below to two.
  for (int i = 0; i < 2; ++i) {
    auto r = ping(a, kPeer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "state folder is locked");
  }
  auto q = std::make_shared<dns::Msg>();
  q->SetQuestion("peer.tail.example", dns::type::A);
  auto d = await(a->ExchangeDNS(Context::Background(), q));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "state folder is locked");
  EXPECT_EQ(node->Count("start"), 1u);
  EXPECT_EQ(node->Count("watch"), 0u);
  // Never started: nothing to close.
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(node->Count("close"), 0u);
}

TEST_F(TailscaleNode, RouteCheckAndExitNodePreferences) {
  const IpAddr kPublic = ip("203.0.113.7"), kSubnet = ip("10.9.0.5");
  struct Case {
    std::string name;
    std::optional<bool> acceptRoutes;
    std::string exitNode;
    std::optional<bool> lan;
    IpAddr dst;
    bool routed;
    // The exit node set once the node runs ("" when none is set then).
    std::string exitID, exitIP;
  };
  // An exit node given as an address is expected back as exitIP, and one given by name as the
  // node's ID, so "exit" becomes "n3". "nowhere" leaves both empty although the status is needed,
  // which sends its row to the log check.
  const Case cases[] = {
      {"a tailnet peer", {}, "", {}, kPeer, true, "", ""},
      {"a public address without exit node", {}, "", {}, kPublic, false, "", ""},
      {"an advertised subnet not accepted", {}, "", {}, kSubnet, false, "", ""},
      {"an advertised subnet not accepted, said so", false, "", {}, kSubnet, false, "", ""},
      {"an accepted subnet route", true, "", {}, kSubnet, true, "", ""},
      {"a public address through the automatic exit node", {}, "auto:any", true, kPublic, true, "", ""},
      {"a public address through the exit node by address", {}, "100.64.0.3", true, kPublic, true, "", "100.64.0.3"},
      {"a public address through the exit node by name", {}, "exit", false, kPublic, true, "n3", ""},
      {"an unknown exit node leaves the public address unrouted", {}, "nowhere", {}, kPublic, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = std::make_shared<FakeNode>();
    TailscaleOption o;
    o.AcceptRoutes = c.acceptRoutes;
    o.ExitNode = c.exitNode;
    o.ExitNodeAllowLANAccess = c.lan;
    const bool needsStatus = ExitNodeNeedsStatus(o);
    const size_t startEdits = BuildMaskedPrefs(o) ? 1 : 0;
    log::SetLevel(log::LogLevel::Debug);
    // Subscribed before the adapter exists, so a warning from the watch cannot come too early to
    // be seen.
    auto sub = log::Subscribe();
    ASSERT_TRUE(sub);
    auto a = make(o, node);
    ASSERT_TRUE(a);
    ASSERT_TRUE(await(a->EnsureStarted(Context::Background())));
    if (needsStatus) {
      // The exit node is set once the node runs; an unknown one is only logged.
      if (!c.exitID.empty() || !c.exitIP.empty()) {
        // EnsureStarted returns at the first backend state, while the exit node follows once the
        // node runs, so the edit has to be waited for. It must also have landed before the ping
        // below, or the public address could still be refused.
        ASSERT_TRUE(node->WaitForEdits(startEdits + 1));
        const auto e = node->Edits().back();
        ASSERT_TRUE(e.ExitNode);
        EXPECT_EQ(e.ExitNode->ID, c.exitID);
        EXPECT_EQ(e.ExitNode->IP.IsValid() ? e.ExitNode->IP.String() : "", c.exitIP);
        EXPECT_EQ(e.ExitNodeAllowLANAccess, c.lan);
        EXPECT_EQ(node->Count("exit node before running"), 0u);
      } else {
        std::vector<std::string> lines;
        // Polls for up to 5 s, 500 rounds of 10 ms, and stops once a warning is found; the failure
        // shows in the log and in no call's result.
        for (int i = 0; i < 500 && lines.empty(); ++i) {
          while ((*sub)->try_receive([&](error_code, log::Event e) {
            if (e.LogLevel == log::LogLevel::Warning) lines.push_back(e.Payload);
          })) {
          }
          if (lines.empty()) std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "[Tailscale](ts) set exit node failed: invalid value \"nowhere\" for exit node");
        EXPECT_EQ(node->Edits().size(), startEdits);
      }
      EXPECT_EQ(node->Count("status"), 1u);
    } else if (!c.exitNode.empty()) {
      // "auto:" with an expression goes at start, the LAN flag with it.
      ASSERT_EQ(node->Edits().size(), 1u);
      EXPECT_EQ(node->Edits()[0].AutoExitNode, std::optional<std::string>("any"));
      EXPECT_EQ(node->Edits()[0].ExitNodeAllowLANAccess, c.lan);
      EXPECT_EQ(node->Count("status"), 0u);
    }
    log::UnSubscribe(*sub);
    auto r = ping(a, c.dst);
    if (c.routed) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, "ping");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), routeRefusal(c.dst, echoPort));
      EXPECT_EQ(node->Count("dial tcp " + AddrPort(c.dst, echoPort).String()), 0u);
    }
    // The rows share the adapter name ts, so each closes here to undo its DNS registration before
    // the next one registers.
    ASSERT_TRUE(a->Close());
  }
}

TEST_F(TailscaleNode, NamesResolveThroughTheTailnetDNS) {
  auto node = std::make_shared<FakeNode>();
  auto a = make({}, node);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->DnsResolver());
  // A host-only destination is resolved by the node's DNS, then dialed by address.
  auto r = await(pingThrough(a, meta(constant::NetWork::TCP, "peer.tail.example", {}, echoPort), 10s));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "ping");
  // The node is asked with the closing dot of a full domain name, and one A question is enough for
  // the dial.
  EXPECT_EQ(node->Count("dns peer.tail.example. A"), 1u);
  EXPECT_EQ(node->Count("dial tcp " + AddrPort(kPeer, echoPort).String()), 1u);
  auto missing = await(pingThrough(a, meta(constant::NetWork::TCP, "nowhere.example", {}, echoPort), 10s));
  ASSERT_FALSE(missing);
  EXPECT_GE(node->Count("dns nowhere.example. A"), 1u);

  // The transport itself: the reply carries the query's id.
  auto q = std::make_shared<dns::Msg>();
  q->SetQuestion("peer.tail.example", dns::type::A);
  q->hdr.id = 4242;
  auto ans = await(a->ExchangeDNS(Context::Background(), q));
  ASSERT_TRUE(ans) << ans.error().message();
  EXPECT_EQ((*ans)->hdr.id, 4242);
  ASSERT_EQ((*ans)->answer.size(), 1u);
  EXPECT_EQ(dns::AddressOf((*ans)->answer[0]), kPeer);

  struct Bad {
    MsgPtr query;
    std::string err;
  };
  auto empty = std::make_shared<dns::Msg>();
  // Gets a question of a type without a known name, so it fails at the type check, after the
  // start; the empty message is refused before the start is even looked at.
  auto odd = std::make_shared<dns::Msg>();
  odd->SetQuestion("peer.tail.example", 65280);
  for (const auto& b : {Bad{empty, "should have one question at least"}, Bad{odd, "unsupported query type: 65280"}}) {
    auto got = await(a->ExchangeDNS(Context::Background(), b.query));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), b.err);
  }

  // Nameservers written tailscale://ts reach the same transport until the adapter closes.
  dns::TailscaleDNSClient byName("ts");
  auto viaRegistry = await(byName.ExchangeContext(Context::Background(), q));
  ASSERT_TRUE(viaRegistry) << viaRegistry.error().message();
  EXPECT_EQ(dns::AddressOf((*viaRegistry)->answer.at(0)), kPeer);
  ASSERT_TRUE(a->Close());
  auto gone = await(byName.ExchangeContext(Context::Background(), q));
  ASSERT_FALSE(gone);
  // The error is the registry's and not ErrClosed: Close removed the registration, so the query
  // does not get as far as the adapter.
  EXPECT_EQ(gone.error().message(), "proxy \"ts\" does not provide Tailscale DNS");
}

TEST_F(TailscaleNode, UdpThroughTheNode) {
  auto node = std::make_shared<FakeNode>();
  TailscaleOption o;
  o.UDP = true;
  auto a = make(o, node);
  ASSERT_TRUE(a);
  // The lambda takes its inputs as parameters because a coroutine copies those into its own frame;
  // captures would stay in the closure object.
  auto r = await([](std::shared_ptr<Tailscale> a, uint16_t port) -> Task<Result<std::string>> {
    auto pc = co_await a->ListenPacketContext(Context::Background(), meta(constant::NetWork::UDP, "", kPeer, port));
    if (!pc) co_return Fail(pc.error());
    std::string msg = "datagram";
    const Addr to = Addr::Udp(AddrPort(kPeer, port));
    if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w) co_return Fail(w.error());
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    std::array<char, 64> buf{};
    auto got = co_await (*pc)->ReadFrom(std::as_writable_bytes(std::span(buf)));
    if (!got) co_return Fail(got.error());
    (void)(*pc)->Close();
    co_return std::string(buf.data(), got->first) + " from " + got->second.ToAddrPort().String();
  }(a, udpPort));
  ASSERT_TRUE(r) << r.error().message();
  // The sender must read as the peer's tailnet address, although the echo came from a socket on
  // 127.0.0.1.
  EXPECT_EQ(*r, "datagram from " + AddrPort(kPeer, udpPort).String());
  EXPECT_EQ(node->Count("listen udp 100.64.0.1:0"), 1u);
  // No route check for UDP.
  EXPECT_EQ(node->Count("routes " + AddrPort(kPeer, udpPort).String()), 0u);

  // An IPv6 destination listens on the node's IPv6 address; a host is resolved first.
  auto six = await(a->ListenPacketContext(Context::Background(), meta(constant::NetWork::UDP, "", ip("fd7a:115c:a1e0::2"), 53)));
  ASSERT_TRUE(six) << six.error().message();
  (void)(*six)->Close();
  EXPECT_EQ(node->Count("listen udp [fd7a:115c:a1e0::1]:0"), 1u);
  auto m = meta(constant::NetWork::UDP, "peer.tail.example", {}, 53);
  ASSERT_TRUE(await(a->ResolveUDP(Context::Background(), m)));
  EXPECT_EQ(m->DstIP, kPeer);
  auto m2 = meta(constant::NetWork::UDP, "nowhere.example", {}, 53);
  auto bad = await(a->ResolveUDP(Context::Background(), m2));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("can't resolve ip: ")) << bad.error().message();
}

TEST_F(TailscaleNode, CloseBeforeAnyUse) {
  auto node = std::make_shared<FakeNode>();
  auto a = make({}, node);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Close());
  // Close has already finished the start with ErrClosed, so this dial finds the signal closed and
  // launches nothing. That keeps the node's call list empty, even of a close.
  auto r = ping(a, kPeer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tailscale outbound closed");
  auto pc = await(a->ListenPacketContext(Context::Background(), meta(constant::NetWork::UDP, "", kPeer, 53)));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().message(), "tailscale outbound closed");
  EXPECT_TRUE(node->Calls().empty());
}

TEST_F(TailscaleNode, CloseEndsTheNodeAndGivesItsError) {
  auto node = std::make_shared<FakeNode>();
  node->closeError = "logout failed";
  auto a = make({}, node);
  ASSERT_TRUE(a);
  // The ping gets the node started; without it Close would not touch the node and its error could
  // not appear.
  ASSERT_TRUE(ping(a, kPeer));
  auto c = a->Close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "logout failed");
  EXPECT_EQ(node->Count("close"), 1u);
  EXPECT_TRUE(node->WaitFor("watch-closed"));
  // Keeps TearDown from closing the adapter again, which would close the node a second time.
  adapters.clear();
}

}  // namespace
}  // namespace lunvo::adapter::outbound::tailscale
