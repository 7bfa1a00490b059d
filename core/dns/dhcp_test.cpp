/*
 * Checks when the DHCP upstream looks up its servers, what questions see meanwhile, and which
 * errors they get. Most cases replace both hooks with a FakeNet and move a fake clock, so hours
 * pass at once; a gate event holds a lookup open where the test needs one in progress. The last
 * case instead runs the real hooks against dnsmasq inside network namespaces.
 */
#include "dns/dhcp.h"

#include <gtest/gtest.h>

#include "component/dhcp/dhcp.h"
#include "component/dhcp/netns_lab_test.h"
#include "component/iface/iface.h"
#include "dns/fake_client_test.h"
#include "dns/util.h"
#include "testing/peers.h"

namespace lunvo::dns {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using Event = common::net::deadline::Event;

// The interface and the DHCP server as the client sees them.
struct FakeNet {
  // Guards the address, offer, gate and budget; the two counters are atomic so that tests can poll
  // them without it.
  std::mutex mu;
  std::optional<Prefix> addr = Prefix::Parse("10.1.0.5/24");  // absent: the interface is gone
  std::vector<std::string> offer = {"10.0.0.1"};               // empty: nobody answers
  std::shared_ptr<Event> gate;                                 // when set, lookups wait for it
  std::atomic<int> started{0}, finished{0};
  std::optional<std::chrono::steady_clock::duration> lookup_budget;
};

// Stands in for the DHCP exchange. It ignores the interface name and does not watch the context,
// so a gated lookup ends only when the test sets the gate.
Task<Result<std::vector<IpAddr>>> fakeLookup(std::shared_ptr<FakeNet> n, Context ctx, std::string) {
  ++n->started;
  std::shared_ptr<Event> gate;
  std::vector<std::string> offer;
  {
    // Gate and offer are copied on entry: what a test changes later applies to later lookups, not
    // to one already held at the gate.
    std::lock_guard lk(n->mu);
    gate = n->gate;
    offer = n->offer;
    // Measured on the steady clock because the context's deadline is a point on that clock, not on
    // the fake one.
    if (auto d = ctx.Deadline()) n->lookup_budget = *d - std::chrono::steady_clock::now();
  }
  if (gate) co_await gate->Wait();
  ++n->finished;
  if (offer.empty()) co_return std::unexpected(component::dhcp::ErrNotResponding());
  std::vector<IpAddr> out;
  for (const auto& s : offer) out.push_back(*IpAddr::Parse(s));
  co_return out;
}

class DhcpClientTest : public ::testing::Test {
protected:
  Runtime rt{2};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // The 20 s and one-hour marks of the client are read from the process clock, which this replaces
  // with the fake one for the test's duration.
  ScopedClock scoped{clock};
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();

  // The hooks share ownership of the FakeNet, so a lookup still running keeps it alive.
  std::shared_ptr<DhcpClient> make() {
    DhcpClient::Hooks h;
    auto n = net;
    h.ifaceAddr = [n](const std::string&) -> Result<Prefix> {
      std::lock_guard lk(n->mu);
      if (!n->addr) return std::unexpected(component::iface::ErrIfaceNotFound());
      return *n->addr;
    };
    h.lookup = [n](Context ctx, std::string iface) { return fakeLookup(n, std::move(ctx), std::move(iface)); };
    return std::make_shared<DhcpClient>("veth-test", std::move(h));
  }
  Result<DnsClients> resolve(const std::shared_ptr<DhcpClient>& c, Context ctx = {}) {
    return RunSync(rt.executor(), c->Resolve(std::move(ctx)));
  }
  // Unlike resolve, returns at once, so that several questions can be open together.
  std::future<Result<DnsClients>> start(const std::shared_ptr<DhcpClient>& c) {
    return asio::co_spawn(rt.executor(), c->Resolve(Context{}), asio::use_future);
  }
  // Equal counts mean that no fake lookup is between its start and its gate; this also holds when
  // none was started.
  bool settled() { return Eventually([&] { return net->started.load() == net->finished.load(); }); }
};

TEST_F(DhcpClientTest, FirstQuestionsShareOneLookupOfSixtySeconds) {
  net->offer = {"10.0.0.1", "10.0.0.2"};
  net->gate = std::make_shared<Event>(rt.executor());
  auto c = make();
  EXPECT_EQ(c->Address(), "") << "nothing learned yet";
  auto a = start(c);
  auto b = start(c);
  ASSERT_TRUE(Eventually([&] { return net->started.load() == 1; }));
  // A question with no stored result has to block while the gate is shut; 50 ms of silence stands
  // for that.
  EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout) << "must wait for the running lookup";
  net->gate->Set();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb) << (ra ? rb.error().message() : ra.error().message());
  EXPECT_EQ(net->started.load(), 1);
  EXPECT_EQ(ra->size(), 2u);
  EXPECT_EQ((*ra)[0], (*rb)[0]) << "both questions are served by the same learned clients";
  EXPECT_EQ(c->Address(), "udp://10.0.0.1:53,udp://10.0.0.2:53");
  ASSERT_TRUE(net->lookup_budget);
  // A little of the 60 s has gone by the time the fake reads the deadline, so the test accepts a
  // range rather than an exact value.
  EXPECT_GT(*net->lookup_budget, 59s);
  EXPECT_LE(*net->lookup_budget, 60s);
}

