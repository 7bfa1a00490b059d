#include "transport/wireguard/device.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace lunvo::transport::wireguard {

// ---- in-memory packet device ----

MemoryPacketDevice::MemoryPacketDevice(asio::any_io_executor ex, std::size_t capacity)
    : out_(ex, capacity), in_(ex, capacity) {}

// Drains the queue that Send fills, while DeliverIncoming and Receive share the other one. Any
// channel error is reported as closed, and tunLoop takes that as its signal to end.
Task<Result<std::vector<uint8_t>>> MemoryPacketDevice::ReadOutgoing() {
  co_await QuietCancellation();
  auto [ec, p] = co_await out_.async_receive(use_result);
  if (ec) co_return Fail(errors::NetClosed());
  co_return std::move(p);
}

// Does not wait: a packet that finds the queue full is dropped. The device calls this with its
// mutex held, so it must not block.
void MemoryPacketDevice::DeliverIncoming(std::vector<uint8_t> packet) { in_.try_send({}, std::move(packet)); }

void MemoryPacketDevice::Close() {
  out_.close();
  in_.close();
}

// Returns false when the packet was not queued, for example because the queue is full.
bool MemoryPacketDevice::Send(std::vector<uint8_t> packet) { return out_.try_send({}, std::move(packet)); }

Task<Result<std::vector<uint8_t>>> MemoryPacketDevice::Receive() {
  co_await QuietCancellation();
  auto [ec, p] = co_await in_.async_receive(use_result);
  if (ec) co_return Fail(errors::NetClosed());
  co_return std::move(p);
}

// ---- device ----

struct Device::Peer {
  PeerConfig cfg;
  CookieGenerator cookies;
  std::optional<Handshake> pending;  // initiation in flight
  Clock::time_point pending_sent{};
  // Start of the current run of attempts. Retries leave it alone, so the total time spent can be
  // measured against rekey_attempt.
  Clock::time_point attempts_since{};
  bool attempting = false;
  // Sending uses current alone. The previous keypair still decrypts packets that were under way
  // during a switch, and next holds a responder's keypair until the peer proves it has the same
  // keys.
  std::optional<Keypair> current, previous, next;
  std::deque<std::vector<uint8_t>> staged;  // packets waiting for a session
  // Timestamp of the last accepted initiation, handed to ConsumeInitiation so that an old
  // initiation cannot be replayed.
  std::array<uint8_t, 12> last_timestamp{};
  Clock::time_point last_sent{}, last_received{}, last_data_sent{}, last_data_received{};
  // Set when data arrives and cleared by any transport message sent, since that already tells the
  // peer we are alive.
  bool need_keepalive = false;
  PeerStats stats;
};

namespace {
constexpr std::size_t kMaxStaged = 128;
}

// IpcSet calls shared_from_this, so a device has to be owned by a shared_ptr from the start.
std::shared_ptr<Device> Device::Create(std::shared_ptr<PacketDevice> tun, BindOptions bind, Timers timers) {
  return std::shared_ptr<Device>(new Device(std::move(tun), std::move(bind), timers));
}

// The executor is read from bind.conn before conn_ takes the pointer. Members initialise in
// declaration order, so ex_ must stay declared ahead of conn_. The connection must not be null.
Device::Device(std::shared_ptr<PacketDevice> tun, BindOptions bind, Timers timers)
    : ex_(bind.conn->GetExecutor()),
      tun_(std::move(tun)),
      conn_(std::move(bind.conn)),
      timers_(timers),
      connect_(bind.connect),
      reserved_(std::move(bind.reserved)),
      default_reserved_(bind.default_reserved),
      reserved_handling_(bind.reserved_handling && !bind.amnezia),
      amnezia_(bind.amnezia),
      on_error_(std::move(bind.on_error)) {
  if (sodium_init() < 0) closed_ = true;  // no usable random source: the device stays closed
}

Device::~Device() { Close(); }

// Closing the connection and the packet device wakes the two loops waiting on them; the timer loop
// sees closed_ at its next tick. Running loops hold shared references to the device, so the
// destructor cannot run while they do, and the owner has to call this to stop them.
void Device::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (conn_) (void)conn_->Close();
  if (tun_) tun_->Close();
}

// From here on this address overrides the endpoint of every peer, and endpoints are no longer
// learned from received packets. Messages already in the outbox keep their old destination.
void Device::SetConnectAddr(const AddrPort& ap) {
  std::lock_guard lk(mu_);
  connect_ = ap;
}
void Device::SetReserved(const AddrPort& ap, std::array<uint8_t, 3> bytes) {
  std::lock_guard lk(mu_);
  reserved_[ap] = bytes;
}
void Device::ClearReserved() {
  std::lock_guard lk(mu_);
  reserved_.clear();
}

