#pragma once
// The stream multiplexing toolkit: what every multiplexer over one reliable carrier shares, so
// that a protocol writes only its frames.
//
// Session  runs one carrier: a frame-reader task that hands the carrier's bytes to the
//          protocol's Feed, an ordered writer (one frame on the carrier at a time, in the order
//          the writers asked), the stream table by id, the queue of streams the peer opened
//          (with a backlog), the numbering of the streams opened here, go-away (no new streams,
//          the existing ones finish), close (every stream ends with the session's error) and a
//          keep-alive timer.
// Stream   one multiplexed stream as a connection: an inbox of received bytes bounded either by
//          the session's receive cap (the reader task stops reading the carrier while the
//          streams hold that much, the way version-1 smux works) or by a per-stream window
//          that the reads give back as credit; the peer's end (reads drain, then end of
//          stream) and, where the protocol has one, the local end of writes (CloseWrite);
//          reset (both halves end with the given error); working read and write deadlines;
//          writes cut into frames that go through the session's writer, each waiting for its
//          turn and for send credit, so a slow carrier or a full peer holds the writer back.
//
// The protocol decodes frames in Feed and drives the session and its streams from there (it
// runs on the reader task, one call at a time), and encodes the frames the session sends. Every
// wait honours its awaiter's cancellation (errors::Canceled()) and none blocks an io thread.
// Every method of Session and Stream may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/async_lock.h"
#include "common/base/netconn.h"
#include "common/net/deadline/pipe_deadline.h"

namespace lunvo::common::mux {

using Frame = std::vector<std::byte>;

struct StreamOptions {
  // The receive window each stream grants the peer (0: none, the session's cap alone bounds
  // the inbox). Reads give credit back once CreditThreshold bytes were read since the last
  // credit (and after the first read when CreditFirstRead); with CreditAfterPeerEnd false no
  // credit goes out once the peer ended or reset the stream.
  uint32_t Window = 0;
  uint32_t CreditThreshold = 0;
  bool CreditFirstRead = false;
  bool CreditAfterPeerEnd = true;
  // Data beyond the granted window is a protocol error (Receive fails) rather than kept.
  bool EnforceWindow = false;
  // The send credit a stream starts with (0: writes are not held back by credit).
  uint32_t SendWindow = 0;
  // The largest payload of one data frame.
  size_t MaxFrameData = 32768;
  // Whether a stream still writes after the peer's end (else such writes fail with end of
  // stream), and whether streams offer CloseWrite (WriteCloser).
  bool WriteAfterPeerEnd = false;
  bool HalfClose = false;
  // Whether a read after the peer's end gives end of stream even once the stream was closed
  // with its session (else the session's error).
  bool PeerEndBeforeClose = false;

  // ---- caps that reset the stream that passes them ----
  // For protocols without flow control, whose reader task must never wait: data that would
  // take one stream's unread bytes past ResetCap (0: no such cap) resets that stream with
  // ResetCapError instead of being kept (see StreamState::ReceiveCapped).
  size_t ResetCap = 0;
  std::string ResetCapError = "stream receive buffer full";
};

struct SessionConfig {
  // The first id of the streams opened here; each next one is IdStep above. Past LastId opens
  // fail with IdsExhausted.
  uint64_t FirstId = 1;
  uint64_t IdStep = 2;
  uint64_t LastId = 0xffffffffu;
  std::string IdsExhausted = "streams exhausted";
  // Opens after the peer's go-away fail with this text.
  std::string PeerGoneAway = "remote end is not accepting streams";
  // Streams the peer opened and nobody accepted yet.
  size_t AcceptBacklog = 256;
  // Bytes all streams may hold unread before the reader task stops reading the carrier (0: no
  // cap). The reader task reads up to 64 KiB at a time, so the streams may hold that much more.
  int64_t ReceiveCap = 0;
  // Every interval the protocol's keep-alive frame goes out; when no byte came from the peer
  // for a whole timeout the session ends with KeepAliveTimeoutError. Zero interval: none.
  std::chrono::milliseconds KeepAliveInterval{0};
  std::chrono::milliseconds KeepAliveTimeout{0};
  std::string KeepAliveTimeoutError = "keep-alive timeout";
  // How long a farewell frame (go-away on close) may take before the carrier closes anyway.
  std::chrono::milliseconds FarewellTimeout = std::chrono::seconds(1);
  StreamOptions Stream;

