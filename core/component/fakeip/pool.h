#pragma once
// Pool: a reserved address range from which the DNS service answers names in fake-ip mode.
// Each new name gets the next address after the cursor; the pair is remembered both ways so a
// connection to the address can be mapped back to the name. Addresses run from the network
// address + 4 to the last address - 1, then again from the start, each new owner evicting the
// previous one. The network address + 1 is the gateway; the last address is never handed out.
//
// Lookup, LookBack and Exist hold the pool's mutex for their whole work, so an allocation and
// its two-direction update are atomic; they touch memory only, on any thread. A persistent pool
// keeps every pair of its cache-file bucket in memory (read once by New) and writes its changes
// behind (WriteBehind), in batches on the blocking pool; the pools of one bucket share one
// queue, so their writes land in order. New, FlushFakeIP, StoreState and Close wait on the file
// and are not for io threads.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/async.h"
#include "common/base/error.h"
#include "common/base/netip.h"
#include "component/fakeip/store.h"
#include "component/fakeip/write_behind.h"
#include "component/profile/cachefile/cachefile.h"

namespace lunvo::component::fakeip {

// Keys of the cursor state in the cache file's bucket (host side; value = the cursor).
inline constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
inline constexpr std::string_view kCycleKey = "key-cycle-fake-ip";

// "ipnet don't have valid ip"
const Error& ErrInvalidRange();

struct Options {
  Prefix IPNet{};
  int Size = 0;           // entries of each memory cache
  bool Persistence = false;  // keep the pairs in the cache file
  // The cache file for persistence; null: the process's (opened on first use).
  std::shared_ptr<cachefile::CacheFile> CacheFile = nullptr;
  // Where a persistent pool's pairs live in place of the cache file (tests); not shared.
  std::shared_ptr<fakeip::Backing> Store = nullptr;
  // The pool the writes run on; null: the process runtime's blocking pool.
  boost::asio::thread_pool* BlockingPool = nullptr;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
  // Fails with ErrInvalidRange() for an invalid range, or one too small to hold the gateway,
  // two reserved addresses and at least one address to hand out (an IPv4 range needs a /29,
  // an IPv6 range a /125). A persistent pool restores its cursor from the cache file.
  static Result<std::shared_ptr<Pool>> New(const Options& options);

  // The address of host (lower-cased), allocating one when it has none.
  IpAddr Lookup(std::string_view host);
  std::optional<std::string> LookBack(const IpAddr& ip);
  bool Exist(const IpAddr& ip);

  Task<IpAddr> AsyncLookup(std::string host);
  Task<std::optional<std::string>> AsyncLookBack(IpAddr ip);

  const IpAddr& Gateway() const { return gateway_; }
  const IpAddr& Broadcast() const { return last_; }
  const Prefix& IPNet() const { return ipnet_; }

  // Forgets every pair and restarts allocation at the first address. A store error is
  // returned and leaves the pool as it was.
  Result<void> FlushFakeIP();
  // Saves the cursor (and the wrap flag) to the cache file; a memory pool does nothing.
  void StoreState();
  // Takes over other's pairs (memory into memory; a persistent pool takes them only from a pool
  // of the same bucket, whose memory holds the file's pairs and the writes still queued).
  void CloneFrom(Pool& other);
  // Writes every queued change now (blocks); a memory pool does nothing. Writes that fail are
  // logged and stay queued.
  Result<void> Close();
  // The changes waiting to be written.
  size_t QueuedWrites() const;

private:
  Pool(Prefix ipnet, IpAddr gateway, IpAddr first, IpAddr last, std::unique_ptr<Store> store,
       std::shared_ptr<WriteBehind> writer);
  IpAddr get(std::string_view host);  // with mu_ held
  void restoreState();                // persistent pools only, before the pool is shared
  Result<void> flush();               // without mu_ held
  void clearLocked();                 // with mu_ held
  void persist(std::string key, std::optional<std::string> value);

  const IpAddr gateway_;
  const IpAddr first_;
  const IpAddr last_;
  const Prefix ipnet_;

  mutable std::mutex mu_;
  IpAddr offset_;      // guarded by mu_: the address handed out last
  bool cycle_ = false;  // guarded by mu_: the cursor has wrapped
  const std::unique_ptr<Store> store_;  // locks itself; calls that allocate hold mu_
  const std::shared_ptr<WriteBehind> writer_;  // persistent pools with a database only
};

}  // namespace lunvo::component::fakeip
