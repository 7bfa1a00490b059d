/*
 * Keeps named buckets of key/value pairs in one LMDB file, guarded by an flock. Open makes the
 * folder, takes the lock, opens the environment and lets rescanBuckets fill buckets_ with the
 * committed handles. View copies that map and reads from its own snapshot under a shared env_mu_.
 * Batch queues its function until one caller takes the whole queue and hands it to runBatch for a
 * common write transaction, and a batch that made or dropped a bucket ends with another rescan.
 * Close waits for the running batch, takes env_mu_ exclusively and nulls env_, which later calls
 * test.
 */
#include "component/profile/cachefile/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace lunvo::component::cachefile {
namespace {

class lmdbCategory final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "lmdb"; }
  std::string message(int ev) const override { return mdb_strerror(ev); }
};

// LMDB reports errno values as they are and its own conditions as negative codes.
Error lmdbError(std::string_view op, int rc) {
  // IsInvalidFileError relies on this split: a negative rc must carry LmdbCategory to match there,
  // while a positive one such as ENOSPC stays an errno code.
  const boost::system::error_code code =
      rc < 0 ? boost::system::error_code(rc, LmdbCategory()) : ErrnoCode(rc);
  return Error::FromCode(fmt::format("{}: {}", op, mdb_strerror(rc)), code);
}

// Borrows the bytes without copying, so s must outlive the LMDB call. The const_cast is there
// because MDB_val has a plain void pointer.
MDB_val val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
// The result points into memory owned by LMDB. It ends with the transaction, and inside a write
// transaction already with the next update.
std::string_view view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

const Error& errNotOpen() {
  static const Error& e = *new Error(Error::New("database not open"));
  return e;
}

// Makes missing parents first: for "a/b" with neither present, the call recurses to "a", makes it,
// then makes "a/b". EEXIST from mkdir is accepted because another process may have made the folder
// after the stat.
Result<void> ensureDir(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Fail(SysError("stat " + dir, errno));
  const auto slash = dir.find_last_of('/');
  // A slash at position 0 means the parent is the root, which needs no making.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = ensureDir(dir.substr(0, slash)); !r) return r;
  }
  // The folder will hold the fake-IP name history and the REST storage: owner only.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir " + dir, errno));
  return {};
}

// Closes the cursor on every way out of forEach, so none is left open when the caller ends the
// transaction. c stays null when the open failed.
struct cursorGuard {
  MDB_cursor* c = nullptr;
  ~cursorGuard() {
    if (c) mdb_cursor_close(c);
  }
};

Result<void> forEach(MDB_txn* txn, unsigned dbi, const EntryFn& fn) {
  cursorGuard g;
  if (int rc = mdb_cursor_open(txn, dbi, &g.c); rc != 0) return Fail(lmdbError("cursor", rc));
  MDB_val k{}, v{};
  // An empty database answers MDB_NOTFOUND right here, so the loop is skipped and the walk counts
  // as a success.
  int rc = mdb_cursor_get(g.c, &k, &v, MDB_FIRST);
  while (rc == 0) {
    if (auto r = fn(view(k), view(v)); !r) return r;
    rc = mdb_cursor_get(g.c, &k, &v, MDB_NEXT);
  }
  if (rc != MDB_NOTFOUND) return Fail(lmdbError("cursor", rc));
  return {};
}

}  // namespace

// Boost compares categories without an id by address, so every code has to refer to this one
// static object for comparisons to match.
const boost::system::error_category& LmdbCategory() {
  static const lmdbCategory category;
  return category;
}

bool IsInvalidFileError(const Error& err) {
  for (int rc : {MDB_INVALID, MDB_VERSION_MISMATCH, MDB_CORRUPTED, MDB_PAGE_NOTFOUND}) {
    if (err.HasCode(boost::system::error_code(rc, LmdbCategory()))) return true;
  }
  return false;
}

// Resolves buckets through its own copy of the handle map and does not call mdb_dbi_open, which
// LMDB forbids from several concurrent transactions. A bucket committed after the copy was taken
// is simply absent here.
class Store::readTx final : public ReadTx {
public:
  readTx(MDB_txn* txn, std::map<std::string, unsigned, std::less<>> buckets)
      : txn_(txn), buckets_(std::move(buckets)) {}

  Result<std::optional<std::string_view>> Get(std::string_view bucket, std::string_view key) override {
    auto it = buckets_.find(bucket);
    if (it == buckets_.end()) return std::optional<std::string_view>{};
    MDB_val k = val(key), v{};
    const int rc = mdb_get(txn_, it->second, &k, &v);
    if (rc == MDB_NOTFOUND) return std::optional<std::string_view>{};
    if (rc != 0) return Fail(lmdbError("get", rc));
    return std::optional<std::string_view>(view(v));
  }

