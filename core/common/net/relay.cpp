#include "common/net/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "common/base/socket_conn.h"
#include "common/net/count.h"
#include "common/net/deadline/pipe.h"
#include "common/net/read_ahead.h"
#include "common/pool/alloc.h"

namespace lunvo::common::net {

namespace {

using namespace asio::experimental::awaitable_operators;

// Kernel pipes for splice(2), shared by every relay of the process. A direction holds one only
// while bytes move through it and gives it back, empty, as soon as its source runs dry, so the
// number of pipes follows the transfers in progress, not the relays open.
// Size: one splice call moves at most a pipe's worth, and every call costs two system calls and
// a wake-up of the destination's reader, so a bulk transfer through a 64 KiB pipe (the kernel's
// default) spends a large share of its time per call. The first kMaxLargePipes pipes alive are
// grown to kLargePipeSize; the rest keep the default. The per-user pipe memory limit
// (fs.pipe-user-pages-soft, 64 MiB by default) is charged by capacity, so the large ones use at
// most a quarter of it and about 750 default pipes still fit beside them; past the limit the
// kernel hands out one-page pipes, and a pipe that small is not used: the direction copies
// through a buffer instead. A grow the kernel refuses (limit reached, fs.pipe-max-size lower)
// leaves the pipe at its default size.
class PipePool {
public:
  struct Pipe {
    int rd = -1, wr = -1;
    size_t size = 0;     // capacity in bytes
    bool large = false;  // counted in large_
  };
  static PipePool& Get() {
    static auto* pool = new PipePool;
    return *pool;
  }
  // A pipe, or none when the process or user has no room for one.
  std::optional<Pipe> Take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        Pipe p = idle_.back();
        idle_.pop_back();
        return p;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    Pipe p{fds[0], fds[1], 0, false};
    int size = ::fcntl(p.wr, F_GETPIPE_SZ);
    if (size < int(kMinPipeSize)) {
      Close(p);
      return std::nullopt;
    }
    p.size = size_t(size);
    if (large_.fetch_add(1) < kMaxLargePipes) {
      int grown = ::fcntl(p.wr, F_SETPIPE_SZ, int(kLargePipeSize));
      if (grown >= int(kLargePipeSize)) {
        p.size = size_t(grown);
        p.large = true;
      } else {
        large_.fetch_sub(1);
      }
    } else {
      large_.fetch_sub(1);
    }
    return p;
  }
  // Takes back an empty pipe.
  void Put(Pipe p) {
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(p);
        return;
      }
    }
    Close(p);
  }
  void DropIdle() {
    std::vector<Pipe> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
    }
    for (auto p : idle) Close(p);
  }
  static void Close(Pipe p) {
    ::close(p.rd);
    ::close(p.wr);
    if (p.large) Get().large_.fetch_sub(1);
  }
  static constexpr size_t kMinPipeSize = 64 * 1024;
  static constexpr size_t kLargePipeSize = 1024 * 1024;
  static constexpr int kMaxLargePipes = 16;

private:
  static constexpr size_t kMaxIdle = 64;
  std::mutex mu_;
  std::vector<Pipe> idle_;  // guarded by mu_
  std::atomic<int> large_{0};  // grown pipes alive, idle or in use
};

// One direction's hold on a pooled pipe.
struct SplicePipe {
  std::optional<PipePool::Pipe> p;
  bool unavailable = false;  // set when no pipe could be had: copy through a buffer instead
  ~SplicePipe() { drop(); }
  bool take() {
    if (p) return true;
    p = PipePool::Get().Take();
    if (!p) unavailable = true;
    return p.has_value();
  }
  // Gives the pipe back; only when it is empty.
  void release() {
    if (p) PipePool::Get().Put(*p);
    p.reset();
  }
  // A pipe that may still hold bytes is closed, never pooled.
  void drop() {
    if (p) PipePool::Close(*p);
    p.reset();
  }
};

// Moves src to dst through a pipe. Gives true when src ended cleanly, false when no pipe could
// be had (nothing is left in flight: the caller goes on with a buffer).

// The count functions of the counting layers a copy loop stepped past, called per chunk moved.
struct Counters {
  std::vector<CountFunc> fns;
  void operator()(int64_t n) const {
    if (n <= 0) return;
    for (const auto& f : fns) f(n);
  }
};


