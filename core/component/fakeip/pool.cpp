#include "component/fakeip/pool.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "log/log.h"

#include "common/base/strings.h"

namespace lunvo::component::fakeip {
namespace {

// The highest address of the range: every host bit set.
IpAddr lastOf(const Prefix& masked) {
  const auto bytes = masked.Addr().Bytes();
  std::array<uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  const int len = masked.Addr().BitLen();
  for (int bit = masked.Bits(); bit < len; ++bit) b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return IpAddr::FromSlice(std::span<const uint8_t>(b.data(), static_cast<size_t>(len / 8)));
}

// Plain functions with by-value parameters, so the coroutine frame keeps the pool alive.
Task<IpAddr> lookupInline(std::shared_ptr<Pool> pool, std::string host) { co_return pool->Lookup(host); }
Task<std::optional<std::string>> lookBackInline(std::shared_ptr<Pool> pool, IpAddr ip) {
  co_return pool->LookBack(ip);
}

class CachefileBacking final : public Backing {
public:
  explicit CachefileBacking(cachefile::FakeIpStore store) : store_(std::move(store)) {}
  Result<std::vector<std::pair<std::string, std::string>>> Entries() override { return store_.Entries(); }
  Result<void> Write(const Changes& changes) override { return store_.Write(changes); }
  Result<void> Drop() override { return store_.FlushFakeIP(); }

private:
  cachefile::FakeIpStore store_;
};

// One queue per bucket of a cache file, shared by the pools that write there (the pool of the
// running configuration and the one of the configuration replacing it).
std::shared_ptr<WriteBehind> writerFor(cachefile::FakeIpStore store, boost::asio::thread_pool& blocking) {
  static std::mutex mu;
  static std::map<std::pair<const cachefile::CacheFile*, std::string>, std::weak_ptr<WriteBehind>> writers;
  std::lock_guard lk(mu);
  std::erase_if(writers, [](const auto& e) { return e.second.expired(); });
  auto key = std::make_pair(store.File().get(), store.Bucket());
  if (auto w = writers[key].lock()) return w;
  auto w = std::make_shared<WriteBehind>(std::make_shared<CachefileBacking>(std::move(store)), blocking);
  writers[key] = w;
  return w;
}

std::optional<IpAddr> decodeIP(std::string_view b) {
  if (b.size() != 4 && b.size() != 16) return std::nullopt;
  return IpAddr::FromSlice(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

}  // namespace

const Error& ErrInvalidRange() {
  static const Error& e = *new Error(Error::New("ipnet don't have valid ip"));
  return e;
}

Result<std::shared_ptr<Pool>> Pool::New(const Options& options) {
  if (!options.IPNet.IsValid()) return Fail(ErrInvalidRange());
  const Prefix masked = options.IPNet.Masked();
  const IpAddr gateway = masked.Addr().Next();
  IpAddr first = gateway;
  for (int i = 0; i < 3 && first.IsValid(); ++i) first = first.Next();
  const IpAddr last = lastOf(masked);
  if (!gateway.IsValid() || !first.IsValid() || !(first < last)) return Fail(ErrInvalidRange());

  std::unique_ptr<Store> store;
  std::shared_ptr<WriteBehind> writer;
  if (options.Persistence) {
    auto& blocking = options.BlockingPool ? *options.BlockingPool : DefaultRuntime().blocking();
    if (options.Store) {
      writer = std::make_shared<WriteBehind>(options.Store, blocking);
    } else {
      auto file = options.CacheFile ? options.CacheFile : cachefile::Cache();
      // An invalid range address counts as IPv4.
      auto bucket = masked.Addr().Is6() ? file->FakeIpStore6() : file->FakeIpStore4();
      if (file->HasDB()) {
        writer = writerFor(std::move(bucket), blocking);
      } else {
        // Without a database the pool remembers nothing, as the file would.
        store = std::make_unique<CachefileStore>(std::move(bucket));
      }
    }
  }
  // The memory of a persistent pool mirrors its bucket, which has no size bound.
  if (!store) store = std::make_unique<MemoryStore>(writer ? 0 : options.Size);
  std::shared_ptr<Pool> pool(new Pool(masked, gateway, first, last, std::move(store), std::move(writer)));
  if (pool->writer_) pool->restoreState();
  return pool;
}

Pool::Pool(Prefix ipnet, IpAddr gateway, IpAddr first, IpAddr last, std::unique_ptr<Store> store,
           std::shared_ptr<WriteBehind> writer)
    : gateway_(std::move(gateway)),
      first_(std::move(first)),
      last_(std::move(last)),
      ipnet_(std::move(ipnet)),
      offset_(first_.Prev()),
      store_(std::move(store)),
      writer_(std::move(writer)) {}

void Pool::restoreState() {
  // Changes another pool of this bucket still has queued go first, so the file is whole.
  (void)writer_->Flush();
  auto entries = writer_->Target().Entries();
  if (!entries) log::Warnln("[FakeIP] read the cache file failed: {}", entries.error().message());
  std::optional<IpAddr> offset;
  bool cycle = false;
  bool reset = false;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, value] : entries ? *entries : decltype(entries)::value_type{}) {
      if (key == kOffsetKey) {
        offset = decodeIP(value);
      } else if (key == kCycleKey) {
        cycle = decodeIP(value).has_value();
      } else if (auto addr = decodeIP(key); addr && ipnet_.Contains(*addr)) {
        // An address key; a host name of 4 or 16 bytes reads as an address of the range only
        // when its bytes happen to fall inside it.
        store_->PutByIP(*addr, value);
      } else if (auto held = decodeIP(value)) {
        store_->PutByHost(key, *held);
      }
    }
    if (cycle) cycle_ = true;
    if (offset) {
      if (ipnet_.Contains(*offset)) {
        // A cursor saved by a wider range may sit on the reserved addresses at the start of this
        // one; resuming there would hand out the gateway. Start at the first address instead.
        offset_ = *offset < first_ ? first_.Prev() : *offset;
      } else {
        reset = true;
      }
    } else if (store_->Exist(first_)) {
      // Pairs without a saved cursor: allocation would restart over live pairs.
      reset = true;
    }
  }
  if (reset) (void)flush();
}

