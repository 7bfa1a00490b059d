/*
 * Runs one HTTP/2 connection, as client or server, on top of nghttp2 and offers its streams as
 * coroutine reads and writes. Each session has two tasks: readLoop feeds received bytes to
 * nghttp2, whose callbacks fill the stream states and wake their waiters, and writeLoop sends
 * whatever nghttp2 has ready. Stream calls change state under the session mutex, release it and
 * then kick the writer. Waiting happens outside the mutex, followed by a fresh check of the state.
 * Errors from the connection mark the session dead, wake the open streams and close the
 * connection, which ends both tasks.
 */
#include "component/h2/session.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>

#include "common/net/deadline/pipe_deadline.h"

namespace lunvo::component::h2 {

namespace {
// Its address identifies the tag; the value is not used.
const char kStreamResetTag = 0;
}  // namespace

std::optional<uint32_t> StreamResetCode(const Error& err) {
  if (!err) return std::nullopt;
  const Error e = err.FindTag(&kStreamResetTag);
  if (!e) return std::nullopt;
  // The cast relies on onStreamClose, which attaches a shared uint32_t whenever it uses this tag.
  auto code = std::static_pointer_cast<const uint32_t>(e.Detail());
  if (!code) return std::nullopt;
  return *code;
}

// Returns the first match by exact bytes, so pass HTTP/2 names in lower case. A missing header and
// an empty value look the same.
std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return {};
}

namespace {
// A coalescing wake-up: a waiter re-checks its condition after every wake.
struct Notifier {
  explicit Notifier(const asio::any_io_executor& ex) : ch(ex, 1) {}
  // One wake is buffered and further ones are dropped, which loses nothing because the waiter
  // re-checks its condition. A wake sent before the wait begins is kept.
  void Notify() { ch.try_send(error_code{}); }
  // Returns alike after a wake, a closed channel or a cancellation, so callers must find out which
  // it was.
  Task<void> Wait() {
    co_await QuietCancellation();
    (void)co_await ch.async_receive(use_result);
  }
  Signal ch;
};

constexpr int32_t kWindow = 1 << 20;          // per stream
constexpr int32_t kConnWindow = 16 << 20;     // per connection (a client's; a server's is kServerConnWindow)
constexpr uint32_t kClientMaxConcurrentStreams = 1000;
constexpr size_t kMaxBuffered = 1 << 20;      // received and not yet read, per stream
}  // namespace

namespace {
// Whether the awaiting operation was cancelled: a wait that ended for that reason must end the
// operation, not start another wait.
Task<bool> cancelled() {
  // The state belongs to the whole chain of awaiting coroutines, so this helper sees its caller's
  // cancellation.
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}
}  // namespace

// Wake-ups are posted: they are raised inside nghttp2's callbacks, under the session lock, and a
// woken task may run at once on this thread and take that lock itself.
struct StreamState : std::enable_shared_from_this<StreamState> {
  explicit StreamState(const asio::any_io_executor& ex) : ex(ex), read_wake(ex), write_wake(ex) {}
  void wakeRead() {
    // The captured pointer keeps the state alive until the posted wake has run, even if the stream
    // leaves the map first.
    asio::post(ex, [self = shared_from_this()] { self->read_wake.Notify(); });
  }
  void wakeWrite() {
    asio::post(ex, [self = shared_from_this()] { self->write_wake.Notify(); });
  }
  asio::any_io_executor ex;
  // Stays -1 until nghttp2 has given the stream a number; Reset checks for that.
  int32_t id = -1;
  Headers head;
  // Set once the final head is complete; header fields that arrive later are dropped.
  bool head_done = false;
  // Receive side.
  std::vector<uint8_t> recv;
  // Bytes before this offset have been read. Both buffers are cleared when their offset reaches
  // the end, which saves moving data on each call.
  size_t recv_at = 0;
  bool recv_eof = false;
  // Send side.
  std::vector<uint8_t> send;
  size_t send_at = 0;
  bool send_closed = false;  // CloseWrite called
  bool closed = false;       // the stream is gone
  Error err;                 // why it ended, when not cleanly
  Notifier read_wake, write_wake;
};

