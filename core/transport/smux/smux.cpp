/*
 * Carries many streams over one connection. One coroutine reads the carrier, decodes frames and
 * sorts their payload into per-stream queues; readers drain the queues and give the space back to
 * a session-wide receive budget, which pauses the carrier when it runs out. Writers take turns on
 * the carrier a frame at a time, and in version 2 also keep within the window the peer reports.
 * Where both locks are held, the stream's is taken before the session's. A wake-up is a hint,
 * after which the waiter checks its condition again.
 */
#include "transport/smux/smux.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "common/base/stream_conn.h"
#include "common/net/deadline/conn.h"

namespace lunvo::transport::smux {

namespace {

constexpr uint32_t kInitialPeerWindow = 262144;
constexpr size_t kAcceptBacklog = 1024;

uint32_t le32(const std::byte* p) {
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
         uint32_t(uint8_t(p[3])) << 24;
}
void putLe32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}

// Waits for the next wake-up of a one-slot signal; false when the wait was cancelled.
Task<bool> waitSignal(Signal& s) {
  co_await QuietCancellation();
  auto [ec] = co_await s.async_receive(use_result);
  co_return !ec;
}
// A send to a full slot is dropped, so several events may merge into one wake-up. One sent before
// anyone waits stays in the slot, so it is not lost between a waiter's check and its wait.
void wake(Signal& s) { s.try_send(error_code{}); }

}  // namespace

// ---- session and streams ----

struct StreamState {
  StreamState(uint32_t id, const asio::any_io_executor& ex) : id(id), readSig(ex, 1), updSig(ex, 1) {}
  const uint32_t id;
  std::mutex mu;
  std::deque<std::vector<std::byte>> chunks;  // guarded by mu
  size_t frontOff = 0;                         // guarded by mu
  bool fin = false;                            // guarded by mu: the peer ended the stream
  bool closed = false;                         // guarded by mu: closed here or with the session
  // numRead is the running total reported to the peer, modulo 2^32; incr is what was read since
  // the last report.
  uint32_t numRead = 0, incr = 0;              // guarded by mu (version 2 accounting)
  // numWritten counts payload sent from here; the other two hold the peer's latest report. Until
  // one arrives, a window of 262144 bytes is assumed.
  std::atomic<uint32_t> numWritten{0}, peerConsumed{0}, peerWindow{kInitialPeerWindow};
  Signal readSig, updSig;
};

struct Session::State : std::enable_shared_from_this<Session::State> {
  State(NetConnPtr c, const Config& cfg, bool client, asio::any_io_executor ex)
      : cfg(cfg), conn(std::move(c)), ex(ex), writeMu(ex, 1), acceptSig(ex, 1), nextID(client ? 1 : 0),
        bucket(cfg.MaxReceiveBuffer), bucketSig(ex, 1) {}

  const Config cfg;
  NetConnPtr conn;
  asio::any_io_executor ex;
  Signal writeMu;  // one-slot channel: one frame on the carrier at a time
  mutable std::mutex mu;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams;  // guarded by mu
  std::deque<std::shared_ptr<StreamState>> accepted;         // guarded by mu
  Signal acceptSig;
  // The last id given out. Both sides step by two, so a client opens 3, 5, 7 and a server 2, 4, 6,
  // and their ids do not collide.
  uint32_t nextID;            // guarded by mu
  std::optional<Error> err;   // guarded by mu: why the session ended
  std::atomic<bool> closed{false};
  // May drop below zero, as a read is dispatched whole: 100 left and 1000 bytes queued give -900.
  std::atomic<int64_t> bucket;  // receive buffer left (version 1 back-pressure, both versions count)
  Signal bucketSig;
  std::atomic<bool> dataReady{false};

  // Takes mu, so code that already holds mu must read err directly, as OpenStream does.
  Error closeError() const {
    std::lock_guard lk(mu);
    return err ? *err : errors::ClosedPipe();
  }

  void close(const Error& why) {
    std::map<uint32_t, std::shared_ptr<StreamState>> all;
    {
      std::lock_guard lk(mu);
      // The flag flips under mu, the lock under which streams are added, so no stream can enter
      // the map after the swap and miss being closed. The first caller's reason is kept.
      if (closed.exchange(true)) return;
      err = why;
      all.swap(streams);
    }
    (void)conn->Close();
    // mu is released by now: Read and Write take it through closeError while holding a stream's
    // lock, so nesting them the other way here could deadlock.
    for (auto& [id, st] : all) {
      {
        std::lock_guard lk(st->mu);
        st->closed = true;
      }
      wake(st->readSig);
      wake(st->updSig);
    }
    wake(acceptSig);
    wake(bucketSig);
  }

