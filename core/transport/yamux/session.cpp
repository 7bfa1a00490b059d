#include "transport/yamux/session.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "common/base/stream_conn.h"
#include "common/net/deadline/conn.h"
#include "transport/yamux/frame.h"

namespace lunvo::transport::yamux {

namespace {

using namespace std::chrono_literals;

// Waits for the next wake-up of a one-slot signal; false when the wait was cancelled.
Task<bool> waitSignal(Signal& s) {
  co_await QuietCancellation();
  auto [ec] = co_await s.async_receive(use_result);
  co_return !ec;
}
void wake(Signal& s) { s.try_send(error_code{}); }

Error streamReset() { return Error::New("yamux: stream reset"); }

// How long a stream closed here waits for the peer's end before it is reset.
constexpr auto kCloseGrace = 2s;

}  // namespace

struct StreamState {
  StreamState(uint32_t id, const asio::any_io_executor& ex) : id(id), readSig(ex, 1), sendSig(ex, 1) {}
  const uint32_t id;
  std::mutex mu;
  std::deque<std::vector<std::byte>> chunks;  // guarded by mu
  size_t frontOff = 0;                         // guarded by mu
  uint32_t recvWindow = kInitialWindow;        // guarded by mu: what the peer may still send
  uint32_t unacked = 0;                        // guarded by mu: read here, not yet granted back
  bool finRecv = false;                        // guarded by mu: the peer ended its side
  bool rst = false;                            // guarded by mu: the peer abandoned the stream
  bool closed = false;                         // guarded by mu: closed here or with the session
  std::atomic<uint64_t> sendWindow{kInitialWindow};
  Signal readSig, sendSig;
};

struct Session::State : std::enable_shared_from_this<Session::State> {
  State(NetConnPtr c, const Config& cfg, bool client, asio::any_io_executor ex)
      : cfg(cfg), conn(std::move(c)), ex(ex), client(client), writeMu(ex, 1), acceptSig(ex, 1),
        nextID(client ? 1 : 2) {}

  const Config cfg;
  NetConnPtr conn;
  asio::any_io_executor ex;
  const bool client;
  Signal writeMu;  // one-slot channel: one frame on the carrier at a time
  mutable std::mutex mu;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams;  // guarded by mu
  std::deque<std::shared_ptr<StreamState>> accepted;         // guarded by mu
  Signal acceptSig;
  uint64_t nextID;           // guarded by mu
  std::optional<Error> err;  // guarded by mu: why the session ended
  std::atomic<bool> closed{false};
  std::atomic<bool> goAway{false};

  Error closeError() const {
    std::lock_guard lk(mu);
    return err ? *err : errors::ClosedPipe();
  }

  // Ends the session for every caller at once. With a go-away code the carrier closes after
  // that frame went out (or after a short deadline); without, at once.
  void close(const Error& why, std::optional<uint32_t> goAwayCode) {
    std::map<uint32_t, std::shared_ptr<StreamState>> all;
    {
      std::lock_guard lk(mu);
      if (closed.exchange(true)) return;
      err = why;
      all.swap(streams);
    }
    for (auto& [id, st] : all) {
      {
        std::lock_guard lk(st->mu);
        st->closed = true;
      }
      wake(st->readSig);
      wake(st->sendSig);
    }
    wake(acceptSig);
    if (!goAwayCode) {
      (void)conn->Close();
      return;
    }
    (void)conn->SetWriteDeadline(std::chrono::steady_clock::now() + 1s);
    asio::co_spawn(ex, goAwayThenClose(shared_from_this(), *goAwayCode), logOnError);
  }

  static Task<void> goAwayThenClose(std::shared_ptr<State> self, uint32_t code) {
    (void)co_await self->writeRaw(EncodeFrame(Header{kVersion, kGoAway, 0, 0, code}, {}));
    (void)self->conn->Close();
  }

  Task<Result<void>> writeRaw(std::vector<std::byte> frame) {
    co_await QuietCancellation();
    auto [ec] = co_await writeMu.async_send(error_code{}, use_result);
    if (ec) co_return Fail(errors::Canceled());
    struct Turn {
      Signal& s;
      ~Turn() { s.try_receive([](error_code) {}); }
    } turn{writeMu};
    auto w = co_await conn->Write(frame);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }

  Task<Result<void>> writeFrame(Header h, std::span<const std::byte> data) {
    co_await QuietCancellation();
    if (closed) co_return Fail(closeError());
    auto w = co_await writeRaw(EncodeFrame(h, data));
    // A frame cut short leaves the carrier out of step: nothing more can go on it. When the
    // session ended while the frame was going out, the caller learns why it ended, not that
    // the carrier it was writing to has been closed under it.
    if (!w) {
      close(w.error(), std::nullopt);
      co_return Fail(closeError());
    }
    co_return w;
  }

  // A control frame sent from the read loop, which must never wait on the carrier's writes.
  void sendLater(Header h) {
    asio::co_spawn(ex, [](std::shared_ptr<State> self, Header h) -> Task<void> {
      (void)co_await self->writeFrame(h, {});
    }(shared_from_this(), h), logOnError);
  }

