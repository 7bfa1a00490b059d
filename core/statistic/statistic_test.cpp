/*
 * Checks the byte accounting of trackers and the manager by wrapping connections in a tracker,
 * moving known amounts through it and comparing the tracker's own record with the manager's
 * totals. Most tests drive the tracker's coroutines directly and take each result through RunSync;
 * the last two move the tracker into a relay on the default runtime and wait on a promise before
 * they read the counts. Each test makes its own Manager, so its totals start at zero. The join
 * hook and the TZ variable belong to the whole process, so a test that changes one has to put it
 * back before it ends.
 */
#include "statistic/statistic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "adapter/outbound/base.h"
#include "common/base/testing/testing.h"
#include "common/net/relay.h"

namespace lunvo::statistic {
namespace {

using namespace std::chrono_literals;
using common::base::testing::bytes;
using common::base::testing::InertConn;
using common::base::testing::InertPacketConn;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// A proxied connection with a fixed chain whose reads give n bytes and writes take everything.
class ChainConn final : public InertConn<constant::Conn> {
public:
  // The default of 100 equals the buffer size the tests read into, so one Read counts as exactly
  // 100 bytes of download.
  explicit ChainConn(constant::Chain chain, size_t readSize = 100) : chain_(std::move(chain)), readSize_(readSize) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { co_return std::min(readSize_, b.size()); }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  // Gives one empty name per chain entry, so a chain of two comes out in JSON as two empty
  // strings.
  constant::Chain ProviderChains() const override { return constant::Chain(chain_.size()); }
  std::string RemoteDestination() const override { return "203.0.113.9"; }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  // Public so that a test can swap the chain behind the tracker's back, without a call that passes
  // through it.
  constant::Chain chain_;
  size_t readSize_;
  int closes = 0;
};

// One chain with the counts expected after the same traffic. The upload figures include the 10
// bytes the tracker is created with, so 50 is 10 + 40 written.
struct CountCase {
  const char* name;
  constant::Chain chain;
  bool push;
  int64_t totalUp, totalDown, proxyUp, proxyDown;
};

class CountingTest : public ::testing::TestWithParam<CountCase> {};

// The tracker starts with 10 uploaded bytes, then writes 40 and reads 100. With push false the
// manager stays at zero while the tracker's own record still reaches 50 and 100.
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
  // Now() reports the last finished second, so nothing shows there until a roll moves the running
  // counters over. The second roll finds them empty and gives zeros, while the totals stay as they
  // were.
  m.Roll();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{c.totalUp, c.totalDown})) << "the first second holds it all";
  m.Roll();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0})) << "a quiet second";
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{c.totalUp, c.totalDown}));
}

