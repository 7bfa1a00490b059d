/*
 * Carries TCP streams and UDP associations over one shared QUIC session, speaking version 4 or 5
 * of the TUIC protocol. The session is dialled on first use and again after it has ended, and
 * background coroutines authenticate on it and receive UDP packets. Outgoing calls write their
 * command straight to the session; incoming packets are matched by association id and passed
 * through an in-memory pipe to the reader of that association. A count of open streams and
 * associations limits use and decides when a closed client may drop its session. Callers hold an
 * outer handle while the coroutines hold the inner state, so releasing the last handle ends the
 * session.
 */
#include "transport/tuic/client/client.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <unordered_map>

#include "common/net/buffered_conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/helpers.h"
#include "common/net/packet/packet.h"
#include "common/xsync/latch.h"
#include "log/log.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/frag.h"

namespace lunvo::transport::tuic::client {

const Error& ErrTooManyOpenStreams() {
  static const Error e = Error::New("tuic: too many open streams");
  return e;
}
const Error& ErrClientClosed() {
  static const Error e = Error::New("tuic: client closed");
  return e;
}

namespace {

using ::lunvo::common::net::deadline::PipeEnd;
using types::Address;
using types::UdpRelayMode;

// QUIC application error code that forceClose passes to CloseWithError, along with the text of the
// error as the reason.
inline constexpr uint64_t kForcedClose = 0xFFFFFFF0;

// The generator is per thread, so coroutines running on different threads draw numbers without a
// lock. ListenPacket uses it for association ids.
uint64_t random64() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// Takes the session and the encoded command by value because it is spawned from PacketConn::Close
// and can outlive the connection. A failure is dropped: by then the association is closed on this
// side and nobody waits for the result.
Task<void> sendDissociate(quic::ConnectionPtr s, std::vector<std::byte> w) {
  auto st = co_await s->OpenUniStream();
  if (!st) co_return;
  auto wr = co_await (*st)->Write(w);
  (void)wr;
  (void)(*st)->CloseWrite();
}

Error tooLarge(size_t limit) { return Errorf("message too large (maximum: {} bytes)", {}, limit); }

// Version 4: reads the Response to the Connect written on c. A refusal or a failed read closes c.
Task<Result<void>> readResponse(NetConn& c, std::chrono::milliseconds timeout) {
  // A timeout of zero or less sets no deadline, so the wait for the Response is then unbounded. On
  // success the deadline is cleared below, or it would later cut off the caller's own reads; on
  // failure the connection is closed instead.
  if (timeout.count() > 0) (void)c.SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  types::ConnReader r(c);
  auto resp = co_await v4::ReadResponse(r);
  if (!resp) {
    (void)c.Close();
    co_return Fail(resp.error());
  }
  if (!resp->IsSucceed()) {
    (void)c.Close();
    co_return Fail("connect failed");
  }
  (void)c.SetReadDeadline(kNoDeadline);
  co_return Result<void>{};
}

// One UDP association as the receiving side sees it. The session is kept so that forceClose can
// pick out the associations that belong to the session it ends and leave those of a newer one
// alone.
struct Registered {
  std::shared_ptr<PipeEnd> input;  // the end the receive loops write into
  quic::ConnectionPtr session;
};

class ClientImpl;

// One UDP association, bound for life to the session it was created on: after a redial it does not
// move to the new session. Reads come from the pipe that the receive coroutines fill, writes go
// directly to the session, and closing gives back its place in the client's count.
class PacketConn final : public NetPacketConn {
public:
  PacketConn(std::shared_ptr<ClientImpl> c, uint32_t id, quic::ConnectionPtr s, std::unique_ptr<PipeEnd> in);
  ~PacketConn() override { (void)Close(); }
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  Result<void> Close() override;
  Addr LocalAddr() const override { return session_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return SetReadDeadline(t); }
  // The lock is needed because Close moves in_ away. After that the call succeeds and does
  // nothing.
  Result<void> SetReadDeadline(Deadline t) override {
    std::lock_guard lk(mu_);
    if (in_) return in_->SetReadDeadline(t);
    return {};
  }
  // Writes have no deadline here: the value is accepted without effect, and SetDeadline above acts
  // on reads alone.
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return session_->GetExecutor(); }

private:
  Task<Result<void>> send(std::vector<uint8_t> payload, Address addr);
  std::shared_ptr<ClientImpl> client_;
  // Version 4 uses all 32 bits. For version 5 ListenPacket draws values that fit 16 bits, so the
  // uint16_t casts in send and Close lose nothing.
  uint32_t id_;
  quic::ConnectionPtr session_;
  mutable std::mutex mu_;
  std::shared_ptr<PipeEnd> in_;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  // Holds version 5 fragments between calls of ReadFrom until a packet is complete. mu_ does not
  // cover it.
  v5::Defragger defrag_;
};

// The shared state behind a client. mu_ guards the session and the dial in progress, amu_ guards
// the association table; the two are not held together, and sessions and pipes are closed with
// neither held. giveBack, startTasks and DialContext call shared_from_this, so the object must be
// owned by a shared_ptr.
class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
public:
  ClientImpl(std::shared_ptr<const ClientOption> opt, bool udp, DialFunc dial)
      : opt_(std::move(opt)), udp_(udp), dial_(std::move(dial)) {}
  // By now no coroutine or connection holds this object, so this ends just a session left in
  // conn_. forceClose does not call shared_from_this, which would throw in a destructor.
  ~ClientImpl() override { forceClose(nullptr, ErrClientClosed()); }