struct Session::Impl {
  explicit Impl(const asio::any_io_executor& ex) : wake(ex), done(ex) {}
  // Both tasks hold the session while they run, so the nghttp2 session is not freed under them.
  ~Impl() {
    if (ng) nghttp2_session_del(ng);
  }
  NetConnPtr conn;
  nghttp2_session* ng = nullptr;
  mutable std::mutex mu;  // guards ng and every StreamState
  std::map<int32_t, std::shared_ptr<StreamState>> streams;  // guarded by mu
  std::shared_ptr<StreamState> pending;  // server: the stream whose headers are arriving
  Handler handler;
  bool server = false;
  // Set once, by failLocked, and not cleared again.
  bool dead = false;  // guarded by mu
  Error err;          // guarded by mu
  Notifier wake;      // the writer task's
  common::net::deadline::Event done;
  // Weak, because the session owns this object and a strong pointer would keep both alive for
  // good. The callbacks lock it to build a Stream.
  std::weak_ptr<Session> self;
  asio::any_io_executor ex;
  // Atomic, so that readLoop can store it and LastReceived can read it without mu.
  std::atomic<std::chrono::steady_clock::rep> last_recv{std::chrono::steady_clock::now().time_since_epoch().count()};
  // Server deadlines, carried out as the connection's own deadline (a read or write past it
  // fails, which ends the session).
  Deadline handshake = kNoDeadline;
  // Zero means no idle limit.
  std::chrono::steady_clock::duration idle{0};
  bool authenticated = false;                               // guarded by mu
  Deadline idle_since = std::chrono::steady_clock::now();  // guarded by mu: when the last stream ended
  std::mutex deadline_mu;                                   // serialises applyDeadline
  Deadline applied = kNoDeadline;                           // guarded by deadline_mu

  // Call it after releasing mu, which the woken writer takes first.
  void kick() { wake.Notify(); }

  bool watched() const { return server && (handshake != kNoDeadline || idle.count() > 0); }

  // Sets the connection's deadline from the session's state: the handshake deadline until a
  // stream is authenticated, then the idle deadline while no stream is open. Not under mu.
  void applyDeadline() {
    if (!watched()) return;
    // Held until SetDeadline returns, so an older result cannot overwrite a newer one. The lock
    // order is deadline_mu, then mu.
    std::lock_guard dl(deadline_mu);
    Deadline want = kNoDeadline;
    {
      std::lock_guard lk(mu);
      if (dead) return;
      // The handshake limit comes first. After it, an idle limit of 30 s with the last stream
      // ended at second 100 gives second 130, and an open stream gives no deadline.
      if (!authenticated && handshake != kNoDeadline) want = handshake;
      else if (idle.count() > 0 && streams.empty()) want = idle_since + idle;
    }
    if (want == applied) return;
    applied = want;
    (void)conn->SetDeadline(want);
  }

  // Under mu.
  void failLocked(Error e) {
    // The first error stays; later failures change nothing.
    if (dead) return;
    dead = true;
    err = e;
    for (auto& [id, st] : streams) {
      st->closed = true;
      // A stream that already has its own error keeps it.
      if (!st->err) st->err = e;
      st->wakeRead();
      st->wakeWrite();
    }
  }
  // Takes mu itself, so callers must not hold it. Closing the connection ends a pending read,
  // closing the channel ends the writer's wait, and the event releases Done.
  void fail(Error e) {
    {
      std::lock_guard lk(mu);
      failLocked(std::move(e));
    }
    (void)conn->Close();
    wake.ch.close();
    done.Set();
  }

