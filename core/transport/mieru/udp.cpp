/*
 * Carries sessions over UDP datagrams, each sealed with its own nonce so that it opens without the
 * others. UdpSession adds what a stream needs: numbered data kept until acknowledged, put back in
 * order on arrival, with a window each way. Readers, writers, arriving packets and the repeat loop
 * share its state under mu_; they decide under the lock and send after releasing it. The client
 * runs a reader loop for its one session, while the server tells sessions apart by peer address
 * and finds a new one's user by trying keys. A session needs Start for its repeats, keep-alives
 * and end.
 */
#include "transport/mieru/udp.h"

#include <openssl/rand.h>

#include <cstring>

#include "common/base/clock.h"
#include "common/net/deadline/conn.h"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc) and its matching frame delete as
// a mismatched pair for some of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::transport::mieru {

namespace {

SegmentType dataType(bool fromClient) { return fromClient ? SegmentType::DataClientToServer : SegmentType::DataServerToClient; }
// This side sends plain data only, but takes the peer's data in either the plain or the
// low-entropy form.
bool isDataFrom(SegmentType t, bool fromClient) {
  return fromClient ? t == SegmentType::DataClientToServer || t == SegmentType::DataClientToServerLowEntropy
                    : t == SegmentType::DataServerToClient || t == SegmentType::DataServerToClientLowEntropy;
}
SegmentType ackType(bool fromClient) { return fromClient ? SegmentType::AckClientToServer : SegmentType::AckServerToClient; }

// The channels hold one entry: a signal sent while nobody waits is kept, further ones are dropped.
// A waiter may thus wake for old news and has to look at the state again, as the loops in Read and
// Write do.
void wakeOne(Signal& s) { s.try_send(boost::system::error_code{}); }

}  // namespace

// A fresh nonce and cipher for every packet, so a lost or reordered one does not disturb the
// opening of the next. The nonce leads the packet in the clear and carries the user hint.
std::vector<uint8_t> SealPacket(const Key& key, std::string_view user, const Metadata& m, std::span<const uint8_t> payload) {
  const Nonce n = NewNonce(user);
  Cipher c(key, n);
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  // 0 to 15 bytes of suffix padding, so that equal payloads differ in packet length; a random 37,
  // for instance, gives 5.
  std::vector<uint8_t> pad(r % 16);
  auto seg = SealSegment(c, m, payload, pad);
  std::vector<uint8_t> out(n.begin(), n.end());
  out.insert(out.end(), seg.begin(), seg.end());
  return out;
}

// Reverses SealPacket. With a wrong key the metadata already fails to open, which is how
// ServeUdpPort finds the user of an unknown packet.
Result<Segment> OpenPacket(const Key& key, std::span<const uint8_t> p) {
  if (p.size() < kNonceSize + kSealedMetadataSize) return Fail("mieru: short packet");
  Nonce n{};
  std::memcpy(n.data(), p.data(), kNonceSize);
  Cipher c(key, n);
  auto meta = c.Open(p.subspan(kNonceSize, kSealedMetadataSize));
  if (!meta) return Fail(meta.error());
  auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(meta->data(), kMetadataSize), NowMinutes());
  if (!m) return Fail(m.error());
  const auto rest = p.subspan(kNonceSize + kSealedMetadataSize);
  // A datagram holds exactly one segment, so the lengths in the metadata must account for every
  // byte; a longer packet is refused like a shorter one.
  if (rest.size() != SegmentRest(*m)) return Fail("mieru: short packet");
  auto pl = OpenSegmentRest(c, *m, rest);
  if (!pl) return Fail(pl.error());
  return Segment{*m, std::move(*pl)};
}