std::optional<Device::PeerStats> Device::Stats(std::size_t peer) const {
  std::lock_guard lk(mu_);
  if (peer >= peers_.size()) return std::nullopt;
  auto s = peers_[peer]->stats;
  s.has_session = peers_[peer]->current.has_value();
  return s;
}

// The number is what handleLocked uses to find the session of a received message, so it must not
// match a keypair held by any peer. Zero is skipped.
uint32_t Device::newIndexLocked() {
  for (;;) {
    const uint32_t i = randombytes_random();
    bool used = false;
    for (const auto& p : peers_)
      for (const auto* k : {&p->current, &p->previous, &p->next})
        if (*k && (*k)->local_index == i) used = true;
    if (!used && i != 0) return i;
  }
}

void Device::rebuildLocked() {
  // Peers keep their sessions across configurations; removed peers are dropped.
  std::vector<std::unique_ptr<Peer>> next;
  for (const auto& pc : cfg_.peers) {
    std::unique_ptr<Peer> p;
    // Entries already moved out are null, hence the test before the comparison.
    for (auto& old : peers_)
      if (old && old->cfg.public_key == pc.public_key) p = std::move(old);
    if (!p) {
      p = std::make_unique<Peer>();
      p->cookies.Init(pc.public_key);
    }
    p->cfg = pc;
    next.push_back(std::move(p));
  }
  // peers_ now has the order of cfg_.peers. The routes store indexes into that order, so both must
  // be replaced under the same lock.
  peers_ = std::move(next);
  routes_ = std::make_unique<AllowedIps>(cfg_);
}

Result<> Device::IpcSet(std::string_view text) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(errors::NetClosed());
    DeviceConfig trial = cfg_;
    if (auto r = ApplyConfigText(trial, text); !r) return r;
    std::optional<Obfuscator> obf;
    const auto& a = trial.amnezia;
    if (amnezia_ || a.Enabled() || std::any_of(std::begin(a.i), std::end(a.i), [](const std::string& s) { return !s.empty(); })) {
      auto o = Obfuscator::Make(a);
      if (!o) return Fail(o.error());
      obf = std::move(*o);
    }
    cfg_ = std::move(trial);
    obfuscator_ = std::move(obf);
    if (cfg_.private_key && *cfg_.private_key != self_.private_key) {
      self_.private_key = *cfg_.private_key;
      self_.public_key = PublicFromPrivate(self_.private_key);
      peers_.clear();  // a new identity invalidates every session
    }
    rebuildLocked();
    // started_ keeps later calls from launching a second set of loops. Without a private key the
    // device just stores its configuration.
    if (!started_ && cfg_.private_key) start = started_ = true;
  }
  if (start) {
    auto self = shared_from_this();
    // The shared_ptr is a parameter rather than a capture: parameters live in the coroutine frame,
    // while captures would vanish with the temporary lambda.
    co_spawn(ex_, [](std::shared_ptr<Device> d) -> Task<void> { co_await d->receiveLoop(); }(self), logOnError);
    co_spawn(ex_, [](std::shared_ptr<Device> d) -> Task<void> { co_await d->tunLoop(); }(self), logOnError);
    co_spawn(ex_, [](std::shared_ptr<Device> d) -> Task<void> { co_await d->tickLoop(); }(self), logOnError);
  }
  return {};
}

// For handshake messages this has to run before AddMacs, because mac1 covers the header.
void Device::setHeaderLocked(std::vector<uint8_t>& msg, MessageType kind) {
  if (obfuscator_) obfuscator_->SetHeader(msg, kind);
}

void Device::queueLocked(Peer& p, std::vector<uint8_t> msg, MessageType kind) {
  AddrPort to;
  // The fixed address wins over the peer's own endpoint.
  if (connect_) to = *connect_;
  else if (p.cfg.endpoint) to = *p.cfg.endpoint;
  else return;  // no endpoint yet: the peer must reach us first
  if (obfuscator_) {
    // The extra packets enter the queue ahead of the initiation, so they leave first and go to the
    // same address.
    if (kind == kInitiation)
      for (auto& extra : obfuscator_->Prelude()) outbox_.emplace_back(std::move(extra), to);
    outbox_.emplace_back(obfuscator_->Pad(msg, kind), to);
    return;
  }
  if (reserved_handling_) {
    // These three bytes are written after the MACs were computed; on receipt handleLocked zeroes
    // the same bytes before it checks anything. An entry for the destination takes precedence over
    // the default.
    if (auto it = reserved_.find(to); it != reserved_.end()) std::memcpy(msg.data() + 1, it->second.data(), 3);
    else if (default_reserved_) std::memcpy(msg.data() + 1, default_reserved_->data(), 3);
  }
  outbox_.emplace_back(std::move(msg), to);
}

