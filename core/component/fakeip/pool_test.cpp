/*
 * Checks the pool that hands out fake addresses and remembers which name owns each one. Shared
 * tests run against both the memory store and the cache file, and the rest cover points that only
 * one of them has. Fixtures build pools through a make helper, and tests look names up in a fixed
 * order and compare exact addresses, because the cursor moves one address per new name. Cache-file
 * tests read the file directly after StoreState or Close, once queued pairs have landed. For the
 * write-behind tests a gated in-memory backing holds or fails writes on demand while a thread pool
 * runs them.
 */
#include "component/fakeip/pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <condition_variable>
#include <map>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace lunvo::component::fakeip {
namespace {

// Dereferences the parse result directly, so the text must be a valid address; prefix below has
// the same precondition.
IpAddr ip(std::string_view text) { return *IpAddr::Parse(text); }
Prefix prefix(std::string_view text) { return *Prefix::Parse(text); }

// A directory that lives as long as the object, so each test gets its own cache file path.
class TempDir {
public:
  TempDir() {
    // mkdtemp replaces the trailing X characters in place, so the template has to be a writable
    // string rather than a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "lunvo-fakeip-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Join(const std::string& n) const { return path_ + "/" + n; }

private:
  std::string path_;
};

struct RangeCase {
  std::string_view name;
  Prefix range;
  bool ok;
  // Left empty for rejected ranges; Bounds returns before it would parse them.
  std::string_view gateway = "", first = "", broadcast = "";
};

class PoolRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(PoolRangeTest, Bounds) {
  const auto& c = GetParam();
  auto pool = Pool::New(Options{.IPNet = c.range, .Size = 16});
  // error() may only be read when there is no value, hence the choice of message.
  ASSERT_EQ(pool.has_value(), c.ok) << (pool ? "accepted" : pool.error().message());
  if (!pool) {
    EXPECT_TRUE(pool.error().Is(ErrInvalidRange()));
    EXPECT_EQ(pool.error().message(), "ipnet don't have valid ip");
    return;
  }
  EXPECT_EQ((*pool)->Gateway(), ip(c.gateway));
  EXPECT_EQ((*pool)->Broadcast(), ip(c.broadcast));
  EXPECT_EQ((*pool)->Lookup("first.example"), ip(c.first));
}

INSTANTIATE_TEST_SUITE_P(
    Fakeip, PoolRangeTest,
    testing::Values(
        RangeCase{"ipv4_16", prefix("198.18.0.1/16"), true, "198.18.0.1", "198.18.0.4", "198.18.255.255"},
        RangeCase{"ipv4_29_unmasked", prefix("198.18.0.9/29"), true, "198.18.0.9", "198.18.0.12", "198.18.0.15"},
        RangeCase{"ipv4_30", prefix("198.18.0.0/30"), false},
        RangeCase{"ipv4_single", prefix("198.18.0.1/32"), false},
        RangeCase{"ipv4_top_of_space", prefix("255.255.255.252/30"), false},
        RangeCase{"ipv6_125", prefix("fc00::/125"), true, "fc00::1", "fc00::4", "fc00::7"},
        RangeCase{"ipv6_126", prefix("fc00::/126"), false},
        RangeCase{"ipv6_single_top", prefix("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"), false},
        RangeCase{"invalid", Prefix(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every behaviour of the pool holds for both stores.
enum class Kind { Memory, CacheFile };

// Runs each test once per store. With Kind::Memory file_ stays null and Persistence is off.
class PoolTest : public testing::TestWithParam<Kind> {
protected:
  void SetUp() override {
    if (GetParam() == Kind::CacheFile) file_ = cachefile::CacheFile::Open(dir_.Join("cache.db"));
  }
  std::shared_ptr<Pool> make(std::string_view range, int size = 100) {
    auto p = Pool::New(Options{.IPNet = prefix(range), .Size = size, .Persistence = GetParam() == Kind::CacheFile, .CacheFile = file_});
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }
  // Declared before file_, so the file object is destroyed first and the directory is removed
  // afterwards.
  TempDir dir_;
  std::shared_ptr<cachefile::CacheFile> file_;
};

// A /29 leaves three usable addresses, .4 to .6, so the fourth name already wraps. The table
// continues from there: e takes .6 from c, then f takes .4 from d.
TEST_P(PoolTest, SmallestRangeWrapsAndEvicts) {
  auto pool = make("198.18.0.0/29");
  // Each step: the name looked up, the address it must get.
  const std::pair<std::string_view, std::string_view> steps[] = {
      {"a.example", "198.18.0.4"}, {"b.example", "198.18.0.5"}, {"c.example", "198.18.0.6"},
      {"d.example", "198.18.0.4"},  // wrapped: a loses its address
      {"a.example", "198.18.0.5"},  // a gets a new one, evicting b
      {"d.example", "198.18.0.4"},  // known names keep theirs
      {"e.example", "198.18.0.6"}, {"f.example", "198.18.0.4"},
  };
  // The steps depend on each other: each expected address follows from the cursor and the owners
  // left by the steps before it.
  for (const auto& [name, want] : steps) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pool->Lookup(name), ip(want));
  }
  EXPECT_EQ(pool->LookBack(ip("198.18.0.4")), "f.example");
  EXPECT_EQ(pool->LookBack(ip("198.18.0.5")), "a.example");
  EXPECT_EQ(pool->LookBack(ip("198.18.0.6")), "e.example");
  // The network address, the gateway, the two reserved addresses after it and the broadcast
  // address are never given to a name, even after the cursor has wrapped.
  for (auto never : {"198.18.0.0", "198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.7"}) {
    EXPECT_FALSE(pool->Exist(ip(never))) << never;
    EXPECT_EQ(pool->LookBack(ip(never)), std::nullopt) << never;
  }
  // An evicted name gets a fresh address on its next lookup.
  EXPECT_EQ(pool->Lookup("d.example"), ip("198.18.0.5"));
}

// Names are folded to lower case before they are stored, which is why the look-back returns the
// lower-case form whatever was asked first.
TEST_P(PoolTest, SameNameInAnyCaseKeepsItsAddress) {
  auto pool = make("198.18.0.0/24");
  const auto a = pool->Lookup("Mixed.Example");
  EXPECT_EQ(pool->Lookup("mixed.example"), a);
  EXPECT_EQ(pool->Lookup("MIXED.EXAMPLE"), a);
  EXPECT_EQ(pool->LookBack(a), "mixed.example");
  // The cursor did not move for the repeats.
  EXPECT_EQ(pool->Lookup("next.example"), a.Next());
  EXPECT_TRUE(pool->Exist(a));
}

// Flushing resets the cursor as well as the pairs: b had fc00::5 before the second flush and gets
// fc00::4 after it, because it is now the first new name.
TEST_P(PoolTest, FlushForgetsEverythingAndRestartsAtFirst) {
  auto pool = make("fc00::/120");
  ASSERT_TRUE(pool->FlushFakeIP()) << "a fresh pool flushes";
  EXPECT_EQ(pool->Lookup("a.example"), ip("fc00::4"));
  EXPECT_EQ(pool->Lookup("b.example"), ip("fc00::5"));
  ASSERT_TRUE(pool->FlushFakeIP());
  EXPECT_EQ(pool->LookBack(ip("fc00::4")), std::nullopt);
  EXPECT_FALSE(pool->Exist(ip("fc00::5")));
  EXPECT_EQ(pool->Lookup("b.example"), ip("fc00::4"));
}

// The coroutine forms must share pairs and case folding with the plain ones. An address without an
// owner, here .9, gives nullopt.
TEST_P(PoolTest, AsyncFormsGiveTheSameAnswers) {
  auto pool = make("198.18.0.0/24");
  Runtime rt(2);
  const auto a = RunSync(rt.executor(), pool->AsyncLookup("async.example"));
  EXPECT_EQ(a, ip("198.18.0.4"));
  EXPECT_EQ(RunSync(rt.executor(), pool->AsyncLookup("ASYNC.example")), a);
  EXPECT_EQ(RunSync(rt.executor(), pool->AsyncLookBack(a)), "async.example");
  EXPECT_EQ(RunSync(rt.executor(), pool->AsyncLookBack(ip("198.18.0.9"))), std::nullopt);
}

TEST_P(PoolTest, ConcurrentLookupsHandOutDistinctAddresses) {
  // Size is far above the 180 names, so no pair is dropped for space before the look-backs below.
  auto pool = make("198.18.0.0/16", 10000);
  constexpr int kThreads = 6;
  constexpr int kNames = 30;
  // Sized before the threads start, and each thread appends only to its own inner vector, so the
  // results need no lock.
  std::vector<std::vector<IpAddr>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) got[t].push_back(pool->Lookup(fmt::format("h{}-{}.example", t, i)));
    });
  }
  for (auto& th : threads) th.join();
  std::set<IpAddr> seen;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kNames; ++i) {
      // insert reports false for an address already seen, which would mean two names share it.
      EXPECT_TRUE(seen.insert(got[t][i]).second) << got[t][i].String();
      EXPECT_EQ(pool->LookBack(got[t][i]), fmt::format("h{}-{}.example", t, i));
    }
  }
  // 6 threads times 30 names is 180 addresses, so with no gaps they run from .4 to .183 (4 + 180 -
  // 1). A skipped address would push the upper end higher.
  EXPECT_EQ(*seen.begin(), ip("198.18.0.4"));
  EXPECT_EQ(*seen.rbegin(), ip("198.18.0.183"));
}