UdpSession::UdpSession(asio::any_io_executor ex, bool client, uint32_t sessionId, std::string user, Key key,
                       PacketSender send, Addr local, Addr remote, std::function<void()> onEnd)
    : StreamConnBase(ex),
      client_(client),
      sessionId_(sessionId),
      user_(std::move(user)),
      key_(key),
      send_(std::move(send)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      onEnd_(std::move(onEnd)),
      readable_(ex, 1),
      writable_(ex, 1),
      openSeen_(ex, 1) {}

UdpSession::~UdpSession() = default;

// Call it once a shared_ptr owns the session: before that weak_from_this is empty and the loop
// would end at its first tick. The constructor cannot start the loop for the same reason.
void UdpSession::Start() { asio::co_spawn(ex_, repeatLoop(weak_from_this(), ex_), logOnError); }

std::vector<uint8_t> UdpSession::sealed(const Metadata& m, std::span<const uint8_t> payload) const {
  return SealPacket(key_, user_, m, payload);
}

// The first number not yet received, which tells the peer that everything below has arrived. With
// the peer's end at 8, having received up to 5 gives 6; having received up to 7 gives 9, which
// covers the end.
uint32_t UdpSession::unackSeq() const {
  // Once everything before the peer's end came, the end itself is acknowledged too.
  return peerEnd_ && nextRecv_ >= *peerEnd_ ? *peerEnd_ + 1 : nextRecv_;
}

// All or nothing: the full window while the unread bytes are below the limit, otherwise 0. The
// limit is checked before a payload is added, so the buffer can pass it by one run of segments.
uint16_t UdpSession::advertisedWindow() const {
  return buffered_.size() - bufferedAt_ < kUdpReceiveBuffer ? uint16_t(kUdpWindow) : 0;
}

Metadata UdpSession::ackMeta() const {
  Metadata m;
  m.type = ackType(client_);
  m.timestamp = NowMinutes();
  m.session_id = sessionId_;
  m.seq = nextSend_;  // the next number this side sends; an ack takes none
  m.unack_seq = unackSeq();
  m.window = advertisedWindow();
  return m;
}

// Acknowledgements are cumulative: with 3, 4, 5 and 6 outstanding, an unackSeq of 5 leaves 5 and
// 6. The map is ordered by number, so the loop can stop at the first one that stays.
void UdpSession::acknowledged(uint32_t unackSeq, uint16_t window) {
  for (auto it = unacked_.begin(); it != unacked_.end() && it->first < unackSeq;) it = unacked_.erase(it);
  peerWindow_ = window;
}

size_t UdpSession::sendWindow() const {
  // A peer that advertises no room still gets one segment in flight: its repeats ask again.
  return std::max<size_t>(1, std::min<size_t>(kUdpWindow, peerWindow_));
}

// The open request uses up a number, so data starts one later. The server calls this before it
// hands the session any segment.
void UdpSession::ExpectDataAfter(uint32_t openSeq) {
  std::lock_guard lk(mu_);
  nextRecv_ = openSeq + 1;
}

void UdpSession::wake() {
  wakeOne(readable_);
  wakeOne(writable_);
  wakeOne(openSeen_);
}

bool UdpSession::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

// Decides one tick of the repeat loop: returns the packets to send now and sets stop when the
// session is over. The caller holds mu_ and sends after releasing it.
std::vector<std::vector<uint8_t>> UdpSession::due(std::chrono::steady_clock::time_point now, bool& stop) {
  std::vector<std::vector<uint8_t>> out;
  if (!failed_ && now - lastHeard_ > kUdpIdleTimeout) failed_ = true;
  for (auto& [seq, p] : unacked_) {
    if (now - p.sent < kUdpRetransmit) continue;
    // The first sending is not counted, so a packet goes out once and is then repeated up to
    // kUdpMaxTries times; when it falls due once more, the session fails.
    if (++p.tries > kUdpMaxTries) {
      failed_ = true;
      break;
    }
    p.sent = now;
    // The stored bytes are sent again as they are, with the number, acknowledgement and window of
    // the first sending.
    out.push_back(p.packet);
  }
  // An ack with no news moves the peer's lastHeard_ and so keeps an idle session from timing out
  // there. Acks are not acknowledged themselves, so this starts no exchange.
  if (!failed_ && now - lastKeepAlive_ > kUdpKeepAlive) {
    lastKeepAlive_ = now;
    out.push_back(sealed(ackMeta(), {}));
  }
  if (failed_ && !endSent_) {
    // A session that gives up tells its peer, unacknowledged: a few copies.
    endSent_ = true;
    Metadata m;
    m.type = SegmentType::CloseSessionRequest;
    m.timestamp = NowMinutes();
    m.session_id = sessionId_;
    m.seq = nextSend_;
    const auto pkt = sealed(m, {});
    for (int i = 0; i < 3; ++i) out.push_back(pkt);
  } else if (writeClosed_ && unacked_.empty() && !endSent_) {
    // The end of this direction takes the next number and is repeated until acknowledged.
    endSent_ = true;
    Metadata m;
    m.type = SegmentType::CloseSessionRequest;
    m.timestamp = NowMinutes();
    m.session_id = sessionId_;
    m.seq = nextSend_++;
    auto pkt = sealed(m, {});
    out.push_back(pkt);
    // From here the end is treated like data. If the last data was 7, the end is 8, and the peer's
    // ack of 9 removes it.
    unacked_.emplace(m.seq, Pending{std::move(pkt), now, 0});
  }
  const bool peerDone = peerEnd_ && nextRecv_ >= *peerEnd_;
  // A failed session stops at once. Otherwise this side's end must be acknowledged, and either the
  // caller has closed or the peer's direction is complete too; after CloseWrite alone the session
  // goes on receiving.
  stop = failed_ || (endSent_ && unacked_.empty() && (closed_ || peerDone));
  return out;
}

// Holds the session weakly and takes the executor separately, so that the timer can run without
// keeping the session alive.
Task<void> UdpSession::repeatLoop(std::weak_ptr<UdpSession> weak, asio::any_io_executor ex) {
  asio::steady_timer t(ex);
  for (;;) {
    t.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await t.async_wait(use_result);
    (void)ec;  // a cancelled wait only comes early: the state below decides
    // A strong reference for this turn only; it is dropped before the next wait. It also keeps the
    // session alive while onEnd removes the server's reference to it.
    auto self = weak.lock();
    if (!self) co_return;
    bool stop = false;
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard lk(self->mu_);
      out = self->due(std::chrono::steady_clock::now(), stop);
    }
    // A failed send is ignored here: what is unacknowledged falls due again.
    for (auto& p : out) (void)co_await self->send_(std::move(p));
    if (stop) {
      std::function<void()> end;
      {
        std::lock_guard lk(self->mu_);
        if (!self->ended_) {
          self->ended_ = true;
          // Copied under the lock and called after it: the server's callback takes the port's own
          // mutex, and ended_ makes sure it runs once.
          end = self->onEnd_;
        }
        self->closed_ = true;
      }
      self->wake();
      if (end) end();
      co_return;
    }
  }
}