  Result<void> ForEach(std::string_view bucket, const EntryFn& fn) override {
    auto it = buckets_.find(bucket);
    if (it == buckets_.end()) return {};
    return forEach(txn_, it->second, fn);
  }

  bool BucketExists(std::string_view bucket) override { return buckets_.contains(bucket); }

private:
  MDB_txn* txn_;
  std::map<std::string, unsigned, std::less<>> buckets_;
};

// The locks a running batch holds on env_mu_: shared, until a bucket drop needs it exclusive.
struct batchLocks {
  std::shared_lock<std::shared_mutex> shared;
  std::unique_lock<std::shared_mutex> exclusive;
  // Stays set when the transaction is rolled back, since the rescan is needed then too.
  bool buckets_changed = false;
};

// Resolves the bucket through handle() on each operation, so it sees buckets made or dropped
// earlier in the same transaction, before anything is committed.
class Store::writeTx final : public WriteTx {
public:
  writeTx(MDB_txn* txn, batchLocks& locks) : txn_(txn), locks_(locks) {}

  Result<std::optional<std::string_view>> Get(std::string_view bucket, std::string_view key) override {
    auto h = handle(bucket, false);
    if (!h) return Fail(h.error());
    // handle() has three outcomes: an error, an empty optional for a missing bucket, or the
    // handle, hence the double dereference below.
    if (!*h) return std::optional<std::string_view>{};
    MDB_val k = val(key), v{};
    const int rc = mdb_get(txn_, **h, &k, &v);
    if (rc == MDB_NOTFOUND) return std::optional<std::string_view>{};
    if (rc != 0) return Fail(lmdbError("get", rc));
    return std::optional<std::string_view>(view(v));
  }

  Result<void> ForEach(std::string_view bucket, const EntryFn& fn) override {
    auto h = handle(bucket, false);
    if (!h) return Fail(h.error());
    if (!*h) return {};
    return forEach(txn_, **h, fn);
  }

  // An error from handle(), such as an invalid name, also reads as false.
  bool BucketExists(std::string_view bucket) override {
    auto h = handle(bucket, false);
    return h && *h;
  }

  Result<void> CreateBucketIfNotExists(std::string_view bucket) override {
    auto h = handle(bucket, true);
    if (!h) return Fail(h.error());
    return {};
  }

  Result<void> DeleteBucket(std::string_view bucket) override {
    auto h = handle(bucket, false);
    if (!h) return Fail(h.error());
    if (!*h) return {};
    // Dropping closes the handle for every transaction of the process: no reader may hold it.
    if (!locks_.exclusive.owns_lock()) {
      // A shared_mutex can't be upgraded: asking for exclusive while this batch still holds it
      // shared would block forever. Close can't slip into the gap, because it first waits for
      // batch_running_ to turn false. The exclusive hold then lasts until runBatch returns,
      // through any rerun and the rescan.
      locks_.shared.unlock();
      locks_.exclusive.lock();
    }
    // Set before the drop, so that a failed one leads to a rescan as well.
    locks_.buckets_changed = true;
    // The 1 deletes the database and closes its handle; 0 would only empty it.
    if (int rc = mdb_drop(txn_, **h, 1); rc != 0) return Fail(lmdbError("delete bucket", rc));
    return {};
  }

  Result<void> Put(std::string_view bucket, std::string_view key, std::string_view value) override {
    auto h = handle(bucket, false);
    if (!h) return Fail(h.error());
    if (!*h) return Fail("bucket not found");
    MDB_val k = val(key), v = val(value);
    // With flags 0 an existing value under the key is overwritten.
    if (int rc = mdb_put(txn_, **h, &k, &v, 0); rc != 0) return Fail(lmdbError("put", rc));
    return {};
  }