  void returnTokens(size_t n) {
    // fetch_add gives the old value. From -900, handing back 500 wakes the receive loop at -400
    // and it waits again; the next 500 bring the budget to 100 and it reads.
    if (bucket.fetch_add(int64_t(n)) <= 0) wake(bucketSig);
  }

  Task<Result<void>> writeFrame(uint8_t cmd, uint32_t sid, std::span<const std::byte> data) {
    co_await QuietCancellation();
    if (closed) co_return Fail(closeError());
    auto frame = EncodeFrame(uint8_t(cfg.Version), cmd, sid, data);
    // Filling the one slot takes the turn; other writers wait here until Turn's destructor empties
    // it, on the error path too. Two writes at once could mix the bytes of their frames.
    auto [ec] = co_await writeMu.async_send(error_code{}, use_result);
    if (ec) co_return Fail(errors::Canceled());
    struct Turn {
      Signal& s;
      ~Turn() { s.try_receive([](error_code) {}); }
    } turn{writeMu};
    auto w = co_await conn->Write(frame);
    if (!w) {
      // A frame cut short leaves the carrier out of step: nothing more can go on it.
      close(w.error());
      co_return Fail(w.error());
    }
    co_return Result<void>{};
  }

  void dispatch(Frame& f) {
    dataReady = true;
    switch (f.Cmd) {
      case kNOP: return;
      case kSYN: {
        bool added = false;
        {
          std::lock_guard lk(mu);
          // A repeated id, a full backlog or a closed session leaves the SYN without effect or
          // reply. Later data for an id not in the map is dropped by the lookup below.
          if (!closed && !streams.contains(f.StreamID) && accepted.size() < kAcceptBacklog) {
            auto st = std::make_shared<StreamState>(f.StreamID, ex);
            streams.emplace(f.StreamID, st);
            accepted.push_back(std::move(st));
            added = true;
          }
        }
        if (added) wake(acceptSig);
        return;
      }
      default: break;
    }
    std::shared_ptr<StreamState> st;
    {
      std::lock_guard lk(mu);
      auto it = streams.find(f.StreamID);
      if (it == streams.end()) return;  // a stream already closed here: its data is dropped
      st = it->second;
    }
    if (f.Cmd == kFIN) {
      {
        std::lock_guard lk(st->mu);
        // Queued chunks stay, so Read delivers them before it reports the end.
        st->fin = true;
      }
      wake(st->readSig);
      wake(st->updSig);
    } else if (f.Cmd == kPSH) {
      if (f.Data.empty()) return;
      const size_t n = f.Data.size();
      {
        // Decided under the stream's lock: data that arrives as the stream closes is dropped
        // uncounted, as Close hands back only what it found buffered.
        std::lock_guard lk(st->mu);
        if (st->closed) return;
        st->chunks.push_back(std::move(f.Data));
        bucket.fetch_sub(int64_t(n));
      }
      wake(st->readSig);
    } else if (f.Cmd == kUPD) {
      st->peerConsumed = le32(f.Data.data());
      st->peerWindow = le32(f.Data.data() + 4);
      wake(st->updSig);
    }
  }

  // The loop's own reference keeps the state alive until it ends, so closing the session has to
  // wake bucketSig as well as close the connection.
  static Task<void> recvLoop(std::shared_ptr<State> self) {
    co_await QuietCancellation();
    FrameDecoder decoder(self->cfg.Version);
    std::vector<std::byte> chunk(65536);
    std::vector<Frame> frames;
    while (!self->closed) {
      while (self->bucket.load() <= 0 && !self->closed) {
        const bool woke = co_await waitSignal(self->bucketSig);
        if (!woke) break;
      }
      if (self->closed) break;
      auto r = co_await self->conn->Read(chunk);
      if (!r) {
        self->close(r.error());
        break;
      }
      frames.clear();
      auto fed = decoder.Feed(std::span(chunk).first(*r), frames);
      // Frames ahead of a protocol error are still delivered before the session closes.
      for (auto& f : frames) self->dispatch(f);
      if (!fed) {
        self->close(fed.error());
        break;
      }
    }
  }

  // The weak reference keeps a sleeping timer from holding on to a finished session. With a 10 s
  // interval and a 25 s timeout, the check falls on every third tick, at 30 s, and closes the
  // session if no frame came since the last check.
  static Task<void> keepAlive(std::weak_ptr<State> weak, std::chrono::milliseconds interval,
                              std::chrono::milliseconds timeout) {
    std::chrono::milliseconds sinceCheck{0};
    for (;;) {
      const bool slept = co_await Sleep(interval);
      if (!slept) co_return;
      auto self = weak.lock();
      if (!self || self->closed) co_return;
      (void)co_await self->writeFrame(kNOP, 0, {});
      sinceCheck += interval;
      if (sinceCheck >= timeout) {
        sinceCheck = std::chrono::milliseconds{0};
        if (!self->dataReady.exchange(false)) {
          self->close(Error::New("smux: keep-alive timeout"));
          co_return;
        }
      }
    }
  }
};