// Takes one message at a time and releases the lock before the write, because a mutex must not
// stay held across a suspension. Several loops may flush at once; each message is popped by just
// one of them.
Task<void> Device::flush() {
  for (;;) {
    std::pair<std::vector<uint8_t>, AddrPort> m;
    {
      std::lock_guard lk(mu_);
      if (outbox_.empty() || closed_) co_return;
      m = std::move(outbox_.front());
      outbox_.pop_front();
    }
    const Addr to = Addr::Udp(m.second);
    auto w = co_await conn_->WriteTo(std::as_bytes(std::span(m.first)), to);
    // A lost datagram is the protocol's to recover (retries, keep-alives); the owner logs it.
    if (!w && on_error_) on_error_(w.error());
  }
}

void Device::initiateLocked(Peer& p, Clock::time_point now, bool retry) {
  // Limits how often ordinary traffic can start handshakes. With a rekey_timeout of 5 s, a packet
  // arriving 2 s after an initiation starts no other; timersLocked passes retry to get past this.
  if (!retry && p.pending && now - p.pending_sent < timers_.rekey_timeout) return;
  if (!p.attempting) {
    p.attempting = true;
    p.attempts_since = now;
  }
  // Replaces any earlier attempt, so a late response to the old initiation no longer matches a
  // pending index.
  p.pending.emplace(self_, p.cfg.public_key, p.cfg.preshared_key);
  auto m = p.pending->CreateInitiation(newIndexLocked());
  if (!m) {
    p.pending.reset();
    return;
  }
  setHeaderLocked(*m, kInitiation);
  p.cookies.AddMacs(*m, now);
  p.pending_sent = now;
  p.last_sent = now;
  queueLocked(p, std::move(*m), kInitiation);
}

// Needs p.current to be set. An empty packet is a keep-alive: it moves last_sent but not
// last_data_sent, so it never makes the session look as if it were awaiting an answer.
void Device::sendTransportLocked(Peer& p, std::span<const uint8_t> packet, Clock::time_point now) {
  auto m = EncryptTransport(*p.current, packet);
  if (!m) return;
  p.last_sent = now;
  if (!packet.empty()) {
    p.last_data_sent = now;
    ++p.stats.tx_packets;
  }
  p.need_keepalive = false;
  setHeaderLocked(*m, kTransport);
  queueLocked(p, std::move(*m), kTransport);
}

void Device::sendPacketLocked(Peer& p, std::vector<uint8_t> packet, Clock::time_point now) {
  const bool usable = p.current && now - p.current->created < timers_.reject_after &&
                      p.current->send_counter < kRejectAfterMessages - 1;
  if (!usable) {
    // At 128 waiting packets the oldest gives way to the newest.
    if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
    p.staged.push_back(std::move(packet));
    initiateLocked(p, now, false);
    return;
  }
  // The packet still goes out on the current session, so traffic continues while a replacement is
  // negotiated below. Leaving that to the initiator keeps both ends from starting at once.
  sendTransportLocked(p, packet, now);
  // The initiator of the session rekeys after its time or message budget.
  if (p.current->initiator && (now - p.current->created >= timers_.rekey_after ||
                               p.current->send_counter >= timers_.rekey_after_messages))
    initiateLocked(p, now, false);
}

