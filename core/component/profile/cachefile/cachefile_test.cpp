/*
 * Exercises the cache file against real files in a temporary directory, both through its own API
 * and by going behind it. Tests that need old, odd or broken records write them with putRaw while
 * the cache file is closed, then open it and check what it returns, logs and keeps. LogCapture
 * supplies the warnings and eviction messages, which are often the only outward sign of a
 * decision. The file is locked while open, so tests close one handle before opening the next,
 * except where the lock itself is under test. The last test stands outside the fixture because it
 * uses the process-wide Cache().
 */
#include "component/profile/cachefile/cachefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "component/profile/cachefile/cachefile_test_util.h"
#include "component/profile/profile.h"
#include "constant/path.h"
#include "testing/log_capture.h"

namespace lunvo::component::cachefile {
namespace {

using std::chrono::seconds;
using testing::TempDir;
using lunvo::testing::LogCapture;

// Tests use different fill values to tell newly written data from data that was there before.
std::vector<uint8_t> bytes(size_t n, uint8_t fill = 1) { return std::vector<uint8_t>(n, fill); }

class CacheFileTest : public ::testing::Test {
protected:
  // The store-selected switch lives outside the fixture, so it is set both before and after each
  // test; a test that turns it off cannot affect the next one.
  void SetUp() override { profile::StoreSelected().store(true); }
  void TearDown() override { profile::StoreSelected().store(true); }

  std::shared_ptr<CacheFile> open() { return CacheFile::Open(path_); }

