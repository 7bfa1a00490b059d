/*
 * Runs many streams over one connection. A single read loop takes frames off the connection and
 * queues their payloads per stream, where Stream::Read picks them up; writes from all streams pass
 * one at a time through writeFrame. Session, Stream and the read loop share one State, which holds
 * the stream map, the opens waiting for AcceptStream and the count of buffered bytes. Memory is
 * bounded by resetting a stream that goes over a cap rather than by slowing the sender. A
 * connection error or a malformed frame ends the whole session.
 */
#include "transport/sudoku/multiplex/session.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/base/stream_conn.h"
#include "common/net/deadline/conn.h"
#include "common/net/read_full.h"
#include "transport/sudoku/constants.h"
#include "transport/sudoku/multiplex/frame.h"

namespace lunvo::transport::sudoku::multiplex {

namespace {

// Waits for the next wake-up of a one-slot signal; false when the wait was cancelled.
Task<bool> waitSignal(Signal& s) {
  co_await QuietCancellation();
  auto [ec] = co_await s.async_receive(use_result);
  co_return !ec;
}
// A full slot makes try_send do nothing, which is enough: wake-ups merge, and whoever wakes checks
// the state again instead of counting signals.
void wake(Signal& s) { s.try_send(error_code{}); }

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace

// What the session and the user's Stream share about one stream. The map drops its reference when
// the stream ends, while the Stream keeps its own and can still read what was queued.
struct StreamState {
  StreamState(uint32_t id, const asio::any_io_executor& ex) : id(id), readSig(ex, 1) {}
  const uint32_t id;
  std::mutex mu;
  bool closed = false;                         // guarded by mu
  // The first reason to close, which Read reports once the queue is empty.
  std::optional<Error> closeErr;               // guarded by mu
  std::deque<std::vector<std::byte>> chunks;  // guarded by mu: the front one is being read
  // Bytes of the front chunk already read: after reading 40 of a 100-byte chunk this is 40 and
  // queued has dropped by 40.
  size_t frontOff = 0;                         // guarded by mu
  size_t queued = 0;                           // guarded by mu: unread bytes in chunks
  Signal readSig;
};

// Held by the Session, the read loop, each Stream and any close frame still being sent, so it
// lives until the last of them is done. The session lock and a stream's lock are never held
// together.
struct Session::State : std::enable_shared_from_this<Session::State> {
  // A peer's open waiting for AcceptStream. Its payload counts in buffered until it is taken or
  // the session closes.
  struct AcceptEvent {
    std::shared_ptr<StreamState> stream;
    std::vector<std::byte> payload;
  };

  State(NetConnPtr c, bool client, asio::any_io_executor ex)
      : conn(std::move(c)), client(client), ex(ex), writeMu(ex, 1), acceptSig(ex, 1) {}

  NetConnPtr conn;
  const bool client;
  asio::any_io_executor ex;
  Signal writeMu;  // one-slot channel held while a frame goes out, so frames never interleave
  mutable std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams;  // guarded by mu
  std::deque<AcceptEvent> pending;                                     // guarded by mu
  uint32_t nextID = 0;                                                 // guarded by mu
  std::optional<Error> closeErr;                                       // guarded by mu
  // Set only under mu, together with closeErr, but atomic so that loops and writers can test it
  // without the lock.
  std::atomic<bool> closed{false};
  Signal acceptSig;
  // Bytes held for streams and pending opens. Only the read loop adds, so a cap checked there
  // cannot be passed by a concurrent reader, which only takes away.
  std::atomic<size_t> buffered{0};

  Error closeError() const {
    std::lock_guard lk(mu);
    return closeErr ? *closeErr : errors::ClosedPipe();
  }