// A raw wait or call on the source: inline when the awaiting coroutine runs on the source's
// executor (see TcpConn::RawIoInline), which keeps a frame out of every idle connection.
Task<Result<size_t>> rawIoOnSource(TcpConn& src, bool inlineSrc, WaitFor dir, bool waitFirst, const RawIoFn& io) {
  return inlineSrc ? src.RawIoInline(dir, waitFirst, io) : src.RawIo(dir, waitFirst, io);
}

Task<Result<bool>> spliceCopy(TcpConn& dst, TcpConn& src, Counters counters) {
  co_await QuietCancellation();  // also when run as a task of its own on the source's executor
  SplicePipe pipe;
  size_t inPipe = 0;
  // fill moves what the socket holds (up to a pipe's worth) in one call; it is only called with
  // an empty pipe, which it gives back whenever it moved nothing: no data yet, the end of the
  // stream or an error. A pipe kept to the end of each connection would be closed with it, and
  // every short connection would make and grow pipes of its own.
  RawIoFn fill = [&pipe](int fd) -> long {
    if (!pipe.take()) {
      errno = ENOBUFS;
      return -1;
    }
    long n = ::splice(fd, nullptr, pipe.p->wr, nullptr, pipe.p->size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n <= 0) {
      int err = errno;
      pipe.release();
      errno = err;
    }
    return n;
  };
  RawIoFn drain = [&pipe, &inPipe](int fd) -> long {
    long total = 0;
    while (size_t(total) < inPipe) {
      ssize_t n = ::splice(pipe.p->rd, nullptr, fd, nullptr, inPipe - size_t(total), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        total += n;
        continue;
      }
      if (total > 0) return total;
      return -1;
    }
    return total;
  };
  // dst's descriptor is non-blocking since its construction, so TryRawIo may splice into it.
  bool waitFirst = true;  // an idle source is waited on before anything is set up
  // On the source's executor (as the relay runs it) its waits need no frame of their own.
  const auto ex = co_await asio::this_coro::executor;
  const bool inlineSrc = src.IsOwnExecutor(ex);
  for (;;) {
    auto n = co_await rawIoOnSource(src, inlineSrc, WaitFor::Read, waitFirst, fill);
    if (!n) {
      if (pipe.unavailable) co_return false;
      co_return std::unexpected(n.error());
    }
    if (*n == 0) co_return true;  // clean end of stream
    inPipe = *n;
    while (inPipe > 0) {
      // Straight from this thread while dst has room; only a full dst costs a trip to its executor.
      auto now = dst.TryRawIo(drain);
      if (!now) co_return std::unexpected(now.error());
      size_t moved = 0;
      if (*now) {
        moved = **now;
      } else {
        auto m = co_await dst.RawIo(WaitFor::Write, true, drain);
        if (!m) co_return std::unexpected(m.error());
        moved = *m;
      }
      if (moved == 0) co_return Fail("splice: destination accepted no bytes");
      counters(int64_t(moved));
      inPipe -= moved;
    }
    waitFirst = false;
  }
}

// Follows the unwrap convention from src: writes out what wrappers read ahead and steps past
// every layer that may be bypassed for reading.
Task<Result<NetConn*>> unwrapReader(NetConn* r, NetConn& w, Counters& counters) {
  for (;;) {
    if (auto cached = r->ReadCached(); cached && !cached->IsEmpty()) {
      auto wr = co_await w.Write(cached->Bytes());
      if (!wr) co_return std::unexpected(wr.error());
      counters(int64_t(cached->Len()));
    }
    if (r->ReaderReplaceable() && r->Upstream()) {
      if (auto* c = dynamic_cast<CountingReader*>(r)) {
        for (auto& f : c->ReadCounters()) counters.fns.push_back(std::move(f));
      }
      r = r->Upstream();
      continue;
    }
    co_return r;
  }
}

NetConn* unwrapWriter(NetConn* w, Counters& counters) {
  while (w->WriterReplaceable() && w->Upstream()) {
    if (auto* c = dynamic_cast<CountingWriter*>(w)) {
      for (auto& f : c->WriteCounters()) counters.fns.push_back(std::move(f));
    }
    w = w->Upstream();
  }
  return w;
}

}  // namespace

void DropIdleSplicePipes() { PipePool::Get().DropIdle(); }

void CloseWrite(NetConn& c) {
  if (auto* wc = FindInChain<WriteCloser>(&c)) {
    (void)wc->CloseWrite();
  } else {
    (void)c.Close();
  }
}