// One question after the clock moved; what the interface and the DHCP server look like then;
// the number of lookups so far and what the question sees.
struct Step {
  int advance_s;
  const char* addr;                 // nullptr: the interface lookup fails
  std::vector<std::string> offer;   // what a lookup started now learns (empty: no answer)
  int lookups;
  std::string want;                 // the learned addresses, or "error: <text>"
};
struct Timeline {
  std::string_view name;
  std::vector<Step> steps;
};

class DhcpRefreshTest : public DhcpClientTest, public ::testing::WithParamInterface<Timeline> {};

// One client lives through the whole timeline, so each step builds on the state the earlier ones
// left, and the lookup count is a running total.
TEST_P(DhcpRefreshTest, FollowsTheTimeline) {
  auto c = make();
  int t = 0;
  for (const auto& s : GetParam().steps) {
    t += s.advance_s;
    clock->Advance(std::chrono::seconds(s.advance_s));
    {
      std::lock_guard lk(net->mu);
      // The world changes before the question is asked, since the question itself triggers the
      // check.
      net->addr = s.addr ? Prefix::Parse(s.addr) : std::nullopt;
      net->offer = s.offer;
    }
    auto r = resolve(c);
    ASSERT_TRUE(settled());
    EXPECT_EQ(net->started.load(), s.lookups) << "at t=" << t;
    if (s.want.starts_with("error: ")) {
      ASSERT_FALSE(r) << "at t=" << t;
      // Skips the seven characters of "error: " to compare the bare message.
      EXPECT_EQ(r.error().message(), s.want.substr(7)) << "at t=" << t;
    } else {
      ASSERT_TRUE(r) << "at t=" << t << ": " << r.error().message();
      EXPECT_EQ(c->Address(), s.want) << "at t=" << t;
    }
  }
}

const char* kA = "10.1.0.5/24";
const char* kB = "10.1.0.6/24";

