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
// The session runs on the common multiplexing toolkit (common/mux): its frame-reader task feeds
// the frames to this protocol, and a reader that never reads holds up its session once the
// streams hold the session's receive cap (the protocol has no window). Writes leave the padding
// phase one frame per write; after it, the frames of one write go to the connection together,
// so the TLS layer fills whole records. A session ends on a read error, an alert, a failed
// write, the open watcher or Close; then every stream reads "use of closed network connection".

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
#include "common/mux/mux.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/timers.h"

namespace lunvo::transport::anytls::session {

class Session;
using SessionPtr = std::shared_ptr<Session>;

namespace detail {
struct Shared;
}  // namespace detail

class Stream final : public NetConn {
public:
  Stream(SessionPtr sess, NetConnPtr inner, uint32_t id);
  ~Stream() override;

  // Bytes of the stream's data frames (what fits in b; the rest goes to the next read). Once
  // the stream closed: its close error.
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

  uint32_t ID() const { return id_; }
  // Server: the acknowledgement of the open (version-2 clients only), once per stream.
  Task<Result<void>> HandshakeSuccess();
  Task<Result<void>> HandshakeFailure(const Error& err);
  // Runs once when the stream closes (the pool returns its session with it).
  void SetCloseHook(std::function<void()> hook);
  // Closes with err as the close error and tells the peer.
  Result<void> CloseWithError(const Error& err);

private:
  Error ended(const Error& e);

  SessionPtr sess_;
  NetConnPtr inner_;  // the toolkit's stream
  const uint32_t id_;
  std::atomic<bool> reported_{false};  // the open's outcome was reported (server)
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_: closed here
  Error closeErr_;       // guarded by mu_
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

  // Client: queues the settings and starts the session's reader task.
  void Start();
  // Server: reads the session and hands out its streams until it ends; the session is closed
  // when it returns.
  Task<void> Serve();

  // A new stream (client). The closed-pipe error once the session closed.
  Task<Result<StreamPtr>> OpenStream();

  bool IsClosed() const;
  // Closes the streams and the connection; the connection's close result, or the closed-pipe
  // error when the session was closed already.
  Result<void> Close();
  // Runs once when the session closes.
  void SetDieHook(std::function<void()> hook);
  uint8_t PeerVersion() const;
  size_t NumStreams() const;
  NetConn& Conn() { return *raw_; }
  const asio::any_io_executor& Executor() const { return ex_; }

  // Kept for the pool, which guards them with its idle lock.
  uint64_t seq = 0;
  MonoTime idleSince{};

private:
  friend class Stream;

  void startMux();

  NetConnPtr conn_;         // until the session starts; then the toolkit's session owns it
  NetConn* raw_ = nullptr;  // the connection, for Conn()
  asio::any_io_executor ex_;
  StreamHandler onNewStream_;
  std::shared_ptr<detail::Shared> sh_;
  const std::string clientName_;
  std::mutex startMu_;                         // held while the session starts
  std::shared_ptr<common::mux::Session> mux_;  // set once, as it starts (under startMu_)
  std::atomic<common::mux::Session*> live_{nullptr};  // mux_ once it is set
  std::atomic<uint32_t> opens_{0};
};

// The error a stream reports after a peer's close or its session's end.
inline const Error& ErrStreamClosed() { return errors::NetClosed(); }

}  // namespace lunvo::transport::anytls::session
