#pragma once
// WriteBehind: the changes a persistent pool makes to its cache-file bucket, queued in memory
// and written in batches on the blocking pool, so that a DNS answer or a look-back never waits
// on the file.
//
// Changes are kept per key, the newest winning (a key set and then deleted before a flush is
// written once, as a delete). The first change after a flush posts the next flush; changes made
// while it runs go into the batch after it. At most `limit` keys wait: a change to a new key
// beyond that is not written (the pool keeps it in memory; a warning says how many were left
// out). A batch whose write fails is logged and queued again under the changes made since, to
// go with the next flush.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/base/error.h"

namespace lunvo::component::fakeip {

using Changes = std::map<std::string, std::optional<std::string>, std::less<>>;

// Where the changes go: a cache-file bucket (CachefileBacking) or a test's fake. Called on the
// blocking pool or by the pool's blocking calls (New, FlushFakeIP, StoreState, Close).
class Backing {
public:
  virtual ~Backing() = default;
  // Every stored entry, raw.
  virtual Result<std::vector<std::pair<std::string, std::string>>> Entries() = 0;
  virtual Result<void> Write(const Changes& changes) = 0;
  // Removes every entry.
  virtual Result<void> Drop() = 0;
};

inline constexpr size_t kMaxPendingChanges = 1 << 17;

class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
public:
  WriteBehind(std::shared_ptr<Backing> backing, boost::asio::thread_pool& pool, size_t limit = kMaxPendingChanges)
      : backing_(std::move(backing)), pool_(pool), limit_(limit) {}

  // Queues a change (memory only) and makes sure a flush will run.
  void Set(std::string key, std::optional<std::string> value);
  // Blocks: waits for a running flush, then writes what is queued. The write's error is
  // logged and returned.
  Result<void> Flush();
  // Blocks: removes every stored entry; on success runs cleared() before any later batch is
  // written (it is to forget the queued changes with ForgetQueued and the pool's memory).
  Result<void> Drop(const std::function<void()>& cleared);
  // Forgets every queued change.
  void ForgetQueued();
  // The changes not yet in the file: queued, or in a batch being written.
  size_t Queued() const;
  Backing& Target() { return *backing_; }

private:
  const std::shared_ptr<Backing> backing_;
  boost::asio::thread_pool& pool_;
  const size_t limit_;

  std::mutex flush_mu_;  // one write at a time, in order

  mutable std::mutex mu_;
  Changes queued_;         // guarded by mu_
  bool scheduled_ = false;  // guarded by mu_: a flush is posted and has not taken the queue yet
  size_t left_out_ = 0;     // guarded by mu_: changes not queued since the last warning
  size_t in_flight_ = 0;    // guarded by mu_: changes of the batch being written
};

}  // namespace lunvo::component::fakeip
