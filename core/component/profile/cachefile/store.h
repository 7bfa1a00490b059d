#pragma once
// Store: an embedded transactional key/value file (LMDB) with named buckets, bytewise-ordered
// keys, read transactions and batched write transactions.
//
// - The file is opened by one process at a time: Open takes an exclusive flock on it and
//   waits at most the given time for another holder to let go.
// - Buckets are LMDB named databases, made by CreateBucketIfNotExists inside a write.
// - Any number of View calls run at once, from any thread. Batch calls from concurrent callers
//   are merged: one caller runs every queued function in one transaction. When a function
//   fails, that transaction is dropped, the function runs again alone for its own result, and
//   the others run again without it: batched functions must give the same result when run
//   twice (only create buckets, put and delete). Each caller gets its own function's result,
//   or the commit's error.
// - Every call blocks on file I/O: from an io thread go through the blocking pool.
// - Values handed to the callbacks live only as long as the transaction: copy them out.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "common/base/error.h"

struct MDB_env;
struct MDB_txn;

namespace lunvo::component::cachefile {

// LMDB's own error codes (MDB_INVALID, MDB_MAP_FULL...); errno values stay in the system
// category.
const boost::system::error_category& LmdbCategory();
// Whether err says the file is not a usable database of this format: not a database, another
// format version, or damaged pages.
bool IsInvalidFileError(const Error& err);

struct StoreOptions {
  std::chrono::milliseconds lock_timeout{1000};
  // The largest the file may grow to. Address space only: the file grows as pages are written.
  size_t map_size = size_t{1} << 30;
  // Permission bits of a file the store creates (and the most it leaves on an existing one).
  unsigned mode = 0600;
};

using EntryFn = std::function<Result<void>(std::string_view key, std::string_view value)>;

class ReadTx {
public:
  // nullopt when the bucket or the key does not exist.
  virtual Result<std::optional<std::string_view>> Get(std::string_view bucket, std::string_view key) = 0;
  // Every entry of the bucket in key order (none when it does not exist); stops at fn's error.
  virtual Result<void> ForEach(std::string_view bucket, const EntryFn& fn) = 0;
  virtual bool BucketExists(std::string_view bucket) = 0;

protected:
  ~ReadTx() = default;
};

class WriteTx : public ReadTx {
public:
  virtual Result<void> CreateBucketIfNotExists(std::string_view bucket) = 0;
  // Removes the bucket and everything in it; a missing bucket is no error.
  virtual Result<void> DeleteBucket(std::string_view bucket) = 0;
  // The bucket must exist.
  virtual Result<void> Put(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  // A missing key or bucket is no error.
  virtual Result<void> Delete(std::string_view bucket, std::string_view key) = 0;

protected:
  ~WriteTx() = default;
};

struct batchLocks;

class Store {
public:
  // Opens or creates the file at path. A missing parent folder is made with mode 0700. Fails
  // with a time-out (std::errc::timed_out) when another holder keeps the lock past
  // lock_timeout, and with an error IsInvalidFileError recognises for a file of another kind.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const StoreOptions& options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  Result<void> View(const std::function<Result<void>(ReadTx&)>& fn);
  Result<void> Batch(const std::function<Result<void>(WriteTx&)>& fn);

  // Waits for running transactions, then closes the file and lets go of the lock. Later calls
  // fail with "database not open". Idempotent.
  Result<void> Close();

private:
  class readTx;
  class writeTx;
  struct pending {
    const std::function<Result<void>(WriteTx&)>* fn;
    Result<void> result;
    bool done = false;
  };

  Store(std::string path, int lock_fd, MDB_env* env);
  Result<void> rescanBuckets();  // with no reader relying on the old handles
  void runBatch(std::vector<pending*>& batch);
  Result<void> runAlone(const std::function<Result<void>(WriteTx&)>& fn, batchLocks& locks);
  std::map<std::string, unsigned, std::less<>> bucketsSnapshot();

  const std::string path_;
  int lock_fd_;

  // Readers hold it shared for their whole transaction; a write that drops a bucket (which
  // closes the bucket's handle under every reader) and Close hold it exclusively.
  std::shared_mutex env_mu_;
  MDB_env* env_;  // guarded by env_mu_; null once closed

  std::mutex buckets_mu_;
  std::map<std::string, unsigned, std::less<>> buckets_;  // guarded by buckets_mu_: committed handles

  std::mutex batch_mu_;
  std::condition_variable batch_cv_;
  std::vector<pending*> queue_;  // guarded by batch_mu_
  bool batch_running_ = false;   // guarded by batch_mu_
};

}  // namespace lunvo::component::cachefile
