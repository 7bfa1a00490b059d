/*
 * Runs Store against real files in temporary folders: permissions, locking, foreign content, the
 * life of buckets and the merging of concurrent batches. Most checks read back through the two
 * helpers, each of which opens a View of its own and so sees only what has been committed. The
 * concurrency test compares every caller's result with what it asked for, then counts what was
 * kept.
 */
#include "component/profile/cachefile/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "component/profile/cachefile/cachefile_test_util.h"

namespace lunvo::component::cachefile {
namespace {

using testing::TempDir;

// Copies the value into a string, since the view ends with the transaction. A missing bucket and a
// missing key both give nullopt; a failing View is reported as a test failure.
std::optional<std::string> get(Store& s, std::string_view bucket, std::string_view key) {
  std::optional<std::string> out;
  auto r = s.View([&](ReadTx& tx) -> Result<void> {
    auto v = tx.Get(bucket, key);
    if (!v) return Fail(v.error());
    if (*v) out.emplace(**v);
    return {};
  });
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

// The result of View is dropped, so a closed store also reads as false.
bool bucketExists(Store& s, std::string_view bucket) {
  bool exists = false;
  (void)s.View([&](ReadTx& tx) -> Result<void> {
    exists = tx.BucketExists(bucket);
    return {};
  });
  return exists;
}

// Neither "a" nor "a/b" exists beforehand, so this goes through the recursion in ensureDir as well
// as the creation of the file.
TEST(StoreTest, CreatesPrivateFolderAndFile) {
  TempDir dir;
  const std::string path = dir.Join("a/b/cache.db");
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const auto& d : {dir.Join("a"), dir.Join("a/b")}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
}

// The file is empty, which LMDB treats as a new database, so only the mode matters: 0666 has the
// bits 066 beyond the default 0600 and they must be gone after Open.
TEST(StoreTest, NarrowsAWiderExistingFile) {
  TempDir dir;
  const std::string path = dir.Join("cache.db");
  { std::ofstream(path).flush(); }
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(StoreTest, SecondOpenTimesOutWhileTheFirstHoldsTheLock) {
  TempDir dir;
  const std::string path = dir.Join("cache.db");
  auto first = Store::Open(path);
  ASSERT_TRUE(first) << first.error().message();

  const auto start = std::chrono::steady_clock::now();
  // Both opens are in one process, yet they conflict, because an flock belongs to the open file
  // description and each Open makes its own.
  auto second = Store::Open(path, StoreOptions{.lock_timeout = std::chrono::milliseconds(150)});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().HasCode(std::errc::timed_out)) << second.error().message();
  // An early return would mean that Open gave up without using its full lock_timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  ASSERT_TRUE((*first)->Close());
  // Succeeds only if Close really released the lock, as first itself is still alive.
  auto third = Store::Open(path, StoreOptions{.lock_timeout = std::chrono::milliseconds(150)});
  EXPECT_TRUE(third) << third.error().message();
}

TEST(StoreTest, ForeignFileIsReportedInvalid) {
  TempDir dir;
  const std::string path = dir.Join("cache.db");
  { std::ofstream(path) << std::string(16384, 'x'); }
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsInvalidFileError(s.error())) << s.error().message();
}

TEST(StoreTest, BucketsAppearOnlyWhenCreatedAndSurviveReopen) {
  TempDir dir;
  // The scope destroys the first store and so releases its lock; otherwise the Open below would
  // time out.
  const std::string path = dir.Join("cache.db");
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s);
    EXPECT_FALSE(bucketExists(**s, "one"));
    ASSERT_TRUE((*s)->Batch([](WriteTx& tx) -> Result<void> {
      if (auto r = tx.CreateBucketIfNotExists("one"); !r) return r;
      return tx.Put("one", "k", "v");
    }));
    EXPECT_TRUE(bucketExists(**s, "one"));
    EXPECT_FALSE(bucketExists(**s, "two"));
  }
  auto s = Store::Open(path);
  ASSERT_TRUE(s);
  // Nothing has been written since the reopen, so the handle for "one" can come only from the
  // rescan inside Open.
  EXPECT_EQ(get(**s, "one", "k"), "v");
  EXPECT_EQ(get(**s, "two", "k"), std::nullopt);
}