  // Called by nghttp2 from within mem_send, so mu is already held. It hands over bytes that Write
  // queued.
  static ssize_t readSource(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    // A plain pointer: the streams map keeps the state alive until onStreamClose.
    auto* st = static_cast<StreamState*>(source->ptr);
    const size_t have = st->send.size() - st->send_at;
    if (have == 0) {
      if (st->send_closed) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // Parks the stream until nghttp2_session_resume_data, which Write and CloseWrite call.
      return NGHTTP2_ERR_DEFERRED;
    }
    // With 20000 bytes queued and room for 16384, this call gives 16384 and the next one 3616,
    // which empties the buffer and wakes Write.
    const size_t n = std::min(have, length);
    std::memcpy(buf, st->send.data() + st->send_at, n);
    st->send_at += n;
    if (st->send_at == st->send.size()) {
      st->send.clear();
      st->send_at = 0;
      st->wakeWrite();
      // Puts the end mark on the last bytes, which saves an empty DATA frame.
      if (st->send_closed) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return ssize_t(n);
  }

  static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* impl = static_cast<Impl*>(user);
    // Client streams are registered by Open, and trailers have another category, so neither
    // creates a state here.
    if (impl->server && f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto st = std::make_shared<StreamState>(impl->ex);
      st->id = f->hd.stream_id;
      impl->streams[st->id] = st;
      // No idle clock runs while a stream is open.
      impl->idle_since = kNoDeadline;
      nghttp2_session_set_stream_user_data(s, st->id, st.get());
    }
    return 0;
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
    if (!st || st->head_done) return 0;  // trailers are not kept
    // Caps the head at 256 fields. This code makes nghttp2 reset the one stream and leaves the
    // session running.
    if (st->head.size() >= 256) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    st->head.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                          std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* impl = static_cast<Impl*>(user);
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto* st = static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && !st->head_done) {
      // Informational (1xx) heads are skipped.
      const std::string status = HeaderValue(st->head, ":status");
      // Requests have no ":status", so the value is empty and they count as final. For a response
      // of 103 and then 200, the first head is cleared and the second kept.
      if (!status.empty() && status[0] == '1') {
        st->head.clear();
      } else {
        st->head_done = true;
        st->wakeRead();
        if (impl->server && impl->handler) {
          // The callback has just a raw pointer; the map supplies the owning one that the Stream
          // needs.
          auto it = impl->streams.find(st->id);
          if (auto self = impl->self.lock(); self && it != impl->streams.end()) {
            // Posted because mu is held here and the handler's own calls lock it. The handler
            // starts once the head is complete, while the body may still be arriving.
            asio::post(impl->ex, [self, st = it->second, h = impl->handler] {
              asio::co_spawn(self->impl_->ex, h(std::make_shared<Stream>(self, st)), logOnError);
            });
          }
        }
      }
    }
    // The end mark can sit on the head itself, as for a request without a body, so it is checked
    // for both frame types.
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->recv_eof = true;
      st->wakeRead();
    }
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
    auto* st = static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, id));
    if (!st) return 0;
    // Counts unread bytes plus the new chunk against 1 MiB + 1 MiB, or 2097152 bytes.
    if (st->recv.size() - st->recv_at + len > kMaxBuffered + kWindow) {
      // The peer sent past the window it was given.
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_FLOW_CONTROL_ERROR);
      return 0;
    }
    st->recv.insert(st->recv.end(), data, data + len);
    st->wakeRead();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* impl = static_cast<Impl*>(user);
    auto it = impl->streams.find(id);
    if (it == impl->streams.end()) return 0;
    // A reference into the map, so the erase below must come after its last use.
    auto& st = it->second;
    st->closed = true;
    // The code travels as the error's detail, where StreamResetCode finds it.
    if (code != NGHTTP2_NO_ERROR && !st->err) {
      st->err = Error::Tagged(fmt::format("h2: stream reset: {}", nghttp2_http2_strerror(code)), &kStreamResetTag, {},
                              std::make_shared<const uint32_t>(code));
    } else if (!st->recv_eof && !st->err) {
      // A clean code without the peer's end mark is still an error, so a cut body does not pass
      // for a complete one.
      st->err = Error::New("h2: stream closed before its end");
    }
    st->wakeRead();
    st->wakeWrite();
    // A Stream holds its own pointer to the state, so buffered bytes can still be read after this.
    impl->streams.erase(it);
    // Starts the idle clock. The loops apply the deadline later, because mu is held here.
    if (impl->streams.empty()) impl->idle_since = std::chrono::steady_clock::now();
    return 0;
  }

  static std::shared_ptr<Session> start(std::shared_ptr<Session> s, bool server, const ServerOptions& opts);

  static Task<void> readLoop(std::shared_ptr<Session> self) {
    Impl& im = *self->impl_;
    std::vector<std::byte> buf(32768);
    for (;;) {
      auto n = co_await im.conn->Read(buf);
      if (!n) {
        // The peer closing the connection is turned into an unexpected end, so it cannot be taken
        // for the normal end of a stream.
        im.fail(n.error().Is(errors::EOF_()) ? Error::Wrap("h2: connection lost", errors::UnexpectedEOF()) : n.error());
        co_return;
      }
      im.last_recv = std::chrono::steady_clock::now().time_since_epoch().count();
      ssize_t rv;
      {
        std::lock_guard lk(im.mu);
        if (im.dead) co_return;
        // The receive callbacks run inside this call, under mu.
        rv = nghttp2_session_mem_recv(im.ng, reinterpret_cast<const uint8_t*>(buf.data()), *n);
      }
      if (rv < 0) {
        im.fail(Error::New(fmt::format("h2: {}", nghttp2_strerror(int(rv)))));
        co_return;
      }
      im.applyDeadline();
      // Received frames can call for replies, such as a settings acknowledgement, which the writer
      // must send.
      im.kick();
    }
  }

  static Task<void> writeLoop(std::shared_ptr<Session> self) {
    Impl& im = *self->impl_;
    std::vector<std::byte> out;
    for (;;) {
      out.clear();
      bool want = true;
      {
        std::lock_guard lk(im.mu);
        if (im.dead) co_return;
        // Gathers frames into one write of roughly 256 KiB at most. The pointer is valid until the
        // next mem_send, so the bytes are copied, and the write itself happens without mu.
        for (;;) {
          const uint8_t* d = nullptr;
          const ssize_t n = nghttp2_session_mem_send(im.ng, &d);
          if (n < 0) {
            im.failLocked(Error::New(fmt::format("h2: {}", nghttp2_strerror(int(n)))));
            break;
          }
          if (n == 0) break;
          out.insert(out.end(), reinterpret_cast<const std::byte*>(d), reinterpret_cast<const std::byte*>(d) + n);
          if (out.size() >= 256 * 1024) break;
        }
        want = nghttp2_session_want_read(im.ng) || nghttp2_session_want_write(im.ng);
      }
      im.applyDeadline();  // sending may have ended streams
      if (!out.empty()) {
        auto w = co_await im.conn->Write(out);
        if (!w) {
          im.fail(w.error());
          co_return;
        }
        // Tries again at once, since more may be queued; the task sleeps only after a pass that
        // produced nothing.
        continue;
      }
      // nghttp2 wants neither to read nor to write, as after a GOAWAY once the streams are
      // finished.
      if (!want) {
        im.fail(Error::New("h2: session ended"));
        co_return;
      }
      co_await im.wake.Wait();
      bool dead;
      {
        std::lock_guard lk(im.mu);
        dead = im.dead;
      }
      // A closed channel means that fail has run.
      if (dead || !im.wake.ch.is_open()) co_return;
    }
  }
};

