#pragma once
// CacheFile: the engine's one persistent key/value file, "cache.db" in the data directory.
// It keeps what should survive a restart of the core: the proxy chosen in each selector group
// ("selected"), the fake-IP pairs and cursor ("fakeip", "fakeip6"), the ETags of downloaded
// provider contents ("etag"), the subscription information of proxy providers
// ("subscriptioninfo") and the blobs the REST controller stores ("storage"). A bucket is made
// by the first write into it.
//
// When the file could not be opened the CacheFile has no database for the rest of the
// process: every write does nothing and every read finds nothing. Write failures are logged
// and otherwise ignored (FlushFakeIP returns its error instead).
//
// Every operation blocks on file I/O; any thread may call any of them. Coroutines go through
// Run, which does the call on the blocking pool.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/async.h"
#include "common/base/error.h"
#include "common/base/netip.h"
#include "component/profile/cachefile/records.h"
#include "component/profile/cachefile/store.h"

namespace lunvo::component::cachefile {

inline constexpr std::string_view kBucketSelected = "selected";
inline constexpr std::string_view kBucketFakeip = "fakeip";
inline constexpr std::string_view kBucketFakeip6 = "fakeip6";
inline constexpr std::string_view kBucketETag = "etag";
inline constexpr std::string_view kBucketSubscriptionInfo = "subscriptioninfo";
inline constexpr std::string_view kBucketStorage = "storage";

inline constexpr size_t kMaxStorageKeyLen = 64;
inline constexpr size_t kMaxStorageSize = 1024 * 1024;
inline constexpr size_t kMaxStorageEntries = 16384;

class FakeIpStore;

class CacheFile : public std::enable_shared_from_this<CacheFile> {
public:
  // Opens (or creates, 0600) the file at path. A file that is not a database of this kind is
  // removed and made afresh ("[CacheFile] remove invalid cache file and create new one"); any
  // other failure, such as a lock another process keeps past options.lock_timeout, is logged
  // as "[CacheFile] can't open cache file: ..." and gives a CacheFile without a database.
  static std::shared_ptr<CacheFile> Open(const std::string& path, const StoreOptions& options = {});

  bool HasDB() const { return store_ != nullptr; }
  // The database file's path (also when it could not be opened).
  const std::string& Path() const { return path_; }

  // Group selections; both obey the store-selected switch (profile::StoreSelected()).
  void SetSelected(std::string_view group, std::string_view proxy);
  // none when the switch is off or there is no database; else every entry in key order.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(std::string_view url, const EtagWithHash& record);
  // An empty record when absent; an undecodable record gives what decoded before the fault.
  EtagWithHash GetETagWithHash(std::string_view url);

  void SetSubscriptionInfo(std::string_view name, std::string_view info);
  std::string GetSubscriptionInfo(std::string_view name);

  // Stores data under key unless the key is over 64 bytes or the data over 1 MiB (a warning
  // names the limit). Older entries are evicted, oldest first (equal times by key), until the
  // bucket holds at most 16384 entries and 1 MiB of data with the new one; entries that do not
  // decode are dropped on the way.
  void SetStorage(std::string_view key, std::optional<std::vector<uint8_t>> data);
  // The stored data; none without a database, bucket or entry, or when the record does not
  // decode (it is then deleted).
  std::optional<std::vector<uint8_t>> GetStorage(std::string_view key);
  void DeleteStorage(std::string_view key);

  // The fake-IP stores of the IPv4 and IPv6 pools.
  FakeIpStore FakeIpStore4();
  FakeIpStore FakeIpStore6();

  // Closes the database; nothing in the engine calls it but tests.
  Result<void> Close();

  // Runs fn(*this) on the blocking pool of the awaiting coroutine's runtime and gives its
  // result; the call runs to its end even when the awaiter is cancelled.
  template <typename F>
  Task<std::invoke_result_t<F&, CacheFile&>> Run(F fn) {
    return RunBlocking(bound<F>{shared_from_this(), std::move(fn)});
  }

private:
  friend class FakeIpStore;
  template <typename F>
  struct bound {
    std::shared_ptr<CacheFile> self;
    F fn;
    auto operator()() { return fn(*self); }
  };

  CacheFile(std::string path, std::unique_ptr<Store> store) : path_(std::move(path)), store_(std::move(store)) {}
  void logWriteError(const Error& err) const;

  const std::string path_;
  const std::unique_ptr<Store> store_;  // null when the file could not be opened
};

// The process's cache file: "cache.db" in the data directory, opened by the first call (once,
// also under concurrent first calls); later calls return the same object.
std::shared_ptr<CacheFile> Cache();

// One fake-IP bucket of a cache file. Both directions share the bucket: host name -> address
// bytes (4 for IPv4, 16 for IPv6) and address bytes -> host name. Without a database reads
// find nothing and writes do nothing.
class FakeIpStore {
public:
  FakeIpStore(std::shared_ptr<CacheFile> file, std::string bucket)
      : file_(std::move(file)), bucket_(std::move(bucket)) {}

  // 4 stored bytes give an IPv4 address, 16 an IPv6 one (never unmapped); other lengths are
  // not found.
  std::optional<IpAddr> GetByHost(std::string_view host);
  void PutByHost(std::string_view host, const IpAddr& ip);
  std::optional<std::string> GetByIP(const IpAddr& ip);
  void PutByIP(const IpAddr& ip, std::string_view host);
  // Removes the address entry and the host entry it names, in one write.
  void DelByIP(const IpAddr& ip);
  // Drops the whole bucket; the write's error is returned, not logged.
  Result<void> FlushFakeIP();

  // Every entry of the bucket as stored, in key order (none without a database or bucket).
  Result<std::vector<std::pair<std::string, std::string>>> Entries();
  // Sets each key to its value, or deletes it when the value is none, in one write; the
  // write's error is returned, not logged.
  Result<void> Write(const std::map<std::string, std::optional<std::string>, std::less<>>& changes);
  // An address as the bucket stores it, as a key or as a value: its 4 or 16 bytes.
  static std::string Encode(const IpAddr& ip);

  const std::string& Bucket() const { return bucket_; }
  const std::shared_ptr<CacheFile>& File() const { return file_; }

private:
  std::shared_ptr<CacheFile> file_;
  std::string bucket_;
};

}  // namespace lunvo::component::cachefile