  // ---- caps that reset the stream that passes them ----
  // Bytes all streams and the open payloads not yet accepted may hold (0: no such cap): data or
  // an open that would pass it resets its stream with SessionResetCapError, and the reader task
  // goes on. Meant for ReceiveCap 0, so that the reader never stops on a full cap.
  int64_t SessionResetCap = 0;
  std::string SessionResetCapError = "session receive buffer full";

  // ---- opens that carry a payload ----
  // Past LastId the numbering starts again at FirstId (Open with a payload), instead of
  // failing with IdsExhausted.
  bool IdsWrap = false;

  // ---- lent reads (zero-copy delivery) ----
  // With LendReads the protocol gives streams views into the reader task's buffer
  // (StreamState::ReceiveView) instead of copies, and the reader task reads the carrier again
  // only once every lent byte was read or its stream closed: a reader that does not read holds
  // up the session, which then holds no more than its read buffer. Reads are ReadBuffer bytes;
  // with IdleReadBuffer they are that many until a read fills them, and again after a read
  // shorter than that, so an idle session keeps a small buffer.
  bool LendReads = false;
  size_t ReadBuffer = 65536;
  size_t IdleReadBuffer = 0;
};

class Session;

// The shared state of one stream: held by the session's table and by the stream's connection.
class StreamState : public std::enable_shared_from_this<StreamState> {
public:
  StreamState(uint32_t id, Session* session, const StreamOptions& options);
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  uint32_t Id() const { return id_; }
  // Data from the peer. Fails when it overflows an enforced window; dropped once the stream
  // was closed here.
  Result<void> Receive(Frame&& data);
  // Data that ends the peer's side: both under one lock, so a reader woken by the data and a
  // close that follows it see the end too.
  Result<void> Receive(Frame&& data, bool peerEnd);
  // The peer ended its side: reads drain, then give end of stream.
  void PeerEnd();
  // The stream is abandoned: reads drain, then fail with why; writes fail with why.
  void Reset(const Error& why);
  // Send credit: n more bytes, or the peer's whole view (bytes it consumed, modulo 2^32, and
  // the window it offers past them).
  void GrantSend(uint64_t n);
  void SetPeerWindow(uint32_t consumed, uint32_t window);
  bool PeerEnded() const;

  // ---- message boundaries (datagram streams) ----
  // From here on one read returns one received chunk: what does not fit the reader's buffer is
  // dropped, as a datagram socket drops it, and a chunk that finds maxQueued unread ones waiting
  // is dropped (0: none is), so a slow reader loses datagrams rather than holding the carrier.
  // Set before the stream's first data arrives.
  void KeepMessageBoundaries(size_t maxQueued);

  // ---- carrier read failures the session outlives ----
  // A carrier read failed in a way the session goes on after (its deadline passed): once the
  // data received before it was read, the next read fails with why; the session's reader task
  // reads the carrier again only once every such failure was taken (or its stream closed).
  void Interrupt(const Error& why);
  // ---- caps that reset the stream that passes them ----
  // Data from the peer, checked against the stream's and the session's reset caps: data that
  // would pass one resets the stream instead (unread data dropped, reads and writes fail with
  // the cap's text, the stream leaves the table and the protocol's reset frame goes out from a
  // task of its own). Called from Feed only: only the reader task adds, so a cap checked here
  // cannot be passed by a concurrent reader, which only takes away.
  void ReceiveCapped(Frame&& data);

  // ---- lent reads (zero-copy delivery) ----
  // Data of the peer as a view into the reader task's buffer (SessionConfig::LendReads), from
  // Feed only; the view is read in place and the reader is woken once the whole read was fed.
  // Dropped once the stream was closed here. A protocol gives a stream its data this way or by
  // Receive, not both.
  void ReceiveView(std::span<const std::byte> data);

private:
  friend class Stream;
  friend class Session;
  enum class Woke { Yes, Deadline, Canceled };
  Task<Woke> wait(Notifier& n, net::deadline::PipeDeadline& dl, const std::atomic<bool>& armed);
  // Takes send credit for up to n bytes (n itself when the stream has no send window, or n is
  // 0), waiting for it under the write deadline; what it gives counts as sent.
  Task<Result<size_t>> takeSendCredit(size_t n);
  // Sets a deadline; a task waits on its event and wakes the waiter of that direction.
  void setDeadline(bool read, Deadline t);
  std::optional<Error> readEnd() const;   // mu_ held
  std::optional<Error> writeEnd() const;  // mu_ held
  void markClosed();                      // the session ended

