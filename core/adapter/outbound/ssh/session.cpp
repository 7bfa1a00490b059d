#include "adapter/outbound/ssh/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/stream_conn.h"
#include "common/pool/alloc.h"

namespace lunvo::adapter::outbound::ssh {

namespace {

using boost::system::error_code;
// Pooled storage, taken on the session's io thread and given back on the reader's: no zeroing, and no
// allocation per chunk.
using Chunk = pool::Region;
// The engine's channels: Asio 1.81's own refuses try_send after a receive on it was cancelled,
// until the next receive, so a chunk the session's loop delivers in between would be lost.
// A chunk travels by pointer: a try_send that finds the inbox full leaves the chunk with the
// sender (the engine's channel takes the message it is given even when it refuses it).
using ChunkPtr = std::shared_ptr<Chunk>;
using Inbox = Channel<ChunkPtr>;
// The answer to a command: an empty text for success, else the error.
using Reply = Channel<std::string>;

// At most 1 MiB held for a reader that is behind (beside what the library buffers up to the
// channel's window). A chunk gathers the server's packets (32 KiB each at most) up to its size.
constexpr size_t kInboxChunks = 16;
constexpr size_t kReadChunk = 64 * 1024;
// A chunk that has not filled goes once the connection has nothing more to read, or once it has
// not grown for this many turns (each of which took in at least one read of the socket for the
// channels that are busy), so that one busy channel does not hold back another's short answer.
constexpr int kQuietTurnsBeforeSend = 8;
// The longest the session sleeps after a turn that moved nothing (see run).
constexpr int kQuietWaitMs = 250;

Error sshError(ssh_session s, std::string_view what) {
  return Error::New(fmt::format("ssh: {}: {}", what, ssh_get_error(s)));
}

std::mutex confirmedHookMu;
std::function<void()> confirmedHook;  // guarded by confirmedHookMu

std::function<void()> currentConfirmedHook() {
  std::lock_guard lk(confirmedHookMu);
  return confirmedHook;
}

}  // namespace

// What the session's loop and the connections share about one channel.
struct ChannelState {
  ChannelState(asio::any_io_executor ex) : inbox(ex, kInboxChunks) {}
  ssh_channel ch = nullptr;  // used by the session's loop only
  Inbox inbox;               // data for the reader; a null chunk is the end
  ChunkPtr stalled;          // read but not yet delivered (inbox full): loop only
  // Read, and kept back for more while the server is still sending (see service): loop only.
  ChunkPtr filling;
  size_t filled = 0;
  int quietTurns = 0;  // turns in a row that added nothing to filling
  // The loop holds a chunk back for want of room: the reader wakes it once it has taken one.
  // Set only then, so that a reader keeping up wakes nobody.
  std::atomic<bool> wantRoom{false};
  // Data waiting for the peer's window, in order: loop only.
  struct Pending {
    std::shared_ptr<const std::vector<std::byte>> data;
    size_t done = 0;
    std::shared_ptr<Reply> reply;
  };
  std::deque<Pending> writes;
  bool ended = false;        // loop only
  // The end could not be queued behind a full inbox: the reader ends once the inbox is empty.
  std::atomic<bool> endAfterInbox{false};
  std::atomic<bool> closed{false};