Task<void> UdpSession::OnSegment(Segment s) {
  if (s.meta.session_id != sessionId_) co_return;
  std::optional<std::vector<uint8_t>> ack;
  {
    std::lock_guard lk(mu_);
    const SegmentType t = s.meta.type;
    lastHeard_ = std::chrono::steady_clock::now();
    if (t == SegmentType::OpenSessionResponse && client_) {
      // Only the first response counts. The server answers each repeated request, and a second
      // response must not deliver its payload again or set nextRecv_ back.
      if (!opened_) {
        // As over a stream: a payload in the response is the session's first bytes. Data that
        // came before it is delivered from where the response says data starts.
        buffered_.insert(buffered_.begin() + ptrdiff_t(bufferedAt_), s.payload.begin(), s.payload.end());
        nextRecv_ = s.meta.seq + 1;
        early_.erase(early_.begin(), early_.lower_bound(nextRecv_));
        for (auto it = early_.find(nextRecv_); it != early_.end(); it = early_.find(nextRecv_)) {
          buffered_.insert(buffered_.end(), it->second.begin(), it->second.end());
          early_.erase(it);
          ++nextRecv_;
        }
      }
      opened_ = true;
    } else if (t == ackType(!client_)) {
      acknowledged(s.meta.unack_seq, s.meta.window);
    } else if (t == SegmentType::CloseSessionRequest || t == SegmentType::CloseSessionResponse) {
      // The end may overtake data still on its way, so it is only noted here; Read reports it once
      // nextRecv_ has reached this number. A repeated end is acknowledged again, since the earlier
      // ack may have been lost.
      peerEnd_ = s.meta.seq;
      ack = sealed(ackMeta(), {});
    } else if (isDataFrom(t, !client_)) {
      // Data carries the peer's acknowledgement and window as well.
      acknowledged(s.meta.unack_seq, s.meta.window);
      const uint32_t seq = s.meta.seq;
      const bool room = buffered_.size() - bufferedAt_ < kUdpReceiveBuffer;
      if (seq == nextRecv_ && room) {
        buffered_.insert(buffered_.end(), s.payload.begin(), s.payload.end());
        ++nextRecv_;
        // Takes over what had arrived ahead. If 5 was missing while 6 and 7 waited, the arrival of
        // 5 delivers the three and leaves nextRecv_ at 8.
        for (auto it = early_.find(nextRecv_); it != early_.end(); it = early_.find(nextRecv_)) {
          buffered_.insert(buffered_.end(), it->second.begin(), it->second.end());
          early_.erase(it);
          ++nextRecv_;
        }
      } else if (seq > nextRecv_ && seq < nextRecv_ + kUdpWindow && room) {
        // Kept until the gap closes; emplace leaves the first copy in place when a duplicate
        // comes.
        early_.emplace(seq, std::move(s.payload));
      }
      // Sent for duplicates and dropped segments as well. It names the number still wanted, so the
      // peer stops repeating what arrived and keeps what did not.
      ack = sealed(ackMeta(), {});
    }
  }
  wake();
  if (ack) (void)co_await send_(std::move(*ack));
}