  Result<void> Delete(std::string_view bucket, std::string_view key) override {
    auto h = handle(bucket, false);
    if (!h) return Fail(h.error());
    if (!*h) return {};
    MDB_val k = val(key);
    const int rc = mdb_del(txn_, **h, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return Fail(lmdbError("delete", rc));
    return {};
  }

private:
  // Only the one write transaction opens handles, which LMDB allows next to running readers.
  Result<std::optional<unsigned>> handle(std::string_view bucket, bool create) {
    // The name goes to LMDB as a C string, so "a\0b" would silently open bucket "a".
    if (bucket.empty() || bucket.find('\0') != std::string_view::npos) return Fail("invalid bucket name");
    const std::string name(bucket);
    MDB_dbi dbi = 0;
    // Tried without MDB_CREATE first, so buckets_changed is set only when a bucket is really new.
    // A batch that calls CreateBucketIfNotExists on an existing bucket thus costs no rescan.
    int rc = mdb_dbi_open(txn_, name.c_str(), 0, &dbi);
    if (rc == MDB_NOTFOUND && create) {
      rc = mdb_dbi_open(txn_, name.c_str(), MDB_CREATE, &dbi);
      if (rc == 0) locks_.buckets_changed = true;
    }
    if (rc == MDB_NOTFOUND) return std::optional<unsigned>{};
    if (rc != 0) return Fail(lmdbError("open bucket " + name, rc));
    return std::optional<unsigned>(dbi);
  }

  MDB_txn* txn_;
  batchLocks& locks_;
};

Store::Store(std::string path, int lock_fd, MDB_env* env)
    : path_(std::move(path)), lock_fd_(lock_fd), env_(env) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const StoreOptions& options) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = ensureDir(path.substr(0, slash)); !r) return Fail(r.error());
  }
  // The flock belongs to the open file description; without O_CLOEXEC a program started by this
  // process would inherit it and could keep the lock after Close.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, options.mode);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  // For failures before the Store exists. The SysError argument is built before close runs, so
  // errno is read in time.
  auto fail = [fd](Error e) -> Result<std::unique_ptr<Store>> {
    ::close(fd);
    return Fail(std::move(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(SysError("stat " + path, errno));
  // A file left wider open than we create it (by an older version, say) is narrowed.
  if ((st.st_mode & 07777 & ~options.mode) != 0 && ::fchmod(fd, st.st_mode & options.mode & 07777) != 0) {
    return fail(SysError("chmod " + path, errno));
  }

  const auto deadline = std::chrono::steady_clock::now() + options.lock_timeout;
  // The lock is tried before the deadline is looked at, so a zero timeout still gets one attempt.
  // Between attempts it sleeps 10 ms, so the time-out may come slightly late.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(SysError("flock " + path, errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(Error::FromCode("timeout", std::make_error_code(std::errc::timed_out)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return fail(lmdbError("create environment", rc));
  // LMDB takes the database limit only before mdb_env_open. The file can have at most 128 named
  // buckets open.
  int rc = mdb_env_set_maxdbs(env, 128);
  if (rc == 0) rc = mdb_env_set_mapsize(env, options.map_size);
  // MDB_NOSUBDIR makes path the data file itself instead of a folder; MDB_NOTLS ties a reader slot
  // to its transaction instead of to the thread.
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, options.mode);
  if (rc != 0) {
    // LMDB wants the environment closed even when opening it failed.
    mdb_env_close(env);
    return fail(lmdbError("open " + path, rc));
  }
  std::unique_ptr<Store> store(new Store(path, fd, env));
  // The store now owns fd and env and its destructor closes both, so this returns Fail; the fail
  // lambda would close fd a second time.
  if (auto r = store->rescanBuckets(); !r) return Fail(r.error());
  return store;
}

// Opens a handle for each named bucket in a write transaction and replaces buckets_ once that has
// committed, because other transactions may use the handles only from then on. On an error
// buckets_ keeps its old content.
Result<void> Store::rescanBuckets() {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return Fail(lmdbError("begin", rc));
  MDB_dbi main = 0;
  std::vector<std::string> names;
  // A null name opens the main database, whose keys include the names of the buckets.
  int rc = mdb_dbi_open(txn, nullptr, 0, &main);
  if (rc == 0) {
    auto r = forEach(txn, main, [&names](std::string_view k, std::string_view) -> Result<void> {
      // Copied, as k is valid only within the transaction. Names that handle() would refuse are
      // left out.
      if (!k.empty() && k.find('\0') == std::string_view::npos) names.emplace_back(k);
      return {};
    });
    if (!r) {
      mdb_txn_abort(txn);
      return r;
    }
  }
  std::map<std::string, unsigned, std::less<>> found;
  for (const auto& name : names) {
    if (rc != 0) break;
    MDB_dbi dbi = 0;
    const int orc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
    if (orc == 0) {
      found.emplace(name, dbi);
    } else if (orc != MDB_INCOMPATIBLE) {  // a plain key of the main database
      rc = orc;
    }
  }
  if (rc != 0) {
    mdb_txn_abort(txn);
    return Fail(lmdbError("open buckets", rc));
  }
  // The commit frees txn even when it fails, so no abort follows.
  if (rc = mdb_txn_commit(txn); rc != 0) return Fail(lmdbError("commit", rc));
  std::lock_guard lk(buckets_mu_);
  buckets_ = std::move(found);
  return {};
}

std::map<std::string, unsigned, std::less<>> Store::bucketsSnapshot() {
  std::lock_guard lk(buckets_mu_);
  return buckets_;
}

Result<void> Store::View(const std::function<Result<void>(ReadTx&)>& fn) {
  // Held until fn has returned, so Close and a bucket drop wait for this reader. fn must therefore
  // not call Close on the same store.
  std::shared_lock lk(env_mu_);
  if (!env_) return Fail(errNotOpen());
  // Taken before the transaction starts: every handle in it was committed before the
  // transaction's snapshot.
  auto buckets = bucketsSnapshot();
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn); rc != 0) return Fail(lmdbError("begin", rc));
  readTx tx(txn, std::move(buckets));
  auto r = fn(tx);
  // A read has nothing to commit; the abort just releases the snapshot, and with it the views that
  // fn was given.
  mdb_txn_abort(txn);
  return r;
}