  // Tells the reader that no more data comes. A full inbox cannot take the end marker, and
  // nothing may be sent later (the loop may be gone by then), so the end is also left in a
  // flag the reader checks before it waits; the second try covers a reader that emptied the
  // inbox and began to wait just before the flag was set.
  void end() {
    ended = true;
    if (inbox.try_send(error_code{}, ChunkPtr{})) return;
    endAfterInbox = true;
    (void)inbox.try_send(error_code{}, ChunkPtr{});
  }
};

// The session is served by one coroutine on an io thread (ex): libssh runs in non-blocking
// mode, and the coroutine sleeps until the session's socket is readable (or writable while the
// library has output queued), a connection asks for something, or a quiet turn's bound passes.
struct Session::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::any_io_executor e) : ex(std::move(e)), timer(ex) {}
  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  asio::any_io_executor ex;
  // The session's socket as the reactor sees it, through a descriptor of its own (a duplicate):
  // libssh closes its descriptor when it likes (on a connection error too), and a descriptor
  // number the reactor shared with it could by then belong to another socket. Ex only.
  std::optional<asio::posix::stream_descriptor> sock;
  asio::steady_timer timer;  // the sleep between turns; cancelled to wake the loop (ex only)
  bool kicked = false;       // asked for something since the last turn began (ex only)
  bool readWaiting = false, writeWaiting = false;  // ex only
  std::mutex mu;
  std::deque<std::function<void()>> cmds;  // guarded by mu
  bool stopped = false;                    // guarded by mu
  std::atomic<bool> alive{true};
  std::vector<std::shared_ptr<ChannelState>> chans;  // ex only
  // Channels the server has not yet confirmed or refused: ex only.
  struct Opening {
    std::shared_ptr<ChannelState> st;
    ssh_channel ch;
    std::string host;
    uint16_t port;
    std::shared_ptr<Reply> reply;
  };
  std::vector<Opening> opening;
  // A write was made this turn: the library may have taken in packets while it sent, which no
  // descriptor announces any more (ex only).
  bool wrote = false;

  // Runs on the blocking pool (see ~Session and run): the goodbye to the server is a write.
  ~Impl() {
    if (ev) {
      // libssh frees an event's descriptor pollers only when they are removed first.
      if (s) ssh_event_remove_session(ev, s);
      ssh_event_free(ev);
    }
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
  }

  // Runs fn on the session's turn; false when the session has ended (fn is dropped).
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (stopped) return false;
      cmds.push_back(std::move(fn));
    }
    poke();
    return true;
  }
  // Wakes the loop for a turn, from any thread.
  void poke() {
    asio::post(ex, [w = weak_from_this()] {
      if (auto self = w.lock()) {
        self->kicked = true;
        self->timer.cancel();
      }
    });
  }
  void stop() {
    {
      std::lock_guard lk(mu);
      stopped = true;
    }
    poke();
  }
  // Waits on the socket for what libssh needs next; a wait that ends wakes the loop.
  void armSocketWaits() {
    auto w = weak_from_this();
    if (!readWaiting) {
      readWaiting = true;
      sock->async_wait(asio::posix::descriptor_base::wait_read, [w](error_code) {
        if (auto self = w.lock()) {
          self->readWaiting = false;
          self->timer.cancel();
        }
      });
    }
    if (!writeWaiting && (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0) {
      writeWaiting = true;
      sock->async_wait(asio::posix::descriptor_base::wait_write, [w](error_code) {
        if (auto self = w.lock()) {
          self->writeWaiting = false;
          self->timer.cancel();
        }
      });
    }
  }

  // Answers every write still waiting on c with err.
  static void failWrites(ChannelState& c, const std::string& err) {
    for (auto& w : c.writes) (void)w.reply->try_send(error_code{}, err);
    c.writes.clear();
  }

  // Ends c's channel with the server and frees it; the loop then drops c.
  static void closeChannel(ChannelState& c) {
    failWrites(c, "ssh: channel closed");
    if (c.ch) {
      ssh_channel_send_eof(c.ch);
      ssh_channel_close(c.ch);
      ssh_channel_free(c.ch);
      c.ch = nullptr;
    }
  }

  // Sends what the peer's window takes of c's waiting writes. It never waits for the window
  // itself: one stalled channel must not hold up the loop that serves every channel; the
  // window's adjustment arrives through the poll and the next turn goes on.
  void flush(ChannelState& c) {
    if (!c.writes.empty() && c.ch && ssh_channel_is_closed(c.ch)) {
      failWrites(c, "ssh: channel closed");  // no window will ever open again
      return;
    }
    while (!c.writes.empty() && c.ch) {
      auto& w = c.writes.front();
      while (w.done < w.data->size()) {
        const size_t room = ssh_channel_window_size(c.ch);
        if (room == 0) return;
        const size_t n = std::min(room, w.data->size() - w.done);
        wrote = true;
        const int r = ssh_channel_write(c.ch, w.data->data() + w.done, uint32_t(n));
        if (r == SSH_ERROR) {
          failWrites(c, fmt::format("ssh: write: {}", ssh_get_error(s)));
          return;
        }
        if (r == 0) return;
        w.done += size_t(r);
      }
      (void)w.reply->try_send(error_code{}, std::string{});
      c.writes.pop_front();
    }
  }

  // Moves each opening channel on without waiting for the server: its answer may take as long
  // as the server's own connect to the destination, and the loop serves every channel.
  void advanceOpens() {
    std::erase_if(opening, [this](Opening& o) {
      const int r = ssh_channel_open_forward(o.ch, o.host.c_str(), o.port, "127.0.0.1", 0);
      if (r == SSH_AGAIN) return false;
      std::string err;
      if (r != SSH_OK) {
        err = fmt::format("ssh: open channel to {}:{}: {}", o.host, o.port, ssh_get_error(s));
        ssh_channel_free(o.ch);
      } else if (o.st->closed) {  // given up while opening
        ssh_channel_close(o.ch);
        ssh_channel_free(o.ch);
      } else {
        o.st->ch = o.ch;
        chans.push_back(o.st);
        if (auto hook = currentConfirmedHook()) {
          // A test's hook may wait: it runs on the blocking pool, and the answer follows it.
          asio::post(DefaultRuntime().blocking(), [hook, reply = o.reply] {
            hook();
            (void)reply->try_send(error_code{}, std::string{});
          });
          return true;
        }
      }
      (void)o.reply->try_send(error_code{}, std::move(err));
      return true;
    });
  }

  // Hands chunk to c's reader; false when its inbox is full. The second try covers a reader that
  // took the last chunk between the first try and the flag, and so did not see it.
  static bool deliver(ChannelState& c, const ChunkPtr& chunk) {
    if (c.inbox.try_send(error_code{}, chunk)) return true;
    c.wantRoom = true;
    return c.inbox.try_send(error_code{}, chunk);
  }

  // Whether it handed anything to the reader. drained: the last poll found nothing to read.
  // A chunk goes when full, at the channel's end, or when no more comes for now (drained, or
  // quiet for a while): one hand-off to the reader per chunk rather than per packet.
  bool service(ChannelState& c, bool drained) {
    if (c.ended || !c.ch) return false;
    bool moved = false;
    if (c.stalled) {
      if (!deliver(c, c.stalled)) return false;
      c.stalled.reset();
      moved = true;
    }
    for (;;) {
      if (!c.filling) c.filling = std::make_shared<Chunk>(pool::Get(int64_t(kReadChunk)));
      Chunk& buf = *c.filling;
      const size_t before = c.filled;
      int n = 0;
      while (c.filled < buf.capacity()) {
        n = ssh_channel_read_nonblocking(c.ch, buf.data() + c.filled, uint32_t(buf.capacity() - c.filled), 0);
        if (n <= 0) break;
        c.filled += size_t(n);
      }
      c.quietTurns = c.filled > before ? 0 : c.quietTurns + 1;
      const bool full = c.filled == buf.capacity();
      const bool end = n == SSH_ERROR || n == SSH_EOF || (n <= 0 && ssh_channel_is_eof(c.ch));
      if (c.filled > 0 && (full || end || drained || c.quietTurns >= kQuietTurnsBeforeSend)) {
        buf.resize(c.filled);
        ChunkPtr out = std::move(c.filling);
        c.filled = 0;
        c.quietTurns = 0;
        if (!deliver(c, out)) {
          c.stalled = std::move(out);  // the reader is behind: the window fills and the peer waits
          return moved;
        }
        moved = true;
        if (full) continue;  // there may be more
      }
      if (end) c.end();
      return moved;
    }
  }

  static Task<void> run(std::shared_ptr<Impl> self) {
    co_await QuietCancellation();
    Impl& m = *self;
    error_code ec;
    m.sock.emplace(m.ex);
    const int fd = ::fcntl(ssh_get_fd(m.s), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
    } else {
      m.sock->assign(fd, ec);
      if (ec) ::close(fd);
    }
    if (ec) {
      m.sock.reset();
      std::lock_guard lk(m.mu);
      m.stopped = true;
    }
    int wait = 0;
    while (m.sock) {
      // Sleeps until the server sends (or takes queued output), a connection asks for something
      // (commands, stop, room in an inbox) or the bound passes. Any libssh call of a turn may
      // also take in packets for a channel served earlier in that turn, which no descriptor
      // announces any more: a turn that moved data is followed at once by another (after the
      // io thread's other work), and the sleep after a quiet turn is bounded for what is left.
      if (wait > 0 && !m.kicked) {
        m.armSocketWaits();
        m.timer.expires_after(std::chrono::milliseconds(wait));
        auto [tec] = co_await m.timer.async_wait(use_result);
        (void)tec;
      } else {
        co_await asio::post(m.ex, asio::use_awaitable);
      }
      m.kicked = false;
      const bool drained = ssh_event_dopoll(m.ev, 0) == SSH_AGAIN;
      std::deque<std::function<void()>> todo;
      bool stopNow = false;
      {
        std::lock_guard lk(m.mu);
        todo.swap(m.cmds);
        stopNow = m.stopped;
      }
      for (auto& f : todo) f();
      m.advanceOpens();
      bool moved = false, held = false;
      for (auto& c : m.chans) {
        m.flush(*c);
        moved |= m.service(*c, drained);
        held |= c->filled > 0;
      }
      // A held chunk goes at the latest once a poll finds nothing more. A write may have taken in
      // data, or a window's adjustment, for a channel already served: served again at once too,
      // as is a channel whose writes wait with room in the peer's window.
      bool writable = false;
      for (const auto& c : m.chans) writable |= c->ch && !c->writes.empty() && ssh_channel_window_size(c->ch) > 0;
      wait = moved || held || m.wrote || writable ? 0 : kQuietWaitMs;
      m.wrote = false;
      std::erase_if(m.chans, [](const auto& c) { return c->closed.load() && !c->ch; });
      if (stopNow || !ssh_is_connected(m.s)) break;
    }
    m.finish();
    // The reactor's descriptor goes here; libssh's own goes on the blocking pool, with the rest
    // of the session, once the last reference goes.
    if (m.sock) {
      m.sock->close(ec);
      m.sock.reset();
    }
    m.timer.cancel();
    asio::post(DefaultRuntime().blocking(), [keep = std::move(self)] {});
  }

  // The session has ended: every command, opening channel and channel gets its answer.
  void finish() {
    alive = false;
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lk(mu);
      stopped = true;
      left.swap(cmds);
    }
    for (auto& f : left) f();  // commands answer that the connection is gone
    for (auto& o : opening) {
      ssh_channel_free(o.ch);
      (void)o.reply->try_send(error_code{}, std::string("ssh: connection ended"));
    }
    opening.clear();
    for (auto& c : chans) {
      failWrites(*c, "ssh: connection ended");
      if (c->ch) {
        ssh_channel_free(c->ch);
        c->ch = nullptr;
      }
      // What was read before the end still goes, if there is room for it.
      if (c->filled > 0 && !c->stalled) {
        c->filling->resize(c->filled);
        (void)c->inbox.try_send(error_code{}, c->filling);
      }
      c->end();
    }
    chans.clear();
  }
};