namespace {

nghttp2_session_callbacks* callbacks() {
  // Built once on first use and shared by the sessions. It holds just functions; the Impl reaches
  // them as the user pointer.
  static nghttp2_session_callbacks* cb = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, &Session::Impl::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, &Session::Impl::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, &Session::Impl::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &Session::Impl::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, &Session::Impl::onStreamClose);
    return c;
  }();
  return cb;
}

}  // namespace

std::shared_ptr<Session> Session::Impl::start(std::shared_ptr<Session> s, bool server, const ServerOptions& opts) {
  auto& im = *s->impl_;
  const bool extendedConnect = server && opts.ExtendedConnect;
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window credit is returned when Read consumes bytes, not on arrival, so a slow reader slows the
  // peer down.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  if (server) nghttp2_session_server_new2(&im.ng, callbacks(), &im, opt);
  else nghttp2_session_client_new2(&im.ng, callbacks(), &im, opt);
  nghttp2_option_del(opt);
  // A server takes as many streams as it was told to, and no more unread bytes on the connection
  // than its window: what a client that never lets a stream be read can make it hold.
  const uint32_t maxStreams = server ? opts.MaxConcurrentStreams : kClientMaxConcurrentStreams;
  const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kWindow)},
                                       {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1}};
  // Extended CONNECT (":protocol") is announced only by servers that asked for it.
  nghttp2_submit_settings(im.ng, NGHTTP2_FLAG_NONE, iv, extendedConnect ? 3 : 2);
  // Stream 0 stands for the connection as a whole.
  nghttp2_session_set_local_window_size(im.ng, NGHTTP2_FLAG_NONE, 0, server ? kServerConnWindow : kConnWindow);
  if (server) {
    im.handshake = opts.HandshakeDeadline;
    im.idle = opts.IdleTimeout;
    // Applied before the first read, so that a silent client is covered from the start.
    im.applyDeadline();
  }
  // Everything above must be set by now, since the tasks may run at once. Each holds the session
  // until it returns.
  asio::co_spawn(im.ex, Session::Impl::readLoop(s), logOnError);
  asio::co_spawn(im.ex, Session::Impl::writeLoop(s), logOnError);
  im.kick();
  return s;
}

