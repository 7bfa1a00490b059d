/*
 * Reads and writes the cache buckets through one Store, which CacheFile owns and FakeIpStore
 * reaches through its shared file_ pointer. Writes create their bucket and put the value inside a
 * single Batch callback, so both belong to the same write; reads run in a View callback that
 * copies what it finds into a local before returning. A null store_ is the sign of a file that
 * could not be opened, and operations test it before doing any work. Storage entries take a longer
 * path, in which a write also walks the bucket, drops records that do not decode and evicts old
 * ones.
 */
#include "component/profile/cachefile/cachefile.h"

#include <cstdio>
#include <mutex>

#include <algorithm>

#include "common/base/clock.h"
#include "component/profile/profile.h"
#include "constant/path.h"
#include "log/log.h"

namespace lunvo::component::cachefile {
namespace {

// Gives a view of the same memory, not a copy, so the bytes must outlive it. Writers therefore
// copy the result into a string before starting a Batch.
std::string_view bytesView(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A record without data counts as 0 bytes, so it weighs on the entry limit but not on the size
// limit.
size_t dataLen(const StorageData& d) { return d.Data ? d.Data->size() : 0; }

// Only the address of this constant matters: GetStorage attaches it to decode errors and looks for
// it again, so the value is never read.
const int kCorruptRecordTag = 0;

}  // namespace

// Failure never yields a null pointer: the caller gets an object whose store_ is null. A file is
// deleted only when the store reports it as invalid; a lock timeout, for instance, leaves the file
// alone because another process may be using it.
std::shared_ptr<CacheFile> CacheFile::Open(const std::string& path, const StoreOptions& options) {
  auto store = Store::Open(path, options);
  if (!store && IsInvalidFileError(store.error())) {
    if (std::remove(path.c_str()) != 0) {
      // The store still holds the first open error here, so a failed removal goes on to the
      // general failure branch below and that error is logged as well.
      log::Warnln("[CacheFile] remove invalid cache file error: {}", SysError("remove " + path, errno).message());
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      store = Store::Open(path, options);
    }
  }
  if (!store) {
    log::Warnln("[CacheFile] can't open cache file: {}", store.error().message());
    // The constructor is private, which rules out make_shared; the object must still be owned by a
    // shared_ptr for shared_from_this to work later.
    return std::shared_ptr<CacheFile>(new CacheFile(path, nullptr));
  }
  return std::shared_ptr<CacheFile>(new CacheFile(path, std::move(*store)));
}

// The result of the first call is kept whatever it is, so a failed open is not tried again. The
// home directory must be set before that call, as the path is computed only once.
std::shared_ptr<CacheFile> Cache() {
  static std::once_flag once;
  static std::shared_ptr<CacheFile> file;
  std::call_once(once, [] { file = CacheFile::Open(constant::JoinPath({constant::Path().HomeDir(), "cache.db"})); });
  return file;
}

void CacheFile::logWriteError(const Error& err) const {
  log::Warnln("[CacheFile] write cache to {} failed: {}", path_, err.message());
}

void CacheFile::SetSelected(std::string_view group, std::string_view proxy) {
  if (!profile::StoreSelected().load() || !store_) return;
  auto r = store_->Batch([&](WriteTx& tx) -> Result<void> {
    if (auto c = tx.CreateBucketIfNotExists(kBucketSelected); !c) return c;
    return tx.Put(kBucketSelected, group, proxy);
  });
  if (!r) logWriteError(r.error());
}

// The outcome of the View is dropped, so a failed read gives the entries gathered so far, perhaps
// an empty map. An empty map thus differs from none, which means the switch is off or there is no
// database.
std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!profile::StoreSelected().load() || !store_) return std::nullopt;
  std::map<std::string, std::string> out;
  (void)store_->View([&](ReadTx& tx) {
    return tx.ForEach(kBucketSelected, [&](std::string_view k, std::string_view v) -> Result<void> {
      out.emplace(k, v);
      return {};
    });
  });
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& record) {
  if (!store_) return;
  const std::string bytes = EncodeEtagWithHash(record);
  auto r = store_->Batch([&](WriteTx& tx) -> Result<void> {
    if (auto c = tx.CreateBucketIfNotExists(kBucketETag); !c) return c;
    return tx.Put(kBucketETag, url, bytes);
  });
  if (!r) logWriteError(r.error());
}