  // A stream closed here while the peer's side was still open: the peer may be waiting for a
  // window this side will never grant again, so unless its own end or the session's comes
  // first, the stream is reset after a grace period.
  void resetLater(uint32_t id) {
    asio::co_spawn(ex, [](std::shared_ptr<State> self, uint32_t id) -> Task<void> {
      asio::steady_timer t(self->ex, kCloseGrace);
      auto [ec] = co_await t.async_wait(use_result);
      if (ec || self->closed) co_return;
      (void)co_await self->writeFrame(Header{kVersion, kWindowUpdate, kRST, id, 0}, {});
    }(shared_from_this(), id), logOnError);
  }

  // A protocol violation, or nothing.
  std::optional<Error> dispatch(Frame& f) {
    const Header& h = f.H;
    if (h.Type == kPing) {
      if (h.Flags & kSYN) sendLater(Header{kVersion, kPing, kACK, 0, h.Length});
      return std::nullopt;
    }
    if (h.Type == kGoAway) {
      goAway = true;
      return std::nullopt;
    }
    std::shared_ptr<StreamState> st;
    bool added = false;
    if (h.Flags & kSYN) {
      bool refuse = false;
      {
        std::lock_guard lk(mu);
        // The peer's ids have the other parity: even from a server, odd from a client.
        if (h.StreamID == 0 || ((h.StreamID & 1) == 1) == client)
          return Error::New(fmt::format("yamux: invalid stream id {}", h.StreamID));
        if (streams.contains(h.StreamID)) return Error::New("yamux: duplicate stream declared");
        if (closed) return std::nullopt;
        if (accepted.size() >= cfg.AcceptBacklog) {
          refuse = true;
        } else {
          st = std::make_shared<StreamState>(h.StreamID, ex);
          streams.emplace(h.StreamID, st);
          accepted.push_back(st);
          added = true;
        }
      }
      if (refuse) {
        sendLater(Header{kVersion, kWindowUpdate, kRST, h.StreamID, 0});
        return std::nullopt;
      }
    } else {
      std::lock_guard lk(mu);
      if (auto it = streams.find(h.StreamID); it != streams.end()) st = it->second;
    }
    if (!st) {
      // Data for a stream closed here: tell the peer to stop sending.
      if (h.Type == kData && !f.Data.empty() && !(h.Flags & kRST))
        sendLater(Header{kVersion, kWindowUpdate, kRST, h.StreamID, 0});
      return std::nullopt;
    }
    if (h.Type == kWindowUpdate && h.Length > 0) {
      st->sendWindow += h.Length;
      wake(st->sendSig);
    }
    {
      std::lock_guard lk(st->mu);
      if (h.Type == kData && !f.Data.empty()) {
        if (f.Data.size() > st->recvWindow) return Error::New("yamux: receive window exceeded");
        st->recvWindow -= uint32_t(f.Data.size());
        if (!st->closed) st->chunks.push_back(std::move(f.Data));
      }
      if (h.Flags & kFIN) st->finRecv = true;
      if (h.Flags & kRST) st->rst = true;
    }
    wake(st->readSig);
    if (h.Flags & kRST) wake(st->sendSig);
    if (added) wake(acceptSig);
    return std::nullopt;
  }

  static Task<void> recvLoop(std::shared_ptr<State> self) {
    co_await QuietCancellation();
    FrameDecoder decoder;
    std::vector<std::byte> chunk(65536);
    std::vector<Frame> frames;
    while (!self->closed) {
      auto r = co_await self->conn->Read(chunk);
      if (!r) {
        self->close(r.error(), std::nullopt);
        break;
      }
      frames.clear();
      auto fed = decoder.Feed(std::span(chunk).first(*r), frames);
      std::optional<Error> bad;
      for (auto& f : frames) {
        bad = self->dispatch(f);
        if (bad) break;
      }
      if (!bad && !fed) bad = fed.error();
      if (bad) {
        self->close(*bad, kGoAwayProtocolError);
        break;
      }
    }
  }
};

namespace {

class Stream final : public StreamConnBase {
public:
  Stream(std::shared_ptr<Session::State> sess, std::shared_ptr<StreamState> st) : sess_(std::move(sess)), st_(std::move(st)) {}
  ~Stream() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_await QuietCancellation();
    if (b.empty()) co_return size_t{0};
    for (;;) {
      size_t n = 0;
      std::optional<uint32_t> grant;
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
        if (n > 0) {
          st_->unacked += uint32_t(n);
          if (st_->unacked >= kInitialWindow / 2 && !st_->finRecv && !st_->rst) {
            grant = st_->unacked;
            st_->recvWindow += st_->unacked;
            st_->unacked = 0;
          }
        } else {
          if (st_->closed) co_return Fail(sess_->closed ? sess_->closeError() : errors::ClosedPipe());
          if (st_->rst) co_return Fail(streamReset());
          if (st_->finRecv) co_return Fail(errors::EOF_());
        }
      }
      if (n > 0) {
        if (grant) (void)co_await sess_->writeFrame(Header{kVersion, kWindowUpdate, 0, st_->id, *grant}, {});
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
      {
        std::lock_guard lk(st_->mu);
        if (st_->closed) co_return Fail(sess_->closed ? sess_->closeError() : errors::ClosedPipe());
        if (st_->rst) co_return Fail(streamReset());
      }
      const uint64_t win = st_->sendWindow.load();
      if (win == 0) {
        const bool woke = co_await waitSignal(st_->sendSig);
        if (!woke) co_return Fail(errors::Canceled());
        continue;
      }
      const size_t n = std::min({b.size() - sent, size_t(win), size_t(sess_->cfg.MaxFrameData)});
      st_->sendWindow -= n;
      auto w = co_await sess_->writeFrame(Header{kVersion, kData, 0, st_->id, 0}, b.subspan(sent, n));
      if (!w) co_return Fail(w.error());
      sent += n;
    }
    co_return sent;
  }

