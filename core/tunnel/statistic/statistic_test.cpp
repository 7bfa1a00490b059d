#include "tunnel/statistic/statistic.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "adapter/outbound/base.h"
#include "common/base/testing/testing.h"
#include "common/net/relay.h"

namespace lunvo::tunnel::statistic {
namespace {

using namespace std::chrono_literals;
using common::base::testing::bytes;
using common::base::testing::InertConn;
using common::base::testing::InertPacketConn;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// A proxied connection with a fixed chain whose reads give n bytes and writes take everything.
class ChainConn final : public InertConn<constant::Conn> {
public:
  // The default of 100 is where the download figures in the CountCase table come from.
  explicit ChainConn(constant::Chain chain, size_t readSize = 100) : chain_(std::move(chain)), readSize_(readSize) {}
  // Reports a count without filling b, since these tests look at sizes and not at contents.
  Task<Result<size_t>> Read(std::span<std::byte> b) override { co_return std::min(readSize_, b.size()); }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  // One empty name for each chain entry, so a chain of two gives the ["",""] that JSONGolden
  // expects.
  constant::Chain ProviderChains() const override { return constant::Chain(chain_.size()); }
  std::string RemoteDestination() const override { return "203.0.113.9"; }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  // Public so that a test can swap the chain underneath a tracker that already exists.
  constant::Chain chain_;
  size_t readSize_;
  int closes = 0;
};

// push is handed on as pushToManager. The total fields are expected from the view of all traffic,
// the proxy fields from the proxied view.
struct CountCase {
  const char* name;
  constant::Chain chain;
  bool push;
  int64_t totalUp, totalDown, proxyUp, proxyDown;
};

class CountingTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountingTest, SplitsProxiedFromDirect) {
  const auto& c = GetParam();
  Manager m;
  auto t = NewTCPTracker(std::make_unique<ChainConn>(c.chain), m, nullptr, nullptr, 10, 0, c.push);
  std::array<std::byte, 100> b{};
  ASSERT_TRUE(RunSync(ex(), t->Write(std::span(b).first(40))));
  ASSERT_TRUE(RunSync(ex(), t->Read(b)));
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{c.totalUp, c.totalDown}));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{c.proxyUp, c.proxyDown}));
  EXPECT_EQ(t->Info()->UploadTotal.load(), 50) << "the tracker's own counts move always";
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 100);
  m.Roll();
  EXPECT_EQ(m.Now(), m.Total());
  m.Roll();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0})) << "a quiet second";
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{c.totalUp, c.totalDown}));
}