  const ClientOption& opt() const { return *opt_; }
  bool v4() const { return opt_->Version == 4; }

  int64_t OpenStreams() const override { return open_.load(); }
  std::chrono::steady_clock::time_point LastVisited() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(visited_.load()));
  }
  void SetLastVisited(std::chrono::steady_clock::time_point t) override { visited_ = t.time_since_epoch().count(); }
  quic::ConnectionPtr Session() const override {
    std::lock_guard lk(mu_);
    return conn_;
  }
  // Closes gently: with streams or associations still counted it only sets the flag, and the
  // delayed give-back that brings the count to zero ends the session.
  void Close() override {
    closed_ = true;
    if (open_.load() == 0) forceClose(nullptr, ErrClientClosed());
  }

  Task<Result<NetConnPtr>> DialContext(Context ctx, const constant::Metadata& m) override;
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx) override;

  // Counts one stream or association against the limit.
  Result<void> count() {
    // The new total must stay below the limit, so with MaxOpenStreams at 100 the 99th is accepted
    // and the 100th refused. Adding first and undoing on refusal keeps the test atomic when
    // several callers arrive together.
    if (open_.fetch_add(1) + 1 >= opt_->MaxOpenStreams) {
      open_.fetch_sub(1);
      return Fail(ErrTooManyOpenStreams());
    }
    return {};
  }
  // A closed stream or association stays counted for the give-back delay.
  void giveBack(quic::ConnectionPtr session) {
    auto ex = session->GetExecutor();
    asio::co_spawn(ex, delayedGiveBack(shared_from_this(), std::move(session)), logOnError);
  }
  // Network errors (time-outs) end the session they happened on.
  void errorHook(const quic::ConnectionPtr& session, const Error& e) {
    // Other errors leave the session in place; if it has really closed, session() sees its
    // CloseReason on the next call. An empty error is ignored, which lets WriteTo report success
    // through the same hook.
    if (e && e.Timeout()) forceClose(session, e);
  }
  void ForceClose(quic::ConnectionPtr session, Error e) override { forceClose(std::move(session), e); }
  // Ends session (the current one when none is given) and the associations made on it.
  void forceClose(quic::ConnectionPtr session, const Error& e) {
    std::vector<std::shared_ptr<PipeEnd>> ends;
    {
      std::lock_guard lk(mu_);
      if (!session) session = conn_;
      // Only the current session is cleared, so a late error from an old session does not throw
      // away the one dialled after it.
      if (session && session == conn_) conn_.reset();
    }
    if (session) (void)session->CloseWithError(kForcedClose, e ? e.message() : std::string());
    {
      std::lock_guard lk(amu_);
      for (auto it = assocs_.begin(); it != assocs_.end();) {
        if (it->second.session == session) {
          // The pipes are collected under the lock and closed after it is released. Closing this
          // end makes a waiting ReadFrom fail; the PacketConn itself stays counted until its owner
          // closes it.
          ends.push_back(std::move(it->second.input));
          it = assocs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e2 : ends) (void)e2->Close();
  }
  void unregister(uint32_t id) {
    std::lock_guard lk(amu_);
    assocs_.erase(id);
  }
  std::shared_ptr<PipeEnd> lookup(uint32_t id) {
    std::lock_guard lk(amu_);
    auto it = assocs_.find(id);
    return it == assocs_.end() ? nullptr : it->second.input;
  }

private:
  static Task<void> delayedGiveBack(std::shared_ptr<ClientImpl> self, quic::ConnectionPtr session) {
    auto slept = co_await Sleep(self->opt_->GiveBackDelay);
    (void)slept;
    // Example: Close is called with two streams open. The first give-back takes the count from 2
    // to 1 and does nothing more; the second takes it to 0, finds closed_ set and ends the
    // session.
    if (self->open_.fetch_sub(1) - 1 == 0 && self->closed_) self->forceClose(session, ErrClientClosed());
  }
  Task<Result<quic::ConnectionPtr>> session(Context ctx);
  void startTasks(const quic::ConnectionPtr& s);
  static Task<void> authenticate(std::shared_ptr<ClientImpl> self, quic::ConnectionPtr s);
  static Task<void> datagramLoop(std::shared_ptr<ClientImpl> self, quic::ConnectionPtr s);
  static Task<void> uniLoop(std::shared_ptr<ClientImpl> self, quic::ConnectionPtr s);
  static Task<void> deliverDatagram(std::shared_ptr<ClientImpl> self, std::vector<std::byte> d);
  static Task<void> deliverStream(std::shared_ptr<ClientImpl> self, quic::ConnectionPtr s, std::unique_ptr<quic::Stream> st);

  std::shared_ptr<const ClientOption> opt_;
  bool udp_;
  DialFunc dial_;
  mutable std::mutex mu_;
  quic::ConnectionPtr conn_;
  // Set exactly while one caller is dialling; the other callers wait on it. Guarded by mu_.
  std::shared_ptr<::lunvo::common::xsync::Latch> dialing_;
  std::atomic<int64_t> open_{0};
  std::atomic<bool> closed_{false};
  // Ticks of the steady clock since its epoch, kept as an integer so that it can be read and set
  // without a lock.
  std::atomic<int64_t> visited_{0};
  std::mutex amu_;
  std::unordered_map<uint32_t, Registered> assocs_;
};

// Returns the live session or makes one, with at most one dial running at a time. Each pass of the
// loop decides under mu_ which case applies, then acts after the lock is released, since a
// coroutine must not suspend while holding it.
Task<Result<quic::ConnectionPtr>> ClientImpl::session(Context ctx) {
  for (;;) {
    std::shared_ptr<::lunvo::common::xsync::Latch> wait;
    quic::ConnectionPtr ended;
    {
      std::lock_guard lk(mu_);
      if (conn_ && !conn_->CloseReason()) co_return conn_;
      // A session the server closed (an authentication time-out, say) would fail every call
      // made on it from now on: it is ended here like a failed one and a new one dialled.
      if (conn_) {
        ended = conn_;
      } else if (dialing_) {
        wait = dialing_;
      } else {
        dialing_ = std::make_shared<::lunvo::common::xsync::Latch>();
      }
    }
    if (ended) {
      // Must run outside the block above, because forceClose takes mu_ itself and the mutex is not
      // recursive. It clears conn_, so the next pass goes on to dial or to wait for a dial.
      forceClose(ended, ended->CloseReason().value_or(Error{}));
      continue;
    }
    if (wait) {
      // Callers of one client wait for the dial in progress, then try again.
      auto opened = co_await wait->AsyncWait();
      if (!opened) co_return Fail(errors::Canceled());
      // Waiters do not share the result of the dial. If it failed, the first of them to get the
      // lock becomes the next dialler, with its own context.
      continue;
    }
    auto r = co_await dial_(ctx);
    std::shared_ptr<::lunvo::common::xsync::Latch> done;
    {
      std::lock_guard lk(mu_);
      // Moving the latch out leaves dialing_ empty even when the dial failed; otherwise later
      // callers would wait on a dial that is over.
      done = std::move(dialing_);
      if (r) {
        conn_ = *r;
        // The count starts afresh with each session. This is why DialContext and ListenPacket call
        // count() only after session() has returned.
        open_ = 0;
      }
    }
    if (r) startTasks(*r);
    // Opened last, so that woken waiters already find conn_ set and authentication already
    // spawned.
    done->Open();
    co_return r;
  }
}

void ClientImpl::startTasks(const quic::ConnectionPtr& s) {
  auto ex = s->GetExecutor();
  auto self = shared_from_this();
  asio::co_spawn(ex, authenticate(self, s), logOnError);
  const bool native = opt_->UdpRelayMode != UdpRelayMode::Quic;
  // Version 5 runs this loop even when UDP is off or goes over streams. The loop then discards
  // what it receives, but still reports a time-out of the session through errorHook.
  if (!v4() || (udp_ && native)) asio::co_spawn(ex, datagramLoop(self, s), logOnError);
  if (udp_ && !native) asio::co_spawn(ex, uniLoop(self, s), logOnError);
}

// Sends the Authenticate command on a one-way stream of its own. It runs beside the callers'
// requests, which do not wait for it. Version 4 sends the configured token at once; version 5 has
// to derive one from the session first.
Task<void> ClientImpl::authenticate(std::shared_ptr<ClientImpl> self, quic::ConnectionPtr s) {
  types::Writer w;
  if (self->v4()) {
    v4::AuthenticateCmd a;
    a.TKN = self->opt_->Token;
    a.WriteTo(w);
  } else {
    // The token is keying material of the finished handshake: on a 0-RTT session it is there only
    // once the handshake completes (commands sent early wait at the server until it comes).
    auto done = co_await s->HandshakeComplete();
    if (!done) {
      self->errorHook(s, done.error());
      co_return;
    }
    std::string password = self->opt_->Password;
    auto tok = co_await v5::GenToken(*s, self->opt_->Uuid, password);
    if (!tok) {
      self->errorHook(s, tok.error());
      co_return;
    }
    v5::AuthenticateCmd a;
    a.UUID = self->opt_->Uuid;
    a.TOKEN = *tok;
    a.WriteTo(w);
  }
  auto st = co_await s->OpenUniStream();
  if (!st) {
    self->errorHook(s, st.error());
    co_return;
  }
  auto wr = co_await (*st)->Write(w);
  if (!wr) self->errorHook(s, wr.error());
  (void)(*st)->CloseWrite();
}

Task<void> ClientImpl::datagramLoop(std::shared_ptr<ClientImpl> self, quic::ConnectionPtr s) {
  for (;;) {
    auto d = co_await s->ReceiveDatagram();
    if (!d) {
      self->errorHook(s, d.error());
      co_return;
    }
    if (!self->udp_ || self->opt_->UdpRelayMode == UdpRelayMode::Quic) continue;
    // Each datagram is delivered by its own coroutine, so an association whose reader is slow does
    // not hold up the others.
    asio::co_spawn(s->GetExecutor(), deliverDatagram(self, std::move(*d)), logOnError);
  }
}

Task<void> ClientImpl::deliverDatagram(std::shared_ptr<ClientImpl> self, std::vector<std::byte> d) {
  // This parse is only to learn the association id. A datagram that does not parse, or whose id is
  // not registered, is dropped silently.
  types::SpanReader r(d);
  uint32_t id = 0;
  if (self->v4()) {
    auto p = co_await v4::ReadPacket(r);
    if (!p) co_return;
    id = p->ASSOC_ID;
  } else {
    auto p = co_await v5::ReadPacket(r);
    if (!p) co_return;
    id = p->ASSOC_ID;
  }
  auto in = self->lookup(id);
  if (!in) co_return;
  // The datagram goes on unchanged; the association's reader parses it again.
  auto w = co_await in->Write(d);
  (void)w;
}

Task<void> ClientImpl::uniLoop(std::shared_ptr<ClientImpl> self, quic::ConnectionPtr s) {
  for (;;) {
    auto st = co_await s->AcceptUniStream();
    if (!st) {
      self->errorHook(s, st.error());
      co_return;
    }
    asio::co_spawn(s->GetExecutor(), deliverStream(self, s, std::move(*st)), logOnError);
  }
}

// Reads one packet from its stream and encodes it again, so that ReadFrom finds the same format in
// the pipe whether a packet came by stream or by datagram.
Task<void> ClientImpl::deliverStream(std::shared_ptr<ClientImpl> self, quic::ConnectionPtr s,
                                     std::unique_ptr<quic::Stream> st) {
  types::ConnReader r(*st);
  types::Writer w;
  uint32_t id = 0;
  bool ok = false;
  if (self->v4()) {
    auto p = co_await v4::ReadPacket(r);
    if (p) {
      id = p->ASSOC_ID;
      p->WriteTo(w);
      ok = true;
    }
  } else {
    auto p = co_await v5::ReadPacket(r);
    if (p) {
      id = p->ASSOC_ID;
      p->WriteTo(w);
      ok = true;
    }
  }
  // One packet is all that is taken from the stream, so the rest is refused, also when parsing
  // failed.
  st->CancelRead(0);
  (void)s;
  if (!ok) co_return;
  auto in = self->lookup(id);
  if (!in) co_return;
  auto wr = co_await in->Write(w);
  (void)wr;
}

Task<Result<NetConnPtr>> ClientImpl::DialContext(Context ctx, const constant::Metadata& m) {
  // The session is fixed here for the whole call, so errors and the give-back apply to the one the
  // stream was opened on, even if another replaces it meanwhile.
  auto s = co_await session(std::move(ctx));
  if (!s) co_return Fail(s.error());
  quic::ConnectionPtr sess = *s;
  auto counted = count();
  if (!counted) co_return Fail(counted.error());
  // Until the stream connection exists nothing else gives the count back, so every failure up
  // to there does.
  auto addr = types::NewAddress(m);
  if (!addr) {
    open_.fetch_sub(1);
    co_return Fail(addr.error());
  }
  auto st = co_await sess->OpenStream();
  if (!st) {
    open_.fetch_sub(1);
    errorHook(sess, st.error());
    co_return Fail(st.error());
  }
  auto self = shared_from_this();
  // The close hook holds the client, so it lives as long as the connection.
  auto conn = std::make_unique<types::StreamConn>(std::move(*st), sess->LocalAddr(), sess->RemoteAddr(),
                                                  [self, sess] { self->giveBack(sess); });
  types::Writer w;
  if (v4()) {
    v4::ConnectCmd c;
    c.ADDR = std::move(*addr);
    c.WriteTo(w);
  } else {
    v5::ConnectCmd c;
    c.ADDR = std::move(*addr);
    c.WriteTo(w);
  }
  // Version 5 has no reply to wait for: once the Connect is written the connection is returned,
  // and a target that cannot be reached shows up later, on the stream.
  auto wr = co_await conn->Write(w);
  if (!wr) {
    (void)conn->Close();
    errorHook(sess, wr.error());
    co_return Fail(wr.error());
  }
  if (v4()) {
    const auto timeout = opt_->RequestTimeout;
    if (opt_->FastOpen) {
      // No round trip before the first data: the Response is read by the first read.
      co_return ::lunvo::common::net::NewEarlyConn(NetConnPtr(std::move(conn)), [timeout](NetConn& c) {
        // With fast open a refusal therefore reaches the caller from the first read and not from
        // DialContext.
        return readResponse(c, timeout);
      });
    }
    auto resp = co_await readResponse(*conn, timeout);
    // readResponse has already closed the connection, and its close hook gives the count back;
    // subtracting here too would count it twice.
    if (!resp) co_return Fail(resp.error());
  }
  co_return NetConnPtr(std::move(conn));
}

// Apart from a dial when there is no session, this sends nothing: the association is purely local
// until the first WriteTo. One end of the pipe goes into the table for the receive coroutines, the
// other to the PacketConn.
Task<Result<NetPacketConnPtr>> ClientImpl::ListenPacket(Context ctx) {
  auto s = co_await session(std::move(ctx));
  if (!s) co_return Fail(s.error());
  quic::ConnectionPtr sess = *s;
  auto counted = count();
  if (!counted) co_return Fail(counted.error());
  auto [a, b] = ::lunvo::common::net::deadline::Pipe(sess->GetExecutor());
  std::shared_ptr<PipeEnd> input = std::move(a);
  uint32_t id = 0;
  {
    std::lock_guard lk(amu_);
    for (;;) {
      // Version 4 takes the upper 32 bits; version 5 gets 0 to 65534. An id already in use makes
      // emplace fail and another is drawn, so two live associations cannot receive each other's
      // packets.
      id = v4() ? uint32_t(random64() >> 32) : uint32_t(random64() % 65535);
      if (assocs_.emplace(id, Registered{input, sess}).second) break;
    }
  }
  co_return NetPacketConnPtr(std::make_unique<PacketConn>(shared_from_this(), id, sess, std::move(b)));
}

PacketConn::PacketConn(std::shared_ptr<ClientImpl> c, uint32_t id, quic::ConnectionPtr s, std::unique_ptr<PipeEnd> in)
    : client_(std::move(c)), id_(id), session_(std::move(s)), in_(std::move(in)) {}

// Returns one packet per call. The pipe end is copied under the lock, so a Close running at the
// same time can close it but not free it while this read is using it.
Task<Result<std::pair<size_t, Addr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  std::shared_ptr<PipeEnd> in;
  {
    std::lock_guard lk(mu_);
    in = in_;
  }
  if (!in) co_return Fail(errors::NetClosed());
  types::ConnReader r(*in);
  Address addr;
  std::vector<uint8_t> data;
  if (client_->v4()) {
    auto p = co_await v4::ReadPacket(r);
    if (!p) co_return Fail(p.error());
    addr = std::move(p->ADDR);
    data = std::move(p->DATA);
  } else {
    for (;;) {
      auto p = co_await v5::ReadPacket(r);
      if (!p) co_return Fail(p.error());
      auto whole = defrag_.Feed(std::move(*p));
      // Feed gives nothing until the packet is complete, so the loop reads on: a packet in three
      // fragments takes three passes, while an unfragmented one takes one.
      if (!whole) continue;
      addr = std::move(whole->ADDR);
      data = std::move(whole->DATA);
      break;
    }
  }
  // As with a UDP socket, what does not fit the caller's buffer is lost: a 1500-byte packet read
  // into 1000 bytes returns 1000, and the next call starts at the next packet.
  const size_t n = std::min(buf.size(), data.size());
  std::memcpy(buf.data(), data.data(), n);
  Addr from;
  if (addr.Type == types::kAddrDomain && !addr.Addr.empty()) {
    // A domain is stored with its length byte in front, which is skipped: 12 stored bytes give the
    // 11 characters of example.com.
    from = Addr::Socks(std::string(addr.Addr.begin() + 1, addr.Addr.end()), addr.Port, "udp");
  } else {
    from = Addr::Udp(AddrPort(IpAddr::FromSlice(addr.Addr), addr.Port));
  }
  co_return std::pair<size_t, Addr>{n, std::move(from)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  const auto& o = client_->opt();
  const bool native = o.UdpRelayMode != UdpRelayMode::Quic;
  // Version 4 cannot split a packet, so in native mode the relay size is a hard limit. Version 5
  // fragments larger ones and is bound by 65535, the most a 16-bit size can express.
  if (client_->v4() && native && buf.size() > o.MaxUdpRelayPacketSize) co_return Fail(tooLarge(o.MaxUdpRelayPacketSize));
  if (!client_->v4() && buf.size() > 65535) co_return Fail(tooLarge(65535));
  if (closed_) co_return Fail(errors::NetClosed());
  auto addr = types::NewAddressNetAddr(to);
  if (!addr) co_return Fail(addr.error());
  std::vector<uint8_t> payload(buf.size());
  std::memcpy(payload.data(), buf.data(), buf.size());
  auto r = co_await send(std::move(payload), std::move(*addr));
  client_->errorHook(session_, r ? Error{} : r.error());
  if (!r) co_return Fail(r.error());
  co_return buf.size();
}

// Encodes one packet and picks its way out: a one-way stream of its own in Quic mode, otherwise a
// datagram, or several when version 5 has to fragment.
Task<Result<void>> PacketConn::send(std::vector<uint8_t> payload, Address addr) {
  const auto& o = client_->opt();
  const bool native = o.UdpRelayMode != UdpRelayMode::Quic;
  types::Writer w;
  v5::PacketCmd p5;
  // Taken before the payload is moved into the packet, since the tests below still need it.
  const size_t len = payload.size();
  if (client_->v4()) {
    v4::NewPacket(id_, std::move(addr), std::move(payload)).WriteTo(w);
  } else {
    p5 = v5::NewPacket(uint16_t(id_), std::move(addr), std::move(payload));
    // A payload over the relay size is not encoded in native mode, as the fragment writer works
    // from p5. w then stays empty, which is why the length is tested before w.size() below.
    if (!native || len <= o.MaxUdpRelayPacketSize) p5.WriteTo(w);
  }
  if (!native) {
    auto st = co_await session_->OpenUniStream();
    if (!st) co_return Fail(st.error());
    auto wr = co_await (*st)->Write(w);
    (void)(*st)->CloseWrite();
    if (!wr) co_return Fail(wr.error());
    co_return Result<void>{};
  }
  if (client_->v4()) co_return session_->SendDatagram(w);
  const size_t peerMax = session_->MaxDatagramPayload();
  // The fragment size: the relay size, or less when the connection takes smaller datagrams.
  size_t frag = o.MaxUdpRelayPacketSize;
  // Example, supposing an overhead of 20: with a relay size of 1400 and a peer limit of 1300, 1420
  // exceeds 1300 and frag becomes 1280. The first test keeps the unsigned subtraction from
  // wrapping when the limit is no larger than the overhead.
  if (peerMax > v5::kPacketOverhead && frag + v5::kPacketOverhead > peerMax) frag = peerMax - v5::kPacketOverhead;
  if (len > o.MaxUdpRelayPacketSize) co_return v5::FragWriteNative(*session_, p5, frag);
  // A payload within the relay size can still be too big once its header is added, so the encoded
  // size is compared as well. A limit of 0 skips this test.
  if (peerMax > 0 && w.size() > peerMax) co_return v5::FragWriteNative(*session_, p5, frag);
  co_return session_->SendDatagram(w);
}

// Runs its body once, however often it is called, the destructor included; a second run would give
// the count back twice. closed_ is set first so that new writes are refused while the rest is
// taken down.
Result<void> PacketConn::Close() {
  std::call_once(closeOnce_, [this] {
    closed_ = true;
    std::shared_ptr<PipeEnd> in;
    {
      std::lock_guard lk(mu_);
      in = std::move(in_);
    }
    if (in) {
      (void)in->Close();
      types::Writer w;
      if (client_->v4()) {
        v4::DissociateCmd d;
        d.ASSOC_ID = id_;
        d.WriteTo(w);
      } else {
        v5::DissociateCmd d;
        d.ASSOC_ID = uint16_t(id_);
        d.WriteTo(w);
      }
      // Close is not a coroutine and cannot wait for the stream, so the Dissociate command is sent
      // in the background.
      asio::co_spawn(session_->GetExecutor(), sendDissociate(session_, std::move(w)), logOnError);
    }
    client_->unregister(id_);
    client_->giveBack(session_);
  });
  return {};
}

// What the pool and every connection made through a client hold. The client's own tasks (the
// receive loops of its session, the delayed give-backs) hold only its state, so when the last
// holder lets go the session is closed even though those tasks still run on it; they end with it.
class ClientHandle final : public Client, public std::enable_shared_from_this<ClientHandle> {
public:
  explicit ClientHandle(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}
  ~ClientHandle() override {
    log::Debugln("Close TuicV{} Client at {}", impl_->opt().Version, fmt::ptr(this));
    impl_->ForceClose(nullptr, ErrClientClosed());
  }

  Task<Result<NetConnPtr>> DialContext(Context ctx, const constant::Metadata& m) override {
    auto self = shared_from_this();
    auto r = co_await impl_->DialContext(std::move(ctx), m);
    if (!r) co_return Fail(r.error());
    // The returned connection keeps this handle alive, so a stream in use holds the session open
    // even after the pool has let the client go.
    co_return ::lunvo::common::net::NewRefConn(std::move(*r), std::move(self));
  }
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx) override {
    auto self = shared_from_this();
    auto r = co_await impl_->ListenPacket(std::move(ctx));
    if (!r) co_return Fail(r.error());
    co_return ::lunvo::common::net::packet::NewRefPacketConn(std::move(*r), std::move(self));
  }
  int64_t OpenStreams() const override { return impl_->OpenStreams(); }
  std::chrono::steady_clock::time_point LastVisited() const override { return impl_->LastVisited(); }
  void SetLastVisited(std::chrono::steady_clock::time_point t) override { impl_->SetLastVisited(t); }
  void Close() override { impl_->Close(); }
  void ForceClose(quic::ConnectionPtr session, Error e) override { impl_->ForceClose(std::move(session), std::move(e)); }
  quic::ConnectionPtr Session() const override { return impl_->Session(); }
  int Version() const { return impl_->opt().Version; }

private:
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace

// Returns the handle, not the inner state, so that its destructor can end the session. Nothing is
// dialled until the first DialContext or ListenPacket.
std::shared_ptr<Client> Client::New(std::shared_ptr<const ClientOption> opt, bool udp, DialFunc dial) {
  auto c = std::make_shared<ClientHandle>(std::make_shared<ClientImpl>(std::move(opt), udp, std::move(dial)));
  log::Debugln("New TuicV{} Client at {}", c->Version(), fmt::ptr(c.get()));
  return c;
}

}  // namespace lunvo::transport::tuic::client