namespace {
// overlap: the copy may run the overlapped bulk copy (see there); only the relay's own
// directions, which are never cancelled, allow it.
Task<Result<void>> copyCounted(NetConn& dst, NetConn& src, Counters counters, bool overlap);

// A bulk transfer's copy with a write and the next read under way at once. The reading stays
// here, on the source's executor; a task of its own on the destination's executor writes what
// was read, two buffers taking turns. A plain loop does one or the other, so a socket source
// and a socket destination, each a copy in the kernel per call, would run at half the speed
// of either.
// Entered with a chunk that filled a bulk-size buffer (the source has more queued than that),
// and left, every chunk read written, at the first read shorter than its buffer: the plain loop
// goes on from there, so a connection that turns quiet keeps no second buffer and no task.
// A failure on either side closes the other connection to stop the task's or the loop's wait,
// as the direction's end would at once anyway; so only the relay's directions use it: nothing
// cancels them (the relay ends them by closing), where Copy's awaiter may cancel it and must
// find both connections as they were.
struct BulkChunk {
  pool::Region buf;  // none: the reader is done
  size_t n = 0;
};

struct BulkState {
  BulkState(const asio::any_io_executor& ex) : full(ex, 1), spare(ex, 2), done(ex, 1) {}
  Channel<BulkChunk> full;      // read, to be written
  Channel<pool::Region> spare;  // written, to be read into again
  Signal done;                  // the writer has ended
  std::optional<Error> writeError;  // set by the writer before done
  std::atomic<bool> writerFailed{false};  // set before the writer closes the source
};

Task<void> bulkWriter(NetConn* w, NetConn* r, std::shared_ptr<BulkState> st, Counters* counters) {
  co_await QuietCancellation();
  for (;;) {
    auto [ec, chunk] = co_await st->full.async_receive(use_result);
    if (ec || !chunk.buf.data()) break;
    auto wr = co_await w->Write(chunk.buf.full().first(chunk.n));
    if (!wr) {
      (*counters)(int64_t(errors::MovedBefore(wr.error())));  // what went out before the failure
      st->writeError = wr.error();
      st->writerFailed = true;
      // The reader may be waiting on either channel or on the source; the relay closes the
      // source anyway once this direction fails.
      st->full.close();
      st->spare.close();
      (void)r->Close();
      break;
    }
    (*counters)(int64_t(chunk.n));
    st->spare.try_send(error_code{}, std::move(chunk.buf));  // room for both buffers
  }
}

enum class BulkEnd { ShortRead, EndOfStream };

// Takes over with first, a bulk-size buffer that a read filled. Gives how the source stopped
// being bulk; on a short read, last holds that read's chunk, not yet written.
Task<Result<BulkEnd>> overlappedCopy(NetConn* w, NetConn* r, Counters& counters, pool::Region first,
                                     BulkChunk& last) {
  auto st = std::make_shared<BulkState>(w->GetExecutor());
  asio::co_spawn(w->GetExecutor(), bulkWriter(w, r, st, &counters), [st](std::exception_ptr e) {
    LogSpawnError(e);
    st->done.try_send(error_code{});
  });
  BulkChunk head{std::move(first), 0};
  head.n = head.buf.capacity();
  (void)st->full.try_send(error_code{}, std::move(head));  // an empty slot
  int made = 1;  // buffers in turn so far
  Result<BulkEnd> end = BulkEnd::ShortRead;
  std::optional<Error> readError;
  for (;;) {
    pool::Region buf;
    if (made < 2) {
      buf = pool::GetForOverwrite(int64_t(kRelayBulkBufferSize));  // only what a read filled is used
      ++made;
    } else {
      auto [ec, region] = co_await st->spare.async_receive(use_result);
      if (ec) break;  // the writer failed
      buf = std::move(region);
    }
    auto n = co_await r->Read(buf.full());
    if (!n) {
      if (n.error().Is(errors::EOF_())) {
        end = BulkEnd::EndOfStream;
      } else if (!st->writerFailed) {
        readError = n.error();  // else the writer's close of the source ended the read
      }
      break;
    }
    if (*n < buf.capacity()) {
      last = BulkChunk{std::move(buf), *n};
      break;
    }
    BulkChunk chunk{std::move(buf), *n};
    auto [ec] = co_await st->full.async_send(error_code{}, std::move(chunk), use_result);
    if (ec) break;  // the writer failed
  }
  if (readError) {
    // As a plain loop would, the direction ends at once; the write under way ends with w.
    (void)w->Close();
    st->full.close();
  } else {
    BulkChunk endMark;  // closed when the writer failed
    (void)co_await st->full.async_send(error_code{}, std::move(endMark), use_result);
  }
  (void)co_await st->done.async_receive(use_result);
  // The first failure is the one to report: the other side's came from the close it caused.
  if (readError) co_return std::unexpected(*readError);
  if (st->writeError) co_return std::unexpected(*st->writeError);
  co_return end;
}

// The copy through a buffer, from r (unwrapped for reading) to w (unwrapped for writing). Its
// own coroutine, so that a spliced connection's copy, which never gets here, holds no frame
// space for it while it waits.
Task<Result<void>> bufferedCopy(NetConn* w, NetConn* r, Counters counters, bool overlapAllowed) {
  pool::Region buf;
  // A read that fills the buffer means a bulk transfer: the next ones use a larger size, which
  // cuts the calls and wake-ups per byte; a short read goes back to the small one, so a
  // connection that turns quiet does not keep a large buffer.
  size_t want = kRelayBufferSize;
  const RawIoFn justWait = [](int) -> long { return 0; };
  auto* rt = r->RawTcpSocket() ? dynamic_cast<TcpConn*>(r) : nullptr;
  // A decoding layer over the socket that says it holds nothing read ahead (every layer down to
  // the socket saying so) lets the loop wait on the socket without a buffer too.
  TcpConn* below = nullptr;
  if (!rt && dynamic_cast<ReadAheadAware*>(r)) {
    for (NetConn* c = r->Upstream(); c && !below; c = c->Upstream()) {
      if (c->RawTcpSocket()) {
        below = dynamic_cast<TcpConn*>(c);
      } else if (!dynamic_cast<ReadAheadAware*>(c)) {
        break;
      }
    }
  }
  // A source with a store of its own that tells when it has something: waited on the same way.
  auto* waiter = !rt && !below ? dynamic_cast<ReadableWaiter*>(r) : nullptr;
  auto chainEmpty = [r, below] {
    for (NetConn* c = r; c && c != below; c = c->Upstream()) {
      auto* a = dynamic_cast<ReadAheadAware*>(c);
      if (!a || !a->ReadAheadEmpty()) return false;
    }
    return true;
  };
  const auto ex = co_await asio::this_coro::executor;
  const bool inlineSrc = rt && rt->IsOwnExecutor(ex);
  const bool inlineBelow = below && below->IsOwnExecutor(ex);
  // Overlapping a write with the next read needs the destination on another executor (another
  // thread: two connections of one io thread have the same executor), and a source that stays
  // as it is (a wrapper still to decide is asked again after every read). An in-memory pipe
  // gains nothing: its write returns as soon as its reader has copied the bytes, so that
  // reader's own work already runs beside our next read, and a writer task would only add two
  // hand-offs per chunk.
  const bool overlap = overlapAllowed && w->GetExecutor() && w->GetExecutor() != ex && !r->ReaderPossiblyReplaceable() &&
                       !r->ReaderReplaceable() && dynamic_cast<deadline::PipeEnd*>(w) == nullptr;
  for (;;) {
    if (!buf.data()) {
      if (rt) {
        // Hold no buffer while the socket is idle: take it once bytes are there.
        auto ready = co_await rawIoOnSource(*rt, inlineSrc, WaitFor::Read, true, justWait);
        if (!ready) co_return std::unexpected(ready.error());
      } else if (below && chainEmpty()) {
        auto ready = co_await rawIoOnSource(*below, inlineBelow, WaitFor::Read, true, justWait);
        if (!ready) co_return std::unexpected(ready.error());
      } else if (waiter) {
        co_await waiter->WaitReadable();
      }
      buf = pool::GetForOverwrite(int64_t(want));  // a read fills it; only that part is written
    }
    auto n = co_await r->Read(buf.full());
    if (!n) {
      if (n.error().Is(errors::EOF_())) co_return Result<void>{};
      co_return std::unexpected(n.error());
    }
    if (*n == buf.capacity() && want == kRelayBulkBufferSize && overlap) {
      BulkChunk last;
      auto end = co_await overlappedCopy(w, r, counters, std::move(buf), last);
      if (!end) co_return std::unexpected(end.error());
      if (*end == BulkEnd::EndOfStream) co_return Result<void>{};
      buf = std::move(last.buf);
      n = last.n;
    }
    if (*n > 0) {
      auto wr = co_await w->Write(buf.full().first(*n));
      if (!wr) {
        counters(int64_t(errors::MovedBefore(wr.error())));  // what went out before the failure
        co_return std::unexpected(wr.error());
      }
      counters(int64_t(*n));
    }
    want = NextRelayBufferSize(want, *n, buf.capacity());
    if ((rt || below || waiter) && *n < buf.capacity()) {
      buf = pool::Region();  // drained for now
    } else if (buf.capacity() != want) {
      buf = pool::Region();  // taken again at the size wanted
    }
    if (r->ReaderPossiblyReplaceable() || r->ReaderReplaceable()) {
      // Undecided wrappers (an early-data connection before its response) are asked again.
      auto again = co_await unwrapReader(r, *w, counters);
      if (!again) co_return std::unexpected(again.error());
      if (*again != r) co_return co_await copyCounted(*w, **again, std::move(counters), overlapAllowed);
    }
  }
}

Task<Result<void>> copyCounted(NetConn& dst, NetConn& src, Counters counters, bool overlap) {
  co_await QuietCancellation();
  NetConn* w = unwrapWriter(&dst, counters);
  auto ur = co_await unwrapReader(&src, *w, counters);
  if (!ur) co_return std::unexpected(ur.error());
  NetConn* r = *ur;

  if (r->RawTcpSocket() && w->RawTcpSocket()) {
    auto* rt = dynamic_cast<TcpConn*>(r);
    auto* wt = dynamic_cast<TcpConn*>(w);
    if (rt && wt) {
      // The loop runs on the source's executor, so its waits on the source need no hop; the
      // destination is written from here while it has room.
      Result<bool> spliced = false;
      const auto here = co_await asio::this_coro::executor;
      if (rt->IsOwnExecutor(here)) {
        spliced = co_await spliceCopy(*wt, *rt, counters);
      } else {
        spliced = co_await AwaitOn(rt->GetExecutor(), spliceCopy(*wt, *rt, counters));
      }
      if (!spliced) co_return std::unexpected(spliced.error());
      if (*spliced) co_return Result<void>{};
      // No pipe to be had: the same sockets through a buffer.
    }
  }
  co_return co_await bufferedCopy(w, r, std::move(counters), overlap);
}
}  // namespace

