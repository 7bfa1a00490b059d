/*
 * Implements the client side of Snell on top of the Shadowsocks AEAD stream. StreamConn stacks a
 * Snell on an encrypted connection; the caller writes a request header, and the first read
 * consumes the server's reply before any payload is returned. From there the connection carries
 * either proxied bytes or, through packetConn, datagrams. For reuse, a closed poolConn hands its
 * connection to giveBack, which half-closes it, drains the old response and only then keeps it, so
 * the next request starts at a clean point in the stream.
 */
#include "transport/snell/snell.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/base/async_lock.h"
#include "common/base/stream_packet_conn.h"
#include "common/net/read_full.h"
#include "component/pool/pool.h"

namespace lunvo::transport::snell {

namespace aead = shadowsocks::shadowaead;

namespace {

class snellCipher final : public aead::Cipher {
public:
  snellCipher(std::span<const uint8_t> psk, int version)
      : psk_(psk.begin(), psk.end()), version_(version) {}
  // Must match the construction chosen in make(), which cuts the derived key to this size.
  size_t KeySize() const override { return version_ == 1 ? 32 : 16; }
  size_t SaltSize() const override { return 16; }
  Result<aead::AeadPtr> Encrypter(std::span<const uint8_t> salt) const override { return make(salt); }
  Result<aead::AeadPtr> Decrypter(std::span<const uint8_t> salt) const override { return make(salt); }

private:
  // Derives a separate key for each salt, so both directions of a connection come through here
  // with their own. The salt's length is not passed on: libsodium reads 16 bytes from the pointer,
  // which SaltSize() has to guarantee.
  Result<aead::AeadPtr> make(std::span<const uint8_t> salt) const {
    // sodium_init returns 1 when it has already run, so calling it each time is fine and just a
    // negative result is a failure.
    if (sodium_init() < 0) return Fail("snell: libsodium cannot start");
    // Version 2 also derives 32 bytes and uses the first 16. Argon2 mixes the output length into
    // its hash, so asking for 16 bytes directly would give a different key.
    uint8_t key[32];
    // Argon2id, 3 passes over 8 KiB, one lane.
    if (crypto_pwhash(key, sizeof key, reinterpret_cast<const char*>(psk_.data()), psk_.size(), salt.data(), 3, 8192,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
      return Fail("snell: key derivation failed");
    // The result is held in a variable so that the key can be wiped before returning.
    auto a = aead::NewAead(version_ == 1 ? aead::Construction::Chacha20Poly1305 : aead::Construction::AesGcm,
                           std::span(key, KeySize()));
    sodium_memzero(key, sizeof key);
    return a;
  }
  std::vector<uint8_t> psk_;
  int version_;
};

}  // namespace

aead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version) {
  return std::make_shared<snellCipher>(psk, version);
}

// Stream() casts inner_ to aead::Conn without a check, so inner has to be exactly that type.
Snell::Snell(NetConnPtr&& inner) : BasicForwardingConn(std::move(inner)) {}

Task<Result<size_t>> Snell::readPayload(std::span<std::byte> b) {
  auto r = co_await inner_->Read(b);
  // After the reply a zero-length chunk is the server's end of this request's response
  // (version 2 keeps the connection for the next request): a clean end for the reader.
  if (!r && r.error().Is(aead::ErrZeroChunk())) {
    // giveBack reads this flag to learn that the end marker is already consumed and need not be
    // waited for.
    ended_ = true;
    co_return Fail(errors::EOF_());
  }
  co_return r;
}

Task<Result<size_t>> Snell::Read(std::span<std::byte> b) {
  if (reply_) co_return co_await readPayload(b);
  // Set before the reply is read, so a failed or refused reply is not looked for a second time;
  // later reads go straight to the payload.
  reply_ = true;
  std::array<std::byte, 1> one{};
  if (auto r = co_await common::net::ReadFull(*inner_, one); !r) co_return Fail(r.error());
  switch (uint8_t(one[0])) {
    case 0x00: co_return co_await readPayload(b);
    // A refusal is a code byte, a length byte and the message. The bytes 2, 5, 3, "bad" give
    // "server reported code: 5, message: bad".
    case 0x02: {
      std::array<std::byte, 2> head{};
      if (auto r = co_await common::net::ReadFull(*inner_, head); !r) co_return Fail(r.error());
      std::string msg(size_t(uint8_t(head[1])), '\0');
      if (auto r = co_await common::net::ReadFull(*inner_, std::as_writable_bytes(std::span(msg))); !r)
        co_return Fail(r.error());
      co_return Failf("server reported code: {}, message: {}", uint8_t(head[0]), msg);
    }
    default: co_return Fail("command not support");
  }
}

std::unique_ptr<Snell> StreamConn(NetConnPtr&& conn, std::span<const uint8_t> psk, int version) {
  return std::make_unique<Snell>(std::make_unique<aead::Conn>(std::move(conn), NewCipher(psk, version)));
}

// For "a.io", port 443 and version 2 the header is 01 05 00 04, the four name bytes, then 01 bb.
// The second byte is 5 for version 2 and 1 otherwise; the port goes high byte first.
Task<Result<void>> WriteHeader(NetConn& conn, const std::string& host, uint16_t port, int version) {
  // The length travels in one byte, so a 256-byte name would be announced as 0.
  if (host.size() > 255) co_return Fail("snell: host name too long");
  std::vector<std::byte> h;
  h.reserve(6 + host.size());
  for (auto b : {std::byte{1}, std::byte(version == 2 ? 5 : 1), std::byte{0}, std::byte(host.size())}) h.push_back(b);
  for (char c : host) h.push_back(std::byte(c));
  h.push_back(std::byte(port >> 8));
  h.push_back(std::byte(port & 0xff));
  if (auto w = co_await conn.Write(h); !w) co_return Fail(w.error());
  co_return Result<void>{};
}

// Names no host, as each datagram carries its own address. The server's reply is not awaited here:
// the first read on the Snell connection takes it.
Task<Result<void>> WriteUDPHeader(NetConn& conn, int version) {
  if (version < 3) co_return Fail("unsupport UDP version");
  const std::byte h[3] = {std::byte{1}, std::byte{6}, std::byte{0}};
  if (auto w = co_await conn.Write(h); !w) co_return Fail(w.error());
  co_return Result<void>{};
}

namespace {

constexpr size_t kMaxPiece = 16383;

// One reader and one writer at a time, each direction in turn: a lock per side.
class packetConn final : public StreamPacketConn {
public:
  explicit packetConn(NetConnPtr&& c)
      : StreamPacketConn(std::move(c)), rMux_(conn_->GetExecutor()), wMux_(conn_->GetExecutor()) {}

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    std::vector<std::byte> dest;
    if (to.IsIp()) {
      IpAddr ip = to.Ip().Unmap();
      dest = {std::byte{0}, std::byte(ip.Is4() ? 4 : 6)};
      for (auto x : ip.Bytes()) dest.push_back(std::byte(x));
    } else if (to.IsFqdn() && to.Fqdn().size() <= 255) {
      dest.push_back(std::byte(to.Fqdn().size()));
      for (char x : to.Fqdn()) dest.push_back(std::byte(x));
    } else {
      co_return Fail("address is invalid");
    }
    dest.push_back(std::byte(to.Port() >> 8));
    dest.push_back(std::byte(to.Port() & 0xff));
    // Held until the last piece is written, because pieces of two datagrams must not mix. A bad
    // address has already failed by now, without waiting for a turn.
    auto turn = co_await wMux_.Scoped();
    if (!turn) co_return Fail(errors::Canceled());
    size_t done = 0;
    Result<size_t> out = b.size();
    // The body runs at least once, so an empty datagram still goes out as a bare header.
    do {
      // 16383 bytes fit in one piece, while 40000 bytes make pieces of 16383, 16383 and 7234.
      const size_t n = b.size() < 16384 ? b.size() : std::min(kMaxPiece, b.size() - done);
      std::vector<std::byte> pkt;
      pkt.reserve(1 + dest.size() + n);
      pkt.push_back(std::byte{1});
      pkt.insert(pkt.end(), dest.begin(), dest.end());
      pkt.insert(pkt.end(), b.begin() + long(done), b.begin() + long(done + n));
      // An error ends the loop, but pieces already written stay sent; the caller sees only the
      // error, not a partial count.
      if (auto w = co_await conn_->Write(pkt); !w) {
        out = Fail(w.error());
        break;
      }
      done += n;
    } while (done < b.size());
    co_return out;
  }

