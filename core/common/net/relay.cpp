#include "common/net/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/socket_conn.h"
#include "common/net/count.h"
#include "common/pool/alloc.h"

namespace lunvo::common::net {

namespace {

using namespace asio::experimental::awaitable_operators;

// The kernel pipe between two sockets; made when the first bytes arrive, so an idle relay holds
// no descriptor besides its sockets.
struct SplicePipe {
  int rd = -1, wr = -1;
  ~SplicePipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  bool open() {
    if (rd >= 0) return true;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    rd = p[0];
    wr = p[1];
    // A bigger pipe moves more per system call; the default size still works when refused.
    (void)::fcntl(wr, F_SETPIPE_SZ, kPipeSize);
    return true;
  }
  static constexpr size_t kPipeSize = 1 << 20;
};

// The count functions of the counting layers a copy loop stepped past, called per chunk moved.
struct Counters {
  std::vector<CountFunc> fns;
  void operator()(int64_t n) const {
    for (const auto& f : fns) f(n);
  }
};

Task<Result<void>> spliceCopy(TcpConn& dst, TcpConn& src, Counters counters) {
  SplicePipe pipe;
  size_t inPipe = 0;
  // fill moves what the socket holds (up to a pipe's worth) in one call; drain empties the pipe
  // until done or the socket is full.
  RawIoFn fill = [&pipe](int fd) -> long {
    if (!pipe.open()) return -1;
    return ::splice(fd, nullptr, pipe.wr, nullptr, SplicePipe::kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  };
  RawIoFn drain = [&pipe, &inPipe](int fd) -> long {
    long total = 0;
    while (size_t(total) < inPipe) {
      ssize_t n = ::splice(pipe.rd, nullptr, fd, nullptr, inPipe - size_t(total), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        total += n;
        continue;
      }
      if (total > 0) return total;
      return -1;
    }
    return total;
  };
  // The descriptor of dst must be non-blocking before TryRawIo uses it; RawIo makes it so.
  const RawIoFn nothing = [](int) -> long { return 0; };
  auto ready = co_await dst.RawIo(WaitFor::Write, false, nothing);
  if (!ready) co_return std::unexpected(ready.error());
  bool waitFirst = true;  // an idle source is waited on before anything is set up
  for (;;) {
    auto n = co_await src.RawIo(WaitFor::Read, waitFirst, fill);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return Result<void>{};  // clean end of stream
    inPipe = *n;
    while (inPipe > 0) {
      // Straight from this strand while dst has room; only a full dst costs a trip to its strand.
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

void CloseWrite(NetConn& c) {
  if (auto* wc = FindInChain<WriteCloser>(&c)) {
    (void)wc->CloseWrite();
  } else {
    (void)c.Close();
  }
}

namespace {
Task<Result<void>> copyCounted(NetConn& dst, NetConn& src, Counters counters) {
  NetConn* w = unwrapWriter(&dst, counters);
  auto ur = co_await unwrapReader(&src, *w, counters);
  if (!ur) co_return std::unexpected(ur.error());
  NetConn* r = *ur;

  if (r->RawTcpSocket() && w->RawTcpSocket()) {
    auto* rt = dynamic_cast<TcpConn*>(r);
    auto* wt = dynamic_cast<TcpConn*>(w);
    if (rt && wt) {
      // The loop runs on the source's strand, so its reads need no hop; writes hop to the
      // destination's strand, where that socket's descriptor is safe to use.
      co_return co_await asio::co_spawn(rt->GetExecutor(), spliceCopy(*wt, *rt, std::move(counters)),
                                      asio::use_awaitable);
    }
  }

  pool::Region buf;
  const RawIoFn justWait = [](int) -> long { return 0; };
  for (;;) {
    auto* rt = r->RawTcpSocket() ? dynamic_cast<TcpConn*>(r) : nullptr;
    if (!buf.data()) {
      if (rt) {
        // Hold no buffer while the socket is idle: take it once bytes are there.
        auto ready = co_await rt->RawIo(WaitFor::Read, true, justWait);
        if (!ready) co_return std::unexpected(ready.error());
      }
      buf = pool::Get(int64_t(kRelayBufferSize));
    }
    auto n = co_await r->Read(buf.full());
    if (!n) {
      if (n.error().Is(errors::EOF_())) co_return Result<void>{};
      co_return std::unexpected(n.error());
    }
    if (*n > 0) {
      auto wr = co_await w->Write(buf.full().first(*n));
      if (!wr) co_return std::unexpected(wr.error());
      counters(int64_t(*n));
    }
    if (rt && *n < buf.capacity()) buf = pool::Region();  // drained for now
    if (r->ReaderPossiblyReplaceable() || r->ReaderReplaceable()) {
      // Undecided wrappers (an early-data connection before its response) are asked again.
      auto again = co_await unwrapReader(r, *w, counters);
      if (!again) co_return std::unexpected(again.error());
      if (*again != r) co_return co_await copyCounted(*w, **again, std::move(counters));
    }
  }
}
}  // namespace

Task<Result<void>> Copy(NetConn& dst, NetConn& src) { return copyCounted(dst, src, Counters{}); }

namespace {
// Each direction shares ownership of both connections, so neither can be freed under it even
// if the relay's own wait ends early.
Task<void> relayDirection(std::shared_ptr<NetConn> dst, std::shared_ptr<NetConn> src) {
  auto r = co_await Copy(*dst, *src);
  if (r) {
    CloseWrite(*dst);
  } else {
    (void)dst->Close();
  }
}
}  // namespace

Task<void> Relay(NetConnPtr ua, NetConnPtr ub) {
  std::shared_ptr<NetConn> a(std::move(ua)), b(std::move(ub));
  // The two directions run as tasks of their own on the caller's executor, so each may use its
  // own thread; a thread-safe channel tells when both have ended (a parallel group would need
  // a strand, which would put both directions on one thread).
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Signal>(ex, 2);
  auto finished = [done](std::exception_ptr e) {
    LogSpawnError(e);
    done->try_send(error_code{});
  };
  asio::co_spawn(ex, relayDirection(a, b), finished);
  asio::co_spawn(ex, relayDirection(b, a), finished);
  for (int i = 0; i < 2; ++i) (void)co_await done->async_receive(use_result);
  (void)a->Close();
  (void)b->Close();
}

}  // namespace lunvo::common::net