// Only the first name decides, and it is compared exactly: "DIRECT" ahead of a group is direct,
// while "REJECT", lower-case "direct" and an empty chain all count as proxied.
INSTANTIATE_TEST_SUITE_P(Chains, CountingTest,
                         ::testing::Values(CountCase{"Direct", {"DIRECT"}, true, 50, 100, 0, 0},
                                           CountCase{"DirectThroughGroup", {"DIRECT", "Select"}, true, 50, 100, 0, 0},
                                           CountCase{"Proxy", {"node-1", "Select"}, true, 50, 100, 50, 100},
                                           CountCase{"Reject", {"REJECT"}, true, 50, 100, 50, 100},
                                           CountCase{"Empty", {}, true, 50, 100, 50, 100},
                                           CountCase{"LowerCaseDirect", {"direct"}, true, 50, 100, 50, 100},
                                           CountCase{"NotPushed", {"node-1"}, false, 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Upload is proxied and download is not, with different sizes, so a mix-up of direction or of view
// would show: {5, 7} for everything against {5, 0} for proxied.
TEST(ManagerTest, ResetAndTrafficViews) {
  Manager m;
  m.PushUploaded(5, true);
  m.PushDownloaded(7, false);
  // The Now views read what the last roll stored, so without this call they would still be zero.
  m.Roll();
  EXPECT_EQ(m.NowTraffic(false), (std::pair<int64_t, int64_t>{5, 7}));
  EXPECT_EQ(m.NowTraffic(true), (std::pair<int64_t, int64_t>{5, 0}));
  // Must clear the last second's figures too, not just the totals: Now() stood at {5, 7} before
  // this.
  m.ResetStatistic();
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(ManagerTest, SnapshotJSONWithoutConnections) {
  Manager m;
  m.PushUploaded(3, false);
  nlohmann::ordered_json j;
  to_json(j, m.GetSnapshot());
  // An empty list is written as null, not []. Memory is 0 because a snapshot carries the last
  // stored reading and none has been taken yet.
  EXPECT_EQ(j.dump(), R"({"downloadTotal":0,"uploadTotal":3,"connections":null,"memory":0})");
  // Takes a reading and stores it, which is why the next snapshot shows the same number.
  const uint64_t mem = m.Memory();
  EXPECT_GT(mem, 1u << 20) << "a running test program holds more than 1 MiB";
  EXPECT_EQ(m.GetSnapshot().Memory, mem);
}

TEST(TrackerTest, JSONGolden) {
  auto clock = std::make_shared<FakeClock>(WallTime(std::chrono::seconds(1'700'000'000) + 250ms));
  ScopedClock scoped(clock);
  Manager m;
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.com";
  md->DstPort = 443;
  struct FakeRule final : constant::Rule {
    std::string Adapter() const override { return "Proxy"; }
    std::pair<bool, std::string> Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return {}; }
    std::string Payload() const override { return "example.com"; }
    std::vector<std::string> ProviderNames() const override { return {}; }
    constant::RuleType RuleType() const override { return constant::RuleType::Domain; }
  } rule;
  auto t = NewTCPTracker(std::make_unique<ChainConn>(constant::Chain{"node-1", "Proxy"}), m, md, &rule, 12, 0, true);
  EXPECT_EQ(md->RemoteDst, "203.0.113.9");
  nlohmann::ordered_json got;
  to_json(got, *t->Info());
  std::vector<std::string> keys;
  for (auto& [k, v] : got.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains",
                                            "providerChains", "rule", "rulePayload"}));
  EXPECT_EQ(got["id"], t->ID());
  EXPECT_EQ(got["upload"], 12);
  EXPECT_EQ(got["download"], 0);
  EXPECT_EQ(got["start"], constant::FormatRFC3339NanoLocal(clock->Wall()));
  EXPECT_EQ(got["chains"].dump(), R"(["node-1","Proxy"])");
  EXPECT_EQ(got["providerChains"].dump(), R"(["",""])");
  EXPECT_EQ(got["rule"], "Domain");
  EXPECT_EQ(got["rulePayload"], "example.com");
  EXPECT_EQ(got["metadata"], md->ToJSON());
  // The listing gives the same object.
  EXPECT_EQ(TrackerJSON(*m.Get(t->ID())), got);
  EXPECT_EQ(m.Total().first, 12) << "bytes of an early handshake count as upload";
}

TEST(TrackerTest, HookRunsBeforeListingAndCloseLeaves) {
  Manager m;
  std::vector<std::string> seen;
  // The hook holds references to seen and m, so it must be removed before they go out of scope. It
  // runs while the tracker is being constructed, which is why it can be taken out right after
  // that.
  SetJoinHook([&](const TrackerPtr& t) {
    seen.push_back(t->ID());
    EXPECT_EQ(m.Get(t->ID()), nullptr) << "the hook runs before the tracker is listed";
  });
  auto raw = std::make_unique<ChainConn>(constant::Chain{"DIRECT"});
  // Kept to read closes once the tracker owns the connection. The pointer dangles after t.reset(),
  // so it must not be used past that point.
  ChainConn* inner = raw.get();
  auto t = NewTCPTracker(std::move(raw), m, nullptr, nullptr, 0, 0, false);
  SetJoinHook(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  auto listed = m.Get(t->ID());
  ASSERT_NE(listed, nullptr);
  // Closing through the listing has two effects, checked next: the connection is closed exactly
  // once, and the entry leaves the manager.
  ASSERT_TRUE(listed->Close()) << "closing by id closes the connection";
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(m.Get(t->ID()), nullptr);
  // Destroys the tracker and its connection while listed stays alive, so the Close below has no
  // connection left to act on and must still succeed.
  t.reset();
  EXPECT_TRUE(listed->Close()) << "a listing handle outliving the tracker is harmless";
  EXPECT_EQ(m.GetSnapshot().Connections.size(), 0u);
}

class DatagramConn final : public InertPacketConn<constant::PacketConn> {
public:
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    // At most 30 bytes a datagram; the 64-byte buffer of the test leaves room for all 30.
    co_return std::pair<size_t, Addr>{std::min<size_t>(30, b.size()), Addr()};
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"DIRECT"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return ""; }
  Task<Result<void>> ResolveUDP(Context, constant::MetadataPtr) override { co_return Result<void>{}; }
};

// 20 bytes sent and 30 received tell the two directions apart, and the direct chain keeps both out
// of the proxied view.
TEST(TrackerTest, UDPCountsDatagrams) {
  Manager m;
  auto t = NewUDPTracker(std::make_unique<DatagramConn>(), m, nullptr, nullptr, 0, 0, true);
  std::array<std::byte, 64> b{};
  ASSERT_TRUE(RunSync(ex(), t->WriteTo(std::span(b).first(20), Addr())));
  ASSERT_TRUE(RunSync(ex(), t->ReadFrom(b)));
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{20, 30}));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 30);
}

// The relay bypasses the tracker and the outbound wrapper and splices between the two sockets;
// every byte is still counted.
TEST(TrackerTest, RelayThroughTrackerCountsEveryByteBothWays) {
  auto& io = DefaultRuntime().io();
  // Two socket pairs form the path: client to inbound, then through the relay, then outbound to
  // server. The test holds the two outer ends.
  auto [client, inbound] = common::base::testing::tcpPair(io);
  auto [outbound, server] = common::base::testing::tcpPair(io);
  adapter::outbound::BaseOption o;
  o.Name = "node-1";
  adapter::outbound::Base node(o);
  Manager m;
  auto tracker = NewTCPTracker(adapter::outbound::NewConn(std::move(outbound), node), m, nullptr, nullptr, 0, 0, true);
  // Taken before the tracker moves into the relay. The record is shared, so it can be read after
  // the tracker is gone.
  auto info = tracker->Info();
  std::promise<void> done;
  asio::co_spawn(ex(), common::net::Relay(std::move(inbound), std::move(tracker)), [&](std::exception_ptr) { done.set_value(); });

  // 1 << 20 is 1,048,576 bytes, so the 65,536-byte reads below need at least 16 rounds in each
  // direction.
  const size_t kSize = 1 << 20;
  std::string up(kSize, 'u'), down(kSize, 'd');
  // Captures nothing and takes pointers, which are copied into the coroutine's frame; the sockets
  // and strings they point to outlive both runs.
  auto pump = [](TcpConn* w, TcpConn* r, const std::string* data) -> Task<Result<std::string>> {
    std::string got;
    auto wr = co_await w->Write(bytes(*data));
    if (!wr) co_return Fail(wr.error());
    std::array<std::byte, 65536> b{};
    // TCP keeps no message boundaries, so reading goes on until the full length has arrived.
    while (got.size() < data->size()) {
      auto n = co_await r->Read(b);
      if (!n) co_return Fail(n.error());
      got.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    co_return got;
  };
  // client -> server is upload; server -> client is download.
  auto gotUp = std::async([&] { return RunSync(ex(), pump(client.get(), server.get(), &up)); });
  // Runs at the same time as the upload, so both directions of the relay are busy together.
  auto gotDown = std::async([&] { return RunSync(ex(), pump(server.get(), client.get(), &down)); });
  auto u = gotUp.get();
  auto d = gotDown.get();
  ASSERT_TRUE(u && d);
  EXPECT_EQ(u->size(), kSize);
  EXPECT_EQ(d->size(), kSize);
  (void)client->Close();
  (void)server->Close();
  // The counts are read only after the relay has ended. The wait also matters for lifetime, as the
  // relay's tracker refers to m and its completion handler to done, both locals of this test.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(info->UploadTotal.load(), int64_t(kSize));
  EXPECT_EQ(info->DownloadTotal.load(), int64_t(kSize));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{int64_t(kSize), int64_t(kSize)}));
  EXPECT_EQ(m.GetSnapshot().Connections.size(), 0u) << "the relay closed and dropped the tracker";
}

}  // namespace
}  // namespace lunvo::tunnel::statistic