// Restores the plain header, then dispatches on type and size; anything that fails a check is
// dropped without an answer. Endpoints and sessions change only after the message has been
// authenticated.
void Device::handleLocked(std::vector<uint8_t> msg, const AddrPort& from, Clock::time_point now) {
  // The header value as received: mac1 covers it, the handshake itself reads the plain type.
  std::optional<uint32_t> header;
  if (obfuscator_) {
    auto got = obfuscator_->Unwrap(msg);
    if (!got) return;  // junk, or not ours
    msg = std::move(got->msg);
    header = ReadLe32(msg.data());
    WriteLe32(msg.data(), got->kind);
  } else if (msg.size() >= 4 && reserved_handling_) {
    std::memset(msg.data() + 1, 0, 3);
  }
  if (msg.size() < 4) return;
  const uint8_t type = msg[0];
  if (msg[1] || msg[2] || msg[3]) return;
  // Puts the received header back for the check and then restores the plain type. Writing type
  // alone is enough, since the other three header bytes were just found to be zero.
  auto mac1Holds = [&] {
    CookieChecker chk;
    chk.Init(self_.public_key);
    if (header) WriteLe32(msg.data(), *header);
    const bool ok = chk.CheckMac1(msg);
    WriteLe32(msg.data(), type);
    return ok;
  };
  if (type == kInitiation && msg.size() == kInitiationSize) {
    if (!mac1Holds()) return;
    // The sender's identity is needed first, because the preshared key for the full handshake
    // depends on the peer.
    auto who = Handshake::PeekInitiator(self_, msg);
    if (!who) return;
    Peer* p = nullptr;
    for (auto& q : peers_)
      if (q->cfg.public_key == *who) p = q.get();
    if (!p) return;
    // A separate handshake object, so an initiation of our own that is in flight stays untouched.
    Handshake hs(self_, p->cfg.public_key, p->cfg.preshared_key);
    if (!hs.ConsumeInitiation(msg, p->last_timestamp)) return;
    p->last_timestamp = hs.Timestamp();
    Keypair kp;
    auto resp = hs.CreateResponse(newIndexLocked(), &kp, now);
    if (!resp) return;
    if (!connect_) p->cfg.endpoint = from;
    setHeaderLocked(*resp, kResponse);
    p->cookies.AddMacs(*resp, now);
    p->next = std::move(kp);  // usable once the initiator's first data confirms it
    p->last_received = now;
    queueLocked(*p, std::move(*resp), kResponse);
    return;
  }
  if (type == kResponse && msg.size() == kResponseSize) {
    const uint32_t receiver = ReadLe32(msg.data() + 8);
    for (auto& q : peers_) {
      Peer& p = *q;
      if (!p.pending || p.pending->LocalIndex() != receiver) continue;
      if (!mac1Holds()) return;
      auto kp = p.pending->ConsumeResponse(msg, now);
      // A response that fails leaves the pending handshake in place, so a genuine one can still
      // complete it.
      if (!kp) return;
      p.pending.reset();
      p.attempting = false;
      // The old session moves to previous before current is overwritten, so packets still under
      // way can be decrypted.
      p.previous = std::move(p.current);
      p.current = std::move(*kp);
      p.next.reset();
      ++p.stats.handshakes;
      p.last_received = now;
      if (!connect_) p.cfg.endpoint = from;
      // Confirm the session at once: the staged packets, else a keep-alive.
      if (p.staged.empty()) sendTransportLocked(p, {}, now);
      while (!p.staged.empty()) {
        auto pkt = std::move(p.staged.front());
        p.staged.pop_front();
        sendTransportLocked(p, pkt, now);
      }
      return;
    }
    return;
  }
  if (type == kCookieReply && msg.size() == kCookieReplySize) {
    const uint32_t receiver = ReadLe32(msg.data() + 4);
    // The cookie is only stored for later MACs; nothing is resent here, and the next retry comes
    // from timersLocked.
    for (auto& q : peers_)
      if (q->pending && q->pending->LocalIndex() == receiver) (void)q->cookies.ConsumeReply(msg, now);
    return;
  }
  // The smallest valid message is a header and a tag around an empty payload, which is a
  // keep-alive.
  if (type == kTransport && msg.size() >= kTransportHeaderSize + kTagSize) {
    const uint32_t receiver = ReadLe32(msg.data() + 4);
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      Peer& p = *peers_[i];
      std::optional<Keypair>* slot = nullptr;
      for (auto* k : {&p.current, &p.previous, &p.next})
        if (*k && (*k)->local_index == receiver) slot = k;
      if (!slot) continue;
      if (now - (*slot)->created >= timers_.reject_after) return;
      auto plain = DecryptTransport(**slot, msg);
      if (!plain) return;
      if (slot == &p.next) {  // the responder's session is confirmed
        p.previous = std::move(p.current);
        p.current = std::move(p.next);
        // A moved-from optional still counts as engaged, so it needs an explicit reset.
        p.next.reset();
        ++p.stats.handshakes;
        while (!p.staged.empty()) {
          auto pkt = std::move(p.staged.front());
          p.staged.pop_front();
          sendTransportLocked(p, pkt, now);
        }
      }
      p.last_received = now;
      if (!connect_) p.cfg.endpoint = from;
      if (plain->empty()) return;  // keep-alive
      p.last_data_received = now;
      p.need_keepalive = true;
      // Only packets whose source the peer may use get into the tunnel device.
      const IpAddr src = PacketSource(*plain);
      auto owner = routes_->Lookup(src);
      // The route must lead back to the very peer whose keys decrypted the packet; i and the
      // stored index both follow the order of peers_.
      if (!owner || *owner != i) return;
      // Strip the padding: the IP header tells the real length.
      std::size_t len = plain->size();
      // An IPv4 total of 84 inside 96 decrypted bytes cuts the packet to 84. IPv6 states only its
      // payload, so 60 becomes 100 with the 40-byte header. The minimum keeps a false length from
      // growing the packet.
      if (((*plain)[0] >> 4) == 4) len = std::min<std::size_t>(len, (*plain)[2] << 8 | (*plain)[3]);
      else if (((*plain)[0] >> 4) == 6 && plain->size() >= 40) len = std::min<std::size_t>(len, 40 + ((*plain)[4] << 8 | (*plain)[5]));
      plain->resize(len);
      ++p.stats.rx_packets;
      tun_->DeliverIncoming(std::move(*plain));
      return;
    }
  }
}