namespace {

class Stream final : public StreamConnBase {
public:
  Stream(std::shared_ptr<Session::State> sess, std::shared_ptr<StreamState> st) : sess_(std::move(sess)), st_(std::move(st)) {}
  ~Stream() override { (void)Close(); }

  // Takes what is queued, across chunks, and waits when there is nothing; the end of the stream or
  // its closing is reported once the queue is empty. The lock is let go before tokens are returned
  // or a frame is sent.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_await QuietCancellation();
    if (b.empty()) co_return size_t{0};
    for (;;) {
      size_t n = 0;
      std::optional<uint32_t> notify;
      {
        std::lock_guard lk(st_->mu);
        while (n < b.size() && !st_->chunks.empty()) {
          auto& front = st_->chunks.front();
          const size_t k = std::min(b.size() - n, front.size() - st_->frontOff);
          std::memcpy(b.data() + n, front.data() + st_->frontOff, k);
          n += k;
          st_->frontOff += k;
          if (st_->frontOff == front.size()) {
            st_->chunks.pop_front();
            st_->frontOff = 0;
          }
        }
        if (n > 0 && sess_->cfg.Version == 2) {
          st_->numRead += uint32_t(n);
          st_->incr += uint32_t(n);
          // The first read, and then every half window consumed, tells the peer.
          if (st_->incr >= uint32_t(sess_->cfg.MaxStreamBuffer / 2) || st_->numRead == uint32_t(n)) {
            // With MaxStreamBuffer at 65536, a first read of 1000 bytes is reported at once, so
            // the peer learns the real window early; the next report comes after 32768 more.
            notify = st_->numRead;
            st_->incr = 0;
          }
        }
        if (n == 0) {
          if (st_->fin) co_return Fail(errors::EOF_());
          if (st_->closed) co_return Fail(sess_->closed ? sess_->closeError() : errors::ClosedPipe());
        }
      }
      if (n > 0) {
        sess_->returnTokens(n);
        if (notify) {
          std::array<std::byte, kUpdSize> upd{};
          putLe32(upd.data(), *notify);
          putLe32(upd.data() + 4, uint32_t(sess_->cfg.MaxStreamBuffer));
          (void)co_await sess_->writeFrame(kUPD, st_->id, upd);
        }
        co_return n;
      }
      const bool woke = co_await waitSignal(st_->readSig);
      if (!woke) co_return Fail(errors::Canceled());
    }
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await QuietCancellation();
    size_t sent = 0;
    while (sent < b.size()) {
      size_t n = std::min(b.size() - sent, size_t(sess_->cfg.MaxFrameSize));
      for (;;) {
        {
          std::lock_guard lk(st_->mu);
          if (st_->closed) co_return Fail(sess_->closed ? sess_->closeError() : errors::ClosedPipe());
          if (st_->fin) co_return Fail(errors::EOF_());
        }
        if (sess_->cfg.Version != 2) break;
        // The counters wrap at 2^32 and the signed difference allows for it: 5 written against
        // 4294967291 consumed is 10 in flight. With 50000 in flight and a window of 65536, 15536
        // bytes may go now.
        const int64_t inflight = int32_t(st_->numWritten.load() - st_->peerConsumed.load());
        const int64_t win = int64_t(st_->peerWindow.load()) - inflight;
        if (win > 0) {
          n = std::min(n, size_t(win));
          break;
        }
        const bool woke = co_await waitSignal(st_->updSig);
        if (!woke) co_return Fail(errors::Canceled());
      }
      auto w = co_await sess_->writeFrame(kPSH, st_->id, b.subspan(sent, n));
      if (!w) co_return Fail(w.error());
      st_->numWritten += uint32_t(n);
      sent += n;
    }
    co_return sent;
  }

  Result<void> Close() override {
    size_t unread = 0;
    {
      std::lock_guard lk(st_->mu);
      // The destructor calls this again after an explicit Close, and tokens and FIN must not go
      // out twice.
      if (st_->closed) return {};
      st_->closed = true;
      for (const auto& c : st_->chunks) unread += c.size();
      // Read has already returned the tokens for this part: chunks of 500 and 300 with 200 handed
      // out leave 600.
      unread -= st_->frontOff;
      st_->chunks.clear();
      st_->frontOff = 0;
    }
    // What nobody will read goes back to the session's receive buffer, or the session would
    // stop reading its carrier for good once enough of it piled up in closed streams.
    if (unread > 0) sess_->returnTokens(unread);
    bool live = false;
    {
      std::lock_guard lk(sess_->mu);
      live = sess_->streams.erase(st_->id) > 0;
    }
    wake(st_->readSig);
    wake(st_->updSig);
    // No FIN is due when the session's close has emptied the map. Close cannot wait, so the frame
    // goes out in a coroutine that holds the session itself and may outlive this stream.
    if (live && !sess_->closed) asio::co_spawn(sess_->ex, sendFin(sess_, st_->id), logOnError);
    return {};
  }

