#include "dns/upstreams.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "dns/fake_client_test.h"
#include "dns/peers_test.h"
#include "dns/util.h"

namespace lunvo::dns {
namespace {

using namespace lunvo::dns::testing;
using namespace std::chrono_literals;

class UpstreamTest : public ::testing::Test {
protected:
  // Four threads serve the exchanges while the test thread blocks in run.
  Runtime rt{4};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  // The null resolver and proxy adapter suit these tests, which connect to a literal address or
  // only ask for the client's address.
  std::shared_ptr<PlainClient> plain(const std::string& addr, const std::string& net) {
    auto c = NewPlainClient(addr, nullptr, net, nullptr, "");
    EXPECT_TRUE(c);
    return *c;
  }
};

TEST_F(UpstreamTest, PlainAgainstDnsmasq) {
  auto peer = StartDnsmasq();
  ASSERT_NE(peer.port, 0) << "dnsmasq did not start";
  // The same questions go over both transports, since each has its own exchange function in the
  // client.
  for (const char* net : {"udp", "tcp"}) {
    SCOPED_TRACE(net);
    auto c = plain(peer.Addr(), net);
    auto r = run(c->ExchangeContext(Context{}, Query("a.example", type::A)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(MsgToIP(**r), (std::vector<IpAddr>{*IpAddr::Parse("1.2.3.4")}));
    auto six = run(c->ExchangeContext(Context{}, Query("a.example", type::AAAA)));
    ASSERT_TRUE(six);
    EXPECT_EQ(MsgToIP(**six), (std::vector<IpAddr>{*IpAddr::Parse("2001:db8::1")}));
    auto txt = run(c->ExchangeContext(Context{}, Query("txt.example", type::TXT)));
    ASSERT_TRUE(txt);
    ASSERT_EQ((*txt)->answer.size(), 1u);
    EXPECT_EQ(std::get<TXTData>((*txt)->answer[0].data).strings, (std::vector<std::string>{"hello"}));
  }
  // 60 records do not fit 512 bytes: dnsmasq truncates over UDP and the client asks over TCP.
  auto q = Query("many.example", type::A);
  // The reply must come back without the truncated flag, with all 60 addresses and with the id of
  // the query, which shows that the TCP answer replaced the short UDP one.
  auto big = run(plain(peer.Addr(), "udp")->ExchangeContext(Context{}, q));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_FALSE((*big)->hdr.truncated);
  EXPECT_EQ(MsgToIP(**big).size(), 60u);
  EXPECT_EQ((*big)->hdr.id, q->hdr.id);
}

// One row of the fault table. want_error is looked at first, then want_ip; want_rcode counts only
// when both are null, so the 0 in the other rows is not checked.
struct FaultCase {
  const char* name;
  const char* qname;
  const char* net;
  const char* want_ip;     // the answer's address, or
  uint16_t want_rcode;     // with want_ip null and want_error null: this rcode
  const char* want_error;  // the error text
};
// The cases share one fault server, started before the first and deleted after the last. It is
// held by pointer so that its lifetime follows the suite and not the program's static objects.
class PlainFaults : public UpstreamTest, public ::testing::WithParamInterface<FaultCase> {
protected:
  static void SetUpTestSuite() { peer_ = new DnsPeer(StartFaultServer()); }
  static void TearDownTestSuite() { delete peer_; }
  static DnsPeer* peer_;
};
DnsPeer* PlainFaults::peer_ = nullptr;

TEST_P(PlainFaults, Handles) {
  const auto& c = GetParam();
  ASSERT_NE(peer_->port, 0) << "fault server did not start";
  auto client = plain(peer_->Addr(), c.net);
  auto q = Query(c.qname, type::A);
  // A copy by value, because the client gets the same message object through the shared pointer
  // and a change would otherwise show on both sides of the comparison.
  const Msg before = *q;
  // The limit bounds each case, and it is also what ends the exchange with the server that does
  // not reply.
  auto [ctx, cancel] = Context::WithTimeout(Context{}, 1s);
  auto r = run(client->ExchangeContext(ctx, q));
  EXPECT_EQ(*q, before) << "the query is never modified";
  if (c.want_error) {
    ASSERT_FALSE(r) << "got an answer";
    EXPECT_EQ(r.error().message(), c.want_error);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->hdr.id, q->hdr.id);
  if (c.want_ip) {
    EXPECT_EQ(MsgToIP(**r), (std::vector<IpAddr>{*IpAddr::Parse(c.want_ip)}));
  } else {
    EXPECT_EQ((*r)->hdr.rcode, c.want_rcode);
  }
}
// The two foreign.example rows differ by transport: over UDP a reply with another id is passed
// over and the wait goes on to the right one, while over TCP it ends the exchange with an error.
// Response codes such as refused count as replies, not as failures of the exchange.
INSTANTIATE_TEST_SUITE_P(Upstream, PlainFaults, ::testing::Values(
    FaultCase{"truncated_udp_retried_over_tcp", "tc.example", "udp", "5.6.7.8", 0, nullptr},
    FaultCase{"foreign_id_skipped_on_udp", "foreign.example", "udp", "9.9.9.9", 0, nullptr},
    FaultCase{"foreign_id_fails_on_tcp", "foreign.example", "tcp", nullptr, 0, "id mismatch"},
    FaultCase{"servfail_returned", "servfail.example", "udp", nullptr, rcode::ServerFailure, nullptr},
    FaultCase{"refused_returned_over_tcp", "refused.example", "tcp", nullptr, rcode::Refused, nullptr},
    FaultCase{"silent_server_ends_with_context", "silent.example", "udp", nullptr, 0, "context deadline exceeded"},
    FaultCase{"plain_answer", "plain.example", "tcp", "1.1.1.1", 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers how net is reduced to a scheme: "tcp4" begins with "tcp" and gives tcp, while "tc" is too
// short and the empty string has no prefix, so both give udp. Nothing is dialed.
TEST_F(UpstreamTest, PlainAddressAndSchema) {
  struct Case {
    const char* addr;
    const char* net;
    const char* want;
  };
  for (const Case& c : {Case{"[::1]:53", "udp", "udp://[::1]:53"}, Case{"10.0.0.1:53", "tcp4", "tcp://10.0.0.1:53"},
                        Case{"10.0.0.1:53", "tc", "udp://10.0.0.1:53"}, Case{"10.0.0.1:5353", "", "udp://10.0.0.1:5353"},
                        Case{"dns.example:53", "tcp", "tcp://dns.example:53"}}) {
    EXPECT_EQ(plain(c.addr, c.net)->Address(), c.want);
  }
}

TEST_F(UpstreamTest, RcodeClientAnswersItself) {
  auto c = NewRCodeClient("name_error");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Address(), "rcode://name_error");
  EXPECT_TRUE((*c)->IsRcodeClient());
  auto q = Query("x.example", type::A);
  // The OPT record gives the client something to drop; without it the check that extra is empty
  // would pass on any query.
  q->extra.push_back({".", type::OPT, 1232, 0, OPTData{}});
  const Msg before = *q;
  auto r = run((*c)->ExchangeContext(Context{}, q));
  ASSERT_TRUE(r);
  EXPECT_EQ(*q, before);
  EXPECT_EQ((*r)->hdr.rcode, rcode::NameError);
  EXPECT_TRUE((*r)->hdr.response);
  EXPECT_EQ((*r)->hdr.id, q->hdr.id);
  EXPECT_EQ((*r)->question, q->question);
  EXPECT_TRUE((*r)->answer.empty() && (*r)->ns.empty() && (*r)->extra.empty());
  auto bad = NewRCodeClient("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported RCode type: nope");
}

TEST(ResolvConf, NameserverLines) {
  EXPECT_EQ(ParseResolvConf("# comment\nnameserver 10.0.0.1\nnameserver 10.0.0.1\nsearch lan\n"
                            "nameserver fec0:0:0:ffff::1\nnameserver fe80::1%eth0 ; trailing\n"
                            "nameserver ::ffff:10.0.0.2\nnameserver bogus\noptions ndots:2\n"),
            (std::vector<std::string>{"10.0.0.1", "fe80::1%eth0", "10.0.0.2"}));
  EXPECT_TRUE(ParseResolvConf("").empty());
}

TEST_F(UpstreamTest, SystemServersAgeOut) {
  // The client reads the process clock, so replacing it lets the test pass the 300 s limit without
  // waiting.
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  std::vector<std::string> listed = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  int reads = 0;
  // The blacklist is global, so the entry is removed again below, once the first read has skipped
  // it.
  component::resolver::AddSystemDnsBlacklist({"10.0.0.3"});
  SystemClient sys([&]() -> Result<std::vector<std::string>> {
    ++reads;
    return listed;
  });
  // Address triggers a refresh when one is due; TableForTest only copies the counters. The order
  // matters, or the table would show the state before the refresh.
  auto table = [&] {
    (void)sys.Address();
    return sys.TableForTest();
  };
  using Table = std::map<std::string, uint32_t>;
  EXPECT_EQ(table(), (Table{{"10.0.0.1", 0}, {"10.0.0.2", 0}})) << "blacklisted servers are skipped";
  component::resolver::RemoveSystemDnsBlacklist({"10.0.0.3"});
  EXPECT_EQ(table(), (Table{{"10.0.0.1", 0}, {"10.0.0.2", 0}}));
  EXPECT_EQ(reads, 1) << "read again only after 300 s";

  listed = {"10.0.0.1"};
  for (uint32_t i = 1; i <= 13; ++i) {
    // One second past the limit, because the comparison is strict: at exactly 300 s the table
    // still counts as fresh.
    clock->Advance(301s);
    EXPECT_EQ(table(), (Table{{"10.0.0.1", 0}, {"10.0.0.2", i}})) << "refresh " << i;
  }
  EXPECT_EQ(sys.Address(), "system(udp://10.0.0.1:53)") << "a missing server is not used";
  // The counter stands at 13 after the loop, so this refresh finds it above 12 and erases the
  // entry.
  clock->Advance(301s);
  EXPECT_EQ(table(), (Table{{"10.0.0.1", 0}})) << "gone at the 14th refresh without it";

  listed = {"10.0.0.1", "10.0.0.2"};
  clock->Advance(301s);
  (void)table();
  listed = {"10.0.0.1"};
  for (int i = 0; i < 3; ++i) {
    clock->Advance(301s);
    (void)table();
  }
  listed = {"10.0.0.2", "10.0.0.1"};
  clock->Advance(301s);
  EXPECT_EQ(table(), (Table{{"10.0.0.1", 0}, {"10.0.0.2", 0}})) << "back in use when listed again";

  // A read with no usable server keeps the last refresh time: the next call reads again.
  listed = {};
  // The clock moves once for two calls. Both servers go to 1 and then to 2, and since neither is
  // listed the refresh time does not move, so each call reads.
  clock->Advance(301s);
  const int before = reads;
  (void)table();
  (void)table();
  EXPECT_EQ(reads, before + 2);
}

// Reading the system's configuration may stall (a hung file system). The read runs on the
// blocking pool without the server table's lock, so an exchange that starts meanwhile leaves
// its io thread free: a timer on that one thread still fires.
TEST_F(UpstreamTest, AStalledConfigurationReadHoldsUpNoIoThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int reading = 0;
  SystemClient sys([&]() -> Result<std::vector<std::string>> {
    std::unique_lock lk(mu);
    ++reading;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return Fail("no adapters");
  });
  Runtime one{1};
  std::atomic<int> ended{0};
  auto exchange = [&]() -> Task<void> {
    auto r = co_await sys.ExchangeContext(Context{}, Query("a.example", type::A));
    EXPECT_FALSE(r);
    ++ended;
  };
  asio::co_spawn(one.executor(), exchange(), asio::detached);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return reading >= 1; }));
  }
  asio::co_spawn(one.executor(), exchange(), asio::detached);
  auto ticked = std::async(std::launch::async, [&] {
    return RunSync(one.executor(), []() -> Task<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      auto [ec] = co_await t.async_wait(use_result);
      co_return !ec;
    }());
  });
  const bool fired = ticked.wait_for(5s) == std::future_status::ready;
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  EXPECT_TRUE(fired) << "the io thread waited behind the read";
  EXPECT_TRUE(ticked.get());
  EXPECT_TRUE(Eventually([&] { return ended.load() >= 2; }));
  EXPECT_EQ(ended.load(), 2);
}

// Three ways to have no system server: a failed read with defaults uses the defaults and drops the
// error, a failed read without them returns the read's own error, and an empty list without them
// reaches BatchExchange and gets its general failure.
TEST_F(UpstreamTest, SystemFallsBackToDefaultServers) {
  auto peer = StartDnsmasq();
  ASSERT_NE(peer.port, 0);
  auto broken = [] { return Result<std::vector<std::string>>(Fail("no adapters")); };
  auto def = plain(peer.Addr(), "udp");
  SystemClient with(broken, {def});
  EXPECT_EQ(with.Address(), "system[defaultNS](udp://" + peer.Addr() + ")");
  auto r = run(with.ExchangeContext(Context{}, Query("b.example", type::A)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(MsgToIP(**r), (std::vector<IpAddr>{*IpAddr::Parse("5.6.7.8")}));

  SystemClient without(broken);
  auto e = run(without.ExchangeContext(Context{}, Query("b.example", type::A)));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "no adapters");
  SystemClient empty([] { return Result<std::vector<std::string>>(std::vector<std::string>{}); });
  auto none = run(empty.ExchangeContext(Context{}, Query("b.example", type::A)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "all DNS requests failed");
}

TEST_F(UpstreamTest, TailscaleRegistryKeepsTheNewestRegistration) {
  auto first = std::make_shared<FakeClient>("first", [](const Msg& q, int) -> Result<Msg> {
    return Reply(q, {A(q, "1.1.1.1")});
  });
  auto second = std::make_shared<FakeClient>("second", [](const Msg& q, int) -> Result<Msg> {
    return Reply(q, {A(q, "2.2.2.2")});
  });
  TailscaleDNSClient c("ts");
  EXPECT_EQ(c.Address(), "tailscale://ts");
  auto missing = run(c.ExchangeContext(Context{}, Query("a.example", type::A)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "proxy \"ts\" does not provide Tailscale DNS");
  auto unregisterFirst = RegisterTailscaleDnsClient("ts", first);
  auto unregisterSecond = RegisterTailscaleDnsClient("ts", second);
  unregisterFirst();
  auto r = run(c.ExchangeContext(Context{}, Query("a.example", type::A)));
  ASSERT_TRUE(r);
  EXPECT_EQ(MsgToIP(**r), (std::vector<IpAddr>{*IpAddr::Parse("2.2.2.2")}));
  unregisterSecond();
  EXPECT_FALSE(run(c.ExchangeContext(Context{}, Query("a.example", type::A))));
}

}  // namespace
}  // namespace lunvo::dns
