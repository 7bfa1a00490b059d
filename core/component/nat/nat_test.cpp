/*
 * Exercises the NAT table and the write-back proxy through their public calls, with fake senders
 * and write-backs that record what reached them. The first tests cover making, finding and
 * deleting sessions and the sockets and locks kept under each session's names. Those on locks run
 * coroutines on a one-thread runtime to show that a wait holds no thread. The proxy tests replace
 * the target between replies and during them. The last group sets small limits and follows which
 * sender is closed as sessions are made or used again, then checks how limits and client keys are
 * derived.
 */
#include "component/nat/nat.h"

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace lunvo::component::nat {
namespace {

// A sender that does nothing; the tests using it compare senders by pointer, so identity is all it
// has to offer.
class FakeSender final : public constant::PacketSender {
public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  Task<Result<void>> DoSniff(constant::Metadata&) override { co_return Result<void>{}; }
  void Process(constant::PacketConnPtr&&, constant::WriteBackProxyPtr) override {}
  IpAddr RestoreReadFrom(const IpAddr& ip) const override { return ip; }
  void Send(constant::PacketAdapterPtr) override {}
};

// Keeps the payload and source of its latest call and returns a fixed answer, whatever the payload
// size, so the returned number tells which target a reply went to.
class RecordingWriteBack final : public constant::WriteBack {
public:
  explicit RecordingWriteBack(size_t answer) : answer_(answer) {}
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    // The span belongs to the caller, so the bytes are copied for the test to compare after the
    // call has ended.
    payload.assign(b.begin(), b.end());
    this->from = from.String();
    ++calls;
    co_return answer_;
  }
  std::vector<std::byte> payload;
  std::string from;
  int calls = 0;

private:
  size_t answer_;
};

// Sixteen threads ask for one key together: the maker must run once, one caller must see loaded as
// false, and the rest must get that same sender.
TEST(NatTableTest, RacingGetOrCreateMakesOneSender) {
  Table t;
  constexpr int kThreads = 16;
  std::atomic<int> made{0};
  std::atomic<int> creators{0};
  std::vector<constant::PacketSenderPtr> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      // Holds the threads until the last one has started, so that their calls overlap instead of
      // running one after another.
      start.arrive_and_wait();
      auto [s, loaded] = t.GetOrCreate("10.0.0.1:5353", [&] {
        made.fetch_add(1);
        return std::make_shared<FakeSender>();
      });
      if (!loaded) creators.fetch_add(1);
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed, and
      // the elements are read after the joins.
      got[i] = s;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(creators.load(), 1) << "exactly one caller starts the session";
  for (auto& s : got) EXPECT_EQ(s, got[0]);
}

// A key maps to one sender until it is deleted; after that the maker runs again and the caller is
// told that the session is new.
TEST(NatTableTest, DeleteThenGetOrCreateMakesANewSession) {
  Table t;
  auto maker = [] { return std::make_shared<FakeSender>(); };
  auto [first, l1] = t.GetOrCreate("k", maker);
  auto [again, l2] = t.GetOrCreate("k", maker);
  EXPECT_FALSE(l1);
  EXPECT_TRUE(l2);
  EXPECT_EQ(first, again);
  t.Delete("k");
  t.Delete("k");  // deleting an absent key is harmless
  auto [fresh, l3] = t.GetOrCreate("k", maker);
  EXPECT_FALSE(l3);
  // first is still held here, so its address cannot be reused by the new sender and differing
  // pointers do mean differing objects.
  EXPECT_NE(fresh, first);
}

// Null sockets are enough here, since a name counts as taken by being present and not by what is
// stored under it.
TEST(NatTableTest, LocalConnsByName) {
  Table t;
  int visits = 0;
  auto count = [&](const std::string&, const std::shared_ptr<NetPacketConn>&) { ++visits; return true; };
  t.RangeForLocalConn("unknown", count);
  EXPECT_EQ(visits, 0);
  EXPECT_FALSE(t.AddForLocalConn("unknown", "a", nullptr)) << "no entry: nothing stored";

  t.GetOrCreate("k", [] { return std::make_shared<FakeSender>(); });
  t.RangeForLocalConn("k", count);
  EXPECT_EQ(visits, 0) << "an entry without sockets calls nothing";

  EXPECT_TRUE(t.AddForLocalConn("k", "a", nullptr));
  EXPECT_TRUE(t.AddForLocalConn("k", "b", nullptr));
  EXPECT_TRUE(t.AddForLocalConn("k", "c", nullptr));
  EXPECT_FALSE(t.AddForLocalConn("k", "a", nullptr)) << "a taken name is kept";
  t.RangeForLocalConn("k", count);
  EXPECT_EQ(visits, 3);
  visits = 0;
  // The callback returns true on the first visit (1 < 2) and false on the second (2 < 2), so the
  // third socket is not visited.
  t.RangeForLocalConn("k", [&](const std::string&, const std::shared_ptr<NetPacketConn>&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2) << "stops at the first false";
  t.DeleteForLocalConn("k", "b");
  visits = 0;
  t.RangeForLocalConn("k", count);
  EXPECT_EQ(visits, 2);
}

// A lock needs an entry for its key; with one, the first call makes the lock and later calls find
// the same one until its name is deleted.
TEST(NatTableTest, LocksByName) {
  Table t;
  EXPECT_EQ(t.GetOrCreateLockForLocalConn("k", "x").first, nullptr);
  t.GetOrCreate("k", [] { return std::make_shared<FakeSender>(); });
  auto [l1, existed1] = t.GetOrCreateLockForLocalConn("k", "x");
  auto [l2, existed2] = t.GetOrCreateLockForLocalConn("k", "x");
  ASSERT_NE(l1, nullptr);
  EXPECT_FALSE(existed1);
  EXPECT_TRUE(existed2);
  EXPECT_EQ(l1, l2);
  t.DeleteLockForLocalConn("k", "x");
  // l1 keeps the deleted lock alive, so a new lock cannot happen to get the same address.
  EXPECT_NE(t.GetOrCreateLockForLocalConn("k", "x").first, l1);
}

// Stores the wait's result where the test can look at it; an empty optional means that the wait
// has not ended. Both pointers are taken by value so that the coroutine owns what it uses while
// suspended.
Task<void> recordWait(std::shared_ptr<constant::LocalConnLock> lock, std::shared_ptr<std::optional<Result<void>>> out) {
  *out = co_await lock->Wait();
}

// The session's creator broadcasts when its local socket is ready; the others wait without
// holding a thread (another task runs meanwhile on the only io thread) and all wake.
TEST(NatTableTest, LockWaitersWakeOnBroadcastWithoutHoldingAThread) {
  Runtime rt(1);
  Table t;
  t.GetOrCreate("k", [] { return std::make_shared<FakeSender>(); });
  auto [lock, existed] = t.GetOrCreateLockForLocalConn("k", "x");
  ASSERT_FALSE(existed);
  constexpr int kWaiters = 3;
  std::vector<std::shared_ptr<std::optional<Result<void>>>> outs;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    auto [same, loaded] = t.GetOrCreateLockForLocalConn("k", "x");
    ASSERT_TRUE(loaded);
    outs.push_back(std::make_shared<std::optional<Result<void>>>());
    done.push_back(asio::co_spawn(rt.executor(), recordWait(same, outs.back()), asio::use_future));
  }
  // The waiters were spawned before this task and share one thread with it, so getting 7 back
  // shows that none of them blocks that thread.
  EXPECT_EQ(RunSync(rt.executor(), []() -> Task<int> { co_return 7; }()), 7);
  // A wait of zero seconds just asks for the state: timeout means the coroutine is still
  // suspended.
  for (auto& d : done) EXPECT_EQ(d.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(lock->Broadcasted());
  lock->Broadcast();
  for (int i = 0; i < kWaiters; ++i) {
    // The ten seconds turn a waiter that is not woken into a failed test instead of a hang.
    ASSERT_EQ(done[i].wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
    ASSERT_TRUE(outs[i]->has_value());
    EXPECT_TRUE(**outs[i]) << i;
  }
  // A waiter that comes after the broadcast does not wait for one that already happened.
  EXPECT_TRUE(RunSync(rt.executor(), lock->Wait()));
}

// A cancelled wait ends at once with the canceled error and leaves the lock as it was.
TEST(NatTableTest, LockWaitEndsWhenItsAwaiterIsCancelled) {
  Runtime rt(1);
  auto lock = std::make_shared<constant::LocalConnLock>();
  auto out = std::make_shared<std::optional<Result<void>>>();
  // Index 0 of the variant stands for the wait and index 1 for the sleep, in the order of the
  // operands of ||.
  auto race = RunSync(rt.executor(), [&]() -> Task<std::variant<std::monostate, bool>> {
    using namespace asio::experimental::awaitable_operators;
    // The || operator cancels the operand that loses and resumes once both have ended, so out is
    // already filled when the race returns. Nobody broadcasts, which leaves the 20 ms sleep to
    // win.
    co_return co_await OnStrand(recordWait(lock, out) || Sleep(std::chrono::milliseconds(20)));
  }());
  EXPECT_EQ(race.index(), 1u);
  ASSERT_TRUE(out->has_value());
  ASSERT_FALSE(**out);
  EXPECT_TRUE((*out)->error().Is(errors::Canceled()));
  EXPECT_FALSE(lock->Broadcasted());
}

// The answers 1 and 2 name the target that was called. One reply before the update and one after
// must leave one call at each target, the second with payload and source unchanged.
TEST(WriteBackProxyTest, UpdateRedirectsReplies) {
  Runtime rt(1);
  auto w1 = std::make_shared<RecordingWriteBack>(1);
  auto w2 = std::make_shared<RecordingWriteBack>(2);
  auto proxy = NewWriteBackProxy(w1);
  const std::byte data[] = {std::byte{1}, std::byte{2}, std::byte{3}};
  const Addr from = Addr::Udp(AddrPort(*IpAddr::Parse("8.8.8.8"), 53));
  EXPECT_EQ(*RunSync(rt.executor(), proxy->WriteBack(data, from)), 1u);
  proxy->UpdateWriteBack(w2);
  EXPECT_EQ(*RunSync(rt.executor(), proxy->WriteBack(data, from)), 2u);
  EXPECT_EQ(w1->calls, 1);
  EXPECT_EQ(w2->calls, 1);
  EXPECT_EQ(w2->payload, std::vector<std::byte>(std::begin(data), std::end(data)));
  EXPECT_EQ(w2->from, from.String());
}

// Unlike the recording one, it may be called from several threads at once, so it keeps nothing but
// an atomic count.
class CountingWriteBack final : public constant::WriteBack {
public:
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr&) override {
    // Relaxed order is enough: the counts are read after the writers' futures have been collected,
    // and that already orders the increments before the reads.
    calls.fetch_add(1, std::memory_order_relaxed);
    co_return b.size();
  }
  std::atomic<int> calls{0};
};

// Replies written on a pool of threads while another thread keeps replacing the target: every
// reply reaches one of the targets, and (in the ThreadSanitizer run) loads and stores of the
// target do not race.
TEST(WriteBackProxyTest, UpdateWhileWritingBack) {
  Runtime rt(4);
  std::vector<std::shared_ptr<CountingWriteBack>> targets;
  for (int i = 0; i < 4; ++i) targets.push_back(std::make_shared<CountingWriteBack>());
  auto proxy = NewWriteBackProxy(targets[0]);
  const std::byte data[] = {std::byte{7}};
  const Addr from = Addr::Udp(AddrPort(*IpAddr::Parse("1.1.1.1"), 53));
  constexpr int kWriters = 4, kReplies = 2000;
  std::atomic<bool> writing{true};
  std::thread updater([&] {
    // Walks through the four targets in turn until the writers are done, so that replacing
    // overlaps with their writes.
    for (int i = 0; writing.load(); ++i) proxy->UpdateWriteBack(targets[i % targets.size()]);
  });
  // A captureless coroutine with its arguments by value: the frame owns the proxy and the address.
  // The span still points at data, which lives until the futures below are collected.
  auto writer = [](constant::WriteBackProxyPtr p, std::span<const std::byte> d, Addr a) -> Task<int> {
    int ok = 0;
    for (int i = 0; i < kReplies; ++i) {
      auto n = co_await p->WriteBack(d, a);
      if (n && *n == d.size()) ++ok;
    }
    co_return ok;
  };
  std::vector<std::future<int>> runs;
  for (int w = 0; w < kWriters; ++w) {
    runs.push_back(asio::co_spawn(rt.executor(), writer(proxy, data, from), asio::use_future));
  }
  int ok = 0;
  // Waits for the writers before the updater is told to stop, so the target keeps changing for as
  // long as replies are written.
  for (auto& r : runs) ok += r.get();
  writing.store(false);
  updater.join();
  // Both totals must be 4 * 2000 = 8000: the first counts replies that reported the full size, the
  // second the calls that arrived at the targets, so none was lost or delivered twice.
  EXPECT_EQ(ok, kWriters * kReplies);
  int calls = 0;
  for (auto& t : targets) calls += t->calls.load();
  EXPECT_EQ(calls, kWriters * kReplies);
}

// ---- the bounds on sessions ----

// A sender that counts its closes.
class ClosingSender final : public constant::PacketSender {
public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { ++closes; }
  Task<Result<void>> DoSniff(constant::Metadata&) override { co_return Result<void>{}; }
  void Process(constant::PacketConnPtr&&, constant::WriteBackProxyPtr) override {}
  IpAddr RestoreReadFrom(const IpAddr& ip) const override { return ip; }
  void Send(constant::PacketAdapterPtr) override {}
  std::atomic<int> closes{0};
};

// Sessions made (or used again) through one table, by key, with their senders.
struct Sessions {
  // The table under test, whose senders also stay in made, so a sender's close count can be read
  // after the table has evicted or deleted it.
  Table t;
  std::map<std::string, std::shared_ptr<ClosingSender>> made;
  // Returns whether the session already existed. The maker runs for a new session alone, so made
  // changes just then; making a deleted key again would replace its sender there.
  bool use(const std::string& key, const std::string& client) {
    auto [s, loaded] = t.GetOrCreate(key, [&] { return client; }, [&] {
      auto c = std::make_shared<ClosingSender>();
      made[key] = c;
      return c;
    });
    return loaded;
  }
  int closes(const std::string& key) { return made.at(key)->closes.load(); }
};

// With three sessions allowed, the client's fourth must close one of its own, while the total of
// 100 stays far out of reach and the other client is left alone.
TEST(NatTableBounds, APerClientBoundEvictsThatClientsLeastRecentlyUsed) {
  Sessions s;
  s.t.SetLimits({.perClient = 3, .total = 100});
  for (const char* k : {"a1", "a2", "a3"}) EXPECT_FALSE(s.use(k, "10.0.0.1"));
  EXPECT_FALSE(s.use("b1", "10.0.0.2"));
  EXPECT_TRUE(s.use("a1", "10.0.0.1"));  // a1 is used again: a2 is now the least recent
  // The client's order of use is now a2, a3, a1, so a fourth session takes the place of a2.
  EXPECT_FALSE(s.use("a4", "10.0.0.1"));
  EXPECT_EQ(s.closes("a2"), 1);
  for (const char* k : {"a1", "a3", "a4", "b1"}) EXPECT_EQ(s.closes(k), 0) << k;
  EXPECT_EQ(s.t.SessionsOf("10.0.0.1"), 3u);
  EXPECT_EQ(s.t.SessionsOf("10.0.0.2"), 1u);
  // Three sessions of the first client and one of the second; a2 is out of the count although its
  // entry is still there.
  EXPECT_EQ(s.t.Sessions(), 4u);
  // The evicted entry stays until its session has ended and removed it; it no longer counts.
  EXPECT_TRUE(s.t.Has("a2"));
  s.t.Delete("a2");
  EXPECT_FALSE(s.t.Has("a2"));
  EXPECT_EQ(s.t.SessionsOf("10.0.0.1"), 3u);
  // A flood of new sessions keeps the client at its bound, evicting the oldest first.
  for (int i = 5; i <= 20; ++i) EXPECT_FALSE(s.use("a" + std::to_string(i), "10.0.0.1"));
  EXPECT_EQ(s.t.SessionsOf("10.0.0.1"), 3u);
  // The client held a3, a1, a4 from least to most recent, so a5 closes a3, a6 closes a1, a7 closes
  // a4, and so on until a20 closes a17. With a2 from before, a1 to a17 are closed once each.
  for (int i = 1; i <= 17; ++i) EXPECT_EQ(s.closes("a" + std::to_string(i)), 1) << "a" << i;
  for (int i = 18; i <= 20; ++i) EXPECT_EQ(s.closes("a" + std::to_string(i)), 0) << "a" << i;
  EXPECT_EQ(s.closes("b1"), 0) << "another client's session is untouched";
}

// The per-client bound of 10 is out of reach, so each eviction here comes from the total of 4 and
// may hit a session of any client.
TEST(NatTableBounds, TheTotalBoundEvictsTheLeastRecentlyUsedOfAnyClient) {
  Sessions s;
  s.t.SetLimits({.perClient = 10, .total = 4});
  EXPECT_FALSE(s.use("a1", "A"));
  EXPECT_FALSE(s.use("b1", "B"));
  EXPECT_FALSE(s.use("a2", "A"));
  // An empty client key counts toward the total alone, yet such a session can be evicted like the
  // others.
  EXPECT_FALSE(s.use("total-only", ""));
  EXPECT_TRUE(s.use("a1", "A"));
  EXPECT_FALSE(s.use("c1", "C"));  // b1 is the least recently used of all
  EXPECT_EQ(s.closes("b1"), 1);
  EXPECT_EQ(s.t.SessionsOf("B"), 0u);
  // Using these three again leaves total-only at the front of the recency order, which makes it
  // the one that c2 evicts.
  EXPECT_TRUE(s.use("a2", "A"));
  EXPECT_TRUE(s.use("a1", "A"));
  EXPECT_TRUE(s.use("c1", "C"));
  EXPECT_FALSE(s.use("c2", "C"));  // the session of no client, unused since it was made
  EXPECT_EQ(s.closes("total-only"), 1);
  for (const char* k : {"a1", "a2", "c1", "c2"}) EXPECT_EQ(s.closes(k), 0) << k;
  EXPECT_EQ(s.t.Sessions(), 4u);
  // A deleted session frees its place at once: no eviction for the next one.
  s.t.Delete("a2");
  // The delete left three sessions, so d1 is the fourth and fits within the total.
  EXPECT_FALSE(s.use("d1", "D"));
  for (const char* k : {"a1", "c1", "c2", "d1"}) EXPECT_EQ(s.closes(k), 0) << k;
}

TEST(NatTableBounds, LimitsFollowTheDescriptorSoftLimit) {
  struct Case {
    uint64_t soft;
    size_t perClient, total;
  };
  // Soft limit 100 gives 100 / 4 = 25 for both bounds; 4096 gives 1024 in all with the client
  // capped at 256; 20000 would give 5000 and is capped at 4096. Zero still leaves one session.
  for (auto c : {Case{0, 1, 1}, Case{100, 25, 25}, Case{1024, 256, 256}, Case{4096, 256, 1024},
                 Case{20000, 256, 4096}, Case{1 << 20, 256, 4096}}) {
    const auto l = SessionLimitsFor(c.soft);
    EXPECT_EQ(l.perClient, c.perClient) << c.soft;
    EXPECT_EQ(l.total, c.total) << c.soft;
  }
}

TEST(NatTableBounds, ClientKeys) {
  struct Case {
    constant::Type type;
    const char* src;
    const char* in;
    const char* user;
    const char* key;
  };
  // An IPv4-mapped source must give the same key as its plain IPv4 form, or one host would count
  // as two clients. The alice case has a usable address too, which shows that the user is
  // preferred to it.
  for (auto c : {Case{constant::Type::ShadowSocks, "192.0.2.7", "ss", "", "192.0.2.7"},
                 Case{constant::Type::ShadowSocks, "::ffff:192.0.2.7", "ss", "", "192.0.2.7"},
                 Case{constant::Type::Vless, "2001:db8:1:2:aa::1", "vl", "", "2001:db8:1:2::/64"},
                 Case{constant::Type::Tuic, "192.0.2.7", "tuic-in", "alice", "user tuic-in alice"},
                 Case{constant::Type::Socks5, "", "", "", ""},
                 Case{constant::Type::Tun, "198.18.0.1", "", "", ""},
                 Case{constant::Type::Inner, "127.0.0.1", "", "", ""}}) {
    constant::Metadata m;
    m.Type = c.type;
    // An empty src leaves SrcIP as a new Metadata has it, which is the case of a datagram without
    // a source address.
    if (*c.src) m.SrcIP = *IpAddr::Parse(c.src);
    m.InName = c.in;
    m.InUser = c.user;
    EXPECT_EQ(ClientKey(m), c.key) << c.src << " " << c.user;
  }
}

}  // namespace
}  // namespace lunvo::component::nat