  // Depends on NewPacketConn having set one chunk per read; otherwise two datagrams could arrive
  // in one buffer and be parsed as one.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    auto turn = co_await rMux_.Scoped();
    if (!turn) co_return Fail(errors::Canceled());
    std::vector<std::byte> pkt(16384);
    auto r = co_await conn_->Read(pkt);  // one stream chunk: one datagram
    // pkt belongs to this call, so the next reader can start while it is parsed.
    turn.Unlock();
    if (!r) co_return Fail(r.error());
    const size_t n = *r;
    if (n == 0) co_return Fail("insufficient UDP length");
    // Replies start with the family directly, without the leading 0 that WriteTo sends.
    const uint8_t v = uint8_t(pkt[0]);
    size_t addrLen = 0;
    if (v == 4) {
      addrLen = 4;
    } else if (v == 6) {
      addrLen = 16;
    } else {
      co_return Fail("ip version invalid");
    }
    // Needs 7 bytes for IPv4 and 19 for IPv6. The check also keeps n - off below from wrapping
    // around; a datagram with no payload passes with length 0.
    if (n < 1 + addrLen + 2) co_return Fail("insufficient UDP length");
    IpAddr ip = IpAddr::FromSlice(std::span(reinterpret_cast<const uint8_t*>(pkt.data()) + 1, addrLen));
    uint16_t port = uint16_t(uint8_t(pkt[1 + addrLen]) << 8 | uint8_t(pkt[2 + addrLen]));
    const size_t off = 3 + addrLen;
    // A datagram longer than b is cut, and its rest is lost with pkt.
    const size_t len = std::min(b.size(), n - off);
    std::memcpy(b.data(), pkt.data() + off, len);
    co_return std::pair{len, Addr::Udp(AddrPort(ip, port))};
  }

private:
  AsyncMutex rMux_, wMux_;
};

}  // namespace