std::shared_ptr<Session> Session::Client(NetConnPtr conn) {
  auto s = std::shared_ptr<Session>(new Session());
  // Addresses and executor are taken before conn is moved into the session.
  s->local_ = conn->LocalAddr();
  s->remote_ = conn->RemoteAddr();
  s->impl_ = std::make_unique<Impl>(conn->GetExecutor());
  s->impl_->ex = conn->GetExecutor();
  s->impl_->conn = std::move(conn);
  s->impl_->self = s;
  return Impl::start(std::move(s), false, ServerOptions{});
}

std::shared_ptr<Session> Session::Server(NetConnPtr conn, Handler handler, ServerOptions opts) {
  auto s = std::shared_ptr<Session>(new Session());
  s->local_ = conn->LocalAddr();
  s->remote_ = conn->RemoteAddr();
  s->impl_ = std::make_unique<Impl>(conn->GetExecutor());
  s->impl_->ex = conn->GetExecutor();
  s->impl_->conn = std::move(conn);
  s->impl_->server = true;
  s->impl_->handler = std::move(handler);
  // Needed before start, because a request's handler is launched only if this pointer can be
  // locked.
  s->impl_->self = s;
  return Impl::start(std::move(s), true, opts);
}

// Defined here, where Impl is a complete type, as its unique_ptr requires.
Session::~Session() = default;

void Session::Close() { impl_->fail(errors::NetClosed()); }

bool Session::Alive() const {
  std::lock_guard lk(impl_->mu);
  return !impl_->dead;
}

size_t Session::OpenStreams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams.size();
}

bool Session::Accepting() const {
  std::lock_guard lk(impl_->mu);
  // nghttp2 also refuses after a GOAWAY or when stream numbers run out, so a live session can
  // still give false. On a server it is false.
  return !impl_->dead && nghttp2_session_check_request_allowed(impl_->ng) != 0;
}