// The first chain name alone decides: "DIRECT" followed by a group is direct, and "node-1"
// followed by the same group is proxied. The comparison is case-sensitive, so "direct" counts as
// proxied, and so does an empty chain.
INSTANTIATE_TEST_SUITE_P(Chains, CountingTest,
                         ::testing::Values(CountCase{"Direct", {"DIRECT"}, true, 50, 100, 0, 0},
                                           CountCase{"DirectThroughGroup", {"DIRECT", "Select"}, true, 50, 100, 0, 0},
                                           CountCase{"Proxy", {"node-1", "Select"}, true, 50, 100, 50, 100},
                                           CountCase{"Reject", {"REJECT"}, true, 50, 100, 50, 100},
                                           CountCase{"Empty", {}, true, 50, 100, 50, 100},
                                           CountCase{"LowerCaseDirect", {"direct"}, true, 50, 100, 50, 100},
                                           CountCase{"NotPushed", {"node-1"}, false, 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The directions differ on purpose: the 5 proxied bytes up appear in both views, the 7 direct
// bytes down only in the view of all traffic. The roll has to come before the NowTraffic checks,
// which read the finished second.
TEST(ManagerTest, ResetAndTrafficViews) {
  Manager m;
  m.PushUploaded(5, true);
  m.PushDownloaded(7, false);
  m.Roll();
  EXPECT_EQ(m.NowTraffic(false), (std::pair<int64_t, int64_t>{5, 7}));
  EXPECT_EQ(m.NowTraffic(true), (std::pair<int64_t, int64_t>{5, 0}));
  m.ResetStatistic();
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
}

// The first snapshot shows memory 0 because a snapshot reports the stored value and does not
// measure. Memory() takes the reading and stores it, so the snapshot after it carries the same
// number.
TEST(ManagerTest, SnapshotJSONWithoutConnections) {
  Manager m;
  m.PushUploaded(3, false);
  nlohmann::ordered_json j;
  to_json(j, m.GetSnapshot());
  EXPECT_EQ(j.dump(), R"({"downloadTotal":0,"uploadTotal":3,"connections":null,"memory":0})");
  const uint64_t mem = m.Memory();
  EXPECT_GT(mem, 1u << 20) << "a running test program holds more than 1 MiB";
  EXPECT_EQ(m.GetSnapshot().Memory, mem);
}

// Sets the process's time zone for one test, so local-time texts have one expected form.
class ScopedTimeZone {
public:
  // tzset has to follow each change of TZ, since the C library's local-time conversion works from
  // the zone it last loaded.
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv replaces the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ is removed again instead of being set to an empty text, since the C library
    // treats the two differently: unset means the system's zone, empty means UTC.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  std::optional<std::string> old_;
};

TEST(TrackerTest, JSONGolden) {
  ScopedTimeZone utc("UTC");
  // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z; the extra 250 ms print as ".25"
  // because trailing zeros are dropped. The clock is replaced before the tracker is made so that
  // the recorded start is this time.
  auto clock = std::make_shared<FakeClock>(WallTime(std::chrono::seconds(1'700'000'000) + 250ms));
  ScopedClock scoped(clock);
  Manager m;
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.com";
  md->DstPort = 443;
  // Adapter and RuleType give different texts, so the later check for "Domain" shows that the
  // JSON's rule field comes from the type and not from the adapter name.
  struct FakeRule final : constant::Rule {
    std::string Adapter() const override { return "Proxy"; }
    std::pair<bool, std::string> Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return {}; }
    std::string Payload() const override { return "example.com"; }
    std::vector<std::string> ProviderNames() const override { return {}; }
    constant::RuleType RuleType() const override { return constant::RuleType::Domain; }
  } rule;
  // The tracker writes the remote destination into the shared metadata, which the test sees
  // through its own pointer md. The 12 passed here is both the tracker's first upload count and
  // the manager's first total.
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
  EXPECT_EQ(got["start"], "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(got["chains"].dump(), R"(["node-1","Proxy"])");
  EXPECT_EQ(got["providerChains"].dump(), R"(["",""])");
  EXPECT_EQ(got["rule"], "Domain");
  EXPECT_EQ(got["rulePayload"], "example.com");
  EXPECT_EQ(got["metadata"]["host"], "example.com");
  EXPECT_EQ(got["metadata"]["destinationPort"], "443");
  EXPECT_EQ(got["metadata"]["remoteDestination"], "203.0.113.9") << "the tracker fills it from the connection";
  EXPECT_EQ(got["metadata"]["network"], "tcp");
  // The listing gives the same object.
  EXPECT_EQ(TrackerJSON(*m.Get(t->ID())), got);
  EXPECT_EQ(m.Total().first, 12) << "bytes of an early handshake count as upload";
}

TEST(TrackerTest, HookRunsBeforeListingAndCloseLeaves) {
  Manager m;
  std::vector<std::string> seen;
  // The hook runs inside NewTCPTracker, at a point where looking the tracker up by its id still
  // gives null.
  SetJoinHook([&](const TrackerPtr& t) {
    seen.push_back(t->ID());
    EXPECT_EQ(m.Get(t->ID()), nullptr) << "the hook runs before the tracker is listed";
  });
  auto raw = std::make_unique<ChainConn>(constant::Chain{"DIRECT"});
  // The tracker owns the connection from here on, so this pointer may be used only until t is
  // reset below.
  ChainConn* inner = raw.get();
  auto t = NewTCPTracker(std::move(raw), m, nullptr, nullptr, 0, 0, false);
  // The hook holds references to the local seen and m, so it is removed before they go out of
  // scope; left in place, a tracker made by a later test would call into dead variables.
  SetJoinHook(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  auto listed = m.Get(t->ID());
  ASSERT_NE(listed, nullptr);
  ASSERT_TRUE(listed->Close()) << "closing by id closes the connection";
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(m.Get(t->ID()), nullptr);
  // Destroys the tracker and its connection while the listing handle lives on. Close through that
  // handle must then succeed without reaching for the connection.
  t.reset();
  EXPECT_TRUE(listed->Close()) << "a listing handle outliving the tracker is harmless";
  EXPECT_EQ(m.GetSnapshot().Connections.size(), 0u);
}

// A connection whose reads and writes fail after moving part of what they were given, the way a
// reset cuts a socket's write short: the error carries the count.
class CutConn final : public InertConn<constant::Conn> {
public:
  // The result is an error, yet 7 bytes are attached to it; the tracker has to take the download
  // count from the error, as there is no successful size to use.
  Task<Result<size_t>> Read(std::span<std::byte>) override {
    co_return Fail(errors::WithMoved(SysError("read", ECONNRESET), 7));
  }
  // Half of what was offered counts as sent: 20 for a write of 40, 30 for a buffer of 60.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_return Fail(errors::WithMoved(SysError("write", ECONNRESET), b.size() / 2));
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"node-1"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return ""; }
};

TEST(TrackerTest, BytesMovedBeforeAFailureCount) {
  Manager m;
  auto t = NewTCPTracker(std::make_unique<CutConn>(), m, nullptr, nullptr, 0, 0, true);
  std::array<std::byte, 100> b{};
  auto w = RunSync(ex(), t->Write(std::span(b).first(40)));
  ASSERT_FALSE(w);
  // The attached byte count does not show in the message, so a caller sees the plain system error.
  EXPECT_EQ(w.error().message(), "write: connection reset by peer") << "the error goes up as it came";
  auto r = RunSync(ex(), t->Read(b));
  ASSERT_FALSE(r);
  auto buffer = buf::NewSize(60);
  std::vector<std::byte> sixty(60);
  buffer.Write(sixty);
  ASSERT_FALSE(RunSync(ex(), t->WriteBuffer(std::move(buffer))));
  // 20 of the first write, 30 of the buffer's 60 (not all of it), 7 of the read.
  EXPECT_EQ(t->Info()->UploadTotal.load(), 50);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 7);
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{50, 7}));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{50, 7}));
}

// The chain of the wrapped connection changes after the tracker was made (a layer below appends
// itself without passing through the tracker): the bytes that follow are judged on the new chain.
TEST(TrackerTest, ProxiedIsJudgedOnTheChainAtEachCount) {
  Manager m;
  auto raw = std::make_unique<ChainConn>(constant::Chain{"DIRECT"});
  ChainConn* inner = raw.get();
  auto t = NewTCPTracker(std::move(raw), m, nullptr, nullptr, 0, 0, true);
  std::array<std::byte, 100> b{};
  ASSERT_TRUE(RunSync(ex(), t->Write(std::span(b).first(10))));
  // Set directly on the wrapped connection, so the tracker gets no notice. A tracker that
  // remembered its first judgement would count the next 25 bytes as direct.
  inner->chain_ = constant::Chain{"node-1", "Select"};
  ASSERT_TRUE(RunSync(ex(), t->Write(std::span(b).first(25))));
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{35, 0}));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{25, 0})) << "only what passed after the change";
  inner->chain_ = constant::Chain{"DIRECT"};
  auto counters = t->WriteCounters();
  ASSERT_EQ(counters.size(), 1u);
  // With the chain back at "DIRECT", the 5 bytes raise the total from 35 to 40 and leave the
  // proxied count at 25.
  counters[0](5);  // the relay's count for bytes it moved past the tracker
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{25, 0}));
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{40, 0}));
}

