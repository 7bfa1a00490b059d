// The public face of the QUIC layer: dials, the listener, connections and streams, each hopping
// to the connection's executor.

#include "transport/quic/quic.h"

#include <gnutls/crypto.h>

#include <boost/asio/experimental/parallel_group.hpp>

#include "transport/quic/conn_impl.h"
#include "transport/quic/tls_session.h"

namespace lunvo::transport::quic {

// Turns calls on Connection, Stream and Listener handles into work on the executor of the packet
// connection, where ConnImpl, StreamState and Endpoint do the protocol work. Awaited operations
// wrap a small coroutine in OnConnExecutor; closes, resets and datagram sends post a lambda and
// return at once. Both carry shared_ptr copies, so the state outlives a handle that is dropped
// meanwhile. A dial builds an Endpoint with one client ConnImpl, while Listen builds one that
// queues connections in ready for Accept. Atomic flags such as closing and handleClosing are set
// in the caller's thread, ahead of the posted work.
#define LUNVO_QUIC_FIXED_ERROR(name, text)            \
  const Error& name() {                               \
    static const Error& e = *new Error(Error::New(text)); \
    return e;                                         \
  }
// Each of these functions returns the same object every time. It is allocated once and never
// freed, so the reference stays good even while static objects are being destroyed.
LUNVO_QUIC_FIXED_ERROR(ErrClosedLocally, "quic: connection closed")
LUNVO_QUIC_FIXED_ERROR(ErrPeerClosed, "quic: connection closed by peer")
LUNVO_QUIC_FIXED_ERROR(ErrNoDatagrams, "quic: datagrams not negotiated")
LUNVO_QUIC_FIXED_ERROR(ErrStreamReset, "quic: stream reset by peer")
LUNVO_QUIC_FIXED_ERROR(ErrStreamLimit, "quic: the peer's limit of open streams is reached")
#undef LUNVO_QUIC_FIXED_ERROR

const Error& ErrIdleTimeout() {
  static const Error& e = *new Error(Error::NewTimeout("timeout: no recent network activity"));
  return e;
}
const Error& ErrHandshakeTimeout() {
  static const Error& e = *new Error(Error::NewTimeout("timeout: handshake did not complete in time"));
  return e;
}

// A newer entry replaces the older one, so there is at most one per server name.
void SessionCache::Put(const std::string& serverName, Entry e) {
  std::lock_guard lk(mu_);
  entries_[serverName] = std::move(e);
}

// Finding and erasing happen under one lock, so two dials to the same server cannot get the same
// ticket: the second finds nothing and gets nullopt.
std::optional<SessionCache::Entry> SessionCache::Take(const std::string& serverName) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(serverName);
  if (it == entries_.end()) return std::nullopt;
  auto e = std::move(it->second);
  entries_.erase(it);
  return e;
}

size_t SessionCache::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