uint32_t Session::PeerMaxConcurrentStreams() const {
  std::lock_guard lk(impl_->mu);
  return nghttp2_session_get_remote_settings(impl_->ng, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

std::chrono::steady_clock::time_point Session::LastReceived() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(impl_->last_recv.load()));
}

void Session::Authenticated() {
  {
    std::lock_guard lk(impl_->mu);
    // Later calls, for instance from other streams, have no effect.
    if (impl_->authenticated) return;
    impl_->authenticated = true;
  }
  // Runs after mu is released, because it locks mu itself. This lifts the handshake deadline.
  impl_->applyDeadline();
}

void Session::Ping() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->dead) return;
    // Just queues the frame. The answer shows up through LastReceived, as any received bytes do.
    nghttp2_submit_ping(impl_->ng, NGHTTP2_FLAG_NONE, nullptr);
  }
  impl_->kick();
}

Task<void> Session::Done() { co_await impl_->done.Wait(); }

namespace {
// The entries point into the header strings, which must live until the submit call has copied
// them.
std::vector<nghttp2_nv> toNv(const Headers& h) {
  std::vector<nghttp2_nv> nv;
  for (const auto& [k, v] : h) {
    nv.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(k.data())),
                  const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}
}  // namespace

Result<StreamPtr> Session::Open(const Headers& headers, bool has_body) {
  auto st = std::make_shared<StreamState>(impl_->ex);
  {
    std::lock_guard lk(impl_->mu);
    // A dead session reports why it ended.
    if (impl_->dead) return std::unexpected(impl_->err ? impl_->err : errors::NetClosed());
    auto nv = toNv(headers);
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = &Impl::readSource;
    // Without a body no provider is passed, and the request head itself ends the sending side.
    const int32_t id = nghttp2_submit_request(impl_->ng, nullptr, nv.data(), nv.size(), has_body ? &prd : nullptr, st.get());
    if (id < 0) return Failf("h2: {}", nghttp2_strerror(id));
    st->id = id;
    // Makes Write refuse, and keeps the destructor from resetting a stream whose request is
    // complete.
    if (!has_body) st->send_closed = true;
    // Registered under the same lock as the submit, so callbacks for this stream find it in the
    // map.
    impl_->streams[id] = st;
  }
  impl_->kick();
  return std::make_shared<Stream>(shared_from_this(), st);
}

Stream::~Stream() {
  bool abandon;
  {
    std::lock_guard lk(s_->impl_->mu);
    abandon = !st_->send_closed;  // a stream whose body was ended finishes by itself
  }
  // Outside the block above, because Reset locks mu again.
  if (abandon) Reset();
}

int32_t Stream::Id() const { return st_->id; }
void Stream::Authenticated() { s_->Authenticated(); }
Addr Stream::SessionLocalAddr() const { return s_->LocalAddr(); }
Addr Stream::SessionRemoteAddr() const { return s_->RemoteAddr(); }

Task<Result<Headers>> Stream::Head() {
  auto& im = *s_->impl_;
  for (;;) {
    {
      std::lock_guard lk(im.mu);
      // Checked before closed, so a head that came before the stream ended is still delivered.
      if (st_->head_done) co_return st_->head;
      if (st_->closed) co_return std::unexpected(st_->err ? st_->err : errors::EOF_());
    }
    co_await st_->read_wake.Wait();
    if (co_await cancelled()) co_return std::unexpected(errors::Canceled());
  }
}

Task<void> Stream::Closed() {
  auto& im = *s_->impl_;
  for (;;) {
    {
      std::lock_guard lk(im.mu);
      // onStreamClose and failLocked raise the read wake that this waits for.
      if (st_->closed || im.dead) co_return;
    }
    co_await st_->read_wake.Wait();
    if (co_await cancelled()) co_return;
  }
}