// The first caller to find no batch running becomes the leader and runs everything queued; the
// rest wait. fn may thus run on another caller's thread, and it must not call Batch itself, as it
// would wait for the batch it is part of.
Result<void> Store::Batch(const std::function<Result<void>(WriteTx&)>& fn) {
  // Lives on this stack while queue_ and the leader hold its address, which works because the loop
  // doesn't end before done is set.
  pending p{&fn, {}, false};
  std::unique_lock lk(batch_mu_);
  queue_.push_back(&p);
  while (!p.done) {
    if (batch_running_) {
      batch_cv_.wait(lk);
      continue;
    }
    batch_running_ = true;
    std::vector<pending*> batch;
    batch.swap(queue_);
    // Released while the batch runs, so further callers can queue up for the next one.
    lk.unlock();
    runBatch(batch);
    lk.lock();
    batch_running_ = false;
    for (auto* q : batch) q->done = true;
    // Wakes the callers that are done, those queued meanwhile, one of which leads next, and a
    // waiting Close.
    batch_cv_.notify_all();
  }
  return p.result;
}

// One transaction for the whole batch. A function that fails spoils the transaction for the
// others, so (as the callers' functions only create buckets, put and delete, and give the same
// result when run again) the transaction is dropped, the failing function runs alone in a
// transaction of its own for its result, and the rest run again without it.
void Store::runBatch(std::vector<pending*>& batch) {
  batchLocks locks{std::shared_lock(env_mu_), std::unique_lock(env_mu_, std::defer_lock), false};
  if (!env_) {
    for (auto* p : batch) p->result = Fail(errNotOpen());
    return;
  }
  // A copy, because Batch still needs the full list afterwards to mark each entry done.
  std::vector<pending*> todo = batch;
  while (!todo.empty()) {
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) {
      for (auto* p : todo) p->result = Fail(lmdbError("begin", rc));
      break;
    }
    size_t failed = todo.size();
    Result<void> failure;
    {
      writeTx tx(txn, locks);
      for (size_t i = 0; i < todo.size(); ++i) {
        if (auto r = (*todo[i]->fn)(tx); !r) {
          failed = i;
          failure = std::move(r);
          break;
        }
      }
    }
    if (failed == todo.size()) {
      const int rc = mdb_txn_commit(txn);
      for (auto* p : todo) p->result = rc == 0 ? Result<void>{} : Result<void>(Fail(lmdbError("commit", rc)));
      break;
    }
    mdb_txn_abort(txn);
    pending* solo = todo[failed];
    // If it was the only function in the transaction, its failure is already its own result and a
    // second run would add nothing.
    const bool ran_alone = todo.size() == 1;
    todo.erase(todo.begin() + static_cast<std::ptrdiff_t>(failed));
    solo->result = ran_alone ? std::move(failure) : runAlone(*solo->fn, locks);
  }
  // Made or dropped buckets (committed or rolled back) change which handles are valid.
  if (locks.buckets_changed) (void)rescanBuckets();
}

Result<void> Store::runAlone(const std::function<Result<void>(WriteTx&)>& fn, batchLocks& locks) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return Fail(lmdbError("begin", rc));
  Result<void> r;
  {
    writeTx tx(txn, locks);
    r = fn(tx);
  }
  if (!r) {
    mdb_txn_abort(txn);
    return r;
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) return Fail(lmdbError("commit", rc));
  return {};
}

// Holding batch_mu_ to the end keeps a new batch from starting, and env_mu_ waits out the readers.
// A second call finds env_ null and returns at once.
Result<void> Store::Close() {
  std::unique_lock bl(batch_mu_);
  batch_cv_.wait(bl, [this] { return !batch_running_; });
  std::unique_lock lk(env_mu_);
  if (!env_) return {};
  // The environment goes first, so the flock covers the file until LMDB has finished with it.
  mdb_env_close(env_);
  env_ = nullptr;
  ::close(lock_fd_);  // lets go of the flock
  lock_fd_ = -1;
  return {};
}

}  // namespace lunvo::component::cachefile