INSTANTIATE_TEST_SUITE_P(Fakeip, PoolTest, testing::Values(Kind::Memory, Kind::CacheFile),
                         [](const auto& info) { return info.param == Kind::Memory ? "memory" : "cachefile"; });

// The copied pairs keep their addresses, but the position of the old cursor is not copied. So c
// takes .4 from a, and a, now unknown, takes .5 from b.
TEST(MemoryPoolTest, CloneFromTakesThePairsAndRestartsTheCursor) {
  auto old_pool = *Pool::New(Options{.IPNet = prefix("198.18.0.0/29"), .Size = 10});
  old_pool->Lookup("a.example");
  old_pool->Lookup("b.example");
  auto pool = *Pool::New(Options{.IPNet = prefix("198.18.0.0/29"), .Size = 10});
  pool->CloneFrom(*old_pool);
  EXPECT_EQ(pool->LookBack(ip("198.18.0.5")), "b.example");
  EXPECT_EQ(pool->Lookup("a.example"), ip("198.18.0.4"));
  // The cursor starts afresh: the first new name takes .4 from a.
  EXPECT_EQ(pool->Lookup("c.example"), ip("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("a.example"), ip("198.18.0.5"));
  // The old pool is untouched.
  EXPECT_EQ(old_pool->LookBack(ip("198.18.0.4")), "a.example");
}

// With room for two pairs, the third name pushes out the least recently used one, a, although the
// /24 still has plenty of free addresses.
TEST(MemoryPoolTest, SizeBoundsTheRememberedPairs) {
  auto pool = *Pool::New(Options{.IPNet = prefix("198.18.0.0/24"), .Size = 2});
  const auto a = pool->Lookup("a.example");
  pool->Lookup("b.example");
  pool->Lookup("c.example");
  EXPECT_EQ(pool->LookBack(a), std::nullopt);
  EXPECT_NE(pool->Lookup("a.example"), a) << "a was forgotten, so it gets a new address";
}

// Persistence: the cursor lives in the cache file's bucket.
class PersistentPoolTest : public testing::Test {
protected:
  void SetUp() override { file_ = cachefile::CacheFile::Open(dir_.Join("cache.db")); }
  std::shared_ptr<Pool> make(std::string_view range) {
    auto p = Pool::New(Options{.IPNet = prefix(range), .Size = 10, .Persistence = true, .CacheFile = file_});
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  // Outlives file_ by declaration order, as in PoolTest.
  TempDir dir_;
  std::shared_ptr<cachefile::CacheFile> file_;
};

// The saved cursor is the last address handed out, not the next one: after a and b it is .5, and
// the new pool gives c .6. The cycle key stays absent until the cursor has wrapped.
TEST_F(PersistentPoolTest, CursorAndPairsCarryOver) {
  {
    auto pool = make("198.18.0.0/24");
    pool->Lookup("a.example");
    pool->Lookup("b.example");
    pool->StoreState();
  }
  auto store = file_->FakeIpStore4();
  // The cursor is stored under reserved keys in the same bucket as the names, so it is read with
  // GetByHost.
  EXPECT_EQ(store.GetByHost(kOffsetKey), ip("198.18.0.5"));
  EXPECT_EQ(store.GetByHost(kCycleKey), std::nullopt);
  auto pool = make("198.18.0.0/24");
  EXPECT_EQ(pool->Lookup("b.example"), ip("198.18.0.5"));
  EXPECT_EQ(pool->LookBack(ip("198.18.0.4")), "a.example");
  EXPECT_EQ(pool->Lookup("c.example"), ip("198.18.0.6"));
}

// The range hands out .4, .5 and .6, so d wraps to .4. The cycle key is then present and holds the
// same address as the offset key. The next pool goes on from there and gives e .5, while d keeps
// .4.
TEST_F(PersistentPoolTest, WrappedCursorIsSavedWithItsFlag) {
  auto pool = make("198.18.0.0/29");
  for (auto n : {"a", "b", "c", "d"}) pool->Lookup(n);
  pool->StoreState();
  auto store = file_->FakeIpStore4();
  EXPECT_EQ(store.GetByHost(kOffsetKey), ip("198.18.0.4"));
  EXPECT_EQ(store.GetByHost(kCycleKey), ip("198.18.0.4"));
  auto again = make("198.18.0.0/29");
  EXPECT_EQ(again->Lookup("e"), ip("198.18.0.5"));
  EXPECT_EQ(again->LookBack(ip("198.18.0.4")), "d");
}

// Seeds the file by hand and checks what a new pool makes of it. A cursor outside the range drops
// the old pairs, and so does a missing cursor when the first address is already owned. A cursor
// inside the range keeps them, even where the next address has to start at .4 again.
TEST_F(PersistentPoolTest, RestoreCases) {
  struct Case {
    std::string_view name;
    std::string_view saved_cursor;  // empty: none saved
    bool first_owned;
    bool kept;  // whether the old pairs survive the new pool
    std::string_view next;  // the address of the next new name
  };
  const Case cases[] = {
      {"cursor_inside_range", "198.18.0.9", true, true, "198.18.0.10"},
      {"cursor_outside_range", "198.19.0.9", true, false, "198.18.0.4"},
      {"no_cursor_first_owned", "", true, false, "198.18.0.4"},
      {"no_cursor_first_free", "", false, true, "198.18.0.4"},
      // Saved by a wider range: resuming there would hand out the gateway or a reserved one.
      {"cursor_on_network_address", "198.18.0.0", true, true, "198.18.0.4"},
      {"cursor_on_gateway", "198.18.0.1", true, true, "198.18.0.4"},
      {"cursor_just_before_first", "198.18.0.3", true, true, "198.18.0.4"},
      {"cursor_on_last", "198.18.0.255", true, true, "198.18.0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = file_->FakeIpStore4();
    // Clears what the previous case left behind, since all cases share one file.
    ASSERT_TRUE(store.FlushFakeIP());
    // Both directions are written, as the pool itself would do. In the other branch the old name
    // owns .7, so the first address .4 is free.
    if (c.first_owned) {
      store.PutByIP(ip("198.18.0.4"), "old.example");
      store.PutByHost("old.example", ip("198.18.0.4"));
    } else {
      store.PutByIP(ip("198.18.0.7"), "old.example");
      store.PutByHost("old.example", ip("198.18.0.7"));
    }
    if (!c.saved_cursor.empty()) store.PutByHost(kOffsetKey, ip(c.saved_cursor));
    // Built after the seeding because the saved state is judged when the pool is created.
    auto pool = make("198.18.0.0/24");
    // Must come before the lookup: where the next address is .4, new.example takes it from
    // old.example, whose entry then goes.
    EXPECT_EQ(store.GetByHost("old.example").has_value(), c.kept);
    EXPECT_EQ(pool->Lookup("new.example"), ip(c.next));
    // The pool writes behind: its pair lands before the next case writes the file directly.
    ASSERT_TRUE(pool->Close());
  }
}

// The same name is used in both pools, so a shared bucket would let one family's address overwrite
// the other's.
TEST_F(PersistentPoolTest, PoolsUseTheirFamilysBucket) {
  auto v4 = make("198.18.0.0/24");
  auto v6 = make("fc00::/64");
  v4->Lookup("a.example");
  v6->Lookup("a.example");
  // Closing writes the queued pairs, so the direct reads of the file below can find them.
  ASSERT_TRUE(v4->Close());
  ASSERT_TRUE(v6->Close());
  EXPECT_EQ(file_->FakeIpStore4().GetByHost("a.example"), ip("198.18.0.4"));
  EXPECT_EQ(file_->FakeIpStore6().GetByHost("a.example"), ip("fc00::4"));
  // Flushing one leaves the other.
  ASSERT_TRUE(v6->FlushFakeIP());
  EXPECT_EQ(v4->LookBack(ip("198.18.0.4")), "a.example");
  EXPECT_EQ(v6->LookBack(ip("fc00::4")), std::nullopt);
}

TEST(PersistentPoolNoFileTest, WithoutADatabaseNothingIsRemembered) {
  TempDir dir;
  auto holder = cachefile::CacheFile::Open(dir.Join("cache.db"));
  auto locked = cachefile::CacheFile::Open(dir.Join("cache.db"), cachefile::StoreOptions{.lock_timeout = std::chrono::milliseconds(50)});
  ASSERT_FALSE(locked->HasDB());
  auto pool = *Pool::New(Options{.IPNet = prefix("198.18.0.0/24"), .Size = 10, .Persistence = true, .CacheFile = locked});
  EXPECT_EQ(pool->Lookup("a.example"), ip("198.18.0.4"));
  EXPECT_EQ(pool->LookBack(ip("198.18.0.4")), std::nullopt);
  EXPECT_EQ(pool->Lookup("a.example"), ip("198.18.0.5"));
  EXPECT_TRUE(pool->FlushFakeIP());
}

// A persistent pool's writes go behind: a store stuck in its write holds up no lookup.
class GatedBacking final : public Backing {
public:
  Result<std::vector<std::pair<std::string, std::string>>> Entries() override {
    std::lock_guard lk(mu_);
    return std::vector<std::pair<std::string, std::string>>(entries_.begin(), entries_.end());
  }
  Result<void> Write(const Changes& changes) override {
    std::unique_lock lk(mu_);
    // Counted and announced before the gate, so WaitWriter can see that a write has begun while it
    // is still held.
    ++writers_in_;
    cv_.notify_all();
    // Waiting releases mu_, so Open, Snapshot and WaitWriter can still take it while a writer is
    // stuck here.
    cv_.wait(lk, [&] { return open_; });
    // Failed writes count too. A failure returns before entries_ is touched, so no part of its
    // batch is stored.
    ++writes_;
    if (fail_) return lunvo::Fail(Error::New("disk full"));
    for (const auto& [k, v] : changes) {
      // A change without a value means that the key is deleted.
      if (v) {
        entries_[k] = *v;
      } else {
        entries_.erase(k);
      }
    }
    return {};
  }
  Result<void> Drop() override {
    std::lock_guard lk(mu_);
    entries_.clear();
    return {};
  }
  // Closing the gate holds later writes; opening it wakes the writers already waiting.
  void Open(bool open) {
    std::lock_guard lk(mu_);
    open_ = open;
    cv_.notify_all();
  }
  void FailWrites(bool fail) {
    std::lock_guard lk(mu_);
    fail_ = fail;
  }
  // Waits until n writes have begun since the backing was made, including finished ones. The
  // five-second limit makes a pool that posts no write fail the test instead of hanging it.
  bool WaitWriter(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return writers_in_ >= n; });
  }
  std::map<std::string, std::string> Snapshot() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  int Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true, fail_ = false;
  int writers_in_ = 0, writes_ = 0;
  // Holds both directions in one map: name to encoded address, and encoded address to name.
  std::map<std::string, std::string> entries_;
};

// The form in which addresses appear in the backing, both as keys and as values.
std::string key(const IpAddr& a) { return cachefile::FakeIpStore::Encode(a); }

class WriteBehindPoolTest : public testing::Test {
protected:
  std::shared_ptr<Pool> make() {
    auto p = Pool::New(Options{.IPNet = prefix("198.18.0.0/24"), .Size = 10, .Persistence = true,
                               .Store = backing_, .BlockingPool = &blocking_});
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  // The gate has to open before the join: a write still held there would never finish, and join
  // would wait for it forever.
  ~WriteBehindPoolTest() override {
    backing_->Open(true);
    blocking_.join();
  }
  std::shared_ptr<GatedBacking> backing_ = std::make_shared<GatedBacking>();
  boost::asio::thread_pool blocking_{2};
};

TEST_F(WriteBehindPoolTest, LookupsGoOnWhileTheStoreIsStuckInAWrite) {
  auto pool = make();
  backing_->Open(false);
  EXPECT_EQ(pool->Lookup("a.example"), ip("198.18.0.4"));
  ASSERT_TRUE(backing_->WaitWriter(1)) << "the first change posts a write";
  // The write is stuck; lookups, look-backs and allocations answer from memory meanwhile, from
  // another thread too.
  std::optional<std::string> back;
  IpAddr b;
  std::thread other([&] {
    b = pool->Lookup("b.example");
    back = pool->LookBack(ip("198.18.0.4"));
  });
  other.join();
  EXPECT_EQ(b, ip("198.18.0.5"));
  EXPECT_EQ(back, "a.example");
  EXPECT_TRUE(pool->Exist(ip("198.18.0.5")));
  EXPECT_EQ(pool->Lookup("a.example"), ip("198.18.0.4"));
  Runtime rt{1};
  EXPECT_EQ(RunSync(rt.executor(), pool->AsyncLookBack(ip("198.18.0.5"))), "b.example");
  EXPECT_GT(pool->QueuedWrites(), 0u) << "b's pair waits behind the stuck write";
  // The held write has not applied its changes yet, so even a's pair is missing from the store.
  EXPECT_TRUE(backing_->Snapshot().empty());
  backing_->Open(true);
  // Close returns after the stuck write and the queued pair behind it have been stored, so the
  // snapshot below is complete.
  ASSERT_TRUE(pool->Close());
  const auto stored = backing_->Snapshot();
  EXPECT_EQ(stored.at("a.example"), key(ip("198.18.0.4")));
  EXPECT_EQ(stored.at("b.example"), key(ip("198.18.0.5")));
  EXPECT_EQ(stored.at(key(ip("198.18.0.4"))), "a.example");
  EXPECT_EQ(stored.at(key(ip("198.18.0.5"))), "b.example");
  EXPECT_EQ(pool->QueuedWrites(), 0u);
}

TEST_F(WriteBehindPoolTest, ChangesWaitingTogetherGoInOneWriteWithTheNewestValue) {
  auto pool = Pool::New(Options{.IPNet = prefix("198.18.0.0/29"), .Persistence = true, .Store = backing_,
                                .BlockingPool = &blocking_});
  ASSERT_TRUE(pool);
  backing_->Open(false);
  (*pool)->Lookup("a");
  // Makes sure that a's pair is already in a write of its own. Without this wait it could join the
  // later batch, and the count of two writes would not hold.
  ASSERT_TRUE(backing_->WaitWriter(1));
  // The range hands out .4 to .6: d and e take .4 and .5 back from a and b, whose host
  // entries the batch deletes.
  for (auto n : {"b", "c", "d", "e"}) (*pool)->Lookup(n);
  backing_->Open(true);
  ASSERT_TRUE((*pool)->Close());
  EXPECT_EQ(backing_->Writes(), 2) << "the stuck write, then one batch";
  const auto stored = backing_->Snapshot();
  EXPECT_EQ(stored.at(key(ip("198.18.0.4"))), "d");
  EXPECT_EQ(stored.at(key(ip("198.18.0.5"))), "e");
  // a was stored by the first write, so its absence shows that the batch carries deletions as well
  // as new values.
  EXPECT_EQ(stored.count("a"), 0u);
  EXPECT_EQ(stored.count("b"), 0u);
  EXPECT_EQ(stored.at("e"), key(ip("198.18.0.5")));
}

// A failed Close reports the error but keeps the changes queued and the pool usable, so a second
// Close can write them once the store recovers.
TEST_F(WriteBehindPoolTest, AFailedWriteIsKeptInMemoryAndWrittenLater) {
  auto pool = make();
  backing_->FailWrites(true);
  pool->Lookup("a.example");
  EXPECT_FALSE(pool->Close());
  EXPECT_EQ(pool->LookBack(ip("198.18.0.4")), "a.example");
  EXPECT_GT(pool->QueuedWrites(), 0u);
  backing_->FailWrites(false);
  ASSERT_TRUE(pool->Close());
  EXPECT_EQ(backing_->Snapshot().at("a.example"), key(ip("198.18.0.4")));
}

TEST_F(PersistentPoolTest, WrittenPairsComeBackFromTheFileAfterARestart) {
  {
    auto pool = make("198.18.0.0/24");
    for (auto n : {"a.example", "b.example", "c.example"}) pool->Lookup(n);
    pool->StoreState();
  }
  // A new file object on the same path, as after a restart of the process.
  ASSERT_TRUE(file_->Close());
  file_ = cachefile::CacheFile::Open(dir_.Join("cache.db"));
  ASSERT_TRUE(file_->HasDB());
  auto pool = make("198.18.0.0/24");
  EXPECT_EQ(pool->LookBack(ip("198.18.0.5")), "b.example");
  EXPECT_EQ(pool->Lookup("c.example"), ip("198.18.0.6"));
  // The cursor was saved at .6 after three names, so the new name goes on with .7.
  EXPECT_EQ(pool->Lookup("d.example"), ip("198.18.0.7"));
}

// The old pool's pair may still be queued when the new pool is built, so it has to arrive through
// CloneFrom. The second call covers a pair made after the new pool already existed.
TEST_F(PersistentPoolTest, APoolReplacingAnotherSeesItsQueuedPairs) {
  auto old_pool = make("198.18.0.0/24");
  old_pool->Lookup("a.example");
  auto pool = make("198.18.0.0/24");
  pool->CloneFrom(*old_pool);
  EXPECT_EQ(pool->LookBack(ip("198.18.0.4")), "a.example");
  old_pool->Lookup("b.example");
  pool->CloneFrom(*old_pool);
  EXPECT_EQ(pool->Lookup("b.example"), ip("198.18.0.5"));
  ASSERT_TRUE(pool->Close());
  EXPECT_EQ(file_->FakeIpStore4().GetByHost("b.example"), ip("198.18.0.5"));
}

}  // namespace
}  // namespace lunvo::component::fakeip