NetPacketConnPtr NewPacketConn(std::unique_ptr<Snell>&& snell) {
  // Has to come before the move, which leaves snell empty.
  snell->Stream().SetOneChunkPerRead();
  return std::make_unique<packetConn>(std::move(snell));
}

// The flags are cleared only after the marker is written. Callers that still need them must read
// them first, as giveBack does.
Task<Result<void>> HalfClose(Snell& s) {
  if (auto w = co_await s.Stream().WriteZeroChunk(); !w) co_return Fail(w.error());
  s.ResetReply();
  co_return Result<void>{};
}

using SnellPtr = std::shared_ptr<Snell>;  // shared only to fit the generic pool's copies

struct Pool::Impl {
  explicit Impl(Factory f)
      : pool(
            [f = std::move(f)](const Context& ctx) -> Task<Result<SnellPtr>> { return wrap(f, ctx); },
            component::pool::WithSize(10), component::pool::WithAge(15000),
            component::pool::WithEvict([](SnellPtr s) { (void)s->Close(); })) {}
  // Takes f and ctx by value so that the coroutine's frame owns them across its suspensions.
  static Task<Result<SnellPtr>> wrap(Factory f, Context ctx) {
    auto r = co_await f(ctx);
    if (!r) co_return Fail(r.error());
    co_return SnellPtr(std::move(*r));
  }
  component::pool::Pool<SnellPtr> pool;
};