  // Closes st without sending anything; dropQueue also forgets (and un-counts) its unread data.
  void closeStream(StreamState& st, const Error& why, bool dropQueue) {
    size_t dropped = 0;
    {
      std::lock_guard lk(st.mu);
      if (dropQueue) {
        dropped = st.queued;
        st.chunks.clear();
        st.frontOff = 0;
        st.queued = 0;
      }
      // A stream that was closed earlier keeps its first reason, yet its dropped bytes still have
      // to leave the session's count; the destructor of Stream depends on this.
      if (st.closed) {
        if (dropped) buffered -= dropped;
        return;
      }
      st.closed = true;
      st.closeErr = why;
    }
    if (dropped) buffered -= dropped;
    wake(st.readSig);
  }

  void removeStream(uint32_t id, const StreamState* which) {
    std::lock_guard lk(mu);
    auto it = streams.find(id);
    // The pointer is compared as well as the id, so a late removal cannot take out a newer stream
    // that uses the same id.
    if (it != streams.end() && it->second.get() == which) streams.erase(it);
  }

  void close(const Error& why) {
    // Streams and opens are moved out under the lock and dealt with after it is released, because
    // closing them takes each stream's own lock.
    std::unordered_map<uint32_t, std::shared_ptr<StreamState>> all;
    std::deque<AcceptEvent> dropped;
    Error reason;
    {
      std::lock_guard lk(mu);
      // Only the first close does the work and sets the reason; later calls return at once.
      if (closed.exchange(true)) return;
      closeErr = why ? why : errors::ClosedPipe();
      reason = *closeErr;
      all.swap(streams);
      dropped.swap(pending);
    }
    // Queues are kept, so readers get the data that already arrived before they see the error.
    for (auto& [id, st] : all) closeStream(*st, reason, false);
    for (auto& ev : dropped) buffered -= ev.payload.size();
    wake(acceptSig);
    (void)conn->Close();
  }

  Task<Result<void>> writeFrame(uint8_t type, uint32_t id, std::span<const std::byte> payload) {
    co_await QuietCancellation();
    if (closed) co_return Fail(closeError());
    // Same limit as ParseFrameHeader applies, since a larger frame would make the peer's parser
    // fail.
    if (payload.size() > kMaxFramePayload) co_return Failf("mux payload too large: {}", payload.size());
    // Header and payload in one write: a record layer below then seals one record per frame.
    std::vector<std::byte> frame(kFrameHeaderSize + payload.size());
    const auto hdr = EncodeFrameHeader({type, id, static_cast<uint32_t>(payload.size())});
    std::memcpy(frame.data(), hdr.data(), hdr.size());
    if (!payload.empty()) std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
    // Takes the one slot, or waits until the frame ahead is out. When the wait fails the slot was
    // not taken, so returning before Turn exists is right.
    auto [ec] = co_await writeMu.async_send(error_code{}, use_result);
    if (ec) co_return Fail(errors::Canceled());
    // Frees the slot on every way out of the function, including the error returns below.
    struct Turn {
      Signal& s;
      ~Turn() { s.try_receive([](error_code) {}); }
    } turn{writeMu};
    // The session may have closed while this frame waited for its turn.
    if (closed) co_return Fail(closeError());
    auto w = co_await conn->Write(frame);
    if (w && *w != frame.size()) w = Fail("short write");
    if (!w) {
      // A frame cut short leaves the connection out of step: nothing more can go on it.
      close(w.error());
      co_return Fail(w.error());
    }
    co_return Result<void>{};
  }

  // A reset with its reason and the close that always follows it; send errors are ignored (a
  // failed send has closed the session already).
  Task<void> reset(uint32_t id, std::string_view reason) {
    if (reason.empty()) reason = "reset";
    (void)co_await writeFrame(kFrameReset, id, bytesOf(reason));
    (void)co_await writeFrame(kFrameClose, id, {});
  }