  const uint32_t id_;
  Session* const session_;  // outlives every holder of this state but the table it clears
  const StreamOptions& opt_;
  mutable std::mutex mu_;
  std::deque<Frame> chunks_;      // guarded by mu_
  size_t frontOff_ = 0;           // guarded by mu_
  size_t buffered_ = 0;           // guarded by mu_
  uint64_t recvLeft_;             // guarded by mu_: what the peer may still send
  uint64_t consumed_ = 0;         // guarded by mu_: bytes read in all
  uint64_t unacked_ = 0;          // guarded by mu_: read since the last credit
  uint64_t sent_ = 0;             // guarded by mu_: bytes handed to the writer in all
  uint64_t sendLimit_;            // guarded by mu_: sent_ may grow up to here
  bool peerEnded_ = false;        // guarded by mu_
  bool closed_ = false;           // guarded by mu_: closed here or with the session
  bool writeClosed_ = false;      // guarded by mu_
  std::optional<Error> reset_;    // guarded by mu_
  Notifier readable_, writable_;
  net::deadline::PipeDeadline readDeadline_, writeDeadline_;
  std::atomic<bool> readArmed_{false}, writeArmed_{false};
  net::deadline::EventPtr readWatched_, writeWatched_;  // guarded by mu_: events a task waits on

  // ---- message boundaries (datagram streams) ----
  bool messages_ = false;   // guarded by mu_
  size_t maxMessages_ = 0;  // guarded by mu_

  // ---- carrier read failures the session outlives ----
  std::deque<Error> interrupts_;  // guarded by mu_
  // ---- opens that carry a payload ----
  Frame openPayload_;  // guarded by the session's mu_: the peer's open payload until accepted

  // ---- lent reads ----
  std::deque<std::span<const std::byte>> views_;  // guarded by mu_: read after chunks_
};

// One stream as a connection. Closing it tells the protocol (Protocol::StreamClosed) unless
// the session or a reset ended it first.
class Stream : public NetConn {
public:
  Stream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state);
  ~Stream() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // A write deadline bounds the wait for credit and is checked before each frame; a frame
  // waiting for or taking its turn on the carrier is finished, as cutting it would break the
  // carrier's framing.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override;

  uint32_t Id() const { return st_->Id(); }

protected:
  Result<void> closeWrite();

private:
  std::shared_ptr<Session> sess_;
  std::shared_ptr<StreamState> st_;
};

// A stream of a protocol that can end one direction.
class HalfClosableStream final : public Stream, public WriteCloser {
public:
  using Stream::Stream;
  // Sends the protocol's end-of-writes frame once; later writes fail with errors::ClosedPipe().
  Result<void> CloseWrite() override { return closeWrite(); }
};

class Protocol {
public:
  virtual ~Protocol() = default;
  // The carrier's next bytes: decodes the frames they complete and applies each one (through
  // the session's methods for protocols and the streams' states). An error ends the session,
  // with the farewell frame for a protocol error when the protocol has one.
  virtual Result<void> Feed(std::span<const std::byte> bytes, Session& session) = 0;
  virtual Frame OpenFrame(uint32_t id) const = 0;
  virtual Frame DataFrame(uint32_t id, std::span<const std::byte> payload) const = 0;
  // Credit after reads: increment bytes since the last credit, consumed in all.
  virtual Frame CreditFrame(uint32_t /*id*/, uint64_t /*increment*/, uint64_t /*consumed*/) const { return {}; }
  // Sent before an accepted stream is handed out (none when nullopt).
  virtual std::optional<Frame> AcceptFrame(uint32_t /*id*/) const { return std::nullopt; }
  virtual Frame CloseWriteFrame(uint32_t /*id*/) const { return {}; }
  // A stream closed here while the session lives: what goes out (Session::SendLater,
  // Session::SendAfter).
  virtual void StreamClosed(Session& session, uint32_t id, bool peerEnded) const = 0;
  virtual std::optional<Frame> KeepAliveFrame() const { return std::nullopt; }
  // The go-away frame: on a local GoAway, on Close (protocolError false) and when the peer broke
  // the protocol (true). None when nullopt.
  virtual std::optional<Frame> GoAwayFrame(bool /*protocolError*/) const { return std::nullopt; }