namespace {

// Runs on the packet connection's executor. With allowEarly, InitClient reports through early
// whether 0-RTT is possible; if it is not, the dial waits for the handshake as a plain one does.
Task<Result<ConnectionPtr>> dialOnExecutor(std::shared_ptr<Endpoint> ep, AddrPort remote, component::tls::Config tlsCfg,
                                           Config cfg, bool allowEarly) {
  co_await QuietCancellation();
  auto c = std::make_shared<ConnImpl>(ep, false, std::move(tlsCfg), std::move(cfg));
  ep->client = c;
  bool early = false;
  if (auto r = c->InitClient(remote, allowEarly, early); !r) {
    // Start is needed even though the dial has failed: Shutdown comes first, and the send loop
    // that Start sets going then does the closing.
    ep->client.reset();
    ep->Shutdown();
    ep->Start();  // the send loop closes the packet connection
    co_return Fail(r.error());
  }
  ep->Start();
  c->ScheduleSend();
  // The handle exists before the wait, so if this coroutine is destroyed halfway, the handle's
  // destructor closes the connection.
  auto conn = std::make_shared<Connection>(c);
  if (allowEarly && early) co_return conn;
  auto hs = co_await c->WaitHandshake();
  if (!hs) {
    Error why = hs.error();
    // The connection's own close reason, when there is one, says more than the error of the wait,
    // but a cancelled dial keeps its cancellation. The reason is read before CloseLocal, so it
    // cannot be the one of this clean-up.
    if (!why.Is(errors::Canceled())) why = c->Closed().value_or(why);
    c->CloseLocal(0, "");
    co_return Fail(why);
  }
  co_return conn;
}

Task<Result<ConnectionPtr>> dial(NetPacketConnPtr pc, AddrPort remote, component::tls::Config tlsCfg, Config cfg,
                                 bool early) {
  co_await QuietCancellation();
  // The executor must be fetched before pc is moved into the Endpoint, which leaves pc empty.
  auto ex = pc->GetExecutor();
  auto ep = std::make_shared<Endpoint>(std::move(pc), false);
  co_return co_await OnConnExecutor(ex, dialOnExecutor(std::move(ep), remote, std::move(tlsCfg), std::move(cfg), early));
}

}  // namespace

Task<Result<ConnectionPtr>> Dial(NetPacketConnPtr pc, AddrPort remote, component::tls::Config tlsCfg, Config cfg) {
  return dial(std::move(pc), remote, std::move(tlsCfg), std::move(cfg), false);
}

Task<Result<ConnectionPtr>> DialEarly(NetPacketConnPtr pc, AddrPort remote, component::tls::Config tlsCfg,
                                      Config cfg) {
  return dial(std::move(pc), remote, std::move(tlsCfg), std::move(cfg), true);
}

// Connection.