  Addr LocalAddr() const override { return sess_->conn->LocalAddr(); }
  Addr RemoteAddr() const override { return sess_->conn->RemoteAddr(); }
  asio::any_io_executor GetExecutor() const override { return sess_->ex; }

private:
  static Task<void> sendFin(std::shared_ptr<Session::State> sess, uint32_t id) {
    (void)co_await sess->writeFrame(kFIN, id, {});
  }

  std::shared_ptr<Session::State> sess_;
  std::shared_ptr<StreamState> st_;
};

// Streams get working read deadlines from the deadline layer.
NetConnPtr wrapStream(std::shared_ptr<Session::State> sess, std::shared_ptr<StreamState> st) {
  return common::net::deadline::NewConn(std::make_unique<Stream>(std::move(sess), std::move(st)));
}

}  // namespace

Result<SessionPtr> newSession(NetConnPtr conn, const Config& config, bool client) {
  if (auto v = VerifyConfig(config); !v) {
    (void)conn->Close();
    return Fail(v.error());
  }
  // Read before conn is moved into the state below.
  asio::any_io_executor ex = conn->GetExecutor();
  if (!ex) ex = DefaultRuntime().executor();
  auto state = std::make_shared<Session::State>(std::move(conn), config, client, ex);
  asio::co_spawn(ex, Session::State::recvLoop(state), logOnError);
  if (!config.KeepAliveDisabled) {
    asio::co_spawn(ex, Session::State::keepAlive(state, config.KeepAliveInterval, config.KeepAliveTimeout), logOnError);
  }
  return SessionPtr(new Session(std::move(state)));
}

Result<SessionPtr> Client(NetConnPtr conn, const Config& config) { return newSession(std::move(conn), config, true); }
Result<SessionPtr> Server(NetConnPtr conn, const Config& config) { return newSession(std::move(conn), config, false); }

// The receive loop holds its own reference to the state, so letting go of the session would not
// stop it; closing does.
Session::~Session() { (void)Close(); }

Task<Result<NetConnPtr>> Session::OpenStream() {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) co_return Fail(s_->err ? *s_->err : errors::ClosedPipe());
    s_->nextID += 2;
    // Ids wrap: 4294967295 plus 2 is 1 for a client, and 4294967294 plus 2 is 0 for a server, both
    // below 2.
    if (s_->nextID < 2) co_return Fail("smux: stream id overflows, should start a new connection");
    st = std::make_shared<StreamState>(s_->nextID, s_->ex);
    // Entered before the SYN is sent, so a quick answer from the peer finds the stream.
    s_->streams.emplace(st->id, st);
  }
  auto w = co_await s_->writeFrame(kSYN, st->id, {});
  if (!w) {
    std::lock_guard lk(s_->mu);
    s_->streams.erase(st->id);
    co_return Fail(w.error());
  }
  co_return wrapStream(s_, std::move(st));
}

Task<Result<NetConnPtr>> Session::AcceptStream() {
  for (;;) {
    {
      std::lock_guard lk(s_->mu);
      // Streams queued before the session closed are still handed out; the error comes once the
      // queue is empty.
      if (!s_->accepted.empty()) {
        auto st = std::move(s_->accepted.front());
        s_->accepted.pop_front();
        co_return wrapStream(s_, std::move(st));
      }
      if (s_->closed) co_return Fail(s_->err ? *s_->err : errors::ClosedPipe());
    }
    const bool woke = co_await waitSignal(s_->acceptSig);
    if (!woke) co_return Fail(errors::Canceled());
  }
}

Result<void> Session::Close() {
  s_->close(errors::ClosedPipe());
  return {};
}

bool Session::IsClosed() const { return s_->closed; }

size_t Session::NumStreams() const {
  std::lock_guard lk(s_->mu);
  return s_->streams.size();
}

// Exceeds MaxReceiveBuffer while the bucket is below zero.
int64_t Session::Buffered() const { return int64_t(s_->cfg.MaxReceiveBuffer) - s_->bucket.load(); }

Addr Session::LocalAddr() const { return s_->conn->LocalAddr(); }
Addr Session::RemoteAddr() const { return s_->conn->RemoteAddr(); }

}  // namespace lunvo::transport::smux