  std::shared_ptr<StreamState> find(uint32_t id) {
    std::lock_guard lk(mu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  Task<void> onOpen(uint32_t id, std::vector<std::byte> payload) {
    // The reason is picked under the lock and sent after it, as a mutex must not be held while the
    // coroutine is suspended. A refused open leaves no entry and no bytes counted.
    std::string_view refuse;
    {
      std::lock_guard lk(mu);
      if (client) {
        refuse = "unexpected open";
      } else if (id == 0) {
        refuse = "invalid stream id";
      } else if (streams.contains(id)) {
        refuse = "stream already exists";
      } else if (pending.size() >= kMuxMaxPendingOpens) {
        refuse = kMuxResetPendingOpens;
      } else if (buffered + payload.size() > kMuxMaxSessionBuffered) {
        refuse = kMuxResetSessionBuffer;
      } else if (!closed) {
        // With closed tested under the same lock that close() uses to empty the map, no stream can
        // slip in after the session has shut down. The stream is registered before it is accepted,
        // so data that follows the open is already queued.
        auto st = std::make_shared<StreamState>(id, ex);
        streams.emplace(id, st);
        buffered += payload.size();
        pending.push_back(AcceptEvent{std::move(st), std::move(payload)});
      }
    }
    if (!refuse.empty()) {
      co_await reset(id, refuse);
      co_return;
    }
    wake(acceptSig);
  }

  Task<void> onData(uint32_t id, std::vector<std::byte> payload) {
    if (payload.empty()) co_return;
    auto st = find(id);
    // Data for an unknown id is dropped silently; it may still be on its way when this end closes
    // the stream.
    if (!st) co_return;
    const size_t n = payload.size();
    std::string_view over;
    {
      std::lock_guard lk(st->mu);
      if (st->closed) co_return;
      // Reaching a cap exactly is allowed, and only going past it resets the stream. The stream's
      // own cap is tested first, so its reason wins when both are exceeded.
      if (st->queued + n > kMuxMaxStreamBuffered) {
        over = kMuxResetStreamBuffer;
      } else if (buffered + n > kMuxMaxSessionBuffered) {
        over = kMuxResetSessionBuffer;
      } else {
        st->chunks.push_back(std::move(payload));
        st->queued += n;
        buffered += n;
      }
    }
    if (over.empty()) {
      wake(st->readSig);
      co_return;
    }
    // The queue is thrown away and un-counted, so the reader sees the reason at once. The payload
    // in hand was never counted.
    closeStream(*st, Error::New(std::string(over)), true);
    removeStream(id, st.get());
    co_await reset(id, over);
  }

  void onPeerClose(uint32_t id, const Error& why) {
    auto st = find(id);
    // After a reset the stream is gone from the map, so the close frame that follows finds nothing
    // and the reset's reason stays.
    if (!st) return;
    closeStream(*st, why, false);
    removeStream(id, st.get());
  }

  static Task<void> readLoop(std::shared_ptr<State> self) {
    co_await QuietCancellation();
    std::array<uint8_t, kFrameHeaderSize> hdr{};
    while (!self->closed) {
      auto h = co_await common::net::ReadFull(*self->conn, std::as_writable_bytes(std::span(hdr)));
      // Even an end of the connection between two frames ends the session, and its error becomes
      // the reason for every stream.
      if (!h) {
        self->close(h.error());
        break;
      }
      auto fh = ParseFrameHeader(hdr);
      // Without a valid length the start of the next frame is unknown, so the session cannot go
      // on.
      if (!fh) {
        self->close(fh.error());
        break;
      }
      // The buffer read into is the one queued for the stream.
      std::vector<std::byte> payload(fh->length);
      if (!payload.empty()) {
        auto p = co_await common::net::ReadFull(*self->conn, payload);
        if (!p) {
          self->close(p.error());
          break;
        }
      }
      switch (fh->type) {
        case kFrameOpen: co_await self->onOpen(fh->id, std::move(payload)); break;
        case kFrameData: co_await self->onData(fh->id, std::move(payload)); break;
        // An ordinary close reads as end of file, after the queued data.
        case kFrameClose: self->onPeerClose(fh->id, errors::EOF_()); break;
        case kFrameReset: self->onPeerClose(fh->id, Error::New(ResetReason(payload))); break;
        // This break leaves only the switch; the loop ends because close() has set closed.
        default: self->close(Error::New(fmt::format("unknown mux frame type: {}", fh->type))); break;
      }
    }
  }
};

namespace {

class Stream final : public StreamConnBase, public WriteCloser, public ReadCloser {
public:
  Stream(std::shared_ptr<Session::State> sess, std::shared_ptr<StreamState> st)
      : StreamConnBase(sess->ex), sess_(std::move(sess)), st_(std::move(st)) {}
  ~Stream() override {
    (void)Close();
    // Nobody reads what is left: the session stops counting it.
    sess_->closeStream(*st_, errors::ClosedPipe(), true);
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_await QuietCancellation();
    if (b.empty()) co_return size_t{0};
    for (;;) {
      size_t n = 0;
      {
        std::lock_guard lk(st_->mu);
        // Queued data comes before the closed check, so nothing received before a close is lost.
        // One read takes from one chunk only: a 100-byte chunk read with a 64-byte buffer gives
        // 64, then 36.
        if (!st_->chunks.empty()) {
          auto& front = st_->chunks.front();
          n = std::min(b.size(), front.size() - st_->frontOff);
          std::memcpy(b.data(), front.data() + st_->frontOff, n);
          st_->frontOff += n;
          st_->queued -= n;
          if (st_->frontOff == front.size()) {
            st_->chunks.pop_front();
            st_->frontOff = 0;
          }
        } else if (st_->closed) {
          // Pass the wake-up on: another reader may wait on the same stream.
          wake(st_->readSig);
          co_return Fail(st_->closeErr ? *st_->closeErr : errors::ClosedPipe());
        }
      }
      if (n > 0) {
        sess_->buffered -= n;
        co_return n;
      }
      const bool woke = co_await waitSignal(st_->readSig);
      if (!woke) co_return Fail(errors::Canceled());
    }
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await QuietCancellation();
    if (b.empty()) co_return size_t{0};
    size_t sent = 0;
    while (sent < b.size()) {
      // Checked before each frame, so a long write stops soon after a close. Errors carry the
      // number of bytes already sent.
      if (sess_->closed) co_return Fail(errors::WithMoved(sess_->closeError(), sent));
      {
        std::lock_guard lk(st_->mu);
        if (st_->closed) co_return Fail(errors::WithMoved(st_->closeErr ? *st_->closeErr : errors::ClosedPipe(), sent));
      }
      // A write of 70000 bytes goes out as frames of 32768, 32768 and 4464 bytes.
      const size_t n = std::min(b.size() - sent, kMaxDataFrame);
      auto w = co_await sess_->writeFrame(kFrameData, st_->id, b.subspan(sent, n));
      if (!w) co_return Fail(errors::WithMoved(w.error(), sent));
      sent += n;
    }
    co_return sent;
  }

  Result<void> Close() override {
    {
      std::lock_guard lk(st_->mu);
      // A stream already closed by the peer, by a reset or by the session sends no close frame of
      // its own.
      if (st_->closed) return {};
      st_->closed = true;
      if (!st_->closeErr) st_->closeErr = errors::ClosedPipe();
    }
    wake(st_->readSig);
    sess_->removeStream(st_->id, st_.get());
    // Close cannot wait, so the frame is sent by a separate coroutine that holds the session state
    // and may outlive this Stream.
    if (!sess_->closed) asio::co_spawn(sess_->ex, sendClose(sess_, st_->id), logOnError);
    return {};
  }
  // No half-close in this protocol: either end closes the whole stream.
  Result<void> CloseWrite() override { return Close(); }
  Result<void> CloseRead() override { return Close(); }

private:
  static Task<void> sendClose(std::shared_ptr<Session::State> sess, uint32_t id) {
    (void)co_await sess->writeFrame(kFrameClose, id, {});
  }

  std::shared_ptr<Session::State> sess_;
  std::shared_ptr<StreamState> st_;
};

// Streams get working read deadlines from the deadline layer.
NetConnPtr wrapStream(std::shared_ptr<Session::State> sess, std::shared_ptr<StreamState> st) {
  return common::net::deadline::NewConn(std::make_unique<Stream>(std::move(sess), std::move(st)));
}

Result<SessionPtr> newSession(NetConnPtr conn, bool client) {
  if (!conn) return Fail("nil conn");
  asio::any_io_executor ex = conn->GetExecutor();
  // A connection without an executor of its own runs on the default runtime.
  if (!ex) ex = DefaultRuntime().executor();
  auto state = std::make_shared<Session::State>(std::move(conn), client, ex);
  // The loop keeps its own reference to the state, so dropping the Session alone would not stop
  // it; the Session's destructor therefore closes.
  asio::co_spawn(ex, Session::State::readLoop(state), logOnError);
  return std::make_shared<Session>(std::move(state));
}

}  // namespace

Result<SessionPtr> NewClientSession(NetConnPtr conn) { return newSession(std::move(conn), true); }
Result<SessionPtr> NewServerSession(NetConnPtr conn) { return newSession(std::move(conn), false); }

Session::~Session() { Close(); }

Task<Result<NetConnPtr>> Session::OpenStream(std::span<const uint8_t> payload) {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) co_return Fail(s_->closeErr ? *s_->closeErr : errors::ClosedPipe());
    if (++s_->nextID == 0) s_->nextID = 1;  // 0 is never a stream's id
    st = std::make_shared<StreamState>(s_->nextID, s_->ex);
    // Registered before the open frame goes out, so that an answer arriving right after it finds
    // the stream.
    s_->streams[st->id] = st;
  }
  auto w = co_await s_->writeFrame(kFrameOpen, st->id, std::as_bytes(payload));
  if (!w) {
    // The caller never gets this stream, so anything queued for it is dropped and un-counted as
    // well.
    s_->closeStream(*st, w.error(), true);
    s_->removeStream(st->id, st.get());
    co_return Fail(Errorf("mux open failed: %w", w.error()));
  }
  co_return wrapStream(s_, std::move(st));
}

Task<Result<AcceptedStream>> Session::AcceptStream() {
  if (s_->client) co_return Fail("accept is not supported on client sessions");
  for (;;) {
    std::optional<Session::State::AcceptEvent> ev;
    bool more = false;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) co_return Fail(s_->closeErr ? *s_->closeErr : errors::ClosedPipe());
      if (!s_->pending.empty()) {
        ev = std::move(s_->pending.front());
        s_->pending.pop_front();
        // Several opens may have merged into one wake-up, so an accept that leaves others waiting
        // in the queue wakes the next caller.
        more = !s_->pending.empty();
      }
    }
    if (ev) {
      // From here the payload belongs to the caller and no longer counts against the session's
      // cap.
      s_->buffered -= ev->payload.size();
      if (more) wake(s_->acceptSig);
      const auto* p = reinterpret_cast<const uint8_t*>(ev->payload.data());
      AcceptedStream out{wrapStream(s_, std::move(ev->stream)), std::vector<uint8_t>(p, p + ev->payload.size())};
      co_return out;
    }
    const bool woke = co_await waitSignal(s_->acceptSig);
    if (!woke) co_return Fail(errors::Canceled());
    if (s_->closed) wake(s_->acceptSig);  // pass the close on to another waiting accept
  }
}

bool Session::IsClosed() const { return s_->closed; }

void Session::Close() { s_->close(errors::ClosedPipe()); }

Error Session::CloseError() const {
  std::lock_guard lk(s_->mu);
  // An open session gives an empty error here, unlike State::closeError, which falls back to a
  // closed pipe.
  return s_->closeErr ? *s_->closeErr : Error{};
}

size_t Session::NumStreams() const {
  std::lock_guard lk(s_->mu);
  return s_->streams.size();
}

// Unread stream data plus the payloads of opens not yet accepted; atomic, so no lock is needed.
size_t Session::Buffered() const { return s_->buffered; }

size_t Session::PendingOpens() const {
  std::lock_guard lk(s_->mu);
  return s_->pending.size();
}

}  // namespace lunvo::transport::sudoku::multiplex
