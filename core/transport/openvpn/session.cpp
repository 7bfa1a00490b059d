/*
 * Runs the client side of an OpenVPN session over one packet link. Handshake moves from hard reset
 * through TLS and key-method 2 to the push reply, then installs the data channel and opens
 * ReadIPPacket and WriteIPPacket. Meanwhile readLoop sorts incoming packets: control payloads pass
 * through rel_ into tlsIn_, where ControlConn hands them to the TLS client, and decrypted IP
 * packets go to ipIn_. timerLoop resends control packets and drives the keep-alive. Writers share
 * writeSlot_, state shared between tasks sits behind mu_, and Close wakes the waiters with the
 * reason it stored.
 */
#include "transport/openvpn/session.h"

#include <ctime>

#include "common/base/stream_conn.h"
#include "common/base/strings.h"
#include "component/tls/cert_pool.h"
#include "component/tls/key_pair.h"
#include "component/tlsclient/conn.h"
#include "log/log.h"
#include "transport/openvpn/keymethod.h"
#include "transport/openvpn/messages.h"

namespace lunvo::transport::openvpn {

using namespace std::chrono_literals;

// One static object is handed out for the life of the program, so callers can recognise it with
// Is, as they would a sentinel.
const Error& ErrSoftReset() {
  static const Error e = Error::New("openvpn server started a key renegotiation (soft reset)");
  return e;
}

// Built with NewTimeout, unlike the soft-reset error, so it counts as a timeout to code that tells
// the two kinds apart.
const Error& ErrPingRestart() {
  static const Error e = Error::NewTimeout("openvpn server silent for longer than its ping-restart");
  return e;
}

namespace {

// Applies only when the caller's context carries no deadline; a longer or shorter one from the
// caller is kept.
inline constexpr auto kHandshakeLimit = 30s;
// Once this many packets wait unread, readLoop suspends in async_send and takes nothing more from
// the link, control packets included, until ReadIPPacket makes room.
inline constexpr size_t kIPQueue = 256;

// Keeps inner blanks and returns an empty string for blank input. For " ab\n", b is 1 and e is 2,
// so two characters are copied.
std::string TrimBlank(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The server's key-method 2 record is not complete yet.
bool Truncated(const Error& e) {
  // True makes the handshake read more TLS data, false makes it fail. The second test depends on
  // the wording of the parser's messages, so rewording them can turn a partial record into a fatal
  // error.
  return e.Is(ErrStringTruncated()) || e.message().find("truncated") != std::string::npos;
}

}  // namespace

// The TLS session's transport: writes become control packets (split by the reliable layer),
// reads take the payloads delivered in message-id order.
struct Session::ControlConn final : StreamConnBase {
  // The session owns the TLS client, which owns this connection; a shared_ptr back to the session
  // would form a cycle and neither would be freed.
  ControlConn(asio::any_io_executor ex, std::weak_ptr<Session> s) : StreamConnBase(std::move(ex)), s_(std::move(s)) {}

  // Looks at the state first and waits after. A wake-up that arrives between the unlock and the
  // wait stays in wake_ as a token, so it is not lost, and a stale token costs just one more pass.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto s = s_.lock();
    if (!s) co_return Fail(errors::NetClosed());
    for (;;) {
      {
        std::lock_guard lock(s->mu_);
        // Buffered bytes are served before err_ is looked at, so data delivered ahead of the
        // session's end can still be read.
        if (!s->tlsIn_.empty()) {
          const size_t n = std::min(buf.size(), s->tlsIn_.size());
          std::memcpy(buf.data(), s->tlsIn_.data(), n);
          s->tlsIn_.erase(s->tlsIn_.begin(), s->tlsIn_.begin() + long(n));
          co_return n;
        }
        if (s->err_) co_return Fail(s->err_);
      }
      auto w = co_await s->waitWake();
      if (!w) co_return Fail(w.error());
    }
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto s = s_.lock();
    if (!s) co_return Fail(errors::NetClosed());
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    // The reliable layer does the splitting: with 1100 bytes per packet, a write of 2500 bytes
    // becomes three packets. Success means they were sent, not that the server acknowledged them.
    auto r = co_await s->queueControl(Opcode::ControlV1, bytes);
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }
  // Closing the TLS side leaves the session and its link alone; Session::Close ends those.
  Result<void> Close() override { return {}; }