Task<Result<void>> UdpSession::Open(std::span<const uint8_t> socks, std::chrono::steady_clock::duration timeout) {
  Metadata m;
  m.type = SegmentType::OpenSessionRequest;
  m.timestamp = NowMinutes();
  m.session_id = sessionId_;
  // Sealed once, so each repeat is the same packet. The server then knows the peer's address and
  // answers from its session, without asking the replay filter again.
  const auto pkt = sealed(m, socks);
  const auto until = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer t(ex_);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lk(mu_);
      if (opened_) co_return Result<void>{};
      if (closed_) co_return Fail(errors::NetClosed());
    }
    auto w = co_await send_(pkt);
    if (!w) co_return Fail(w.error());
    // The response arrives through OnSegment and is noticed when this wait ends, so an open takes
    // at least one repeat interval.
    t.expires_after(kUdpRetransmit);
    auto [ec] = co_await t.async_wait(use_result);
    if (ec) co_return Fail(errors::Canceled());
  }
  co_return Fail("mieru: no open-session response");
}

Task<Result<size_t>> UdpSession::Read(std::span<std::byte> b) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Buffered bytes come before any end or error, so data received ahead of a failure or a
      // close is still delivered.
      if (bufferedAt_ < buffered_.size()) {
        const size_t n = std::min(b.size(), buffered_.size() - bufferedAt_);
        std::memcpy(b.data(), buffered_.data() + bufferedAt_, n);
        bufferedAt_ += n;
        if (bufferedAt_ == buffered_.size()) {
          buffered_.clear();
          bufferedAt_ = 0;
        }
        co_return n;
      }
      // Checked before failed_ and closed_, so a stream that the peer finished in order ends as
      // EOF even if the session has since been torn down.
      if (peerEnd_ && nextRecv_ >= *peerEnd_) co_return Fail(errors::EOF_());
      if (failed_) co_return Fail("mieru: peer stopped acknowledging");
      if (closed_) co_return Fail(errors::NetClosed());
    }
    auto [ec] = co_await readable_.async_receive(use_result);
    if (ec) co_return Fail(errors::Canceled());
  }
}

Task<Result<size_t>> UdpSession::Write(std::span<const std::byte> b) {
  size_t done = 0;
  while (done < b.size()) {
    std::optional<std::vector<uint8_t>> pkt;
    {
      std::lock_guard lk(mu_);
      if (closed_ || writeClosed_) co_return Fail(errors::NetClosed());
      if (failed_) co_return Fail("mieru: peer stopped acknowledging");
      // Packets in flight are limited by count. When the window is full, no packet is made and the
      // loop waits until an acknowledgement wakes it.
      if (unacked_.size() < sendWindow()) {
        const size_t n = std::min(kUdpPayload, b.size() - done);
        Metadata m;
        m.type = dataType(client_);
        m.timestamp = NowMinutes();
        m.session_id = sessionId_;
        m.seq = nextSend_++;
        m.unack_seq = unackSeq();
        m.window = advertisedWindow();
        pkt = sealed(m, std::span(reinterpret_cast<const uint8_t*>(b.data()) + done, n));
        // Recorded before it is sent: an ack that arrives during the send must find the entry to
        // remove.
        unacked_.emplace(m.seq, Pending{*pkt, std::chrono::steady_clock::now(), 0});
        done += n;
      }
    }
    if (pkt) {
      auto w = co_await send_(std::move(*pkt));
      if (!w) co_return Fail(w.error());
      continue;
    }
    auto [ec] = co_await writable_.async_receive(use_result);
    if (ec) co_return Fail(errors::Canceled());
  }
  // The bytes are sent at this point but not necessarily acknowledged; the repeat loop sees to the
  // rest.
  co_return done;
}