Connection::Connection(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

// Streams keep the ConnImpl in memory but do not keep the connection open: once the last
// Connection handle goes, it is closed under them.
Connection::~Connection() { (void)CloseWithError(0, ""); }

namespace {
// Serves all five open and accept calls. wait matters only when opening: TryOpenStream passes
// false, so a reached stream limit fails at once and does not wait for credit.
Task<Result<std::unique_ptr<Stream>>> openOn(std::shared_ptr<ConnImpl> c, bool uni, bool accept, bool wait = true) {
  co_await QuietCancellation();
  Result<std::shared_ptr<StreamState>> st;
  if (accept) {
    st = co_await c->AcceptStream(uni);
  } else {
    st = co_await c->OpenStream(uni, wait);
  }
  if (!st) co_return Fail(st.error());
  co_return std::make_unique<Stream>(c, std::move(*st));
}
}  // namespace

Task<Result<std::unique_ptr<Stream>>> Connection::OpenStream() {
  return OnConnExecutor(impl_->Executor(), openOn(impl_, false, false));
}
Task<Result<std::unique_ptr<Stream>>> Connection::TryOpenStream() {
  return OnConnExecutor(impl_->Executor(), openOn(impl_, false, false, false));
}
Task<Result<std::unique_ptr<Stream>>> Connection::OpenUniStream() {
  return OnConnExecutor(impl_->Executor(), openOn(impl_, true, false));
}
Task<Result<std::unique_ptr<Stream>>> Connection::AcceptStream() {
  return OnConnExecutor(impl_->Executor(), openOn(impl_, false, true));
}
Task<Result<std::unique_ptr<Stream>>> Connection::AcceptUniStream() {
  return OnConnExecutor(impl_->Executor(), openOn(impl_, true, true));
}

// The checks run in the caller's thread and only the queueing is posted. Success therefore means
// that the datagram was handed over, not that it was sent.
Result<void> Connection::SendDatagram(std::span<const std::byte> data) {
  // closing is raised before the posted CloseLocal has run, so a reason may not be recorded yet;
  // ErrClosedLocally fills the gap.
  if (impl_->closing) return Fail(impl_->Closed().value_or(ErrClosedLocally()));
  if (!impl_->cfg.EnableDatagrams) return Fail(ErrNoDatagrams());
  size_t limit = impl_->DatagramLimit();
  // Before the handshake completes, a limit of 0 may only mean that the peer's parameters are not
  // known, so the datagram goes on to the queue. Afterwards 0 means that the peer takes none.
  if (impl_->Snapshot().HandshakeComplete && limit == 0) return Fail(ErrNoDatagrams());
  // With a limit of 1200, a payload of 1200 bytes passes and one of 1201 fails.
  if (limit && data.size() > limit) {
    return Fail(fmt::format("quic: datagram of {} bytes exceeds the limit of {}", data.size(), limit));
  }
  // The span belongs to the caller and may be gone by the time the posted lambda runs.
  std::vector<std::byte> copy(data.begin(), data.end());
  asio::post(impl_->Executor(), [c = impl_, d = std::move(copy)]() mutable { (void)c->QueueDatagram(std::move(d)); });
  return {};
}

namespace {
// These helpers are free coroutines that take the ConnImpl by value: the copy lives in the
// coroutine frame, so the awaited work does not depend on the Connection that started it.
Task<Result<std::vector<std::byte>>> receiveOn(std::shared_ptr<ConnImpl> c) { co_return co_await c->ReceiveDatagram(); }
Task<Result<void>> handshakeOn(std::shared_ptr<ConnImpl> c) { co_return co_await c->WaitHandshake(); }
Task<Error> doneOn(std::shared_ptr<ConnImpl> c) {
  co_await QuietCancellation();
  auto ev = c->ClosedEvent();
  co_await ev->Wait();
  // The wait can also end by cancellation. No close reason is recorded then, and the caller gets
  // Canceled.
  co_return c->Closed().value_or(errors::Canceled());
}
Task<Result<std::vector<std::byte>>> exportOn(std::shared_ptr<ConnImpl> c, std::string label,
                                             std::vector<std::byte> context, size_t length) {
  co_return c->Export(label, context, length);
}
Task<Result<void>> congestionOn(std::shared_ptr<ConnImpl> c, CongestionControlPtr cc) {
  co_return c->InstallCongestion(std::move(cc));
}
}  // namespace

Task<Result<std::vector<std::byte>>> Connection::ReceiveDatagram() {
  return OnConnExecutor(impl_->Executor(), receiveOn(impl_));
}

size_t Connection::MaxDatagramPayload() const { return impl_->DatagramLimit(); }

uint16_t Connection::InitialPacketSize() const { return impl_->InitialPacketSize(); }

Task<Result<void>> Connection::HandshakeComplete() { return OnConnExecutor(impl_->Executor(), handshakeOn(impl_)); }

// The first call wins. After CloseWithError(7, "x"), the destructor's call with code 0 finds
// closing already true and posts nothing, so code 7 stands.
Result<void> Connection::CloseWithError(uint64_t code, std::string reason) {
  if (impl_->closing.exchange(true)) return {};
  asio::post(impl_->Executor(), [c = impl_, code, r = std::move(reason)] { c->CloseLocal(code, r); });
  return {};
}

Task<Error> Connection::Done() { return OnConnExecutor(impl_->Executor(), doneOn(impl_)); }

// Answers in the caller's thread without a hop. Just after CloseWithError it may still be empty,
// because CloseLocal has yet to run on the executor.
std::optional<Error> Connection::CloseReason() const { return impl_->Closed(); }
std::optional<PeerClose> Connection::PeerCloseInfo() const { return impl_->PeerCloseOf(); }

Task<Result<std::vector<std::byte>>> Connection::ExportKeyingMaterial(std::string label, std::vector<std::byte> context,
                                                                      size_t length) {
  return OnConnExecutor(impl_->Executor(), exportOn(impl_, std::move(label), std::move(context), length));
}

Task<Result<void>> Connection::SetCongestionControl(std::unique_ptr<quic::CongestionControl> cc) {
  // Ownership of cc moves into the coroutine and from there to the ConnImpl.
  return OnConnExecutor(impl_->Executor(), congestionOn(impl_, std::move(cc)));
}

ConnectionState Connection::State() const { return impl_->Snapshot(); }
Addr Connection::LocalAddr() const { return impl_->Local(); }
Addr Connection::RemoteAddr() const { return impl_->Remote(); }
asio::any_io_executor Connection::GetExecutor() const { return impl_->Executor(); }

// Stream.

Stream::Stream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

Stream::~Stream() { (void)Close(); }

int64_t Stream::StreamID() const { return st_->id; }

namespace {
// Only the span is copied here and in writeOn, not the bytes, so the caller's buffer must stay
// valid until the task has finished. SendDatagram differs in this: it copies its data.
Task<Result<size_t>> readOn(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> st, std::span<std::byte> b) {
  co_return co_await c->StreamRead(std::move(st), b);
}
Task<Result<size_t>> writeOn(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> st,
                             std::span<const std::byte> b) {
  co_return co_await c->StreamWrite(std::move(st), b);
}
}  // namespace

Task<Result<size_t>> Stream::Read(std::span<std::byte> buf) {
  return OnConnExecutor(conn_->Executor(), readOn(conn_, st_, buf));
}

Task<Result<size_t>> Stream::Write(std::span<const std::byte> buf) {
  return OnConnExecutor(conn_->Executor(), writeOn(conn_, st_, buf));
}

// May be called more than once and from the destructor; only the first call posts work.
// writeEnding is raised here, so work that runs on the executor before the posted lambda can
// already see it.
Result<void> Stream::Close() {
  if (st_->handleClosing.exchange(true)) return {};
  st_->writeEnding = true;
  asio::post(conn_->Executor(), [c = conn_, st = st_] {
    if (st->handleClosed) return;
    c->StreamCloseWrite(st);
    c->StreamCloseRead(st, 0);
    // Set before the two wake-ups, so that a reader or writer woken by them finds the handle
    // closed and does not wait again.
    st->handleClosed = true;
    st->readable.try_send(error_code{});
    st->writable.try_send(error_code{});
  });
  return {};
}

// Leaves handleClosing alone, so a later Close still ends the read side. Close then calls
// StreamCloseWrite a second time, which it has to tolerate.
Result<void> Stream::CloseWrite() {
  st_->writeEnding = true;
  asio::post(conn_->Executor(), [c = conn_, st = st_] { c->StreamCloseWrite(st); });
  return {};
}

Result<void> Stream::CloseRead() {
  asio::post(conn_->Executor(), [c = conn_, st = st_] { c->StreamCloseRead(st, 0); });
  return {};
}

void Stream::CancelWrite(uint64_t code) {
  asio::post(conn_->Executor(), [c = conn_, st = st_, code] { c->StreamResetWrite(st, code); });
}

void Stream::CancelRead(uint64_t code) {
  asio::post(conn_->Executor(), [c = conn_, st = st_, code] { c->StreamCloseRead(st, code); });
}

Addr Stream::LocalAddr() const { return conn_->Local(); }
Addr Stream::RemoteAddr() const { return conn_->Remote(); }
// Deadlines are set directly and not posted, so they are in place before a Read or Write that the
// caller starts next.
Result<void> Stream::SetDeadline(Deadline t) {
  st_->readDeadline.Set(t);
  st_->writeDeadline.Set(t);
  return {};
}
Result<void> Stream::SetReadDeadline(Deadline t) {
  st_->readDeadline.Set(t);
  return {};
}
Result<void> Stream::SetWriteDeadline(Deadline t) {
  st_->writeDeadline.Set(t);
  return {};
}
asio::any_io_executor Stream::GetExecutor() const { return conn_->Executor(); }

// Listener.

namespace {

// The queue and its wake-up channel are used on the endpoint's executor only, by acceptOn and by
// the work Close posts. closed_ is atomic because Close may come from another thread and again
// from the destructor.
class QuicListener final : public Listener {
public:
  explicit QuicListener(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)), addr_(ep_->Pc().LocalAddr()) {}
  ~QuicListener() override { (void)Close(); }

  Task<Result<ConnectionPtr>> Accept() override { return OnConnExecutor(ep_->Executor(), acceptOn(ep_)); }

  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    asio::post(ep_->Executor(), [ep = ep_] {
      // The queue is copied and emptied first, so the loop is not disturbed if closing a
      // connection changes ready.
      std::vector<std::shared_ptr<ConnImpl>> all(ep->ready.begin(), ep->ready.end());
      ep->ready.clear();
      for (auto& c : all) c->CloseLocal(0, "");
      ep->Shutdown();
      for (int i = 0; i < 4; ++i) (void)ep->readyWake.try_send(error_code{});
    });
    return {};
  }

  Addr ListenAddr() const override { return addr_; }
  const std::shared_ptr<Endpoint>& Ep() const { return ep_; }

private:
  // Static, with its own copy of the endpoint, so a pending Accept does not touch a listener that
  // has been destroyed.
  static Task<Result<ConnectionPtr>> acceptOn(std::shared_ptr<Endpoint> ep) {
    using namespace asio::experimental;
    co_await QuietCancellation();
    for (;;) {
      while (!ep->ready.empty()) {
        auto c = ep->ready.front();
        ep->ready.pop_front();
        // A connection can end while it waits in the queue; it is dropped and the next one tried.
        if (c->Terminated()) continue;
        co_return std::make_shared<Connection>(c);
      }
      // Checked only once the queue is empty, so connections that are ready go out before the
      // listener reports that it is closed.
      if (ep->closing) co_return Fail(errors::NetClosed());
      auto closed = ep->closedEv;
      // Whichever fires first ends the wait, and its result is not needed, since the loop looks at
      // the state again. If two Accepts wake for one connection, the second finds ready empty and
      // waits once more.
      auto [order, e1, e2] = co_await make_parallel_group(ep->readyWake.async_receive(asio::deferred),
                                                          closed->AsyncWait())
                                 .async_wait(wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)e1;
      (void)e2;
      // With the group's results ignored, a cancelled wait looks like any wake-up; without this
      // check a cancelled Accept would go round and wait again.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::Canceled());
    }
  }

  std::shared_ptr<Endpoint> ep_;
  // Must stay declared after ep_, because its initializer reads ep_. The address is kept as a
  // copy, so ListenAddr does not need the socket.
  Addr addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Gives nullptr for a Listener of another class, so callers must check the result.
std::shared_ptr<Endpoint> EndpointOf(Listener& l) {
  auto* q = dynamic_cast<QuicListener*>(&l);
  return q ? q->Ep() : nullptr;
}

Result<ListenerPtr> Listen(NetPacketConnPtr pc, component::tls::Config tlsCfg, Config cfg) {
  // Built from both configurations before they are moved into the endpoint below. Listen owns pc
  // from the start and therefore closes it when this step fails.
  auto stls = NewServerTls(tlsCfg, cfg);
  if (!stls) {
    (void)pc->Close();
    return Fail(stls.error());
  }
  auto ep = std::make_shared<Endpoint>(std::move(pc), true);
  ep->serverTls = std::move(*stls);
  ep->serverTlsCfg = std::move(tlsCfg);
  ep->serverCfg = std::move(cfg);
  (void)gnutls_rnd(GNUTLS_RND_KEY, ep->tokenSecret.data(), ep->tokenSecret.size());
  // Start comes last: a client's packet may arrive as soon as the endpoint runs, and by then the
  // TLS state, the configuration and the token secret must be in place.
  ep->Start();
  return std::make_unique<QuicListener>(std::move(ep));
}

}  // namespace lunvo::transport::quic