  Result<void> Close() override {
    bool reset = false, peerEnded = false;
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return {};
      st_->closed = true;
      reset = st_->rst;
      peerEnded = st_->finRecv;
      st_->chunks.clear();
      st_->frontOff = 0;
    }
    bool live = false;
    {
      std::lock_guard lk(sess_->mu);
      live = sess_->streams.erase(st_->id) > 0;
    }
    wake(st_->readSig);
    wake(st_->sendSig);
    if (live && !reset && !sess_->closed) {
      sess_->sendLater(Header{kVersion, kWindowUpdate, kFIN, st_->id, 0});
      if (!peerEnded) sess_->resetLater(st_->id);
    }
    return {};
  }

  Addr LocalAddr() const override { return sess_->conn->LocalAddr(); }
  Addr RemoteAddr() const override { return sess_->conn->RemoteAddr(); }
  asio::any_io_executor GetExecutor() const override { return sess_->ex; }

private:
  std::shared_ptr<Session::State> sess_;
  std::shared_ptr<StreamState> st_;
};

NetConnPtr wrapStream(std::shared_ptr<Session::State> sess, std::shared_ptr<StreamState> st) {
  return common::net::deadline::NewConn(std::make_unique<Stream>(std::move(sess), std::move(st)));
}

}  // namespace

SessionPtr newSession(NetConnPtr conn, const Config& config, bool client) {
  asio::any_io_executor ex = conn->GetExecutor();
  if (!ex) ex = DefaultRuntime().executor();
  auto state = std::make_shared<Session::State>(std::move(conn), config, client, ex);
  asio::co_spawn(ex, Session::State::recvLoop(state), logOnError);
  return SessionPtr(new Session(std::move(state)));
}

SessionPtr Client(NetConnPtr conn, const Config& config) { return newSession(std::move(conn), config, true); }
SessionPtr Server(NetConnPtr conn, const Config& config) { return newSession(std::move(conn), config, false); }

Session::~Session() { (void)Close(); }

Task<Result<NetConnPtr>> Session::OpenStream() {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) co_return Fail(s_->err ? *s_->err : errors::ClosedPipe());
    if (s_->goAway) co_return Fail("yamux: remote end is not accepting connections");
    if (s_->nextID > 0xffffffffu) co_return Fail("yamux: streams exhausted");
    st = std::make_shared<StreamState>(uint32_t(s_->nextID), s_->ex);
    s_->nextID += 2;
    s_->streams.emplace(st->id, st);
  }
  auto w = co_await s_->writeFrame(Header{kVersion, kWindowUpdate, kSYN, st->id, 0}, {});
  if (!w) {
    std::lock_guard lk(s_->mu);
    s_->streams.erase(st->id);
    co_return Fail(w.error());
  }
  co_return wrapStream(s_, std::move(st));
}

Task<Result<NetConnPtr>> Session::AcceptStream() {
  for (;;) {
    std::shared_ptr<StreamState> st;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->accepted.empty()) {
        st = std::move(s_->accepted.front());
        s_->accepted.pop_front();
      } else if (s_->closed) {
        co_return Fail(s_->err ? *s_->err : errors::ClosedPipe());
      }
    }
    if (st) {
      auto w = co_await s_->writeFrame(Header{kVersion, kWindowUpdate, kACK, st->id, 0}, {});
      if (!w) co_return Fail(w.error());
      co_return wrapStream(s_, std::move(st));
    }
    const bool woke = co_await waitSignal(s_->acceptSig);
    if (!woke) co_return Fail(errors::Canceled());
  }
}

Result<void> Session::Close() {
  s_->close(errors::ClosedPipe(), kGoAwayNormal);
  return {};
}

bool Session::IsClosed() const { return s_->closed; }

bool Session::CanOpen() const {
  std::lock_guard lk(s_->mu);
  return !s_->closed && !s_->goAway && s_->nextID <= 0xffffffffu;
}

size_t Session::NumStreams() const {
  std::lock_guard lk(s_->mu);
  return s_->streams.size();
}

}  // namespace lunvo::transport::yamux