  // Writes raw entries beside the cache file's own API (the file must not be open).
  void putRaw(std::string_view bucket, const std::vector<std::pair<std::string, std::string>>& entries) {
    // ASSERT macros return from the enclosing function, so a failure here ends only this helper
    // and the calling test goes on.
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().message();
    auto r = (*s)->Batch([&](WriteTx& tx) -> Result<void> {
      if (auto c = tx.CreateBucketIfNotExists(bucket); !c) return c;
      for (const auto& [k, v] : entries) {
        if (auto p = tx.Put(bucket, k, v); !p) return p;
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  // The buckets of a closed file.
  std::vector<std::string> bucketsOnDisk() {
    std::vector<std::string> out;
    auto s = Store::Open(path_);
    // EXPECT followed by a plain return is used because ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(s);
    if (!s) return out;
    (void)(*s)->View([&](ReadTx& tx) -> Result<void> {
      // Buckets are probed by name in this fixed order, so one with any other name would not be
      // noticed.
      for (auto b : {kBucketSelected, kBucketFakeip, kBucketFakeip6, kBucketETag, kBucketSubscriptionInfo, kBucketStorage}) {
        if (tx.BucketExists(b)) out.emplace_back(b);
      }
      return {};
    });
    return out;
  }

  // Probes with GetStorage, which deletes a record that does not decode, so calling this can
  // change the file. The result follows the order of the candidates, not that of the bucket.
  std::vector<std::string> storageKeys(CacheFile& f, std::initializer_list<std::string> candidates) {
    std::vector<std::string> out;
    for (const auto& k : candidates) {
      if (f.GetStorage(k)) out.push_back(k);
    }
    return out;
  }

  TempDir dir_;
  // The "home" directory does not exist at first, so opening the cache also has to create it. dir_
  // must stay declared above path_, which is initialized from it.
  std::string path_ = dir_.Join("home/cache.db");
};

TEST_F(CacheFileTest, FreshFileIsPrivateAndHasNoBuckets) {
  auto f = open();
  ASSERT_TRUE(f->HasDB());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the special mode bits along with the permissions, so a stray one would fail the
  // comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The file must be closed before bucketsOnDisk opens it a second time.
  ASSERT_TRUE(f->Close());
  EXPECT_TRUE(bucketsOnDisk().empty());
}

TEST_F(CacheFileTest, EachWriteMakesOnlyItsOwnBucket) {
  struct Case {
    std::string_view name;
    std::function<void(CacheFile&)> write;
    std::string_view bucket;
  };
  // An empty bucket name marks an operation that should leave the file without buckets.
  const Case cases[] = {
      {"selected", [](CacheFile& f) { f.SetSelected("g", "p"); }, kBucketSelected},
      {"etag", [](CacheFile& f) { f.SetETagWithHash("http://x/", {}); }, kBucketETag},
      {"subscriptioninfo", [](CacheFile& f) { f.SetSubscriptionInfo("p", "upload=1"); }, kBucketSubscriptionInfo},
      {"storage", [](CacheFile& f) { f.SetStorage("k", bytes(3)); }, kBucketStorage},
      {"fakeip", [](CacheFile& f) { f.FakeIpStore4().PutByHost("a.example", *IpAddr::Parse("198.18.0.4")); }, kBucketFakeip},
      {"fakeip6", [](CacheFile& f) { f.FakeIpStore6().PutByIP(*IpAddr::Parse("fc00::4"), "a.example"); }, kBucketFakeip6},
      // Deleting from or flushing a missing bucket makes nothing.
      {"delete_storage", [](CacheFile& f) { f.DeleteStorage("k"); }, ""},
      {"flush", [](CacheFile& f) { ASSERT_TRUE(f.FakeIpStore4().FlushFakeIP()); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, otherwise buckets made by earlier cases would show up in
    // the comparison.
    std::filesystem::remove_all(dir_.Join("home"));
    auto f = open();
    ASSERT_TRUE(f->HasDB());
    c.write(*f);
    ASSERT_TRUE(f->Close());
    const auto buckets = bucketsOnDisk();
    if (c.bucket.empty()) {
      EXPECT_TRUE(buckets.empty());
    } else {
      // Comparing the whole list shows that the expected bucket exists and also that none of the
      // other five was made.
      EXPECT_EQ(buckets, std::vector<std::string>{std::string(c.bucket)});
    }
  }
}

TEST_F(CacheFileTest, InvalidFileIsReplacedWithAFreshOne) {
  struct Case {
    std::string_view name;
    std::string content;
  };
  const Case cases[] = {
      {"garbage_pages", std::string(3 * 4096, '\x5a')},
      {"short_garbage", "not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An output stream does not create directories, so the test has to make the parent itself
    // before writing the bad content.
    std::filesystem::create_directories(dir_.Join("home"));
    { std::ofstream(path_, std::ios::trunc) << c.content; }
    LogCapture logs;
    auto f = open();
    ASSERT_TRUE(f->HasDB());
    EXPECT_EQ(logs.Count("[CacheFile] remove invalid cache file and create new one"), 1);
    // A write and a read show that the replacement is a working database, not just a file that
    // opened.
    f->SetSubscriptionInfo("p", "info");
    EXPECT_EQ(f->GetSubscriptionInfo("p"), "info");
    ASSERT_TRUE(f->Close());
    std::filesystem::remove_all(dir_.Join("home"));
  }
}

TEST_F(CacheFileTest, LockedFileLeavesTheCacheInactive) {
  // The holder stays open to the end of the test, which keeps the file locked against the second
  // open.
  auto holder = open();
  ASSERT_TRUE(holder->HasDB());
  holder->SetSubscriptionInfo("p", "kept");

  LogCapture logs;
  // The short timeout keeps the test quick; the open has to wait it out before giving up.
  auto f = CacheFile::Open(path_, StoreOptions{.lock_timeout = std::chrono::milliseconds(100)});
  EXPECT_FALSE(f->HasDB());
  EXPECT_EQ(logs.Count("[CacheFile] can't open cache file: timeout"), 1);

  // Every operation does nothing or finds nothing, and reports no failure.
  f->SetSelected("g", "p");
  EXPECT_EQ(f->SelectedMap(), std::nullopt);
  f->SetSubscriptionInfo("p", "lost");
  EXPECT_EQ(f->GetSubscriptionInfo("p"), "");
  f->SetETagWithHash("u", EtagWithHash{{}, "e", {}});
  EXPECT_EQ(f->GetETagWithHash("u"), EtagWithHash{});
  f->SetStorage("k", bytes(1));
  EXPECT_EQ(f->GetStorage("k"), std::nullopt);
  f->DeleteStorage("k");
  auto fake = f->FakeIpStore4();
  fake.PutByHost("a", *IpAddr::Parse("1.2.3.4"));
  EXPECT_EQ(fake.GetByHost("a"), std::nullopt);
  EXPECT_EQ(fake.GetByIP(*IpAddr::Parse("1.2.3.4")), std::nullopt);
  EXPECT_TRUE(fake.FlushFakeIP());
  EXPECT_TRUE(f->Close());
  // The capture began before the open, so a count of one also proves that none of the calls above
  // logged a warning.
  EXPECT_TRUE(logs.Lines(log::LogLevel::Warning).size() == 1) << "only the open failure is logged";
  // The holder still reads its own value, so neither the failed open nor the dropped write of
  // "lost" touched the file.
  EXPECT_EQ(holder->GetSubscriptionInfo("p"), "kept");
}

TEST_F(CacheFileTest, EverythingSurvivesAReopen) {
  common::utils::HashType hash;
  // The text is 32 hex digits, that is, 16 bytes of hash.
  ASSERT_TRUE(hash.UnmarshalText("00112233445566778899aabbccddeeff"));
  const EtagWithHash etag{hash, "W/\"1\"", WallTime(seconds(1'700'000'123))};
  {
    auto f = open();
    f->SetSelected("Proxy", "node-1");
    f->SetETagWithHash("https://example.com/sub", etag);
    f->SetSubscriptionInfo("sub", "upload=1; download=2; total=3; expire=4");
    f->SetStorage("ui", std::vector<uint8_t>{'{', '}'});
    f->FakeIpStore4().PutByHost("a.example", *IpAddr::Parse("198.18.0.4"));
    // Closing here releases the file for the second open, so the values below are read by a new
    // CacheFile object.
    ASSERT_TRUE(f->Close());
  }
  auto f = open();
  EXPECT_EQ(f->SelectedMap(), (std::map<std::string, std::string>{{"Proxy", "node-1"}}));
  EXPECT_EQ(f->GetETagWithHash("https://example.com/sub"), etag);
  EXPECT_EQ(f->GetSubscriptionInfo("sub"), "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(f->GetStorage("ui"), (std::vector<uint8_t>{'{', '}'}));
  EXPECT_EQ(f->FakeIpStore4().GetByHost("a.example"), IpAddr::Parse("198.18.0.4"));
  // The same host is absent from the IPv6 store, as the pair was written only to the IPv4 bucket.
  EXPECT_EQ(f->FakeIpStore6().GetByHost("a.example"), std::nullopt);
}

TEST_F(CacheFileTest, SelectionsObeyTheStoreSelectedSwitch) {
  auto f = open();
  f->SetSelected("b-group", "x");
  f->SetSelected("a-group", "y");
  f->SetSelected("b-group", "z");
  // The second write to "b-group" replaced the first, and the map lists the groups in key order
  // although "b-group" was written first.
  EXPECT_EQ(f->SelectedMap(), (std::map<std::string, std::string>{{"a-group", "y"}, {"b-group", "z"}}));

  profile::StoreSelected().store(false);
  EXPECT_EQ(f->SelectedMap(), std::nullopt) << "entries exist, but the switch is off";
  f->SetSelected("c-group", "w");
  profile::StoreSelected().store(true);
  // The selection made while the switch was off was dropped, not held back: "c-group" is missing
  // after the switch is on again, and the earlier entries are intact.
  EXPECT_EQ(f->SelectedMap(), (std::map<std::string, std::string>{{"a-group", "y"}, {"b-group", "z"}}));
}

TEST_F(CacheFileTest, UndecodableETagGivesWhatDecoded) {
  // "Hash" decodes, "ETag" decodes, "Time" holds a string: the first two are kept.
  std::string partial = "\x83\xa4" "Hash" "\xc4\x10" + std::string(16, '\x01') + "\xa4" "ETag" "\xa1" "e" "\xa4" "Time" "\xa1" "x";
  putRaw(kBucketETag, {{"u1", partial}, {"u2", "\xc1"}});
  auto f = open();
  const auto got = f->GetETagWithHash("u1");
  EXPECT_EQ(got.ETag, "e");
  EXPECT_EQ(got.Hash.String(), "01010101010101010101010101010101");
  // The field that failed to decode keeps its default, as do the fields of a record in which
  // nothing decodes.
  EXPECT_EQ(got.Time, WallTime{});
  EXPECT_EQ(f->GetETagWithHash("u2"), EtagWithHash{});
  EXPECT_EQ(f->GetETagWithHash("missing"), EtagWithHash{});
}

TEST_F(CacheFileTest, StorageKeyAndPayloadLimits) {
  struct Case {
    std::string_view name;
    size_t key_len;
    size_t data_len;
    bool stored;
    std::string_view warning;  // with "{key}" for the key
  };
  // Each limit is tried at its last accepted value and one past it: 64 and 65 bytes for the key,
  // 1048576 (1024 * 1024) and 1048577 for the payload.
  const Case cases[] = {
      {"key_64_bytes", 64, 10, true, ""},
      {"key_65_bytes", 65, 10, false, "[CacheFile] skip storage for key {key}: key exceeds 64 bytes"},
      {"payload_1MiB", 3, 1048576, true, ""},
      {"payload_1MiB_plus_1", 3, 1048577, false, "[CacheFile] skip storage for key {key}: payload exceeds 1048576 bytes"},
  };
  auto f = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key(c.key_len, 'k');
    LogCapture logs;
    f->SetStorage(key, bytes(c.data_len));
    EXPECT_EQ(f->GetStorage(key).has_value(), c.stored);
    const auto warnings = logs.Lines(log::LogLevel::Warning);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      std::string want(c.warning);
      // The 5 is the length of the placeholder "{key}", which gives way to the real key.
      want.replace(want.find("{key}"), 5, key);
      EXPECT_EQ(warnings, std::vector<std::string>{want});
    }
    // Needed between cases: both payload cases use the key "kkk", so data left from the accepted
    // one would make the refused one look stored.
    f->DeleteStorage(key);
  }
}

// Eviction: entries other than the new key, oldest first (equal times by key), until the new
// data and the rest fit 1 MiB and fewer than 16384 others remain.
TEST_F(CacheFileTest, StorageEvictsOldestUntilItFits) {
  constexpr size_t KiB = 1024;
  struct Entry {
    std::string key;
    size_t len;
    int64_t time;
  };
  struct Case {
    std::string_view name;
    std::vector<Entry> existing;
    std::string key;
    size_t len;
    // Listed in the order of eviction, because the log lines are compared in sequence.
    std::vector<std::string> evicted;
  };
  // With a limit of 1024 KiB: "evicts_several" starts at 900 + 1000 = 1900 and falls to 1500, 1300
  // and 900 as b, c and a go. "equal_times_by_key" starts at 1100 and drops x, the smaller key, to
  // reach 700. "rewrite_with_others" comes to exactly 900 + 124 = 1024, which still fits.
  const Case cases[] = {
      {"fits_no_eviction", {{"a", 300 * KiB, 1}, {"b", 300 * KiB, 2}}, "n", 400 * KiB, {}},
      {"600KiB_over_500KiB_evicts_oldest_until_it_fits",
       {{"old", 200 * KiB, 1}, {"mid", 200 * KiB, 2}, {"new", 100 * KiB, 3}}, "n", 600 * KiB, {"old"}},
      {"evicts_several", {{"a", 400 * KiB, 3}, {"b", 400 * KiB, 1}, {"c", 200 * KiB, 2}}, "n", 900 * KiB, {"b", "c", "a"}},
      {"equal_times_by_key", {{"y", 600 * KiB, 5}, {"x", 400 * KiB, 5}}, "n", 100 * KiB, {"x"}},
      {"rewrite_does_not_count_its_old_data", {{"n", 1024 * KiB, 1}}, "n", 1024 * KiB, {}},
      {"rewrite_with_others", {{"n", 900 * KiB, 1}, {"o", 124 * KiB, 2}}, "n", 900 * KiB, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Join("home"));
    std::vector<std::pair<std::string, std::string>> raw;
    for (const auto& e : c.existing) {
      // Records are encoded by hand so that each case can choose its times, which SetStorage would
      // take from the clock.
      raw.emplace_back(e.key, EncodeStorageData(StorageData{bytes(e.len), WallTime(seconds(e.time))}));
    }
    putRaw(kBucketStorage, raw);
    auto f = open();
    LogCapture logs;
    // The fill of 9 differs from the 1 used for existing entries, so the rewrite cases prove that
    // the data was replaced.
    f->SetStorage(c.key, bytes(c.len, 9));
    std::vector<std::string> want_logs;
    for (const auto& k : c.evicted) want_logs.push_back("[CacheFile] evict storage entry " + k + " to make room for " + c.key);
    EXPECT_EQ(logs.Lines(log::LogLevel::Info), want_logs);
    for (const auto& e : c.existing) {
      const bool evicted = std::find(c.evicted.begin(), c.evicted.end(), e.key) != c.evicted.end();
      // The written key is checked separately below, with its contents.
      if (e.key == c.key) continue;
      EXPECT_EQ(f->GetStorage(e.key).has_value(), !evicted) << e.key;
    }
    EXPECT_EQ(f->GetStorage(c.key), bytes(c.len, 9));
    ASSERT_TRUE(f->Close());
  }
}

// Starts with the bucket exactly full, at 16384 entries of one byte each, so the count limit is
// what forces the eviction and not the size limit.
TEST_F(CacheFileTest, StorageEntryCountLimitEvictsExactlyTheOldest) {
  std::vector<std::pair<std::string, std::string>> raw;
  for (size_t i = 0; i < kMaxStorageEntries; ++i) {
    // Times run backwards, so the oldest is the last key in byte order.
    raw.emplace_back(fmt::format("k{:05}", i),
                     EncodeStorageData(StorageData{bytes(1), WallTime(seconds(2'000'000 - static_cast<int64_t>(i)))}));
  }
  // A single raw write fills the bucket, where SetStorage would walk all the entries again on each
  // call.
  putRaw(kBucketStorage, raw);
  auto f = open();
  LogCapture logs;
  // There are 16384 other entries, which is not below the limit, so one has to go. The oldest is
  // k16383 with time 2000000 - 16383 = 1983617.
  f->SetStorage("fresh", bytes(1));
  EXPECT_EQ(logs.Lines(log::LogLevel::Info),
            std::vector<std::string>{"[CacheFile] evict storage entry k16383 to make room for fresh"});
  EXPECT_FALSE(f->GetStorage("k16383"));
  EXPECT_TRUE(f->GetStorage("k16382"));
  EXPECT_TRUE(f->GetStorage("k00000"));
  EXPECT_TRUE(f->GetStorage("fresh"));

  // Rewriting a present key does not count itself: nothing more is evicted.
  LogCapture again;
  // Now 16383 entries other than "fresh" remain, which is below the limit, so the loop has nothing
  // to do.
  f->SetStorage("fresh", bytes(2));
  EXPECT_TRUE(again.Lines(log::LogLevel::Info).empty());
}

TEST_F(CacheFileTest, StorageTimesComeFromTheProcessClock) {
  auto clock = std::make_shared<FakeClock>(WallTime(seconds(1000)));
  // The fake clock has to be in place before the first SetStorage, and it is advanced between
  // writes so that the three times differ.
  ScopedClock scoped(clock);
  auto f = open();
  f->SetStorage("first", bytes(600 * 1024));
  clock->Advance(seconds(1));
  f->SetStorage("second", bytes(300 * 1024));
  clock->Advance(seconds(1));
  // The first two entries make 900 KiB. The third would bring that to 1200, over 1024, so "first"
  // goes as the oldest and 600 KiB remain.
  f->SetStorage("third", bytes(300 * 1024));
  EXPECT_EQ(storageKeys(*f, {"first", "second", "third"}), (std::vector<std::string>{"second", "third"}));
}

TEST_F(CacheFileTest, CorruptStorageRecords) {
  putRaw(kBucketStorage, {{"bad", "\x92\x01"},
                          {"good", EncodeStorageData(StorageData{bytes(2), WallTime(seconds(1))})}});
  {
    auto f = open();
    LogCapture logs;
    // This read has two effects: it logs the one warning checked below, and it deletes the record.
    EXPECT_EQ(f->GetStorage("bad"), std::nullopt);
    const auto warnings = logs.Lines(log::LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("[CacheFile] read cache for key bad failed: ")) << warnings[0];
    EXPECT_EQ(f->GetStorage("good"), bytes(2));
    ASSERT_TRUE(f->Close());
  }
  // The read deleted it.
  std::vector<std::string> keys;
  {
    auto s = Store::Open(path_);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->View([&](ReadTx& tx) {
      // Looks at the raw bucket because GetStorage gives none for a bad record as well as for a
      // missing one, and could not show that the record is gone.
      return tx.ForEach(kBucketStorage, [&](std::string_view k, std::string_view) -> Result<void> {
        keys.emplace_back(k);
        return {};
      });
    }));
  }
  EXPECT_EQ(keys, std::vector<std::string>{"good"});

  // A corrupt entry met by SetStorage is dropped with a warning.
  putRaw(kBucketStorage, {{"worse", "\xc1"}});
  auto f = open();
  LogCapture logs;
  // The bad record has a different key from the one written, so it can only be met by the walk
  // over the bucket.
  f->SetStorage("new", bytes(1));
  const auto warnings = logs.Lines(log::LogLevel::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[CacheFile] drop corrupted storage entry worse: ")) << warnings[0];
  // "good" is still there: dropping a corrupt entry does not disturb its neighbours.
  EXPECT_EQ(storageKeys(*f, {"good", "new", "worse"}), (std::vector<std::string>{"good", "new"}));
}

// Stored data that is absent and data that is present but empty must stay apart: the first reads
// as none, the second as an empty vector.
TEST_F(CacheFileTest, NilStorageDataReadsAsNone) {
  auto f = open();
  f->SetStorage("nil", std::nullopt);
  f->SetStorage("empty", std::vector<uint8_t>{});
  EXPECT_EQ(f->GetStorage("nil"), std::nullopt);
  EXPECT_EQ(f->GetStorage("empty"), std::vector<uint8_t>{});
}

TEST_F(CacheFileTest, FakeIpValues) {
  struct Case {
    std::string_view name;
    std::string raw;  // the stored value under the host
    std::optional<IpAddr> want;
  };
  // Values with zero bytes are built with an explicit length, since a plain string literal would
  // end at the first zero.
  const Case cases[] = {
      {"four_bytes", std::string("\xc6\x12\x00\x04", 4), IpAddr::Parse("198.18.0.4")},
      {"sixteen_bytes", std::string("\xfc\x00", 2) + std::string(13, '\0') + "\x05", IpAddr::Parse("fc00::5")},
      {"mapped_stays_ipv6", std::string(10, '\0') + std::string("\xff\xff\x01\x02\x03\x04", 6), IpAddr::Parse("::ffff:1.2.3.4")},
      {"five_bytes", std::string("\x01\x02\x03\x04\x05", 5), std::nullopt},
      {"empty", "", std::nullopt},
  };
  std::vector<std::pair<std::string, std::string>> raw;
  // The case name doubles as the host name, so all values sit in one bucket and are looked up by
  // name.
  for (const auto& c : cases) raw.emplace_back(std::string(c.name), c.raw);
  putRaw(kBucketFakeip, raw);
  auto f = open();
  auto store = f->FakeIpStore4();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = store.GetByHost(c.name);
    EXPECT_EQ(got, c.want);
    if (got && c.want) {
      // Checks the address family as well, which for the mapped case means that it must still
      // count as IPv6.
      EXPECT_EQ(got->Is6(), c.want->Is6());
    }
  }
  EXPECT_EQ(store.GetByHost("absent"), std::nullopt);
}

TEST_F(CacheFileTest, FakeIpPairsAndDelete) {
  auto f = open();
  auto store = f->FakeIpStore4();
  const auto ip = *IpAddr::Parse("198.18.0.4");
  const auto other = *IpAddr::Parse("198.18.0.5");
  // The two directions are separate entries, so a complete pair takes two puts.
  store.PutByIP(ip, "a.example");
  store.PutByHost("a.example", ip);
  store.PutByIP(other, "b.example");
  store.PutByHost("b.example", other);
  EXPECT_EQ(store.GetByIP(ip), "a.example");
  EXPECT_EQ(store.GetByIP(*IpAddr::Parse("198.18.0.9")), std::nullopt);

  // Given only the address, the delete must also find and remove the host entry.
  store.DelByIP(ip);
  EXPECT_EQ(store.GetByIP(ip), std::nullopt);
  EXPECT_EQ(store.GetByHost("a.example"), std::nullopt);

  // No entry for the address: nothing else goes.
  store.DelByIP(*IpAddr::Parse("198.18.0.9"));
  EXPECT_EQ(store.GetByIP(other), "b.example");
  EXPECT_EQ(store.GetByHost("b.example"), other);

  // The IPv6 bucket is separate.
  EXPECT_EQ(f->FakeIpStore6().GetByIP(other), std::nullopt);

  ASSERT_TRUE(store.FlushFakeIP());
  EXPECT_EQ(store.GetByIP(other), std::nullopt);
  EXPECT_EQ(store.GetByHost("b.example"), std::nullopt);
  ASSERT_TRUE(store.FlushFakeIP()) << "flushing a missing bucket succeeds";
  // Flushing removed the bucket itself, so this put has to create it again.
  store.PutByHost("c.example", other);
  EXPECT_EQ(store.GetByHost("c.example"), other);
}

TEST_F(CacheFileTest, ConcurrentFakeIpWritersAllLand) {
  auto f = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The lambda holds f by value, so each thread shares ownership of the file. Each also makes
    // its own FakeIpStore, and the threads meet only at the database.
    threads.emplace_back([f, t] {
      auto store = f->FakeIpStore4();
      for (int i = 0; i < 40; ++i) {
        // The thread number and the loop index are both part of the address, giving 8 * 40 = 320
        // different keys; a lost write cannot be hidden by another one.
        const auto ip = IpAddr::V4(std::array<uint8_t, 4>{10, static_cast<uint8_t>(t), 0, static_cast<uint8_t>(i)});
        store.PutByIP(ip, fmt::format("h{}-{}", t, i));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto store = f->FakeIpStore4();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 40; ++i) {
      const auto ip = IpAddr::V4(std::array<uint8_t, 4>{10, static_cast<uint8_t>(t), 0, static_cast<uint8_t>(i)});
      ASSERT_EQ(store.GetByIP(ip), fmt::format("h{}-{}", t, i));
    }
  }
}

TEST_F(CacheFileTest, RunDoesTheCallOnTheBlockingPool) {
  auto f = open();
  f->SetSubscriptionInfo("p", "info");
  Runtime rt(1);
  // Records which thread the runtime's executor runs coroutines on, to compare with the thread
  // that ran the call.
  const auto io_thread = RunSync(rt.executor(), []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  // The function returns its own thread id beside the data, so one call shows both that the result
  // comes back and where it was produced.
  auto [info, thread] = RunSync(rt.executor(), f->Run([](CacheFile& file) {
    return std::make_pair(file.GetSubscriptionInfo("p"), std::this_thread::get_id());
  }));
  EXPECT_EQ(info, "info");
  EXPECT_NE(thread, io_thread);
}

TEST(CacheTest, OneFileInTheDataDirectoryForTheProcess) {
  TempDir dir;
  // Must come before the first Cache() in this process, as that call fixes the path for good.
  constant::Path().SetHomeDir(dir.Path());
  // The vector has its full size before the threads start, so each writes only its own slot and no
  // lock is needed.
  std::vector<std::shared_ptr<CacheFile>> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = Cache(); });
  for (auto& t : threads) t.join();
  // Equal pointers mean that the racing first calls all received the one object that was opened.
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_TRUE(seen[0]->HasDB());
  EXPECT_EQ(seen[0]->Path(), dir.Join("cache.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("cache.db")));
  // The closed object remains what Cache() returns for the rest of the process, so a later test
  // here could not count on a working database from it.
  EXPECT_TRUE(seen[0]->Close());
}

}  // namespace
}  // namespace lunvo::component::cachefile
