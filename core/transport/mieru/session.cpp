#include "transport/mieru/session.h"

#include <openssl/rand.h>

#include <cstring>

#include "common/base/clock.h"
#include "common/net/read_full.h"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc) and its matching frame delete as
// a mismatched pair for some of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::transport::mieru {

namespace {

std::span<std::byte> asBytes(std::span<uint8_t> s) { return std::as_writable_bytes(s); }

// Callers take a plain EOF as the session's orderly end, so a stream cut in the middle of a
// segment must report something else.
Error insideSegment(const Error& e) { return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e; }

// Zero is drawn again, so a session id made here is not 0.
uint32_t randomU32() {
  uint32_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// Short segments get more padding, so that sizes of small messages tell little; bulk data
// gets a little.
std::vector<uint8_t> randomPadding(size_t payload) {
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  // r is 0 to 255. With r = 200 a payload of 100 bytes gets 200 bytes of padding, and one of 1024
  // bytes or more gets 200 % 32 = 8.
  const size_t n = payload < 1024 ? r : r % 32;
  std::vector<uint8_t> p(n);
  if (n) RAND_bytes(p.data(), int(n));
  return p;
}

SegmentType dataType(bool fromClient) {
  return fromClient ? SegmentType::DataClientToServer : SegmentType::DataServerToClient;
}
// Data from that side, plain or low-entropy (every receiver takes both).
bool isDataFrom(SegmentType t, bool fromClient) {
  return fromClient ? t == SegmentType::DataClientToServer || t == SegmentType::DataClientToServerLowEntropy
                    : t == SegmentType::DataServerToClient || t == SegmentType::DataServerToClientLowEntropy;
}

}  // namespace

// Rounds down: 179 seconds give 2.
uint32_t NowMinutes() { return uint32_t(ProcessClock().UnixSeconds() / 60); }

// Puts the reader in the state Next would have reached after opening m itself. The cipher must be
// the one that already opened that metadata, so that it stands at the right place for the payload.
Task<Result<Segment>> SegmentReader::Finish(Metadata m) {
  pending_ = m;
  rest_.assign(SegmentRest(m), 0);
  got_ = 0;
  stage_ = Stage::Rest;
  co_return co_await Next();
}

Task<Result<Segment>> SegmentReader::Next() {
  if (!cipher_) co_return Fail("mieru: segment reader has no key");
  // Each stage keeps what it has read, so a read that timed out or was cancelled loses nothing
  // and the next call goes on where it stopped.
  if (stage_ == Stage::Metadata) {
    // An EOF counts as orderly only if no byte of this segment was read by an earlier call. If 10
    // bytes came before a timeout and the stream then ends, the resumed call reports an unexpected
    // EOF.
    const bool fresh = got_ == 0;
    auto r = co_await common::net::ReadFullFrom(in_, asBytes(meta_), got_);
    if (!r) co_return Fail(fresh || !r.error().Is(errors::EOF_()) ? r.error() : insideSegment(r.error()));
    got_ = 0;
    auto plain = cipher_->Open(meta_);
    if (!plain) co_return Fail(plain.error());
    auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(plain->data(), kMetadataSize), NowMinutes());
    if (!m) co_return Fail(m.error());
    pending_ = *m;
    // Sized before the stage changes, because a resumed call skips this block and reads straight
    // into rest_ from got_.
    rest_.assign(SegmentRest(*m), 0);
    stage_ = Stage::Rest;
  }
  auto r = co_await common::net::ReadFullFrom(in_, asBytes(rest_), got_);
  // The metadata has been read by now, so an EOF here is always inside a segment.
  if (!r) co_return Fail(insideSegment(r.error()));
  got_ = 0;
  stage_ = Stage::Metadata;
  auto p = OpenSegmentRest(*cipher_, pending_, rest_);
  if (!p) co_return Fail(p.error());
  co_return Segment{pending_, std::move(*p)};
}

SessionConn::SessionConn(NetConnPtr&& inner, bool client, uint32_t sessionId, std::string user, Key key, Nonce sendNonce,
                         bool sendNonceWritten, std::optional<Cipher> recv)
    : WrappedConn(std::move(inner)),
      client_(client),
      sessionId_(sessionId),
      user_(std::move(user)),
      key_(key),
      send_(key, sendNonce),
      nonceWritten_(sendNonceWritten),
      firstNonce_(sendNonce),
      reader_(*inner_),
      writeTurn_(inner_->GetExecutor()) {
  if (recv) reader_.SetCipher(std::move(*recv));
}

// Lets error paths simply drop the object, as OpenSession does; the underlying stream is closed
// with it.
SessionConn::~SessionConn() { (void)inner_->Close(); }