  std::weak_ptr<Session> s_;
};

// Members are initialised in declaration order, which this relies on: link_ must be set before ex_
// is taken from it, and ex_ before the channels are built on it.
Session::Session(const ClientConfig* cfg, std::unique_ptr<PacketLink> link, TLSCrypt tc, SessionID local,
                 Timers timers)
    : cfg_(cfg),
      link_(std::move(link)),
      tc_(tc),
      timers_(std::move(timers)),
      ex_(link_->Executor()),
      writeSlot_(ex_, 1),
      wake_(ex_, 1),
      ipIn_(ex_, kIPQueue),
      rel_(local) {
  // Puts the single write token in place. Without it the first writer would wait in async_receive
  // for a token nobody returns.
  writeSlot_.try_send({}, 0);
}

// readLoop and timerLoop hold a shared_ptr to the session, so dropping the caller's pointer does
// not end a running one; Close has to be called.
Session::~Session() { link_->Close(); }

Result<std::shared_ptr<Session>> Session::New(const ClientConfig* cfg, std::unique_ptr<PacketLink> link,
                                              Timers timers) {
  if (!cfg) return Fail("nil openvpn client config");
  if (!link) return Fail("nil openvpn packet io");
  auto tc = TLSCrypt::New(cfg->TLSCryptKey, true);
  if (!tc) return Fail(tc.error());
  auto local = NewSessionID();
  if (!local) return Fail(local.error());
  // The constructor is private, which rules out make_shared. The loops start only after the
  // shared_ptr exists, because each takes a copy to keep the session alive.
  std::shared_ptr<Session> s(new Session(cfg, std::move(link), *tc, *local, std::move(timers)));
  asio::co_spawn(s->ex_, readLoop(s), logOnError);
  asio::co_spawn(s->ex_, timerLoop(s), logOnError);
  return s;
}

Error Session::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Session::Close(Error reason) {
  // The first caller wins: later calls return here and leave the stored reason unchanged.
  if (closed_.exchange(true)) return;
  std::shared_ptr<component::tlsclient::UConn> tls;
  {
    std::lock_guard lock(mu_);
    // Stored before the channels close, so a waiter woken by the closing finds the reason in
    // Err(). The TLS client is copied out and closed after the unlock, since ControlConn's methods
    // take mu_ themselves.
    err_ = reason ? reason : errors::NetClosed();
    tls = tls_;
  }
  wake_.close();
  ipIn_.close();
  if (tls) (void)tls->Close();
  link_->Close();
}

// A failed try_send means that a token is already pending, so several wake-ups merge into one. The
// waiter must therefore recheck its state and not count tokens.
void Session::wake() { wake_.try_send({}, 0); }

Task<Result<void>> Session::waitWake() {
  co_await QuietCancellation();
  // A failed receive means either that the session closed wake_ or that the waiting task was
  // cancelled; closed_ tells which error to report.
  auto [ec, token] = co_await wake_.async_receive(use_result);
  (void)token;
  if (!ec) co_return Result<void>{};
  if (closed_.load()) co_return Fail(Err());
  co_return Fail(errors::Canceled());
}

Task<Result<void>> Session::sendControl(std::vector<ControlPacket> packets) {
  co_await QuietCancellation();
  auto [ec, token] = co_await writeSlot_.async_receive(use_result);
  (void)token;
  if (ec) co_return Fail(closed_.load() ? Err() : errors::Canceled());
  // The destructor gives the token back on every way out, including early returns and a cancelled
  // write; a lost token would block later writers.
  struct Release {
    Channel<int>* c;
    ~Release() { c->try_send({}, 0); }
  } release{&writeSlot_};
  for (const auto& p : packets) {
    Result<Bytes> wire = Fail("unset");
    {
      std::lock_guard lock(mu_);
      // The packet id is new for each transmission while the message id stays: a first hard reset
      // goes out as packet 1, message 0, and its resend as packet 2, message 0. The lock covers
      // only the encoding and is released before the link write suspends.
      wire = p.Encode(&tc_, ++packetID_, uint32_t(std::time(nullptr)));
    }
    if (!wire) co_return Fail(wire.error());
    auto w = co_await link_->WritePacket(*wire);
    if (!w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

Task<Result<void>> Session::queueControl(Opcode op, std::span<const uint8_t> payload) {
  if (closed_.load()) co_return Fail(Err());
  Result<std::vector<ControlPacket>> q = Fail("unset");
  {
    std::lock_guard lock(mu_);
    // Queue records the packets as unacknowledged before they are sent, so timerLoop repeats any
    // that get lost on the way.
    q = rel_.Queue(op, payload, now());
  }
  if (!q) co_return Fail(q.error());
  co_return co_await sendControl(std::move(*q));
}

// Uses data_ and keepalive_ without a null check, so it may run only once both are set.
// WriteIPPacket ensures this through established_, timerLoop by pinging only when keepalive_
// exists.
Task<Result<void>> Session::writeData(std::span<const uint8_t> plain) {
  co_await QuietCancellation();
  auto [ec, token] = co_await writeSlot_.async_receive(use_result);
  (void)token;
  if (ec) co_return Fail(closed_.load() ? Err() : errors::Canceled());
  struct Release {
    Channel<int>* c;
    ~Release() { c->try_send({}, 0); }
  } release{&writeSlot_};
  // Sealed under the slot, so packet ids go out in order (a TCP server takes them only so).
  auto wire = data_->Encrypt(plain);
  if (!wire) co_return Fail(wire.error());
  auto w = co_await link_->WritePacket(*wire);
  if (!w) co_return Fail(w.error());
  {
    std::lock_guard lock(mu_);
    keepalive_->Sent(now());
  }
  co_return Result<void>{};
}

void Session::onControl(std::vector<ControlPacket> delivered) {
  bool woke = false;
  for (auto& p : delivered) {
    switch (p.op) {
      case Opcode::ControlHardResetServerV2: {
        std::lock_guard lock(mu_);
        serverReset_ = true;
        woke = true;
        break;
      }
      case Opcode::ControlHardResetServerV1:
        // Close locks mu_, so this case must not hold the lock as its neighbours do. Returning
        // without wake() is fine because Close also closes wake_, which ends the handshake's wait.
        Close(Error::New("openvpn server replied with unsupported key method 1 reset"));
        return;
      case Opcode::ControlV1: {
        std::lock_guard lock(mu_);
        tlsIn_.insert(tlsIn_.end(), p.payload.begin(), p.payload.end());
        woke = true;
        break;
      }
      default:
        break;
    }
  }
  if (woke) wake();
}

Task<void> Session::readLoop(std::shared_ptr<Session> s) {
  for (;;) {
    auto p = co_await s->link_->ReadPacket();
    if (!p) {
      s->Close(p.error());
      co_return;
    }
    if (s->closed_.load()) co_return;
    if (p->empty()) continue;
    const uint8_t first = (*p)[0];
    // The first byte alone decides the path: control packets go through tls-crypt and the reliable
    // layer, the rest is taken as data-channel traffic.
    if (IsControlByte(first)) {
      auto d = DecodeControlPacket(&s->tc_, *p);
      if (!d) {
        log::Debugln("[OpenVPN] control packet dropped: {}", d.error().message());
        continue;
      }
      // This client keeps one key for the session's life: a renegotiation (a soft reset, or
      // anything on another key id) ends the session, so that its owner makes a new one.
      if (d->packet.op == Opcode::ControlSoftResetV1 || d->packet.keyID != 0) {
        s->Close(ErrSoftReset());
        co_return;
      }
      std::vector<ControlPacket> delivered;
      std::optional<ControlPacket> ack;
      {
        std::lock_guard lock(s->mu_);
        delivered = s->rel_.Receive(std::move(d->packet));
        ack = s->rel_.TakeAck();
        // keepalive_ is null until the handshake has finished, and control packets arrive well
        // before that.
        if (s->keepalive_) s->keepalive_->Received(s->now());
      }
      // Acknowledged before anything reacts, so the server's reset is acknowledged before
      // our first TLS record.
      if (ack) {
        std::vector<ControlPacket> one;
        one.push_back(std::move(*ack));
        auto sent = co_await s->sendControl(std::move(one));
        if (!sent) {
          s->Close(sent.error());
          co_return;
        }
      }
      s->onControl(std::move(delivered));
      continue;
    }
    // Data that arrives before the keys exist is dropped. The check also guards the uses of data_
    // and keepalive_ below.
    if (!s->established_.load()) continue;
    auto ip = s->data_->Decrypt(*p);
    if (!ip) continue;  // forged, replayed or damaged: dropped
    {
      std::lock_guard lock(s->mu_);
      // Counted only after decryption succeeded, so packets that fail it cannot put off the
      // ping-restart expiry.
      s->keepalive_->Received(s->now());
    }
    if (IsPingPayload(*ip)) continue;
    auto [ec] = co_await s->ipIn_.async_send({}, std::move(*ip), use_result);
    if (ec) co_return;
  }
}

Task<void> Session::timerLoop(std::shared_ptr<Session> s) {
  while (!s->closed_.load()) {
    // Due times are noticed only at a tick: with the default 200 ms, a resend due after 1000 ms
    // can leave about 200 ms later than that.
    co_await Sleep(s->timers_.tick);
    if (s->closed_.load()) co_return;
    const auto now = s->now();
    std::vector<ControlPacket> resends;
    bool ping = false, expired = false;
    {
      std::lock_guard lock(s->mu_);
      resends = s->rel_.DueResends(now);
      if (s->keepalive_) {
        // The handshake sets data_ before it publishes keepalive_ under this lock, so a ping found
        // due here has a data channel to go through.
        ping = s->keepalive_->PingDue(now);
        expired = s->keepalive_->Expired(now);
      }
    }
    if (expired) {
      s->Close(ErrPingRestart());
      co_return;
    }
    if (!resends.empty()) {
      auto r = co_await s->sendControl(std::move(resends));
      if (!r) continue;  // the reader sees the link's end
    }
    if (ping) (void)co_await s->writeData(kPingPayload);
  }
}

// After the handshake nothing else reads the TLS session. Without this loop, later control
// payloads would pile up in tlsIn_.
Task<void> Session::drainControl(std::shared_ptr<Session> s) {
  ControlMessageReader messages;
  for (;;) {
    auto chunk = co_await s->readTLS();
    if (!chunk) co_return;
    messages.Feed(*chunk);
    while (auto m = messages.Next()) log::Debugln("[OpenVPN] control message after the handshake: {}", *m);
  }
}

Task<Result<Bytes>> Session::readTLS() {
  std::shared_ptr<component::tlsclient::UConn> tls;
  {
    std::lock_guard lock(mu_);
    // The local copy keeps the TLS client alive while the read is suspended, without holding mu_
    // across it.
    tls = tls_;
  }
  if (!tls) co_return Fail(errors::NetClosed());
  Bytes buf(4096);
  auto r = co_await tls->Read(std::as_writable_bytes(std::span(buf)));
  if (!r) co_return Fail(r.error());
  buf.resize(*r);
  co_return buf;
}

namespace {

// Both arguments are taken by value so that the coroutine frame owns them until the write
// completes.
Task<Result<void>> WriteAll(std::shared_ptr<component::tlsclient::UConn> tls, Bytes b) {
  auto w = co_await tls->Write(std::as_bytes(std::span(b)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

}  // namespace

Task<Result<PushReply>> Session::Handshake(Context ctx) {
  Context hctx = ctx;
  Context::CancelFunc limit;
  if (!ctx.Deadline()) {
    auto [c, cancel] = Context::WithTimeout(ctx, kHandshakeLimit);
    hctx = c;
    limit = std::move(cancel);
  }
  auto r = co_await handshake(hctx);
  // A failed handshake cannot be retried on the same session: closing it here also stops the
  // reader and timer tasks.
  if (!r) Close(r.error());
  co_return r;
}

// g++ 12 pairs Asio's frame allocator with the wrong delete when it inlines a ramp into this
// long coroutine and warns; the frame's new and delete are Asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<PushReply>> Session::handshake(Context ctx) {
  if (closed_.load()) co_return Fail(Err());
  std::shared_ptr<Session> self = shared_from_this();

  // The empty payload still yields one packet, which takes message id 0, so the TLS client hello
  // that follows starts at message id 1.
  auto reset = co_await WithContext(ctx, queueControl(Opcode::ControlHardResetClientV2, {}));
  if (!reset) co_return Fail(Errorf("send hard reset: %w", reset.error()));
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (serverReset_) break;
      if (err_) co_return Fail(Errorf("read hard reset response: %w", err_));
    }
    auto w = co_await WithContext(ctx, waitWake());
    if (!w) co_return Fail(Errorf("read hard reset response: %w", w.error()));
  }

  // The server is verified against the profile's CA alone: OpenVPN checks no host name.
  component::tlsclient::Config tcfg;
  tcfg.RootCAs = std::make_shared<const component::tls::CertPool>(component::tls::ParseCertificatesPEM(cfg_->CA));
  tcfg.MinVersion = component::tls::VersionTLS12;
  if (!TrimBlank(cfg_->Cert).empty()) {
    auto kp = component::tls::X509KeyPair(cfg_->Cert, cfg_->Key);
    if (!kp) co_return Fail(Errorf("openvpn client certificate: %w", kp.error()));
    tcfg.Certificates.push_back(std::move(*kp));
  }
  auto tls = std::make_shared<component::tlsclient::UConn>(std::make_unique<ControlConn>(ex_, weak_from_this()),
                                                           std::move(tcfg));
  {
    std::lock_guard lock(mu_);
    tls_ = tls;
  }
  // Close may have run before tls_ was stored and so found nothing to close. Checking again after
  // storing it covers that case.
  if (closed_.load()) {
    (void)tls->Close();
    co_return Fail(Err());
  }
  auto hs = co_await WithContext(ctx, tls->Handshake());
  if (!hs) co_return Fail(Errorf("openvpn tls handshake: %w", hs.error()));

  auto rec = NewClientKeyMethod2Record(InstallScriptOptionsString(cfg_->Proto, cfg_->Cipher, cfg_->Auth),
                                       InstallScriptPeerInfo(cfg_->Cipher), TrimBlank(cfg_->Username),
                                       cfg_->Password);
  if (!rec) co_return Fail(rec.error());
  auto km2 = co_await WithContext(ctx, WriteAll(tls, rec->MarshalClient()));
  if (!km2) co_return Fail(Errorf("write key method 2 client record: %w", km2.error()));

  Bytes got;
  Result<KeyMethod2Record> server = Fail("unset");
  for (;;) {
    auto chunk = co_await WithContext(ctx, readTLS());
    if (!chunk) co_return Fail(Errorf("read key method 2 server record: %w", chunk.error()));
    // The record may span several TLS reads, so chunks accumulate and parsing restarts from the
    // first byte each time. If half a record arrives, the first parse reports truncation and the
    // next, with the rest appended, succeeds.
    got.insert(got.end(), chunk->begin(), chunk->end());
    server = ParseServerKeyMethod2Record(got);
    if (server) break;
    if (!Truncated(server.error())) co_return Fail(server.error());
  }

  // The protocol ends the message with a NUL. The explicit length of 13 covers the 12 letters and
  // that NUL, which a view built from the bare literal would leave out.
  static constexpr std::string_view kPushRequest{"PUSH_REQUEST\0", 13};
  auto pr = co_await WithContext(ctx, WriteAll(tls, Bytes(kPushRequest.begin(), kPushRequest.end())));
  if (!pr) co_return Fail(Errorf("write push request: %w", pr.error()));

  // Messages one at a time: one before the reply is passed over, "AUTH_FAILED" ends the wait.
  ControlMessageReader messages;
  std::optional<PushReply> reply;
  while (!reply) {
    auto chunk = co_await WithContext(ctx, readTLS());
    if (!chunk) co_return Fail(Errorf("read push reply: %w", chunk.error()));
    messages.Feed(*chunk);
    while (auto m = messages.Next()) {
      // Three outcomes: no value means the message is passed over, an error ends the handshake,
      // and a value is the parsed reply.
      auto step = OnPushWaitMessage(*m);
      if (!step) continue;
      if (!*step) co_return Fail(step->error());
      reply = std::move(**step);
      break;
    }
  }

  // The server names the data cipher it chose in the reply; its key length decides the keys.
  const std::string cipher = reply->cipher.empty() ? cfg_->Cipher : reply->cipher;
  // AES-128-GCM takes 16-byte keys; any other cipher name gets 32. With nothing pushed, the
  // configured cipher decides.
  const size_t keyLength = cipher == kCipherAES128GCM ? 16 : 32;
  KeySource2 sources;
  sources.client = rec->sources.client;
  sources.server = server->sources.server;
  auto keys = DeriveClientKeyMaterial(keyLength, sources, rel_.Local(), rel_.Remote());
  if (!keys) co_return Fail(Errorf("derive data channel keys: %w", keys.error()));
  auto dc = DataChannel::New(&*keys, cipher, reply->peerID);
  if (!dc) co_return Fail(dc.error());
  // The order matters: data_ first, then keepalive_, and established_ last, because the reader and
  // WriteIPPacket use the other two without further checks once they see it true.
  data_ = std::move(*dc);
  {
    std::lock_guard lock(mu_);
    keepalive_ = std::make_unique<Keepalive>(std::chrono::seconds(reply->ping), std::chrono::seconds(reply->pingRestart),
                                             now());
  }
  established_.store(true);
  asio::co_spawn(ex_, drainControl(self), logOnError);
  co_return std::move(*reply);
}
#pragma GCC diagnostic pop

Task<Result<Bytes>> Session::ReadIPPacket() {
  // Tested ahead of closed_, so a session that ended before its handshake finished reports "not
  // ready" here and not the reason it ended.
  if (!established_.load()) co_return Fail("openvpn data channel is not ready");
  co_await QuietCancellation();
  auto [ec, packet] = co_await ipIn_.async_receive(use_result);
  if (!ec) co_return std::move(packet);
  if (closed_.load()) co_return Fail(Err());
  co_return Fail(errors::Canceled());
}

Task<Result<void>> Session::WriteIPPacket(std::span<const uint8_t> ip) {
  if (!established_.load()) co_return Fail("openvpn data channel is not ready");
  // established_ stays true after Close, so this second check is what gives a late writer the
  // session's own error.
  if (closed_.load()) co_return Fail(Err());
  co_return co_await writeData(ip);
}

}  // namespace lunvo::transport::openvpn