// Decoding writes straight into the record that is returned, which is how the fields read before a
// fault survive.
EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  EtagWithHash record;
  if (!store_) return record;
  (void)store_->View([&](ReadTx& tx) -> Result<void> {
    auto v = tx.Get(kBucketETag, url);
    // The lookup has two layers: v is false when the read failed, and *v is empty when there is no
    // such entry. Both leave the record as it was.
    if (v && *v) (void)DecodeEtagWithHash(**v, record);
    return {};
  });
  return record;
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view info) {
  if (!store_) return;
  auto r = store_->Batch([&](WriteTx& tx) -> Result<void> {
    if (auto c = tx.CreateBucketIfNotExists(kBucketSubscriptionInfo); !c) return c;
    return tx.Put(kBucketSubscriptionInfo, name, info);
  });
  if (!r) logWriteError(r.error());
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
  std::string info;
  if (!store_) return info;
  (void)store_->View([&](ReadTx& tx) -> Result<void> {
    auto v = tx.Get(kBucketSubscriptionInfo, name);
    if (v && *v) info.assign(**v);
    return {};
  });
  return info;
}

// Both limits are checked before any database work, so a refused call leaves an older value under
// the same key in place.
void CacheFile::SetStorage(std::string_view key, std::optional<std::vector<uint8_t>> data) {
  if (!store_) return;
  if (key.size() > kMaxStorageKeyLen) {
    log::Warnln("[CacheFile] skip storage for key {}: key exceeds {} bytes", key, kMaxStorageKeyLen);
    return;
  }
  // The length has to be taken now, because the data is moved into the record below.
  const size_t new_len = data ? data->size() : 0;
  if (new_len > kMaxStorageSize) {
    log::Warnln("[CacheFile] skip storage for key {}: payload exceeds {} bytes", key, kMaxStorageSize);
    return;
  }
  // The timestamp is fixed here, from the process clock, and is what later calls sort by when they
  // choose entries to evict.
  const std::string bytes = EncodeStorageData(StorageData{std::move(data), ProcessClock().Wall()});

  auto r = store_->Batch([&](WriteTx& tx) -> Result<void> {
    if (auto c = tx.CreateBucketIfNotExists(kBucketStorage); !c) return c;
    std::vector<storageEntry> entries;
    std::vector<std::string> corrupt;
    size_t total = 0;
    size_t count = 0;
    auto walked = tx.ForEach(kBucketStorage, [&](std::string_view k, std::string_view v) -> Result<void> {
      StorageData d;
      if (auto dec = DecodeStorageData(v, d); !dec) {
        log::Warnln("[CacheFile] drop corrupted storage entry {}: {}", k, dec.error().message());
        // Keys are only collected during the walk and deleted after it, so the bucket does not
        // change while it is being iterated. Returning success keeps one bad record from ending
        // the walk.
        corrupt.emplace_back(k);
        return {};
      }
      // The entry about to be overwritten is left out of the totals and the candidates: its old
      // data does not use up room, and it cannot be evicted for itself.
      if (k != key) {
        total += dataLen(d);
        ++count;
        entries.push_back(storageEntry{std::string(k), std::move(d)});
      }
      return {};
    });
    if (!walked) return walked;
    for (const auto& k : corrupt) {
      if (auto d = tx.Delete(kBucketStorage, k); !d) return d;
    }
    // The key breaks ties between equal times, which makes the order of eviction predictable.
    std::sort(entries.begin(), entries.end(), [](const storageEntry& a, const storageEntry& b) {
      if (a.Data.Time != b.Data.Time) return a.Data.Time < b.Data.Time;
      return a.Key < b.Key;
    });
    // Example: 600 KiB of new data beside others of 200, 200 and 100 KiB makes 1100 KiB, over the
    // 1024 KiB limit; evicting the oldest 200 leaves 900 and the loop stops. The count test uses
    // >= because the new entry still has to be added to the others.
    for (auto it = entries.begin(); it != entries.end() && (new_len + total > kMaxStorageSize || count >= kMaxStorageEntries); ++it) {
      if (auto d = tx.Delete(kBucketStorage, it->Key); !d) return d;
      log::Infoln("[CacheFile] evict storage entry {} to make room for {}", it->Key, key);
      total -= dataLen(it->Data);
      --count;
    }
    return tx.Put(kBucketStorage, key, bytes);
  });
  if (!r) logWriteError(r.error());
}

