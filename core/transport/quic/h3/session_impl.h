#pragma once
// The inside of an HTTP/3 session, shared by session.cpp (the connection and nghttp3's
// callbacks) and stream.cpp (the request streams' face). Everything here is touched only on the
// QUIC connection's executor, except the atomics.

#include <nghttp3/nghttp3.h>

#include <atomic>
#include <deque>
#include <map>

#include "transport/quic/h3/session.h"

namespace lunvo::transport::quic::h3 {

// A coalescing wake-up: a waiter re-checks its condition after every wake. Shared, so a wake
// can be posted: wakes are raised inside nghttp3's callbacks, and a woken task must not run
// there and call into nghttp3 again.
struct Notifier {
  explicit Notifier(const asio::any_io_executor& ex) : ch(ex, 1) {}
  Task<void> Wait() {
    co_await QuietCancellation();
    (void)co_await ch.async_receive(use_result);
  }
  Signal ch;
};
using NotifierPtr = std::shared_ptr<Notifier>;

// What a request stream holds of its HTTP exchange.
struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex)
      : readWake(std::make_shared<Notifier>(ex)), writeWake(std::make_shared<Notifier>(ex)) {}
  int64_t id = -1;
  Headers head;
  bool headDone = false;
  bool dispatched = false;  // server: the handler was started
  bool counted = false;     // in the session's count of open requests
  // Receive side: body bytes not yet read.
  std::vector<uint8_t> recv;
  size_t recvAt = 0;
  bool recvEof = false;
  // Send side: body chunks until nghttp3 reports them taken (it points into them until then).
  std::deque<std::vector<uint8_t>> send;
  size_t sendFrontTaken = 0;  // bytes of send.front() already taken
  size_t offered = 0;         // chunks handed to nghttp3
  size_t unacked = 0;         // bytes in send not yet taken
  bool sendFin = false;       // our body ended (CloseWrite, or no body)
  bool hasReader = false;     // nghttp3 reads our body through the data reader
  bool responded = false;
  bool closed = false;  // the stream is gone
  Error err;            // why, when not cleanly
  NotifierPtr readWake, writeWake;
  size_t Buffered() const { return recv.size() - recvAt; }
};

// One QUIC stream of the session: a request stream, a stream of ours that only sends (control,
// QPACK) or one of the peer's that only receives.
struct QStream {
  explicit QStream(const asio::any_io_executor& ex)
      : writeWake(std::make_shared<Notifier>(ex)), readWake(std::make_shared<Notifier>(ex)) {}
  int64_t id = -1;
  std::unique_ptr<transport::quic::Stream> qs;
  bool critical = false;  // control or QPACK: losing it ends the connection
  bool sniff = false;     // a peer's new bidirectional stream whose first integer the hijacker sees first
  // What nghttp3 gave for this stream and the QUIC stream has not taken yet.
  std::vector<uint8_t> out;
  bool outFin = false;
  bool finDone = false;   // FIN handed to the QUIC stream
  bool blocked = false;   // told nghttp3 to hold this stream's data back
  bool readDone = false;  // the peer's FIN was read
  bool gone = false;
  NotifierPtr writeWake, readWake;
  std::shared_ptr<StreamState> h;  // request streams only
};
using QStreamPtr = std::shared_ptr<QStream>;

struct Impl : std::enable_shared_from_this<Impl> {
  Impl(transport::quic::ConnectionPtr c, bool srv);
  ~Impl();

  void wake(const NotifierPtr& n);
  void kick() { wake(pumpWake); }
  QStreamPtr find(int64_t id) const;
  // Registers q and starts its tasks (reader for streams that receive, writer for ours).
  void start(const QStreamPtr& q, bool reader, bool writer);
  // Feeds bytes of stream q to nghttp3.
  void feed(const QStreamPtr& q, const uint8_t* data, size_t n, bool fin);
  // A request stream ended with err, or a critical stream failed.
  void streamFailed(const QStreamPtr& q, const Error& err, uint64_t code);
  // Ends the request stream q in nghttp3 once both sides are done.
  void maybeFinish(const QStreamPtr& q);
  void wakeStream(const std::shared_ptr<StreamState>& h);
  void uncount(StreamState& h);
  // The session ends: every stream fails with err.
  void fail(const Error& err);
  void closeConn(uint64_t code);
  // Gives our side of h's body to nghttp3.
  void resume(const std::shared_ptr<StreamState>& h);
  // Gives the peer's stream q to the hijacker: HTTP/3 never sees it.
  void hijack(const QStreamPtr& q, uint64_t frameType);

  asio::any_io_executor ex;
  transport::quic::ConnectionPtr conn;
  bool server;
  nghttp3_conn* ng = nullptr;
  std::map<int64_t, QStreamPtr> streams;
  Session::Handler handler;
  SessionOptions opts;
  NotifierPtr pumpWake;
  int64_t goawayId = -1;  // client: the first stream the server will not process
  bool dead = false;
  Error err;
  std::atomic<bool> alive{true};
  std::atomic<bool> accepting{true};
  std::atomic<size_t> requests{0};
  std::vector<NotifierPtr> doneWaiters;  // Done() callers, woken when the session ends
};

// Runs op on ex: in place when the caller is already there, else through AwaitOn.
template <typename T>
Task<T> OnExecutor(asio::any_io_executor ex, Task<T> op) {
  auto cur = co_await asio::this_coro::executor;
  if (cur == ex) co_return co_await std::move(op);
  co_return co_await AwaitOn(ex, std::move(op));
}

Result<void> submitResponse(Impl& im, StreamState& h, const Headers& headers);

// Whether the awaiting operation was cancelled.
Task<bool> Cancelled();

inline constexpr uint64_t kH3NoError = 0x100;
inline constexpr uint64_t kH3RequestCancelled = 0x10c;
inline constexpr uint64_t kH3InternalError = 0x102;

}  // namespace lunvo::transport::quic::h3
