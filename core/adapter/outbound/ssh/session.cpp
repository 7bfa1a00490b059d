#include "adapter/outbound/ssh/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/base/stream_conn.h"
#include "common/pool/alloc.h"

namespace lunvo::adapter::outbound::ssh {

namespace {

using boost::system::error_code;
// Pooled storage, taken on the session thread and given back on the reader's: no zeroing, and no
// allocation per chunk.
using Chunk = pool::Region;
// The engine's channels: Asio 1.81's own refuses try_send after a receive on it was cancelled,
// until the next receive, so a chunk the session thread delivers in between would be lost.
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
// The longest the session thread sleeps after a turn that moved nothing (see run).
constexpr int kQuietWaitMs = 250;

Error sshError(ssh_session s, std::string_view what) {
  return Error::New(fmt::format("ssh: {}: {}", what, ssh_get_error(s)));
}

std::mutex confirmedHookMu;
std::function<void()> confirmedHook;  // guarded by confirmedHookMu

void runConfirmedHook() {
  std::function<void()> hook;
  {
    std::lock_guard lk(confirmedHookMu);
    hook = confirmedHook;
  }
  if (hook) hook();
}

}  // namespace

// What the thread and the connections share about one channel.
struct ChannelState {
  ChannelState(asio::any_io_executor ex) : inbox(ex, kInboxChunks) {}
  ssh_channel ch = nullptr;  // used by the session thread only
  Inbox inbox;               // data for the reader; a null chunk is the end
  ChunkPtr stalled;          // read but not yet delivered (inbox full): thread only
  // Read, and kept back for more while the server is still sending (see service): thread only.
  ChunkPtr filling;
  size_t filled = 0;
  int quietTurns = 0;  // turns in a row that added nothing to filling
  // The thread holds a chunk back for want of room: the reader wakes it once it has taken one.
  // Set only then, so that a reader keeping up wakes nobody.
  std::atomic<bool> wantRoom{false};
  // Data waiting for the peer's window, in order: thread only.
  struct Pending {
    std::shared_ptr<const std::vector<std::byte>> data;
    size_t done = 0;
    std::shared_ptr<Reply> reply;
  };
  std::deque<Pending> writes;
  bool ended = false;        // thread only
  // The end could not be queued behind a full inbox: the reader ends once the inbox is empty.
  std::atomic<bool> endAfterInbox{false};
  std::atomic<bool> closed{false};

  // Tells the reader that no more data comes. A full inbox cannot take the end marker, and
  // nothing may be sent later (the thread may be gone by then), so the end is also left in a
  // flag the reader checks before it waits; the second try covers a reader that emptied the
  // inbox and began to wait just before the flag was set.
  void end() {
    ended = true;
    if (inbox.try_send(error_code{}, ChunkPtr{})) return;
    endAfterInbox = true;
    (void)inbox.try_send(error_code{}, ChunkPtr{});
  }
};

struct Session::Impl {
  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  int wake = -1;
  std::thread thread;
  std::mutex mu;
  std::deque<std::function<void()>> cmds;  // guarded by mu
  bool stopped = false;                    // guarded by mu
  std::atomic<bool> alive{true};
  std::vector<std::shared_ptr<ChannelState>> chans;  // thread only
  // Channels the server has not yet confirmed or refused: thread only.
  struct Opening {
    std::shared_ptr<ChannelState> st;
    ssh_channel ch;
    std::string host;
    uint16_t port;
    std::shared_ptr<Reply> reply;
  };
  std::vector<Opening> opening;
  // A write was made this turn: the library may have taken in packets while it sent, which no
  // descriptor announces any more (thread only).
  bool wrote = false;

  ~Impl() {
    if (ev) {
      // libssh frees an event's descriptor pollers only when they are removed first.
      if (wake >= 0) ssh_event_remove_fd(ev, wake);
      if (s) ssh_event_remove_session(ev, s);
      ssh_event_free(ev);
    }
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    if (wake >= 0) ::close(wake);
  }