// Sets a flag and no more. The next tick that finds nothing unacknowledged sends the end, so data
// already written goes first.
Result<void> UdpSession::CloseWrite() {
  std::lock_guard lk(mu_);
  writeClosed_ = true;
  return {};
}

// Returns without waiting for the network. Waiting reads and writes are woken to see the close;
// outstanding data and the end are left to the repeat loop, for as long as something still holds
// the session.
Result<void> UdpSession::Close() {
  {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
    closed_ = true;
  }
  wake();
  return {};
}

// ---- client ----

namespace {

Task<void> clientReader(std::shared_ptr<NetPacketConn> pc, std::weak_ptr<UdpSession> weak, Key key) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    // Looked at only after a read returns, so a session that ends must close the socket to release
    // a waiting read; the client's onEnd does that.
    auto s = weak.lock();
    if (!s || s->Ended()) break;
    if (!r) continue;  // a refused or odd datagram: the repeats cover it
    auto seg = OpenPacket(key, std::span(reinterpret_cast<const uint8_t*>(buf.data()), r->first));
    if (!seg) continue;
    co_await s->OnSegment(std::move(*seg));
  }
  (void)pc->Close();
}

// Takes the packet by value, so the coroutine's frame owns the bytes until the write is done.
Task<Result<void>> sendTo(std::shared_ptr<NetPacketConn> pc, Addr to, std::vector<uint8_t> p) {
  auto w = co_await pc->WriteTo(std::as_bytes(std::span(p)), to);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

uint32_t randomId() {
  uint32_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace

Task<Result<NetConnPtr>> OpenUdpSession(NetPacketConnPtr owned, Addr server, std::string user, std::string password,
                                        Request req) {
  std::shared_ptr<NetPacketConn> pc(std::move(owned));
  // Derived once from the present time slot and used for the session's whole life, however long it
  // lasts.
  const Key key = DeriveKey(HashPassword(user, password), ProcessClock().UnixSeconds());
  auto ex = pc->GetExecutor();
  PacketSender send = [pc, server](std::vector<uint8_t> p) { return sendTo(pc, server, std::move(p)); };
  auto s = std::make_shared<UdpSession>(ex, true, randomId(), user, key, send, pc->LocalAddr(), server,
                                        [pc] { (void)pc->Close(); });
  s->Start();
  // Has to run before Open below, because the open-session response reaches the session through
  // this loop.
  asio::co_spawn(ex, clientReader(pc, s, key), logOnError);
  NetConnPtr conn = std::make_unique<UdpSessionConn>(s);
  std::vector<uint8_t> socks(3 + req.addr.size());
  socks[0] = 5;
  socks[1] = req.command;
  std::memcpy(socks.data() + 3, req.addr.data(), req.addr.size());
  auto o = co_await s->Open(socks, std::chrono::seconds(10));
  if (!o) co_return Fail(o.error());
  // The session being open says nothing about the target: the SOCKS5 reply comes after it as
  // session data, and a refusal there fails the dial.
  auto r = co_await ReadSocks5Reply(*conn);
  if (!r) co_return Fail(r.error());
  co_return std::move(conn);
}

// ---- server ----

namespace {

// The sessions of one port by peer address; the sessions' ends remove themselves.
struct PortState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<UdpSession>> sessions;  // guarded by mu
  // Returns a shared reference, so the session outlives the lock even if its end removes it from
  // the map meanwhile.
  std::shared_ptr<UdpSession> find(const std::string& k) {
    std::lock_guard lk(mu);
    auto it = sessions.find(k);
    return it == sessions.end() ? nullptr : it->second;
  }
};

std::vector<uint8_t> openResponse(const UdpSession& s) {
  Metadata m;
  m.type = SegmentType::OpenSessionResponse;
  m.timestamp = NowMinutes();
  m.session_id = s.SessionID();
  return SealPacket(s.SessionKey(), s.UserName(), m, {});
}

}  // namespace

// One loop reads the port for all its peers, and the whole of it runs in sequence: whatever is
// awaited here, accepted included, holds up the next datagram. It ends when the socket is closed.
Task<void> ServeUdpPort(std::shared_ptr<NetPacketConn> pc, std::shared_ptr<const std::vector<ServerUser>> users,
                        bool hintMandatory, std::function<Task<void>(Incoming)> accepted,
                        std::shared_ptr<common::replay::WindowFilter> seen) {
  auto state = std::make_shared<PortState>();
  auto ex = pc->GetExecutor();
  std::vector<std::byte> buf(65536);
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      if (r.error().Is(errors::NetClosed())) break;
      // Pauses of 5, 10, 20 ms and so on up to a second, so that a lasting error does not spin the
      // loop; a good read resets them.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      co_await Sleep(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    const auto pkt = std::span(reinterpret_cast<const uint8_t*>(buf.data()), r->first);
    const Addr from = r->second;
    const std::string k = from.String();
    // An address carries one session at a time. While it is in the map, only that session's key is
    // tried, and a packet that does not open with it is dropped.
    if (auto s = state->find(k)) {
      auto seg = OpenPacket(s->SessionKey(), pkt);
      if (!seg) continue;
      if (seg->meta.type == SegmentType::OpenSessionRequest) {
        // The response was lost: the client asks again.
        const auto resp = openResponse(*s);
        auto w = co_await pc->WriteTo(std::as_bytes(std::span(resp)), from);
        (void)w;
        continue;
      }
      co_await s->OnSegment(std::move(*seg));
      continue;
    }
    if (pkt.size() < kNonceSize) continue;
    Nonce nonce{};
    std::memcpy(nonce.data(), pkt.data(), kNonceSize);
    const int64_t now = ProcessClock().UnixSeconds();
    std::optional<Segment> first;
    const ServerUser* who = nullptr;
    Key key{};
    // The nonce's hint sets the order of the users, and each is tried with the keys of the time
    // slots the server accepts. The first key that opens the packet settles both user and key.
    for (const ServerUser* u : TrialOrder(*users, nonce, hintMandatory)) {
      for (const Key& kk : CandidateKeys(u->hashed, now)) {
        auto seg = OpenPacket(kk, pkt);
        if (!seg) continue;
        first = std::move(*seg);
        who = u;
        key = kk;
        break;
      }
      if (who) break;
    }
    if (!who || first->meta.type != SegmentType::OpenSessionRequest) continue;
    // Asked only after a key has opened the packet, so nonces of unreadable datagrams are not
    // stored in the filter.
    if (seen && !seen->Check(nonce, now)) continue;
    const auto& p = first->payload;
    // Four bytes are the least that include an address type. The address must then fill the rest
    // exactly, so trailing bytes refuse the request.
    if (p.size() < 4 || p[0] != 5 || p[2] != 0) continue;
    auto addr = socks5::SplitAddr(socks5::AddrView(p.data() + 3, p.size() - 3));
    if (!addr || addr->size() != p.size() - 3) continue;
    Request req{p[1], socks5::Addr(addr->begin(), addr->end())};
    // Weak, because the map owns the session and the session owns this callback; a strong pointer
    // would close a circle and neither would be freed.
    std::weak_ptr<PortState> weakState = state;
    PacketSender send = [pc, from](std::vector<uint8_t> b) { return sendTo(pc, from, std::move(b)); };
    auto s = std::make_shared<UdpSession>(ex, false, first->meta.session_id, who->name, key, send, pc->LocalAddr(), from,
                                          [weakState, k] {
                                            if (auto st = weakState.lock()) {
                                              std::lock_guard lk(st->mu);
                                              st->sessions.erase(k);
                                            }
                                          });
    {
      std::lock_guard lk(state->mu);
      state->sessions[k] = s;
    }
    s->ExpectDataAfter(first->meta.seq);
    s->Start();
    // Sent once and not repeated from here: if it is lost, the client's repeated request is
    // answered by the branch for known addresses above.
    const auto resp = openResponse(*s);
    auto w = co_await pc->WriteTo(std::as_bytes(std::span(resp)), from);
    (void)w;
    // Our sessions' own deadlines are inert; the dispatcher and relays rely on working ones.
    Incoming in{common::net::deadline::NewConn(std::make_unique<UdpSessionConn>(s)), std::move(req)};
    co_await accepted(std::move(in));
  }
  // The sessions are copied out first, since their ends remove them from the map under this same
  // lock while this runs.
  std::vector<std::shared_ptr<UdpSession>> all;
  {
    std::lock_guard lk(state->mu);
    for (auto& [_, s] : state->sessions) all.push_back(s);
  }
  for (auto& s : all) (void)s->Close();
}

}  // namespace lunvo::transport::mieru