void Pool::persist(std::string key, std::optional<std::string> value) {
  if (writer_) writer_->Set(std::move(key), std::move(value));
}

IpAddr Pool::Lookup(std::string_view host) {
  std::lock_guard lk(mu_);
  const std::string name = AsciiLower(host);
  if (auto ip = store_->GetByHost(name)) return *ip;
  IpAddr ip = get(name);
  store_->PutByHost(name, ip);
  persist(name, cachefile::FakeIpStore::Encode(ip));
  return ip;
}

std::optional<std::string> Pool::LookBack(const IpAddr& ip) {
  std::lock_guard lk(mu_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const IpAddr& ip) {
  std::lock_guard lk(mu_);
  return store_->Exist(ip);
}

Task<IpAddr> Pool::AsyncLookup(std::string host) { return lookupInline(shared_from_this(), std::move(host)); }

Task<std::optional<std::string>> Pool::AsyncLookBack(IpAddr ip) {
  return lookBackInline(shared_from_this(), std::move(ip));
}

IpAddr Pool::get(std::string_view host) {
  offset_ = offset_.Next();
  if (!offset_.IsValid() || !(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) {
    // The file drops the address and the host it names, as memory does.
    if (writer_) {
      if (auto old = store_->GetByIP(offset_)) persist(*old, std::nullopt);
    }
    store_->DelByIP(offset_);
  }
  store_->PutByIP(offset_, host);
  persist(cachefile::FakeIpStore::Encode(offset_), std::string(host));
  return offset_;
}

void Pool::clearLocked() {
  (void)store_->FlushFakeIP();
  cycle_ = false;
  offset_ = first_.Prev();
}

Result<void> Pool::flush() {
  if (!writer_) {
    std::lock_guard lk(mu_);
    if (auto r = store_->FlushFakeIP(); !r) return r;
    cycle_ = false;
    offset_ = first_.Prev();
    return {};
  }
  // The file is dropped without mu_ held: lookups go on meanwhile, and what they queue is
  // forgotten with the memory once the drop is written.
  return writer_->Drop([this] {
    std::lock_guard lk(mu_);
    writer_->ForgetQueued();
    clearLocked();
  });
}

Result<void> Pool::FlushFakeIP() { return flush(); }

void Pool::StoreState() {
  if (!writer_) return;
  {
    std::lock_guard lk(mu_);
    persist(std::string(kOffsetKey), cachefile::FakeIpStore::Encode(offset_));
    if (cycle_) persist(std::string(kCycleKey), cachefile::FakeIpStore::Encode(offset_));
  }
  (void)writer_->Flush();
}

Result<void> Pool::Close() {
  if (!writer_) return {};
  return writer_->Flush();
}

size_t Pool::QueuedWrites() const { return writer_ ? writer_->Queued() : 0; }

void Pool::CloneFrom(Pool& other) {
  if (&other == this) return;
  std::lock_guard lk(mu_);
  // A persistent pool takes only the pairs of its own bucket (a memory pool's pairs were never
  // in the file, and a pool of another file or family has others).
  if (writer_ && other.writer_ != writer_) return;
  other.store_->CloneTo(*store_);
}

}  // namespace lunvo::component::fakeip
