#pragma once
// An AnyTLS session: one connection between a client and a server that carries many streams as
// frames (frame.h). The same type serves both ends.
//
// Client: made over a connection whose preamble is written; Start queues the settings frame
// ("v" 2, "client", "padding-md5") and starts the receive loop. The settings and the first
// open frame are held back and leave with the first stream's first data, so the server learns
// settings, stream and destination from one packet. While padding, each write that reaches the
// connection takes the next packet number and is cut into records whose sizes the current
// padding scheme draws (padding frames fill short records, clamped to 65,535 bytes of data).
// Second and later opens on a version-2 server are watched: without an acknowledgement within
// 3 s the session closes.
//
// Server: Serve runs the receive loop until the session ends; a stream the client opens goes
// to the stream handler on a task of its own. An open before the client's settings ends the
// session after the alert "client did not send its settings"; settings whose "padding-md5"
// differs from our scheme's get our scheme once; a client of version 2 or later gets the server
// settings and open acknowledgements.
//
// Stream data is delivered synchronously: the receive loop reads the connection into a buffer
// of its own, hands a stream the data of the frames it holds (consecutive frames of one stream
// at once, straight out of that buffer) and waits until the reader took them, so a reader that
// never reads holds up its session (the protocol has no window) and a session holds at most
// its read buffer. Writes leave the padding phase as before, one frame per write; after it, the
// frames of one write go to the connection together, so the TLS layer fills whole records.
// A session ends on a read error, an alert, a failed control-frame write, the open watcher or
// Close; then every stream reads "use of closed network connection".

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/async_lock.h"
#include "common/base/clock.h"
#include "common/base/netconn.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/timers.h"

namespace lunvo::transport::anytls::session {

class Session;
using SessionPtr = std::shared_ptr<Session>;

// What a session keeps of one stream; the user's side is Stream.
struct StreamCore {
  StreamCore(uint32_t id, const asio::any_io_executor& ex);
  ~StreamCore();
  const uint32_t id;
  std::mutex mu;
  bool closed = false;                // guarded by mu
  Error dieErr;                       // guarded by mu: what reads and writes report once closed
  std::function<void()> dieHook;      // guarded by mu
  std::atomic<bool> reported{false};  // the open's outcome was reported (server)
  std::atomic<int64_t> writeDeadline{0};  // steady-clock ticks; 0: none

  // The hand-off from the receive loop: bytes of data frames, in the session's read buffer,
  // that the reader has not taken yet (spans before `pendingAt` are taken, the one at it is
  // trimmed as it is read). The loop waits on `taken` until they are all gone or the stream
  // closed; the reader waits on `readable`.
  std::vector<std::span<const std::byte>> pending;  // guarded by mu
  size_t pendingAt = 0;                             // guarded by mu
  bool readTimedOut = false;                        // guarded by mu
  uint64_t readDeadlineGen = 0;                     // guarded by mu: the watcher that counts
  std::function<void()> stopReadWatcher;            // guarded by mu
  Signal readable, taken;  // one-slot: a token means "look again"

  // Closes once: records why, wakes both sides, runs and forgets the hook. False when closed.
  bool closeOnce(const Error& why);
  Error closeError();
};

class Stream final : public NetConn {
public:
  Stream(SessionPtr sess, std::shared_ptr<StreamCore> core);
  ~Stream() override;

  // Bytes of the data frames the receive loop holds for this stream (what fits in b; the rest
  // goes to the next read). Once the stream closed: its close error.
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // One data frame per 65,535 bytes, in order.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Closes and tells the peer (cmdClose); a second Close does nothing.
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  // Looked at when a write starts; never fails.
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override;