  // Runs fn on the session thread; false when the thread has ended (fn is dropped).
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (stopped) return false;
      cmds.push_back(std::move(fn));
    }
    poke();
    return true;
  }
  void poke() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  void stop() {
    {
      std::lock_guard lk(mu);
      stopped = true;
    }
    poke();
  }
  // Waits for the thread to end: blocking, so only on the blocking pool.
  void join() {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    if (thread.joinable()) thread.detach();  // the thread itself let go of the last reference
  }

  static int onWake(socket_t fd, int, void*) {
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
    return 0;
  }

  // Answers every write still waiting on c with err.
  static void failWrites(ChannelState& c, const std::string& err) {
    for (auto& w : c.writes) (void)w.reply->try_send(error_code{}, err);
    c.writes.clear();
  }

  // Ends c's channel with the server and frees it; the thread's loop then drops c.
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
  // itself: one stalled channel must not hold up the thread that serves every channel; the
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
  // as the server's own connect to the destination, and the thread serves every channel.
  void advanceOpens() {
    std::erase_if(opening, [this](Opening& o) {
      ssh_set_blocking(s, 0);
      const int r = ssh_channel_open_forward(o.ch, o.host.c_str(), o.port, "127.0.0.1", 0);
      ssh_set_blocking(s, 1);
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
        runConfirmedHook();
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

  void run() {
    int wait = -1;
    for (;;) {
      // Sleeps until the server sends (the session's socket) or a connection asks for something
      // (the wake eventfd: commands, stop, room in an inbox). Any libssh call of a turn may also
      // take in packets for a channel served earlier in that turn, which no descriptor announces
      // any more: a turn that moved data is followed at once by another, and the sleep after a
      // quiet turn is bounded for what is left.
      const bool drained = ssh_event_dopoll(ev, wait) == SSH_AGAIN;
      std::deque<std::function<void()>> todo;
      bool stopNow = false;
      {
        std::lock_guard lk(mu);
        todo.swap(cmds);
        stopNow = stopped;
      }
      for (auto& f : todo) f();
      advanceOpens();
      bool moved = false, held = false;
      for (auto& c : chans) {
        flush(*c);
        moved |= service(*c, drained);
        held |= c->filled > 0;
      }
      // A held chunk goes at the latest once a poll finds nothing more. A write may have taken in
      // data, or a window's adjustment, for a channel already served: served again at once too,
      // as is a channel whose writes wait with room in the peer's window.
      bool writable = false;
      for (const auto& c : chans) writable |= c->ch && !c->writes.empty() && ssh_channel_window_size(c->ch) > 0;
      wait = moved || held || wrote || writable ? 0 : kQuietWaitMs;
      wrote = false;
      std::erase_if(chans, [](const auto& c) { return c->closed.load() && !c->ch; });
      if (stopNow || !ssh_is_connected(s)) break;
    }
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
    ssh_disconnect(s);
  }
};

namespace {

// A channel as a stream. Reads take chunks from the inbox; writes and closing are done by the
// session thread.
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
    if (st_->wantRoom.exchange(false)) impl_->poke();  // the thread holds a chunk back for this room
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
  auto impl = std::make_shared<Impl>();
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

  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl->ev = ssh_event_new();
  if (impl->wake < 0 || !impl->ev || ssh_event_add_session(impl->ev, impl->s) != SSH_OK ||
      ssh_event_add_fd(impl->ev, impl->wake, POLLIN, &Impl::onWake, nullptr) != SSH_OK)
    return Fail("ssh: event loop set-up failed");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

// The last reference may go on an io thread (a channel closed, a dead session replaced): the
// thread is told to stop here and joined on the blocking pool, which also frees the libssh
// session once the thread is done with it.
Session::~Session() {
  impl_->stop();
  asio::post(DefaultRuntime().blocking(), [impl = std::move(impl_)] { impl->join(); });
}

bool Session::Alive() const { return impl_->alive; }

void Session::Close() {
  std::lock_guard lk(impl_->mu);
  impl_->stopped = true;  // the thread ends at its next turn; channels get their end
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
  if (!posted) return 0;  // the thread has ended, and freed every channel on its way out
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
    // connection will own it, so the thread closes it here (advanceOpens closes one it still
    // holds once it sees the flag).
    st->closed = true;
    impl_->post([st] { Impl::closeChannel(*st); });
    co_return Fail(errors::Canceled());
  }
  if (!err.empty()) co_return Fail(err);
  // The channel keeps the session (and its thread) for its own life.
  co_return NetConnPtr(std::make_unique<channelConn>(shared_from_this(), impl, std::move(st), ex));
}

}  // namespace lunvo::adapter::outbound::ssh