// A missing entry is a quiet none, while a failed read or decode is logged first. A record stored
// without data is found but also reads as none.
std::optional<std::vector<uint8_t>> CacheFile::GetStorage(std::string_view key) {
  if (!store_) return std::nullopt;
  StorageData d;
  bool found = false;
  auto r = store_->View([&](ReadTx& tx) -> Result<void> {
    auto v = tx.Get(kBucketStorage, key);
    if (!v) return Fail(v.error());
    if (!*v) return {};
    if (auto dec = DecodeStorageData(**v, d); !dec) {
      // The tag marks this error as a bad record, so that the code after the View can tell it from
      // a failed read, which must not cost the entry.
      return Fail(Error::Tagged(dec.error().message(), &kCorruptRecordTag, dec.error()));
    }
    found = true;
    return {};
  });
  if (!r) {
    log::Warnln("[CacheFile] read cache for key {} failed: {}", key, r.error().message());
    // The delete is a write of its own, so it waits until the read transaction has ended.
    if (r.error().FindTag(&kCorruptRecordTag)) DeleteStorage(key);
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  return std::move(d.Data);
}

// The bucket test comes first so that deleting from a missing bucket is a success and does not
// create one.
void CacheFile::DeleteStorage(std::string_view key) {
  if (!store_) return;
  auto r = store_->Batch([&](WriteTx& tx) -> Result<void> {
    if (!tx.BucketExists(kBucketStorage)) return {};
    return tx.Delete(kBucketStorage, key);
  });
  if (!r) log::Warnln("[CacheFile] delete cache from {} failed: {}", path_, r.error().message());
}

// The returned store shares ownership of this object, so it stays usable after the caller lets go
// of its own pointer.
FakeIpStore CacheFile::FakeIpStore4() { return FakeIpStore(shared_from_this(), std::string(kBucketFakeip)); }
FakeIpStore CacheFile::FakeIpStore6() { return FakeIpStore(shared_from_this(), std::string(kBucketFakeip6)); }

// store_ stays set after closing, so HasDB still returns true.
Result<void> CacheFile::Close() {
  if (!store_) return {};
  return store_->Close();
}

std::optional<IpAddr> FakeIpStore::GetByHost(std::string_view host) {
  if (!file_->store_) return std::nullopt;
  std::optional<IpAddr> ip;
  (void)file_->store_->View([&](ReadTx& tx) -> Result<void> {
    auto v = tx.Get(bucket_, host);
    if (!v || !*v) return {};
    const auto b = std::span(reinterpret_cast<const uint8_t*>((*v)->data()), (*v)->size());
    // FromSlice keeps 16 bytes as IPv6 even when they hold a mapped IPv4 address.
    if (b.size() == 4 || b.size() == 16) ip = IpAddr::FromSlice(b);
    return {};
  });
  return ip;
}

void FakeIpStore::PutByHost(std::string_view host, const IpAddr& ip) {
  if (!file_->store_) return;
  const std::string value(bytesView(ip.Bytes()));
  auto r = file_->store_->Batch([&](WriteTx& tx) -> Result<void> {
    if (auto c = tx.CreateBucketIfNotExists(bucket_); !c) return c;
    return tx.Put(bucket_, host, value);
  });
  if (!r) file_->logWriteError(r.error());
}

// An invalid address is turned away before the lookup, as it gives no usable key.
std::optional<std::string> FakeIpStore::GetByIP(const IpAddr& ip) {
  if (!file_->store_ || !ip.IsValid()) return std::nullopt;
  std::optional<std::string> host;
  (void)file_->store_->View([&](ReadTx& tx) -> Result<void> {
    auto v = tx.Get(bucket_, bytesView(ip.Bytes()));
    if (v && *v) host.emplace(**v);
    return {};
  });
  return host;
}

// Writes one direction only; a full pair needs PutByHost as well.
void FakeIpStore::PutByIP(const IpAddr& ip, std::string_view host) {
  if (!file_->store_) return;
  const std::string key(bytesView(ip.Bytes()));
  auto r = file_->store_->Batch([&](WriteTx& tx) -> Result<void> {
    if (auto c = tx.CreateBucketIfNotExists(bucket_); !c) return c;
    return tx.Put(bucket_, key, host);
  });
  if (!r) file_->logWriteError(r.error());
}

// The host name must be read before the address entry is deleted, since that entry is the only
// link from the address to the host.
void FakeIpStore::DelByIP(const IpAddr& ip) {
  if (!file_->store_) return;
  const std::string key(bytesView(ip.Bytes()));
  auto r = file_->store_->Batch([&](WriteTx& tx) -> Result<void> {
    if (auto c = tx.CreateBucketIfNotExists(bucket_); !c) return c;
    std::string host;
    if (!key.empty()) {
      auto v = tx.Get(bucket_, key);
      if (!v) return Fail(v.error());
      if (*v) host.assign(**v);
    }
    auto result = key.empty() ? Result<void>{} : tx.Delete(bucket_, key);
    // The host entry goes too, whatever address it holds by now.
    if (!host.empty()) result = tx.Delete(bucket_, host);
    return result;
  });
  if (!r) file_->logWriteError(r.error());
}

Result<void> FakeIpStore::FlushFakeIP() {
  if (!file_->store_) return {};
  return file_->store_->Batch([&](WriteTx& tx) -> Result<void> {
    if (!tx.BucketExists(bucket_)) return {};
    return tx.DeleteBucket(bucket_);
  });
}

// Unlike the single lookups, this reports a failed read to the caller instead of passing it off as
// an empty bucket.
Result<std::vector<std::pair<std::string, std::string>>> FakeIpStore::Entries() {
  std::vector<std::pair<std::string, std::string>> out;
  if (!file_->store_) return out;
  auto r = file_->store_->View([&](ReadTx& tx) -> Result<void> {
    return tx.ForEach(bucket_, [&](std::string_view k, std::string_view v) -> Result<void> {
      out.emplace_back(k, v);
      return {};
    });
  });
  if (!r) return Fail(r.error());
  return out;
}

// An empty set of changes returns before the Batch, so it does not create the bucket. The first
// put or delete that fails ends the loop, and its error is handed to the Batch.
Result<void> FakeIpStore::Write(const std::map<std::string, std::optional<std::string>, std::less<>>& changes) {
  if (!file_->store_ || changes.empty()) return {};
  return file_->store_->Batch([&](WriteTx& tx) -> Result<void> {
    if (auto c = tx.CreateBucketIfNotExists(bucket_); !c) return c;
    for (const auto& [key, value] : changes) {
      // Empty keys are skipped without an error, and the remaining changes still go in.
      if (key.empty()) continue;
      auto r = value ? tx.Put(bucket_, key, *value) : tx.Delete(bucket_, key);
      if (!r) return r;
    }
    return {};
  });
}

std::string FakeIpStore::Encode(const IpAddr& ip) { return std::string(bytesView(ip.Bytes())); }

}  // namespace lunvo::component::cachefile