namespace {

// What the server still sends for the request just ended is read and dropped before the
// connection serves another one: the reply if its user never read it, bytes the user left
// unread, and the server's end marker. Left in the stream, they would be taken for the next
// request's reply and data. A response that goes on past these bounds costs its connection.
constexpr size_t kMaxDrain = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(5);

// Takes the flags as arguments because HalfClose has already reset them in s. It returns success
// only with the end marker consumed, and clears the read deadline just then; after a failure the
// caller closes the connection anyway.
Task<Result<void>> drainResponse(Snell& s, bool replied, bool ended) {
  if (ended) co_return Result<void>{};
  aead::Conn& stream = s.Stream();
  (void)stream.SetReadDeadline(std::chrono::steady_clock::now() + kDrainTime);
  if (!replied) {
    std::array<std::byte, 1> one{};
    // Reads from the stream below Snell, so reply_ stays false for the next request.
    auto r = co_await common::net::ReadFull(stream, one);
    if (!r) co_return Fail(r.error());
    if (one[0] != std::byte{0}) co_return Fail("snell: request refused");
  }
  std::vector<std::byte> buf(16384);
  size_t total = 0;
  for (;;) {
    auto r = co_await stream.Read(buf);
    if (!r) {
      // The zero chunk is the expected end. Other errors, the 5 s deadline included, give the
      // connection up.
      if (!r.error().Is(aead::ErrZeroChunk())) co_return Fail(r.error());
      break;
    }
    total += *r;
    if (total > kMaxDrain) co_return Fail("snell: response too long to drop");
  }
  (void)stream.SetReadDeadline(kNoDeadline);
  co_return Result<void>{};
}

// Half-closes before draining, since the end marker it waits for answers the end of the request.
// The shared_ptr keeps the pool alive until Keep is called.
Task<void> giveBack(std::shared_ptr<Pool> pool, SnellPtr s) {
  const bool replied = s->Replied(), ended = s->ResponseEnded();
  auto r = co_await HalfClose(*s);
  if (r) r = co_await drainResponse(*s, replied, ended);
  if (!r) {
    (void)s->Close();
    co_return;
  }
  pool->Keep(std::move(s));
}

// A pooled connection: closing it gives the Snell connection back to the pool.
class poolConn final : public NetConn {
public:
  poolConn(SnellPtr s, std::weak_ptr<Pool> pool) : s_(std::move(s)), pool_(std::move(pool)) {}
  ~poolConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Taken before the call because Snell::Read sets the flag at its start. With it false, a zero
    // chunk stood where the reply belongs, and one more read is tried; in the payload the marker
    // arrives as end of stream instead.
    const bool replied = s_->Replied();
    auto r = co_await s_->Read(b);
    if (!r && r.error().Is(shadowsocks::shadowaead::ErrZeroChunk()) && !replied) {
      // The previous use's end marker stood before this request's reply.
      s_->ResetReply();
      co_return co_await s_->Read(b);
    }
    co_return r;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return s_->Write(b); }
  // Emptying s_ makes a second call, such as the destructor's, do nothing. It returns before the
  // half-close and drain have run, so their failures do not reach the caller. With the pool gone,
  // the connection is simply closed.
  Result<void> Close() override {
    SnellPtr s = std::exchange(s_, nullptr);
    if (!s) return {};
    (void)s->SetReadDeadline(kNoDeadline);
    auto pool = pool_.lock();
    if (!pool) return s->Close();
    auto ex = s->GetExecutor();  // taken before s moves into the task
    asio::co_spawn(ex, giveBack(std::move(pool), std::move(s)), logOnError);
    return {};
  }
  Addr LocalAddr() const override { return s_ ? s_->LocalAddr() : Addr{}; }
  Addr RemoteAddr() const override { return s_ ? s_->RemoteAddr() : Addr{}; }
  Result<void> SetDeadline(Deadline t) override { return s_ ? s_->SetDeadline(t) : Result<void>{}; }
  Result<void> SetReadDeadline(Deadline t) override { return s_ ? s_->SetReadDeadline(t) : Result<void>{}; }
  Result<void> SetWriteDeadline(Deadline t) override { return s_ ? s_->SetWriteDeadline(t) : Result<void>{}; }
  // Answers from a stored copy, so it still works after Close has emptied s_.
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  SnellPtr s_;
  std::weak_ptr<Pool> pool_;
  asio::any_io_executor ex_ = s_->GetExecutor();  // s_ is set first: declared before
};

}  // namespace

std::shared_ptr<Pool> Pool::New(Factory factory) {
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr for weak_from_this and shared_from_this to work.
  auto p = std::shared_ptr<Pool>(new Pool());
  p->impl_ = std::make_unique<Impl>(std::move(factory));
  return p;
}

// Defined here because Impl is incomplete in the header and unique_ptr needs the full type to
// delete it.
Pool::~Pool() = default;

Task<Result<NetConnPtr>> Pool::GetContext(const Context& ctx) {
  auto s = co_await impl_->pool.GetContext(ctx);
  if (!s) co_return Fail(s.error());
  // The weak reference lets the pool be destroyed while connections are still out.
  co_return NetConnPtr(std::make_unique<poolConn>(std::move(*s), weak_from_this()));
}

void Pool::Put(std::unique_ptr<Snell> s) {
  // Fetched first, since s is moved into the task's arguments.
  auto ex = s->GetExecutor();
  asio::co_spawn(ex, giveBack(shared_from_this(), SnellPtr(std::move(s))), logOnError);
}

void Pool::Keep(std::shared_ptr<Snell> s) { impl_->pool.Put(std::move(s)); }

}  // namespace lunvo::transport::snell