  // ---- carrier read failures the session outlives ----
  // A carrier read failed: the error the session ends with, or nullopt when the session goes on
  // (the protocol told its stream with StreamState::Interrupt). Runs on the reader task.
  virtual std::optional<Error> CarrierReadFailed(const Error& e, Session& /*session*/) { return e; }
  // ---- opens that carry a payload ----
  // The open frame of Session::Open(payload); an error (a payload the frame cannot carry) fails
  // that open with nothing sent.
  virtual Result<Frame> OpenFrameWithPayload(uint32_t id, std::span<const std::byte> /*payload*/) const {
    return OpenFrame(id);
  }

  // ---- caps that reset the stream that passes them ----
  // What a reset of the stream sends (with the close that may have to follow it); nothing when
  // empty.
  virtual Frame ResetFrame(uint32_t /*id*/, std::string_view /*reason*/) const { return {}; }

  // ---- carrier writes and batched data frames ----
  // Every write of the session's writer to the carrier passes here, with the writer's turn held
  // (a protocol that shapes its writes, e.g. cuts them into records or holds its first bytes
  // back, does it here). The bytes written, as NetConn::Write counts them.
  virtual Task<Result<size_t>> WriteCarrier(NetConn& carrier, std::span<const std::byte> bytes);
  // How many data frames of one stream write may leave in one carrier write (asked before each
  // such write; 1: each frame is a write of its own).
  virtual size_t DataFramesPerWrite() const { return 1; }
  // Appends one data frame to out (DataFrame's bytes unless the protocol encodes in place).
  virtual void AppendDataFrame(Frame& out, uint32_t id, std::span<const std::byte> payload) const;
};