class DatagramConn final : public InertPacketConn<constant::PacketConn> {
public:
  // A datagram is at most 30 bytes here, so the 64-byte buffer below is not filled and the count
  // must follow the size returned, not the size of the buffer.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    co_return std::pair<size_t, Addr>{std::min<size_t>(30, b.size()), Addr()};
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"DIRECT"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return ""; }
  Task<Result<void>> ResolveUDP(Context, constant::MetadataPtr) override { co_return Result<void>{}; }
};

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
  // The path is client, inbound, relay, outbound, server: the test holds the two outer ends and
  // the relay joins the two inner ones.
  auto [client, inbound] = common::base::testing::tcpPair(io);
  auto [outbound, server] = common::base::testing::tcpPair(io);
  adapter::outbound::BaseOption o;
  o.Name = "node-1";
  adapter::outbound::Base node(o);
  Manager m;
  // The outbound wrapper puts the node's name in the chain, which is why the relayed bytes are
  // expected in the proxied totals too.
  auto tracker = NewTCPTracker(adapter::outbound::NewConn(std::move(outbound), node), m, nullptr, nullptr, 0, 0, true);
  // Taken before the tracker is moved into the relay; the shared record keeps the counts readable
  // after the relay has destroyed the tracker.
  auto info = tracker->Info();
  std::promise<void> done;
  asio::co_spawn(ex(), common::net::Relay(std::move(inbound), std::move(tracker)), [&](std::exception_ptr) { done.set_value(); });

  const size_t kSize = 1 << 20;
  std::string up(kSize, 'u'), down(kSize, 'd');
  // Captures nothing and takes pointers as parameters, which are copied into the coroutine's
  // frame; the sockets and the strings they point to must outlive the run. It loops on Read
  // because TCP may deliver the data in pieces of any size.
  auto pump = [](TcpConn* w, TcpConn* r, const std::string* data) -> Task<Result<std::string>> {
    std::string got;
    auto wr = co_await w->Write(bytes(*data));
    if (!wr) co_return Fail(wr.error());
    std::array<std::byte, 65536> b{};
    while (got.size() < data->size()) {
      auto n = co_await r->Read(b);
      if (!n) co_return Fail(n.error());
      got.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    co_return got;
  };
  // client -> server is upload; server -> client is download.
  auto gotUp = std::async([&] { return RunSync(ex(), pump(client.get(), server.get(), &up)); });
  auto gotDown = std::async([&] { return RunSync(ex(), pump(server.get(), client.get(), &down)); });
  auto u = gotUp.get();
  auto d = gotDown.get();
  ASSERT_TRUE(u && d);
  EXPECT_EQ(u->size(), kSize);
  EXPECT_EQ(d->size(), kSize);
  (void)client->Close();
  (void)server->Close();
  // Closing both outer ends lets the relay finish. The counts are compared after that, when no
  // copy is still adding to them.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(info->UploadTotal.load(), int64_t(kSize));
  EXPECT_EQ(info->DownloadTotal.load(), int64_t(kSize));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{int64_t(kSize), int64_t(kSize)}));
  EXPECT_EQ(m.GetSnapshot().Connections.size(), 0u) << "the relay closed and dropped the tracker";
}