void Device::timersLocked(Peer& p, Clock::time_point now) {
  if (p.attempting && p.pending && now - p.pending_sent >= timers_.rekey_timeout) {
    // Measured from the first attempt of the run, not from the latest retry.
    if (now - p.attempts_since >= timers_.rekey_attempt) {  // give up: drop what waited
      p.pending.reset();
      p.attempting = false;
      p.staged.clear();
    } else {
      initiateLocked(p, now, true);
    }
  }
  if (!p.current) return;
  // sendPacketLocked already refuses a session after one reject_after; the keys themselves are
  // dropped after three, so 180 s would mean 540 s.
  if (now - p.current->created >= timers_.reject_after * 3) {  // everything is stale
    p.current.reset();
    p.previous.reset();
    return;
  }
  // Data sent and nothing heard for keepalive + rekey_timeout: the session may be dead.
  if (p.last_data_sent > p.last_received && now - p.last_data_sent >= timers_.keepalive + timers_.rekey_timeout &&
      !p.attempting) {
    // Clearing the time makes the condition false until new data is sent, so one silence starts
    // one handshake.
    p.last_data_sent = {};
    initiateLocked(p, now, false);
  }
  // Passive keep-alive: data came in and we have had nothing to send back.
  if (p.need_keepalive && now - p.last_data_received >= timers_.keepalive) sendTransportLocked(p, {}, now);
  // Persistent keep-alive keeps NAT mappings open.
  if (p.cfg.persistent_keepalive > 0 && now - p.last_sent >= std::chrono::seconds(p.cfg.persistent_keepalive))
    sendTransportLocked(p, {}, now);
  // Renews only a session that has carried our data; an idle one is left to expire.
  if (p.current->initiator && now - p.current->created >= timers_.rekey_after && !p.attempting &&
      p.last_data_sent > p.current->created)
    initiateLocked(p, now, false);
}

Task<void> Device::receiveLoop() {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await conn_->ReadFrom(buf);
    if (!r && on_error_) {
      bool closed;
      {
        std::lock_guard lk(mu_);
        closed = closed_;
      }
      if (!closed) on_error_(r.error());
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      if (!r) continue;
      auto [n, from] = *r;
      const auto* b = reinterpret_cast<const uint8_t*>(buf.data());
      handleLocked(std::vector<uint8_t>(b, b + n), from.ToAddrPort(), now());
    }
    co_await flush();
  }
}

Task<void> Device::tunLoop() {
  for (;;) {
    auto pkt = co_await tun_->ReadOutgoing();
    if (!pkt) co_return;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      const IpAddr dst = PacketDestination(*pkt);
      auto owner = dst.IsValid() ? routes_->Lookup(dst) : std::nullopt;
      if (!owner) continue;  // no peer routes this address
      sendPacketLocked(*peers_[*owner], std::move(*pkt), now());
    }
    co_await flush();
  }
}

Task<void> Device::tickLoop() {
  asio::steady_timer timer(ex_);
  for (;;) {
    timer.expires_after(timers_.tick);
    auto [ec] = co_await timer.async_wait(use_result);
    {
      std::lock_guard lk(mu_);
      if (closed_ || ec) co_return;
      const auto at = now();
      for (auto& p : peers_) timersLocked(*p, at);
    }
    co_await flush();
  }
}

}  // namespace lunvo::transport::wireguard