  uint32_t ID() const { return core_->id; }
  // Server: the acknowledgement of the open (version-2 clients only), once per stream.
  Task<Result<void>> HandshakeSuccess();
  Task<Result<void>> HandshakeFailure(const Error& err);
  // Runs once when the stream closes (the pool returns its session with it).
  void SetCloseHook(std::function<void()> hook);
  // Closes with err as the close error and tells the peer.
  Result<void> CloseWithError(const Error& err);

private:
  SessionPtr sess_;
  std::shared_ptr<StreamCore> core_;
};
using StreamPtr = std::unique_ptr<Stream>;

using StreamHandler = std::function<void(StreamPtr)>;

class Session : public std::enable_shared_from_this<Session> {
public:
  struct PrivateTag {};
  Session(PrivateTag, NetConnPtr conn, padding::HolderPtr padding, bool client, std::string clientName,
          StreamHandler onNewStream);
  ~Session();

  // clientName is the settings' "client" entry.
  static SessionPtr NewClient(NetConnPtr conn, padding::HolderPtr padding, std::string clientName,
                              Timers timers = {});
  static SessionPtr NewServer(NetConnPtr conn, padding::HolderPtr padding, StreamHandler onNewStream);

  // Client: queues the settings and starts the receive loop on a task of its own.
  void Start();
  // Server: the receive loop until the session ends; the session is closed when it returns.
  Task<void> Serve();

  // A new stream (client). The closed-pipe error once the session closed.
  Task<Result<StreamPtr>> OpenStream();

  bool IsClosed() const { return closed_.load(); }
  // Closes the streams and the connection; the connection's close result, or the closed-pipe
  // error when the session was closed already.
  Result<void> Close();
  // Runs once when the session closes.
  void SetDieHook(std::function<void()> hook);
  uint8_t PeerVersion() const { return peerVersion_.load(); }
  size_t NumStreams() const;
  NetConn& Conn() { return *conn_; }
  const asio::any_io_executor& Executor() const { return ex_; }

  // Kept for the pool, which guards them with its idle lock.
  uint64_t seq = 0;
  MonoTime idleSince{};

private:
  friend class Stream;

  Task<void> recvLoop();
  Task<Result<void>> handleFrame(uint8_t cmd, uint32_t sid, std::vector<std::byte> data, bool& end);
  // Gives core the spans (taking them) and waits until its reader took them or it closed.
  Task<void> deliver(const std::shared_ptr<StreamCore>& core, std::vector<std::span<const std::byte>>& spans);
  // Everything written to the connection passes here, one caller at a time.
  Task<Result<void>> writeConn(std::vector<std::byte> b, bool control);
  // The same with writeMu_ held by the caller.
  Task<Result<void>> writeLocked(std::vector<std::byte>& b, bool control);
  Task<Result<void>> writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const std::byte> data);
  // b as data frames of core's stream; the bytes moved, also on failure (WithMoved).
  Task<Result<size_t>> writeData(const std::shared_ptr<StreamCore>& core, std::span<const std::byte> b);
  // Forgets the id and sends cmdClose for it (on a task of its own).
  void streamClosed(uint32_t id);
  std::shared_ptr<StreamCore> find(uint32_t id);
  void stopWatcher();

  NetConnPtr conn_;
  asio::any_io_executor ex_;
  padding::HolderPtr padding_;
  const bool client_;
  const std::string clientName_;
  StreamHandler onNewStream_;
  Timers timers_;  // set before the session starts

  AsyncMutex writeMu_;  // held while bytes go to the connection
  // Guarded by writeMu_:
  bool buffering_ = false;
  bool sendPadding_ = false;
  std::vector<std::byte> buffer_;
  std::vector<std::byte> dataOut_;  // where writeData assembles its frames
  uint32_t pktCounter_ = 0;

  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<StreamCore>> streams_;  // guarded by mu_
  std::function<void()> dieHook_;                            // guarded by mu_
  std::function<void()> synDone_;                            // guarded by mu_
  std::atomic<uint32_t> streamId_{0};
  std::atomic<bool> closed_{false};
  std::atomic<uint8_t> peerVersion_{0};
  bool gotSettings_ = false;  // receive loop only
};

// The error a stream reports after a peer's close or its session's end.
inline const Error& ErrStreamClosed() { return errors::NetClosed(); }

}  // namespace lunvo::transport::anytls::session