Task<Result<size_t>> Stream::Read(std::span<std::byte> b) {
  auto& im = *s_->impl_;
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard lk(im.mu);
      // Buffered bytes come first, then the end mark, then the error, so data received before a
      // failure is not lost.
      const size_t have = st_->recv.size() - st_->recv_at;
      if (have > 0 && !b.empty()) {
        n = std::min(have, b.size());
        std::memcpy(b.data(), st_->recv.data() + st_->recv_at, n);
        st_->recv_at += n;
        if (st_->recv_at == st_->recv.size()) {
          st_->recv.clear();
          st_->recv_at = 0;
        }
        // Gives n bytes of credit back to the stream and connection windows.
        if (!im.dead) nghttp2_session_consume(im.ng, st_->id, n);
      } else if (st_->recv_eof) {
        co_return std::unexpected(errors::EOF_());
      } else if (st_->closed) {
        co_return std::unexpected(st_->err ? st_->err : errors::EOF_());
      }
    }
    if (n > 0) {
      im.kick();  // the window update
      co_return n;
    }
    co_await st_->read_wake.Wait();
    if (co_await cancelled()) co_return std::unexpected(errors::Canceled());
  }
}

// Copies b into the send buffer and returns once nghttp2 has taken everything queued, so a peer
// with a full window holds the caller back. Success does not mean that the bytes have reached the
// peer.
Task<Result<size_t>> Stream::Write(std::span<const std::byte> b) {
  auto& im = *s_->impl_;
  {
    std::lock_guard lk(im.mu);
    if (st_->closed || st_->send_closed) co_return std::unexpected(st_->err ? st_->err : errors::ClosedPipe());
    st_->send.insert(st_->send.end(), reinterpret_cast<const uint8_t*>(b.data()),
                     reinterpret_cast<const uint8_t*>(b.data()) + b.size());
    // Wakes a stream that readSource parked for lack of data.
    if (!im.dead) nghttp2_session_resume_data(im.ng, st_->id);
  }
  im.kick();
  for (;;) {
    {
      std::lock_guard lk(im.mu);
      if (st_->send.empty()) co_return b.size();
      if (st_->closed) co_return std::unexpected(st_->err ? st_->err : errors::ClosedPipe());
    }
    co_await st_->write_wake.Wait();
    // Bytes already queued stay in the buffer after a cancellation.
    if (co_await cancelled()) co_return std::unexpected(errors::Canceled());
  }
}

void Stream::CloseWrite() {
  auto& im = *s_->impl_;
  {
    std::lock_guard lk(im.mu);
    if (st_->send_closed || st_->closed) return;
    st_->send_closed = true;
    // Lets readSource run again, so that it sends what is left and then the end mark.
    if (!im.dead) nghttp2_session_resume_data(im.ng, st_->id);
  }
  im.kick();
}

// Queues the reset and returns. The state is marked closed later, when nghttp2 closes the stream
// and calls onStreamClose.
void Stream::Reset() {
  auto& im = *s_->impl_;
  {
    std::lock_guard lk(im.mu);
    if (st_->closed || im.dead || st_->id < 0) return;
    nghttp2_submit_rst_stream(im.ng, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
  }
  im.kick();
}

Result<void> Stream::Respond(const Headers& headers) {
  auto& im = *s_->impl_;
  {
    std::lock_guard lk(im.mu);
    if (st_->closed || im.dead) return std::unexpected(st_->err ? st_->err : errors::NetClosed());
    auto nv = toNv(headers);
    nghttp2_data_provider prd{};
    prd.source.ptr = st_.get();
    prd.read_callback = &Session::Impl::readSource;
    // A body source is passed in every case, so the response stays open until CloseWrite, even if
    // nothing is written.
    if (int rv = nghttp2_submit_response(im.ng, st_->id, nv.data(), nv.size(), &prd); rv != 0) {
      return Failf("h2: {}", nghttp2_strerror(rv));
    }
  }
  im.kick();
  return {};
}

}  // namespace lunvo::component::h2