class Session : public std::enable_shared_from_this<Session> {
public:
  // Starts the reader task (and the keep-alive timer) on the carrier's executor (the process
  // runtime's when it has none). The carrier is owned from here on.
  static std::shared_ptr<Session> Start(NetConnPtr carrier, std::unique_ptr<Protocol> protocol, SessionConfig config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new stream, its open frame sent.
  Task<Result<NetConnPtr>> Open();
  // The next stream the peer opened, the protocol's accept frame sent.
  Task<Result<NetConnPtr>> Accept();
  // No new streams either way from here on (the protocol's go-away frame goes out); the
  // existing ones carry on.
  void GoAway();
  // Ends the session: every stream and wait ends with why. With farewell the protocol's
  // go-away frame goes out first (bounded by FarewellTimeout), then the carrier closes.
  // Idempotent; the first call's reason stays.
  void Close(const Error& why, bool farewell);
  bool IsClosed() const { return closed_.load(); }
  // Why the session ended (errors::ClosedPipe() while it runs).
  Error CloseError() const;
  bool CanOpen() const;
  size_t NumStreams() const;
  // Received bytes that no stream has read yet.
  int64_t Buffered() const;
  Addr LocalAddr() const { return carrier_->LocalAddr(); }
  Addr RemoteAddr() const { return carrier_->RemoteAddr(); }
  const asio::any_io_executor& Executor() const { return ex_; }
  const SessionConfig& Config() const { return cfg_; }

  // ---- for the protocol ----
  std::shared_ptr<StreamState> Find(uint32_t id) const;
  enum class Incoming { Added, Duplicate, BacklogFull, Refused };
  // A stream the peer opened: queued for Accept (Added), or why not (Refused: the session is
  // closed or going away).
  Incoming AddIncoming(uint32_t id);
  // The peer's go-away: opens fail from here on.
  void PeerGoAway();
  // Sends a frame through the ordered writer; fails with the session's error once it ended (a
  // failed carrier write ends it). A deadline, when given and passed, fails it before it queues.
  Task<Result<void>> Send(Frame frame, net::deadline::EventPtr deadline = nullptr);
  // Sends a frame from a task of its own (the reader task never waits on the writer).
  void SendLater(Frame frame);
  // Sends a frame after delay unless the session ended by then.
  void SendAfter(std::chrono::steady_clock::duration delay, Frame frame);
  const Protocol& Codec() const { return *protocol_; }

  // ---- opening without a frame ----
  // A new stream at once, nothing sent: for protocols whose opening goes out with the stream's
  // first data (the protocol's DataFrame carries it). On a session that already ended the stream
  // is given ended (its reads and writes fail with the session's error), so a caller that must
  // hand out a connection at once always has one.
  Result<NetConnPtr> OpenWithoutFrame();
  // ---- opens that carry a payload ----
  // A new stream, its open frame (Protocol::OpenFrameWithPayload) sent.
  Task<Result<NetConnPtr>> Open(std::span<const std::byte> payload);
  struct Accepted {
    NetConnPtr Conn;
    Frame Payload;  // the peer's open payload
  };
  // The next stream the peer opened, with its open payload. Once the session ended, its error
  // (streams still queued are not handed out).
  Task<Result<Accepted>> AcceptWithPayload();
  // A stream the peer opened with a payload, held for AcceptWithPayload (which gives the
  // payload's room back) and counted against SessionResetCap. An open that would pass that cap is reset (Protocol::ResetFrame with
  // SessionResetCapError) and reported as Refused.
  Incoming AddIncoming(uint32_t id, Frame payload);
  // The peer ended the stream as a whole: it leaves the table, so frames for its id find nothing
  // and a local close sends nothing. Called before the state's PeerEnd or Reset, so that a close
  // following the end its reader saw finds the stream gone.
  void Forget(uint32_t id);
  // Streams the peer opened and nobody accepted yet.
  size_t PendingAccepts() const;

private:
  // ---- carrier writes and batched data frames ----
  // The frames of one stream write, up to the protocol's DataFramesPerWrite, in one carrier
  // write; the bytes handed to the writer. The assembly buffer is kept between writes (a fresh
  // large block per write costs page faults) and let go once the session has no streams.
  Task<Result<size_t>> writeBatched(std::shared_ptr<StreamState> st, std::span<const std::byte> b);
  void dropBatchBuffer();
  std::mutex batchMu_;
  Frame batchBuffer_;  // guarded by batchMu_; taken by the writer holding its turn


  friend class StreamState;
  friend class Stream;
  // ---- caps that reset the stream that passes them ----
  void capReset(StreamState& st, const Error& why);
  Session(NetConnPtr carrier, std::unique_ptr<Protocol> protocol, SessionConfig config);
  static Task<void> readLoop(std::shared_ptr<Session> self);
  static Task<void> keepAlive(std::weak_ptr<Session> weak);
  void closeWith(const Error& why, std::optional<Frame> last);
  static Task<void> farewell(std::shared_ptr<Session> self, Frame frame);
  Task<Result<void>> write(std::span<const std::byte> frame, net::deadline::EventPtr deadline);
  bool forget(uint32_t id);
  void returnCap(size_t n);
  void takeCap(size_t n) { capLeft_.fetch_sub(int64_t(n)); }
  NetConnPtr wrap(std::shared_ptr<StreamState> st);

  const SessionConfig cfg_;
  NetConnPtr carrier_;
  std::unique_ptr<Protocol> protocol_;
  asio::any_io_executor ex_;
  AsyncMutex writer_;  // one frame on the carrier at a time
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;  // guarded by mu_
  std::deque<std::shared_ptr<StreamState>> accepted_;         // guarded by mu_
  AsyncCond acceptable_;                                      // over mu_
  uint64_t nextId_;                                           // guarded by mu_
  std::optional<Error> err_;                                  // guarded by mu_
  bool goingAway_ = false;                                    // guarded by mu_: ours
  bool peerGoneAway_ = false;                                 // guarded by mu_
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> capLeft_;
  Notifier capFreed_;  // the reader task waits on it while the cap is used up
  std::atomic<bool> heard_{false};

  // ---- carrier read failures the session outlives ----
  std::atomic<int64_t> interrupts_{0};  // failures told to streams and not yet taken by a read

  // ---- lent reads (zero-copy delivery) ----
  static Task<void> readLoopLent(std::shared_ptr<Session> self);
  void returnLent(size_t n);
  std::unique_ptr<std::byte[]> lentBuf_;  // the reader task's; lives as long as the views into it
  std::atomic<size_t> lent_{0};           // bytes of views not read yet
  Notifier lentTaken_{ex_};               // the reader task waits on it while bytes are lent
  std::vector<std::shared_ptr<StreamState>> lentTo_;  // reader task only: streams to wake after Feed
};

}  // namespace lunvo::common::mux