// Steps give seconds since the previous one. In the first timeline the lookup at t=40 puts the
// next at 3640. At t=3639 an interface check runs, but the hour is one second short; that check
// also bars another until t=3659, where the third lookup starts. In the second, the failure at t=0
// holds through the check at t=3590 and ends at t=3610, the first check past 3600.
INSTANTIATE_TEST_SUITE_P(
    Dhcp, DhcpRefreshTest,
    ::testing::Values(
        Timeline{"hour_or_address_change",
                 {{0, kA, {"10.0.0.1"}, 1, "udp://10.0.0.1:53"},
                  {19, kA, {"10.0.0.2"}, 1, "udp://10.0.0.1:53"},  // no check within 20 s
                  {1, kA, {"10.0.0.2"}, 1, "udp://10.0.0.1:53"},   // checked, nothing changed
                  {10, kB, {"10.0.0.2"}, 1, "udp://10.0.0.1:53"},  // changed, but not checked yet
                  {10, kB, {"10.0.0.2"}, 2, "udp://10.0.0.2:53"},  // checked: a new lookup
                  {3599, kB, {"10.0.0.3"}, 2, "udp://10.0.0.2:53"},
                  {20, kB, {"10.0.0.3"}, 3, "udp://10.0.0.3:53"}}},  // an hour after the last one
        Timeline{"failure_sticks_for_an_hour",
                 {{0, kA, {}, 1, "error: DHCP not responding"},
                  {20, kA, {"10.0.0.1"}, 1, "error: DHCP not responding"},
                  {3570, kA, {"10.0.0.1"}, 1, "error: DHCP not responding"},
                  {20, kA, {"10.0.0.1"}, 2, "udp://10.0.0.1:53"}}},
        Timeline{"failure_ends_with_address_change",
                 {{0, kA, {}, 1, "error: DHCP not responding"},
                  {20, kB, {"10.0.0.7"}, 2, "udp://10.0.0.7:53"}}},
        Timeline{"interface_error_ends_when_the_interface_is_back",
                 {{0, kA, {"10.0.0.1"}, 1, "udp://10.0.0.1:53"},
                  {20, nullptr, {"10.0.0.1"}, 1, "error: interface not found"},
                  {10, kA, {"10.0.0.1"}, 1, "error: interface not found"},  // not checked again yet
                  {10, kA, {"10.0.0.1"}, 1, "udp://10.0.0.1:53"},  // back, same address: no lookup
                  {20, kB, {"10.0.0.4"}, 2, "udp://10.0.0.4:53"}}},
        Timeline{"interface_error_over_a_failed_lookup",
                 {{0, kA, {}, 1, "error: DHCP not responding"},
                  {20, nullptr, {}, 1, "error: interface not found"},
                  {20, kA, {}, 1, "error: DHCP not responding"}}},
        Timeline{"missing_interface_starts_nothing",
                 {{0, nullptr, {"10.0.0.1"}, 0, "error: interface not found"},
                  {5, kA, {"10.0.0.1"}, 0, "error: interface not found"},
                  {15, kA, {"10.0.0.1"}, 1, "udp://10.0.0.1:53"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DhcpClientTest, OldServersServeWhileARefreshRuns) {
  auto c = make();
  ASSERT_TRUE(resolve(c));
  ASSERT_EQ(c->Address(), "udp://10.0.0.1:53");
  {
    std::lock_guard lk(net->mu);
    net->gate = std::make_shared<Event>(rt.executor());
    net->offer = {"10.0.0.9"};
  }
  // Exactly one hour meets the mark, because the client compares with "at or after".
  clock->Advance(1h);
  auto r = resolve(c);  // does not wait for the gated lookup
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[0]->Address(), "udp://10.0.0.1:53");
  EXPECT_EQ(net->started.load(), 2);
  // Another interface check is due now, yet the refresh moved the lookup mark an hour on and the
  // address is the same, so the old servers answer again.
  clock->Advance(20s);
  ASSERT_TRUE(resolve(c));
  EXPECT_EQ(net->started.load(), 2) << "at most one lookup at a time";
  net->gate->Set();
  // Polled, because the released lookup stores its servers on its own, with no question waiting
  // for it.
  EXPECT_TRUE(Eventually([&] { return c->Address() == "udp://10.0.0.9:53"; })) << c->Address();
}

// The caller's 50 ms run out while the lookup is held at the gate. The lookup does not inherit
// that context, so it can finish and store its result.
TEST_F(DhcpClientTest, CallerGivingUpLeavesTheLookupRunning) {
  net->gate = std::make_shared<Event>(rt.executor());
  auto c = make();
  auto [ctx, cancel] = Context::WithTimeout(Context{}, 50ms);
  auto r = resolve(c, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::ContextDeadline())) << r.error().message();
  net->gate->Set();
  ASSERT_TRUE(settled());
  // Should the result not be stored yet, this question waits on the same event instead of starting
  // a lookup.
  auto again = resolve(c);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(net->started.load(), 1) << "the abandoned lookup's result serves later questions";
}

TEST_F(DhcpClientTest, ExchangeFailsWithTheLookupError) {
  net->offer = {};
  auto c = make();
  auto r = RunSync(rt.executor(), c->ExchangeContext(Context{}, testing::Query("a.example.", type::A)));
  ASSERT_FALSE(r);
  // The message is compared whole: Resolve and ExchangeContext hand the lookup's error on without
  // adding text.
  EXPECT_EQ(r.error().message(), "DHCP not responding");
}

// ---- Against dnsmasq (DHCP and DNS), in network namespaces the test makes -----------------

void childAsksLearnedServers(const std::string& iface) {
  Runtime rt{2};
  // No hooks are given, so the constructor fills in the system's interface query and the real DHCP
  // exchange.
  auto c = std::make_shared<DhcpClient>(iface);
  // One limit covers both the DHCP lookup and the DNS exchange.
  auto [ctx, cancel] = Context::WithTimeout(Context{}, 20s);
  const std::string name = std::string("host.") + component::dhcp::testing::kName + ".";
  auto r = RunSync(rt.executor(), c->ExchangeContext(ctx, testing::Query(name, type::A)));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)->answer.size(), 1u);
  auto ips = MsgToIP(**r);
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0].String(), component::dhcp::testing::kNameAddr);
  EXPECT_EQ(c->Address(), fmt::format("udp://{}:53,udp://{}:53", component::dhcp::testing::kServerAddr,
                                      component::dhcp::testing::kSecondServerAddr));
}

// Runs in two roles. The outer process finds no child interface, starts the lab and runs this same
// test again by name in the client namespace; there ChildIface is set and the questions are asked.
// Renaming the test means changing the name passed to RunInClient too.
TEST(DhcpClientNetns, AsksTheServersTheDhcpServerNamed) {
  if (const std::string iface = component::dhcp::testing::ChildIface(); !iface.empty()) {
    childAsksLearnedServers(iface);
    return;
  }
  if (!component::dhcp::testing::HaveNetAdmin()) {
    GTEST_SKIP() << "needs CAP_NET_ADMIN to make network namespaces: not run";
  }
  if (!lunvo::testing::HaveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed: not run";
  auto lab = component::dhcp::testing::Lab::Start();
  ASSERT_EQ(lab->error, "");
  auto [code, out] = lab->RunInClient("DhcpClientNetns.AsksTheServersTheDhcpServerNamed");
  EXPECT_EQ(code, 0) << out << "\ndnsmasq:\n" << lab->Log();
  // An exit code of 0 is not enough: GoogleTest also returns 0 when the filter matches nothing or
  // the test is skipped.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace lunvo::dns