namespace {

// A channel as a stream. Reads take chunks from the inbox; writes and closing are done by the
// session's loop.
// Deadlines come from the wrapper every dial puts around a non-kernel stream: the base's are
// inert, as are its addresses.
class channelConn final : public StreamConnBase {
public:
  channelConn(std::shared_ptr<Session> keep, Session::Impl* impl, std::shared_ptr<ChannelState> st,
              asio::any_io_executor ex)
      : StreamConnBase(std::move(ex)), keep_(std::move(keep)), impl_(impl), st_(std::move(st)) {}
  ~channelConn() override { (void)Close(); }

  // Fills b from what is queued; waits only when nothing is, so that one read (and one write
  // of the relay behind it) carries several chunks when the reader is behind.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_await QuietCancellation();
    if (off_ == pending_.size()) {
      if (ended_) co_return Fail(errors::EOF_());
      if (!takeQueued()) {
        if (st_->endAfterInbox) co_return Fail(errors::EOF_());
        auto [ec, next] = co_await st_->inbox.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Fail(st_->closed ? errors::NetClosed() : errors::Canceled());
        accept(std::move(next));
      }
      if (ended_) co_return Fail(errors::EOF_());
    }
    size_t n = 0;
    for (;;) {
      const size_t k = std::min(b.size() - n, pending_.size() - off_);
      std::memcpy(b.data() + n, pending_.data() + off_, k);
      off_ += k;
      n += k;
      if (n == b.size() || ended_ || !takeQueued()) break;
    }
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await QuietCancellation();
    if (st_->closed) co_return Fail(errors::NetClosed());
    auto reply = std::make_shared<Reply>(ex_, 1);
    auto data = std::make_shared<const std::vector<std::byte>>(b.begin(), b.end());
    auto st = st_;
    Session::Impl* impl = impl_;
    bool posted = impl_->post([impl, st, data, reply] {
      if (!st->ch || !impl->alive) {
        (void)reply->try_send(error_code{}, std::string("ssh: channel closed"));
        return;
      }
      // Queued behind earlier writes; answered once the peer's window has taken all of it.
      st->writes.push_back({data, 0, reply});
      impl->flush(*st);
    });
    if (!posted) co_return Fail("ssh: connection ended");
    auto [ec, err] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(errors::Canceled());
    if (!err.empty()) co_return Fail(err);
    co_return b.size();
  }

