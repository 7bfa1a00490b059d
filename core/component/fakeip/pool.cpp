#include "component/fakeip/pool.h"

#include <algorithm>
#include <array>
#include <cctype>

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
// The calls are named before the co_await: g++ 12 may destroy a capturing temporary made
// inside a co_await expression twice.
Task<IpAddr> lookupOnPool(std::shared_ptr<Pool> pool, std::string host) {
  auto call = [pool, host] { return pool->Lookup(host); };
  co_return co_await RunBlocking(std::move(call));
}
Task<std::optional<std::string>> lookBackOnPool(std::shared_ptr<Pool> pool, IpAddr ip) {
  auto call = [pool, ip] { return pool->LookBack(ip); };
  co_return co_await RunBlocking(std::move(call));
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
  if (options.Persistence) {
    auto file = options.CacheFile ? options.CacheFile : cachefile::Cache();
    // An invalid range address counts as IPv4.
    store = std::make_unique<CachefileStore>(masked.Addr().Is6() ? file->FakeIpStore6() : file->FakeIpStore4());
  } else {
    store = std::make_unique<MemoryStore>(options.Size);
  }
  std::shared_ptr<Pool> pool(new Pool(masked, gateway, first, last, std::move(store)));
  if (options.Persistence) pool->restoreState();
  return pool;
}

Pool::Pool(Prefix ipnet, IpAddr gateway, IpAddr first, IpAddr last, std::unique_ptr<Store> store)
    : gateway_(std::move(gateway)),
      first_(std::move(first)),
      last_(std::move(last)),
      ipnet_(std::move(ipnet)),
      offset_(first_.Prev()),
      store_(std::move(store)) {}

void Pool::restoreState() {
  std::lock_guard lk(mu_);
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  if (auto offset = store_->GetByHost(kOffsetKey)) {
    if (ipnet_.Contains(*offset)) {
      // A cursor saved by a wider range may sit on the reserved addresses at the start of this
      // one; resuming there would hand out the gateway. Start at the first address instead.
      offset_ = *offset < first_ ? first_.Prev() : *offset;
    } else {
      (void)flushLocked();
    }
  } else if (store_->Exist(first_)) {
    // Pairs without a saved cursor: allocation would restart over live pairs.
    (void)flushLocked();
  }
}

IpAddr Pool::Lookup(std::string_view host) {
  std::lock_guard lk(mu_);
  const std::string name = AsciiLower(host);
  if (auto ip = store_->GetByHost(name)) return *ip;
  IpAddr ip = get(name);
  store_->PutByHost(name, ip);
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

Task<IpAddr> Pool::AsyncLookup(std::string host) {
  if (!store_->Blocking()) return lookupInline(shared_from_this(), std::move(host));
  return lookupOnPool(shared_from_this(), std::move(host));
}

Task<std::optional<std::string>> Pool::AsyncLookBack(IpAddr ip) {
  if (!store_->Blocking()) return lookBackInline(shared_from_this(), std::move(ip));
  return lookBackOnPool(shared_from_this(), std::move(ip));
}

IpAddr Pool::get(std::string_view host) {
  offset_ = offset_.Next();
  if (!offset_.IsValid() || !(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

Result<void> Pool::flushLocked() {
  if (auto r = store_->FlushFakeIP(); !r) return r;
  cycle_ = false;
  offset_ = first_.Prev();
  return {};
}

Result<void> Pool::FlushFakeIP() {
  std::lock_guard lk(mu_);
  return flushLocked();
}

void Pool::StoreState() {
  std::lock_guard lk(mu_);
  if (dynamic_cast<CachefileStore*>(store_.get()) == nullptr) return;
  store_->PutByHost(kOffsetKey, offset_);
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
}

void Pool::CloneFrom(Pool& other) {
  if (&other == this) return;
  std::lock_guard lk(mu_);
  other.store_->CloneTo(*store_);
}

}  // namespace lunvo::component::fakeip