Task<Result<void>> Copy(NetConn& dst, NetConn& src) { return copyCounted(dst, src, Counters{}, false); }

namespace {
// Each direction shares ownership of both connections, so neither can be freed under it even
// if the relay's own wait ends early.
Task<void> relayDirection(std::shared_ptr<NetConn> dst, std::shared_ptr<NetConn> src) {
  Counters none;  // named: a temporary with a destructor inside co_await is unsafe on g++ 12
  auto r = co_await copyCounted(*dst, *src, std::move(none), true);
  if (r) {
    CloseWrite(*dst);
  } else {
    (void)dst->Close();
  }
}
}  // namespace

Task<void> Relay(NetConnPtr ua, NetConnPtr ub) {
  co_await QuietCancellation();
  std::shared_ptr<NetConn> a(std::move(ua)), b(std::move(ub));
  // The two directions run as tasks of their own, so each may use its own thread when the two
  // connections are on two; a thread-safe channel tells when both have ended.
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Signal>(ex, 2);
  auto finished = [done](std::exception_ptr e) {
    LogSpawnError(e);
    done->try_send(error_code{});
  };
  // Each direction runs on its source's executor (a socket's io thread), so waiting for the
  // source needs no hop to it and back.
  auto sourceExecutor = [&ex](const std::shared_ptr<NetConn>& src) {
    auto e = src->GetExecutor();
    return e ? e : ex;
  };
  asio::co_spawn(sourceExecutor(b), relayDirection(a, b), finished);
  asio::co_spawn(sourceExecutor(a), relayDirection(b, a), finished);
  for (int ended = 0; ended < 2;) {
    auto [ec] = co_await done->async_receive(use_result);
    if (!ec) {
      ++ended;
      continue;
    }
    // The relay's owner cancelled it: closing both ends stops both directions, which are
    // still joined before the relay returns.
    (void)a->Close();
    (void)b->Close();
  }
  (void)a->Close();
  (void)b->Close();
}

}  // namespace lunvo::common::net