// The relay steps past the tracker and writes to the connection under it; a write cut short
// there still counts what went out before it failed.
class CutWriteConn final : public InertConn<constant::Conn> {
public:
  // The download side ends at once with nothing read, so the relay has to keep the upload
  // direction going for the 100 bytes to reach Write.
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(errors::EOF_()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_return Fail(errors::WithMoved(SysError("write", ECONNRESET), b.size() / 2));
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"node-1"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return ""; }
};

TEST(TrackerTest, RelayCountsWhatAFailedWriteMoved) {
  auto& io = DefaultRuntime().io();
  auto [client, inbound] = common::base::testing::tcpPair(io);
  Manager m;
  auto tracker = NewTCPTracker(std::make_unique<CutWriteConn>(), m, nullptr, nullptr, 0, 0, true);
  auto info = tracker->Info();
  std::promise<void> done;
  asio::co_spawn(ex(), common::net::Relay(std::move(inbound), std::move(tracker)), [&](std::exception_ptr) { done.set_value(); });
  const std::string hundred(100, 'u');
  ASSERT_TRUE(RunSync(ex(), client->Write(bytes(hundred))));
  // The client is still open here, so it is the failed write that has to bring the relay to its
  // end.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(info->UploadTotal.load(), 50) << "half of the 100 bytes went out before the write failed";
  EXPECT_EQ(m.TotalTraffic(true).first, 50);
}

}  // namespace
}  // namespace lunvo::statistic