TEST(StoreTest, DroppedBucketIsGoneAndCanBeMadeAgain) {
  TempDir dir;
  auto s = Store::Open(dir.Join("cache.db"));
  ASSERT_TRUE(s);
  Store& store = **s;
  ASSERT_TRUE(store.Batch([](WriteTx& tx) -> Result<void> {
    if (auto r = tx.CreateBucketIfNotExists("b"); !r) return r;
    return tx.Put("b", "k", "v");
  }));
  ASSERT_TRUE(store.Batch([](WriteTx& tx) { return tx.DeleteBucket("b"); }));
  EXPECT_FALSE(bucketExists(store, "b"));
  EXPECT_EQ(get(store, "b", "k"), std::nullopt);
  // Dropping a missing bucket is no error.
  EXPECT_TRUE(store.Batch([](WriteTx& tx) { return tx.DeleteBucket("b"); }));
  // Making the bucket again must give an empty one: "k" from the first life has to stay gone while
  // "k2" is found.
  ASSERT_TRUE(store.Batch([](WriteTx& tx) -> Result<void> {
    if (auto r = tx.CreateBucketIfNotExists("b"); !r) return r;
    return tx.Put("b", "k2", "v2");
  }));
  EXPECT_EQ(get(store, "b", "k"), std::nullopt);
  EXPECT_EQ(get(store, "b", "k2"), "v2");
}

TEST(StoreTest, RolledBackDropKeepsTheBucketReadable) {
  TempDir dir;
  auto s = Store::Open(dir.Join("cache.db"));
  ASSERT_TRUE(s);
  Store& store = **s;
  ASSERT_TRUE(store.Batch([](WriteTx& tx) -> Result<void> {
    if (auto r = tx.CreateBucketIfNotExists("b"); !r) return r;
    return tx.Put("b", "k", "v");
  }));
  // The drop closes the bucket's handle at once, although the transaction is then aborted. The
  // reads below work because runBatch rescans after a rollback too. As the only function in its
  // batch it isn't run a second time.
  auto r = store.Batch([](WriteTx& tx) -> Result<void> {
    if (auto d = tx.DeleteBucket("b"); !d) return d;
    return Fail("changed my mind");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "changed my mind");
  EXPECT_EQ(get(store, "b", "k"), "v");
  ASSERT_TRUE(store.Batch([](WriteTx& tx) { return tx.Put("b", "k3", "v3"); }));
  EXPECT_EQ(get(store, "b", "k3"), "v3");
}

// Writers on many threads share transactions; a function that fails is rolled back alone.
TEST(StoreTest, ConcurrentBatchesKeepEachFunctionsOutcome) {
  TempDir dir;
  auto s = Store::Open(dir.Join("cache.db"));
  ASSERT_TRUE(s);
  Store& store = **s;
  constexpr int kThreads = 8;
  constexpr int kWrites = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, &failures, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        // Refuses i = 0, 5, 10 and so on, which is 10 of the 50 writes in each thread.
        const bool fail = i % 5 == 0;
        // The captures by reference hold even if another thread runs the function, or runs it
        // twice, because Batch returns only after the result is set.
        auto r = store.Batch([&](WriteTx& tx) -> Result<void> {
          // Each function makes the bucket itself: the order of the threads is open, and a bucket
          // made by a refused function is rolled back with it.
          if (auto c = tx.CreateBucketIfNotExists("w"); !c) return c;
          if (auto p = tx.Put("w", key, "v" + key); !p) return p;
          if (fail) return Fail("refused");
          return {};
        });
        // Equal values mean a wrong outcome: a success where a refusal was due, or the reverse.
        if (r.has_value() == fail) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int count = 0;
  ASSERT_TRUE(store.View([&](ReadTx& tx) {
    return tx.ForEach("w", [&](std::string_view k, std::string_view v) -> Result<void> {
      const auto dash = k.find('-');
      // The number after the dash is i, so "3-7" gives 7 and is fine, while "3-10" should have
      // been refused.
      EXPECT_NE(std::stoi(std::string(k.substr(dash + 1))) % 5, 0) << "a refused write was kept: " << k;
      EXPECT_EQ(v, "v" + std::string(k));
      ++count;
      return {};
    });
  }));
  // Of 8 * 50 = 400 writes 80 are refused, which leaves 320.
  EXPECT_EQ(count, kThreads * kWrites * 4 / 5);
}

TEST(StoreTest, ClosedStoreRefusesWork) {
  TempDir dir;
  auto s = Store::Open(dir.Join("cache.db"));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Close());
  // The second Close must succeed too, without touching the closed environment.
  ASSERT_TRUE((*s)->Close());
  auto w = (*s)->Batch([](WriteTx& tx) { return tx.CreateBucketIfNotExists("x"); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "database not open");
  EXPECT_FALSE((*s)->View([](ReadTx&) -> Result<void> { return {}; }));
}

}  // namespace
}  // namespace lunvo::component::cachefile