// Nonce and segment go out in one write. Callers must not overlap, since sealing order has to
// match wire order: Write holds the turn for this, and the open request and response are sent
// before the connection is handed to anyone else.
Task<Result<void>> SessionConn::writeSegment(const Metadata& m, std::span<const uint8_t> payload) {
  const auto pad = randomPadding(payload.size());
  std::vector<uint8_t> wire;
  if (!nonceWritten_) {
    wire.assign(firstNonce_.begin(), firstNonce_.end());
    nonceWritten_ = true;
  }
  auto seg = SealSegment(send_, m, payload, pad);
  wire.insert(wire.end(), seg.begin(), seg.end());
  auto w = co_await inner_->Write(std::as_bytes(std::span(wire)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<size_t>> SessionConn::Write(std::span<const std::byte> b) {
  auto turn = co_await writeTurn_.Scoped();
  if (!turn) co_return Fail(errors::Canceled());
  size_t done = 0;
  while (done < b.size()) {
    const size_t n = std::min(kMaxPayload, b.size() - done);
    Metadata m;
    m.type = dataType(client_);
    m.timestamp = NowMinutes();
    m.session_id = sessionId_;
    m.seq = sendSeq_++;
    m.window = 256;
    auto chunk = std::span(reinterpret_cast<const uint8_t*>(b.data()) + done, n);
    auto w = co_await writeSegment(m, chunk);
    if (!w) co_return Fail(w.error());
    done += n;
  }
  co_return done;
}

Task<Result<void>> SessionConn::SendOpenResponse() {
  Metadata m;
  m.type = SegmentType::OpenSessionResponse;
  m.timestamp = NowMinutes();
  m.session_id = sessionId_;
  auto w = co_await writeSegment(m, {});
  co_return w;
}

// Replaces buffered_, so it may be called only when the buffer is used up, which both callers
// check. On success the buffer holds at least one byte.
Task<Result<void>> SessionConn::fill() {
  for (;;) {
    auto s = co_await reader_.Next();
    if (!s) co_return Fail(s.error());
    if (s->meta.session_id != sessionId_) co_return Fail("mieru: segment of another session");
    const SegmentType t = s->meta.type;
    if (t == SegmentType::CloseSessionRequest || t == SegmentType::CloseSessionResponse ||
        t == SegmentType::CloseConnRequest || t == SegmentType::CloseConnResponse)
      co_return Fail(errors::EOF_());
    if (t == SegmentType::AckClientToServer || t == SegmentType::AckServerToClient) continue;
    // Accepts data from the other side only; a segment marked as coming from our own direction
    // ends the read with an error.
    if (!isDataFrom(t, !client_)) co_return Failf("mieru: unexpected segment type {}", int(t));
    // The stream keeps the order already: sequence numbers are not checked here, so a peer
    // that numbers its segments differently still works.
    if (s->payload.empty()) continue;
    buffered_ = std::move(s->payload);
    bufferedAt_ = 0;
    co_return Result<void>{};
  }
}

Task<Result<void>> SessionConn::readExact(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // Gathers across segments, so a reply split between two of them is still read whole. Bytes
    // beyond out stay buffered for the next read.
    if (bufferedAt_ == buffered_.size()) {
      auto f = co_await fill();
      if (!f) co_return Fail(f.error());
    }
    const size_t n = std::min(out.size() - got, buffered_.size() - bufferedAt_);
    std::memcpy(out.data() + got, buffered_.data() + bufferedAt_, n);
    bufferedAt_ += n;
    got += n;
  }
  co_return Result<void>{};
}

Task<Result<void>> SessionConn::AwaitOpen() {
  if (!pendingOpen_) co_return Result<void>{};
  // The nonce and the response survive a read that timed out: the next call goes on.
  if (!reader_.HasCipher()) {
    // The server's first segment starts its direction's nonce.
    auto r = co_await common::net::ReadFullFrom(*inner_, asBytes(peerNonce_), peerNonceGot_);
    // peerNonceGot_ keeps the count of nonce bytes read so far, and the cipher is set only when
    // the nonce is complete, which is how a repeated call knows where to continue.
    if (!r) co_return Fail(r.error());
    reader_.SetCipher(Cipher(key_, peerNonce_));
  }
  auto s = co_await reader_.Next();
  if (!s) co_return Fail(s.error());
  pendingOpen_ = false;
  if (s->meta.type != SegmentType::OpenSessionResponse || s->meta.session_id != sessionId_)
    co_return Fail("mieru: no open-session response");
  if (s->meta.status != 0) co_return Failf("mieru: session refused: status {}", s->meta.status);
  // Our server answers with no payload and sends the SOCKS5 reply as data; a payload here is
  // taken as the session's first bytes, so the reply may come in either.
  if (!s->payload.empty()) {
    buffered_ = std::move(s->payload);
    bufferedAt_ = 0;
  }
  // The SOCKS5 reply: version, reply, reserved, then the bound address.
  std::array<uint8_t, 5> head{};
  auto h = co_await readExact(head);
  if (!h) co_return Fail(h.error());
  if (head[0] != 5) co_return Fail("mieru: invalid SOCKS5 reply");
  if (head[1] != 0) co_return Failf("mieru: SOCKS5 reply {}", head[1]);
  size_t rest = 0;
  switch (head[3]) {
    // One address byte is already in head[4], hence the minus 1: IPv4 leaves 4 + 2 - 1 = 5 bytes,
    // 10 in all.
    case 1: rest = 4 + 2 - 1; break;
    case 4: rest = 16 + 2 - 1; break;
    // For a domain, head[4] is its length: 11 leaves 11 name bytes and 2 port bytes, 13.
    case 3: rest = size_t(head[4]) + 2; break;
    default: co_return Fail("mieru: invalid SOCKS5 reply");
  }
  // The bound address is read only to move past it, so that the next Read starts at the peer's own
  // data.
  std::vector<uint8_t> skip(rest);
  auto k = co_await readExact(skip);
  if (!k) co_return Fail(k.error());
  co_return Result<void>{};
}

Task<Result<size_t>> SessionConn::Read(std::span<std::byte> b) {
  // A dial that did not wait leaves the open exchange to the first read, so a refused session
  // shows up here as a read error. This comes before the empty-buffer check, so an empty read also
  // completes the exchange.
  if (pendingOpen_) {
    auto o = co_await AwaitOpen();
    if (!o) co_return Fail(o.error());
  }
  if (b.empty()) co_return size_t(0);
  if (bufferedAt_ == buffered_.size()) {
    auto f = co_await fill();
    if (!f) co_return Fail(f.error());
  }
  // Returns at most what is left of one segment: with 1000 bytes buffered and room for 300, four
  // reads give 300, 300, 300 and 100.
  const size_t n = std::min(b.size(), buffered_.size() - bufferedAt_);
  std::memcpy(b.data(), buffered_.data() + bufferedAt_, n);
  bufferedAt_ += n;
  co_return n;
}

Task<Result<std::unique_ptr<SessionConn>>> OpenSession(NetConnPtr inner, std::string user, std::string password,
                                                       Request req, bool wait) {
  const auto hashed = HashPassword(user, password);
  const Key key = DeriveKey(hashed, ProcessClock().UnixSeconds());
  // Built from user before the next statement moves it into the connection.
  const Nonce nonce = NewNonce(user);
  auto conn = std::make_unique<SessionConn>(std::move(inner), true, randomU32(), std::move(user), key, nonce, false,
                                            std::nullopt);
  // The vector starts zeroed, which supplies the reserved third byte.
  std::vector<uint8_t> socks(3 + req.addr.size());
  socks[0] = 5;
  socks[1] = req.command;
  if (!req.addr.empty()) std::memcpy(socks.data() + 3, req.addr.data(), req.addr.size());
  Metadata m;
  m.type = SegmentType::OpenSessionRequest;
  m.timestamp = NowMinutes();
  m.session_id = conn->SessionID();
  auto w = co_await conn->writeOpen(m, socks);
  if (!w) co_return Fail(w.error());
  // Must precede both AwaitOpen, which returns at once without the mark, and the return to the
  // caller, whose first Read depends on it.
  conn->ExpectOpenResponse();
  if (wait) {
    auto o = co_await conn->AwaitOpen();
    if (!o) co_return Fail(o.error());
  }
  co_return std::move(conn);
}

// Order within each group is kept: for users a, b, c with a hint matching c, the result is c, a,
// b, or just c when the hint is mandatory. The result may be empty. The pointers refer into users,
// which must outlive them.
std::vector<const ServerUser*> TrialOrder(const std::vector<ServerUser>& users, const Nonce& n, bool hintMandatory) {
  std::vector<const ServerUser*> hinted, others;
  for (const auto& u : users) (HintMatches(n, u.name) ? hinted : others).push_back(&u);
  if (!hintMandatory) hinted.insert(hinted.end(), others.begin(), others.end());
  return hinted;
}

Task<Result<Accepted>> AcceptSession(NetConnPtr inner, const std::vector<ServerUser>& users, bool hintMandatory,
                                     common::replay::WindowFilter* seen, NetConnPtr* refused) {
  // Acts on every early return while inner still holds the stream. Once inner has moved into the
  // SessionConn it is null and this does nothing, so a failure to send the response closes the
  // stream and does not fill refused.
  struct Closer {
    NetConnPtr* c;
    NetConnPtr* refused;
    ~Closer() {
      if (*c && refused) {
        *refused = std::move(*c);
      } else if (*c) {
        (void)(*c)->Close();
      }
    }
  } closer{&inner, refused};
  // The nonce and sealed metadata have fixed sizes, so they can be read before any key is known.
  std::array<uint8_t, kNonceSize + kSealedMetadataSize> first{};
  auto r = co_await common::net::ReadFull(*inner, asBytes(first));
  if (!r) co_return Fail(r.error());
  Nonce nonce{};
  std::memcpy(nonce.data(), first.data(), kNonceSize);
  const auto sealed = std::span<const uint8_t>(first).subspan(kNonceSize);
  const int64_t now = ProcessClock().UnixSeconds();
  std::optional<Cipher> recv;
  const ServerUser* who = nullptr;
  Key key{};
  std::vector<uint8_t> plain;
  for (const ServerUser* u : TrialOrder(users, nonce, hintMandatory)) {
    for (const Key& k : CandidateKeys(u->hashed, now)) {
      // Each trial starts a new cipher from the nonce, so a failed attempt cannot disturb the next
      // one.
      Cipher c(k, nonce);
      auto p = c.Open(sealed);
      if (!p) continue;
      // Copied after Open, so the reader continues from the state that opening the metadata left.
      recv.emplace(c);
      who = u;
      key = k;
      plain = std::move(*p);
      break;
    }
    if (who) break;
  }
  if (!who) co_return Fail("mieru: no user matches");
  auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(plain.data(), kMetadataSize), NowMinutes());
  if (!m) co_return Fail(m.error());
  if (m->type != SegmentType::OpenSessionRequest) co_return Fail("mieru: first segment is not an open-session request");
  // Checked after the metadata has opened under a user's key, so streams that fail authentication
  // put nothing in the filter, and before the response, so a repeated request gets no answer.
  if (seen && !seen->Check(nonce, now)) co_return Fail("mieru: replayed request");
  SegmentReader reader(*inner, *recv);
  auto seg = co_await reader.Finish(*m);
  if (!seg) co_return Fail(seg.error());
  const auto& p = seg->payload;
  if (p.size() < 4 || p[0] != 5 || p[2] != 0) co_return Fail("mieru: invalid SOCKS5 request");
  // The address must fill the payload exactly: an IPv4 one takes 1 + 4 + 2 = 7 bytes, for a
  // payload of 10. Trailing bytes are refused. The command is passed on unchecked for the caller
  // to judge.
  auto addr = socks5::SplitAddr(socks5::AddrView(p.data() + 3, p.size() - 3));
  if (!addr || addr->size() != p.size() - 3) co_return Fail("mieru: invalid SOCKS5 request");
  Request req{p[1], socks5::Addr(addr->begin(), addr->end())};
  // The server's direction is ciphered under the same key, from its own nonce.
  auto conn = std::make_unique<SessionConn>(std::move(inner), false, m->session_id, who->name, key, NewNonce(who->name),
                                            false, reader.TakeCipher());
  auto w = co_await conn->SendOpenResponse();
  if (!w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  co_return Accepted{std::move(conn), std::move(req)};
}

Task<Result<void>> ReadSocks5Reply(NetConn& c) {
  // Five bytes reach the first address byte or the domain length, enough to compute the rest, so
  // exactly the reply is consumed and nothing of the data after it.
  std::array<uint8_t, 5> head{};
  auto h = co_await common::net::ReadFull(c, asBytes(head));
  if (!h) co_return Fail(h.error());
  if (head[0] != 5) co_return Fail("mieru: invalid SOCKS5 reply");
  if (head[1] != 0) co_return Failf("mieru: SOCKS5 reply {}", head[1]);
  size_t rest = 0;
  switch (head[3]) {
    case 1: rest = 4 + 2 - 1; break;
    case 4: rest = 16 + 2 - 1; break;
    case 3: rest = size_t(head[4]) + 2; break;
    default: co_return Fail("mieru: invalid SOCKS5 reply");
  }
  std::vector<uint8_t> skip(rest);
  auto k = co_await common::net::ReadFull(c, asBytes(skip));
  if (!k) co_return Fail(k.error());
  co_return Result<void>{};
}

Task<Result<void>> WriteSocks5Response(NetConn& c, const socks5::Addr& bound) {
  // Zero filling gives reply 0 and the reserved byte. bound must hold type, address and port:
  // ReadSocks5Reply waits for all of them, and an empty one sends just three bytes.
  std::vector<uint8_t> b(3 + bound.size());
  b[0] = 5;
  if (!bound.empty()) std::memcpy(b.data() + 3, bound.data(), bound.size());
  auto w = co_await c.Write(std::as_bytes(std::span(b)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

}  // namespace lunvo::transport::mieru