  Result<void> Close() override {
    if (st_->closed.exchange(true)) return {};
    st_->inbox.close();
    auto st = st_;
    impl_->post([st] { Session::Impl::closeChannel(*st); });
    return {};
  }

private:
  // Takes the next queued chunk without waiting; false when none is queued.
  bool takeQueued() {
    ChunkPtr chunk;
    if (!st_->inbox.try_receive([&chunk](error_code, ChunkPtr c) { chunk = std::move(c); })) return false;
    accept(std::move(chunk));
    return true;
  }
  // A null chunk is the end: what was read before it has been handed out already.
  void accept(ChunkPtr chunk) {
    if (!chunk) {
      ended_ = true;
      return;
    }
    pending_ = std::move(*chunk);
    off_ = 0;
    if (st_->wantRoom.exchange(false)) impl_->poke();  // the loop holds a chunk back for this room
  }

  std::shared_ptr<Session> keep_;  // the connection lives as long as its channels
  Session::Impl* impl_;
  std::shared_ptr<ChannelState> st_;
  Chunk pending_;
  size_t off_ = 0;
  bool ended_ = false;  // the end marker was taken
};

std::string keyText(ssh_key k) {
  char* b64 = nullptr;
  std::string out;
  if (ssh_pki_export_pubkey_base64(k, &b64) == SSH_OK) {
    out = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(k)), b64);
    ssh_string_free_char(b64);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Session>> Session::Connect(int fd, std::shared_ptr<const Config> cfg) {
  auto impl = std::make_shared<Impl>(DefaultRuntime().ConnIo());
  impl->s = ssh_new();
  if (!impl->s) {
    ::close(fd);
    return Fail("ssh: out of memory");
  }
  socket_t sock = fd;
  long timeout = 30;
  ssh_options_set(impl->s, SSH_OPTIONS_FD, &sock);  // the session owns fd from here on
  ssh_options_set(impl->s, SSH_OPTIONS_HOST, cfg->host.c_str());
  ssh_options_set(impl->s, SSH_OPTIONS_PORT, &cfg->port);
  ssh_options_set(impl->s, SSH_OPTIONS_USER, cfg->user.c_str());
  ssh_options_set(impl->s, SSH_OPTIONS_TIMEOUT, &timeout);
  int no = 0;
  ssh_options_set(impl->s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // no ~/.ssh/config of this machine
  if (!cfg->hostKeyAlgorithms.empty()) ssh_options_set(impl->s, SSH_OPTIONS_HOSTKEYS, cfg->hostKeyAlgorithms.c_str());
  if (ssh_connect(impl->s) != SSH_OK) return Fail(sshError(impl->s, "handshake"));

  ssh_key server = nullptr;
  if (ssh_get_server_publickey(impl->s, &server) != SSH_OK) return Fail(sshError(impl->s, "server key"));
  KeyPtr serverKey(server);
  if (!cfg->hostKeys.empty()) {
    bool known = false;
    for (const auto& k : cfg->hostKeys) known |= ssh_key_cmp(k->get(), serverKey.get(), SSH_KEY_CMP_PUBLIC) == 0;
    if (!known) return Failf("host key mismatch, server send :{}", keyText(serverKey.get()));
  }

  bool authed = false;
  if (cfg->key) authed = ssh_userauth_publickey(impl->s, nullptr, cfg->key->get()) == SSH_AUTH_SUCCESS;
  if (!authed && !cfg->password.empty())
    authed = ssh_userauth_password(impl->s, nullptr, cfg->password.c_str()) == SSH_AUTH_SUCCESS;
  if (!authed) return Fail(sshError(impl->s, "unable to authenticate"));

  // From here on nothing waits: the loop only calls libssh when the socket is ready.
  ssh_set_blocking(impl->s, 0);
  impl->ev = ssh_event_new();
  if (!impl->ev || ssh_event_add_session(impl->ev, impl->s) != SSH_OK) return Fail("ssh: event loop set-up failed");
  asio::co_spawn(impl->ex, Impl::run(impl), logOnError);
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

// The last reference may go on an io thread (a channel closed, a dead session replaced): the
// loop is told to stop here, and the libssh session is freed on the blocking pool (by this
// reference or the loop's, whichever goes last).
Session::~Session() {
  impl_->stop();
  asio::post(DefaultRuntime().blocking(), [impl = std::move(impl_)] {});
}

bool Session::Alive() const { return impl_->alive; }

void Session::Close() {
  std::lock_guard lk(impl_->mu);
  impl_->stopped = true;  // the loop ends at its next turn; channels get their end
  impl_->poke();
}

size_t Session::OpenChannelsForTest() {
  auto count = std::make_shared<std::promise<size_t>>();
  auto answer = count->get_future();
  Impl* impl = impl_.get();
  bool posted = impl_->post([impl, count] {
    size_t n = impl->opening.size();
    for (const auto& c : impl->chans) n += c->ch != nullptr;
    count->set_value(n);
  });
  if (!posted) return 0;  // the loop has ended, and freed every channel on its way out
  return answer.get();
}

void SetChannelConfirmedHookForTest(std::function<void()> hook) {
  std::lock_guard lk(confirmedHookMu);
  confirmedHook = std::move(hook);
}

Task<Result<NetConnPtr>> Session::OpenChannel(std::string host, uint16_t port, asio::any_io_executor ex) {
  co_await QuietCancellation();
  auto st = std::make_shared<ChannelState>(ex);
  auto reply = std::make_shared<Reply>(ex, 1);
  Impl* impl = impl_.get();
  bool posted = impl_->post([impl, st, reply, host, port] {
    ssh_channel ch = impl->alive ? ssh_channel_new(impl->s) : nullptr;
    if (!ch) {
      (void)reply->try_send(error_code{}, std::string("ssh: connection ended"));
      return;
    }
    // Answered by advanceOpens once the server confirms or refuses.
    impl->opening.push_back({st, ch, host, port, reply});
    impl->advanceOpens();
  });
  if (!posted) co_return Fail("ssh: connection ended");
  auto [ec, err] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The server may have confirmed the channel already, its answer still on the way: no
    // connection will own it, so the loop closes it here (advanceOpens closes one it still
    // holds once it sees the flag).
    st->closed = true;
    impl_->post([st] { Impl::closeChannel(*st); });
    co_return Fail(errors::Canceled());
  }
  if (!err.empty()) co_return Fail(err);
  // The channel keeps the session (and its loop) for its own life.
  co_return NetConnPtr(std::make_unique<channelConn>(shared_from_this(), impl, std::move(st), ex));
}

}  // namespace lunvo::adapter::outbound::ssh
