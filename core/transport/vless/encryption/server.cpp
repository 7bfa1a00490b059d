/*
 * Runs the server end of the encryption handshake and keeps the tickets that let a returning
 * client skip the round trip. Init parses the relay keys and, with a lifetime set, starts a
 * background loop; it must succeed before Handshake can run. Handshake peels the client's relay
 * chain down to one shared secret, then the length it opens under that secret chooses between
 * resuming a ticket and a full key exchange. The full exchange stores its key through IssueTicket,
 * a resumption looks it up, and the loop calls Sweep to forget old ones. These three meet in the
 * ticket store, under RWLock.
 */
#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/crypto/blake3.h"
#include "common/crypto/x25519.h"
#include "common/net/read_full.h"
#include "transport/vless/encryption/handshake_io.h"
#include "transport/vless/encryption/instance.h"

// g++ 12 sees Asio's coroutine frame allocation and its matching frame delete as a mismatched pair
// for one of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::transport::vless::encryption {
namespace mlkem = common::crypto::mlkem768;
namespace x25519 = common::crypto::x25519;
using detail::AsBytes;

namespace {

constexpr size_t kPfsPublic = mlkem::kEncapsulationKeySize + x25519::kKeySize;  // 1216
constexpr size_t kServerPublic = mlkem::kCiphertextSize + x25519::kKeySize;   // 1120

std::atomic<size_t> runningCleanups{0};

// self keeps the instance alive while the loop runs, so its last reference can't go until stop is
// cancelled or Sweep returns false.
Task<void> cleanupLoop(std::shared_ptr<ServerInstance> self, Context stop) {
  using namespace asio::experimental::awaitable_operators;
  ++runningCleanups;
  for (;;) {
    auto r = co_await OnStrand(Sleep(std::chrono::seconds(60)) || stop.Done());
    // Index 1 means stop finished before the 60-second sleep; IsDone also catches a cancel that
    // came as the sleep ended.
    if (r.index() == 1 || stop.IsDone()) break;
    if (!self->Sweep(ProcessClock().UnixSeconds())) break;
  }
  --runningCleanups;
}

}  // namespace

size_t ServerInstance::RunningCleanups() { return runningCleanups.load(); }

ServerInstance::~ServerInstance() = default;

Result<void> ServerInstance::Init(const std::vector<std::string>& keys, XorMode mode, int64_t secondsFrom,
                                  int64_t secondsTo, std::string_view padding) {
  if (!NfsSKeys.empty()) return Fail("already initialized");
  if (keys.empty()) return Fail("empty nfsSKeysBytes");
  // Everything is parsed into locals and moved into the members only once the keys and padding are
  // accepted. A failed Init therefore leaves NfsSKeys empty, which is what both Init and Handshake
  // test.
  std::vector<RelayKey> parsed;
  std::vector<std::vector<uint8_t>> publics;
  std::vector<std::array<uint8_t, 32>> hashes;
  size_t relays = 0;
  for (const auto& k : keys) {
    const auto* b = reinterpret_cast<const uint8_t*>(k.data());
    if (k.size() == x25519::kKeySize) {
      std::array<uint8_t, 32> priv;
      std::memcpy(priv.data(), b, 32);
      auto pub = x25519::PublicKey(priv);
      if (!pub) return Fail(pub.error());
      publics.emplace_back(pub->begin(), pub->end());
      parsed.push_back(RelayKey{priv});
      // Each relay takes its share plus a 32-byte hash naming the next key. The last relay has no
      // next, hence the 32 taken off at the end: X25519 followed by ML-KEM-768 gives 64 + 1120 -
      // 32 = 1152.
      relays += x25519::kKeySize + 32;
    } else if (k.size() == 2 * mlkem::kSeedSize) {
      // The 64 bytes are the two 32-byte seeds, d first and then z.
      mlkem::Seed d, z;
      std::memcpy(d.data(), b, mlkem::kSeedSize);
      std::memcpy(z.data(), b + mlkem::kSeedSize, mlkem::kSeedSize);
      auto dk = mlkem::DecapsulationKey::FromSeeds(d, z);
      publics.emplace_back(dk.PublicKey().begin(), dk.PublicKey().end());
      parsed.push_back(RelayKey{std::move(dk)});
      relays += mlkem::kCiphertextSize + 32;
    } else {
      return Failf("invalid private key length {}", k.size());
    }
    hashes.push_back(common::crypto::Blake3Hash(publics.back()));
  }
  std::vector<PaddingTriple> lens, gaps;
  if (auto p = ParsePadding(padding, lens, gaps); !p) return Fail(p.error());
  NfsSKeys = std::move(parsed);
  NfsPKeysBytes = std::move(publics);
  Hash32s = std::move(hashes);
  RelaysLength = relays - 32;
  Mode = mode;
  SecondsFrom = secondsFrom;
  SecondsTo = secondsTo;
  PaddingLens = std::move(lens);
  PaddingGaps = std::move(gaps);
  if (!ticketsOn()) return {};
  Tickets.reserve(1024);
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  stopCleanup_ = std::move(cancel);
  asio::co_spawn(DefaultRuntime().executor(), cleanupLoop(shared_from_this(), stop), logOnError);
  return {};
}

void ServerInstance::Close() {
  {
    // Sweep reads Closed under the same lock, so a sweep that starts after this returns false and
    // ends the loop even if its sleep had already finished.
    std::unique_lock l(RWLock);
    Closed = true;
  }
  // The clean-up task holds the instance: it ends now rather than at its next wake-up.
  stopCleanup_();
}

// Tickets is in issue order and Lasts holds the newest ticket for each expiry minute, so
// everything up to that ticket can go in one cut. Tickets of a minute that no sweep hit go with
// the next cut made. A minute without an entry drops nothing.
bool ServerInstance::Sweep(int64_t unixSeconds) {
  std::unique_lock l(RWLock);
  if (Closed) return false;
  const int64_t m = unixSeconds / 60;
  Ticket last{};
  if (auto it = Lasts.find(m); it != Lasts.end()) last = it->second;
  Lasts.erase(m);
  Lasts.erase(m - 1);
  if (last == Ticket{}) return true;
  auto it = std::find(Tickets.begin(), Tickets.end(), last);
  if (it == Tickets.end()) return true;
  ++it;
  for (auto t = Tickets.begin(); t != it; ++t) Sessions.erase(*t);
  Tickets.erase(Tickets.begin(), it);
  return true;
}

Ticket ServerInstance::IssueTicket(const PfsKey& pfs) {
  Ticket t;
  detail::RandomBytes(t);
  // Without SecondsTo the lifetime is 50 to 100 percent of SecondsFrom: 600 gives 300 to 600
  // seconds. With both at 0 the result is 0, and the ticket is returned but not stored.
  const int64_t c = SecondsTo != 0 ? randBetween(SecondsFrom, SecondsTo) : randBetween(50, 100) * SecondsFrom / 100;
  // High byte first: 600 is 0x0258, so the bytes are 2 and 0x58.
  t[0] = uint8_t(c >> 8);
  t[1] = uint8_t(c);
  if (c > 0) {
    std::unique_lock l(RWLock);
    // The longest possible lifetime is used, not c, so minutes never fall out of step with the
    // order of Tickets while the clock moves forward. The 2 leaves over a minute to spare: at 6000
    // with a maximum of 600 the minute is 112, which begins at 6720. The clock is read under the
    // lock for the same ordering.
    const int64_t minute = (ProcessClock().UnixSeconds() + std::max(SecondsFrom, SecondsTo)) / 60 + 2;
    Lasts[minute] = t;
    Tickets.push_back(t);
    auto s = std::make_shared<ServerSession>();
    s->pfsKey = pfs;
    Sessions[t] = std::move(s);
  }
  return t;
}

Task<Result<NetConnPtr>> ServerInstance::Handshake(NetConnPtr conn) {
  if (NfsSKeys.empty()) co_return Fail("uninitialized");
  auto c = std::make_unique<CommonConn>(std::move(conn), true);
  NetConn& raw = *c->Upstream();
  const size_t L = RelaysLength;
  // The 16-byte IV and the whole relay chain have a length fixed by the configuration, so one read
  // takes them. A single X25519 key makes it 48 bytes.
  std::vector<uint8_t> in(16 + L);
  if (auto r = co_await common::net::ReadFull(raw, detail::AsWritable(std::span(in))); !r) co_return Fail(r.error());
  std::array<uint8_t, 16> iv;
  std::memcpy(iv.data(), in.data(), 16);

  size_t pos = 16;
  CtrPtr chain;
  std::array<uint8_t, 32> secret{};
  for (size_t i = 0; i < NfsSKeys.size(); ++i) {
    const RelayKey& k = NfsSKeys[i];
    const size_t len = k.mlkem() ? mlkem::kCiphertextSize : x25519::kKeySize;
    auto share = std::span(in).subspan(pos, len);
    // The previous relay's keystream covers the hash and then the first 32 bytes of this share, so
    // it must continue from where the hash left it.
    if (i > 0) chain->Xor(share.first(32));
    if (Mode != XorMode::Native) NewCTR(NfsPKeysBytes[i], iv)->Xor(share);
    if (k.mlkem()) {
      auto s = std::get<1>(k.key).Decapsulate(share);
      if (!s) co_return Fail(s.error());
      secret = *s;
    } else {
      // X25519 ignores this bit, so without the check two different shares would give the same
      // secret. It is tested after unmasking.
      if (share[31] >= 0x80) {
        co_return Fail("the highest bit of the last byte of the peer-sent X25519 public key is not 0");
      }
      auto s = x25519::SharedSecret(std::get<0>(k.key), share);
      if (!s) co_return Fail(s.error());
      secret = *s;
    }
    pos += len;
    if (i + 1 < NfsSKeys.size()) {
      chain = NewCTR(secret, iv);
      auto h = std::span(in).subspan(pos, 32);
      chain->Xor(h);
      // The hash shows that the client built its next layer for the key configured next here; a
      // different key list or order stops at this point.
      if (!std::equal(h.begin(), h.end(), Hash32s[i + 1].begin())) {
        co_return Fail("unexpected hash32: " + ByteList(h));
      }
      pos += 32;
    }
  }

  // The client's cipher is not announced: AES-256-GCM first, then ChaCha20-Poly1305.
  std::array<uint8_t, 18> sealedLen;
  if (auto r = co_await common::net::ReadFull(raw, detail::AsWritable(std::span(sealedLen))); !r) co_return Fail(r.error());
  std::array<uint8_t, 2> lenPlain;
  auto a0 = NewAEAD(iv, secret, true);
  // The plaintext goes to a separate buffer so that sealedLen is still intact for the second try.
  if (!a0->Open(lenPlain, sealedLen)) {
    c->UseAES = false;
    a0 = NewAEAD(iv, secret, false);
    if (auto o = a0->Open(lenPlain, sealedLen); !o) co_return Fail(o.error());
  }
  const size_t n = detail::ReadBigEndian16(lenPlain);

  // A sealed ticket is 16 + 16 = 32 bytes, while a full hello needs at least 1216 + 16 = 1232, so
  // the length alone tells them apart.
  if (n == 32) {
    if (!ticketsOn()) co_return Fail("0-RTT is not allowed");
    std::array<uint8_t, 32> sealedTicket;
    if (auto r = co_await common::net::ReadFull(raw, detail::AsWritable(std::span(sealedTicket))); !r) co_return Fail(r.error());
    Ticket ticket;
    if (auto o = a0->Open(ticket, sealedTicket); !o) co_return Fail(o.error());
    // The copied pointer keeps the session usable after the lock is released, even if Sweep erases
    // its entry meanwhile.
    std::shared_ptr<ServerSession> session;
    {
      std::shared_lock l(RWLock);
      if (auto it = Sessions.find(ticket); it != Sessions.end()) session = it->second;
    }
    if (!session) {
      // Noise that is no record makes the client drop its ticket and dial again.
      std::vector<uint8_t> noise(size_t(randBetween(1279, 2279)));
      do {
        detail::RandomBytes(noise);
      } while (DecodeHeader(std::span(noise).first<kHeaderSize>()));
      (void)co_await raw.Write(AsBytes(std::span(noise)));
      co_return Fail("expired ticket");
    }
    // A repeated hello yields the same relay secret, so each secret is accepted once per ticket.
    if (!session->Add(secret)) co_return Fail("replay detected");
    c->UnitedKey.assign(session->pfsKey.begin(), session->pfsKey.end());
    c->UnitedKey.insert(c->UnitedKey.end(), secret.begin(), secret.end());
    // These 16 bytes are the context of the server's write key and the IV of its header mask, so
    // the client needs them before it can read anything.
    std::array<uint8_t, 16> random;
    detail::RandomBytes(random);
    c->PreWrite.assign(random.begin(), random.end());
    c->AEAD = NewAEAD(random, c->UnitedKey, c->UseAES);
    c->PeerAEAD = NewAEAD(sealedTicket, c->UnitedKey, c->UseAES);
    if (Mode == XorMode::Random) c->PutXorBelow(NewCTR(c->UnitedKey, random), NewCTR(c->UnitedKey, iv), 16, 0);
    co_return NetConnPtr(std::move(c));
  }
  if (n < kPfsPublic + kOverhead) co_return Fail("too short length");

  std::vector<uint8_t> body(n);
  if (auto r = co_await common::net::ReadFull(raw, detail::AsWritable(std::span(body))); !r) co_return Fail(r.error());
  auto clientPublic = std::span(body).first(n - kOverhead);
  // Opens in place: from here clientPublic is plaintext, and its first 1216 bytes later serve as
  // context for the client's key.
  if (auto o = a0->Open(clientPublic, body); !o) co_return Fail(o.error());
  auto kem = mlkem::Encapsulate(clientPublic.first(mlkem::kEncapsulationKeySize));
  if (!kem) co_return Fail(kem.error());
  auto xpriv = x25519::GeneratePrivateKey();
  if (!xpriv) co_return Fail(xpriv.error());
  auto xpub = x25519::PublicKey(*xpriv);
  if (!xpub) co_return Fail(xpub.error());
  auto xs = x25519::SharedSecret(*xpriv, clientPublic.subspan(mlkem::kEncapsulationKeySize, x25519::kKeySize));
  if (!xs) co_return Fail(xs.error());
  PfsKey pfs;
  // The order is fixed for both sides: ML-KEM secret, X25519 secret, then the relay secret, 96
  // bytes in UnitedKey.
  std::memcpy(pfs.data(), kem->shared_secret.data(), 32);
  std::memcpy(pfs.data() + 32, xs->data(), 32);
  c->UnitedKey.assign(pfs.begin(), pfs.end());
  c->UnitedKey.insert(c->UnitedKey.end(), secret.begin(), secret.end());
  std::array<uint8_t, kServerPublic> serverPublic;
  std::memcpy(serverPublic.data(), kem->ciphertext.data(), mlkem::kCiphertextSize);
  std::memcpy(serverPublic.data() + mlkem::kCiphertextSize, xpub->data(), x25519::kKeySize);
  c->AEAD = NewAEAD(serverPublic, c->UnitedKey, c->UseAES);
  c->PeerAEAD = NewAEAD(clientPublic.first(kPfsPublic), c->UnitedKey, c->UseAES);

  const Ticket ticket = IssueTicket(pfs);
  const Padding pad = CreatPadding(PaddingLens, PaddingGaps);
  const size_t P = size_t(pad.total);
  std::vector<uint8_t> hello(1168 + P);
  // a0 also opens the client's messages, so this one seal in the other direction names its own
  // nonce; repeating a nonce under one key would break the cipher.
  if (auto s = a0->Seal(std::span(hello).first(kServerPublic + kOverhead), serverPublic, {}, &kMaxNonce); !s) {
    co_return Fail(s.error());
  }
  // P covers an 18-byte sealed length and the sealed zeros, so it must be at least 34. With P =
  // 100 the announced length is 82, the zeros are 66 and the hello is 1268 bytes.
  const auto nPad = detail::BigEndian16(P - 18);
  const std::vector<uint8_t> zeros(P - 34);
  for (auto [at, plain] : {std::pair{size_t(1136), std::span<const uint8_t>(ticket)},
                           {size_t(1168), std::span<const uint8_t>(nPad)},
                           {size_t(1186), std::span<const uint8_t>(zeros)}}) {
    if (auto s = c->AEAD->Seal(std::span(hello).subspan(at, plain.size() + kOverhead), plain); !s) {
      co_return Fail(s.error());
    }
  }
  if (auto w = co_await detail::WritePadded(raw, hello, pad, 1168); !w) co_return Fail(w.error());

  // The client's own padding must be consumed here, or its bytes would be taken for the first
  // record.
  if (auto r = co_await common::net::ReadFull(raw, detail::AsWritable(std::span(sealedLen))); !r) co_return Fail(r.error());
  if (auto o = a0->Open(lenPlain, sealedLen); !o) co_return Fail(o.error());
  std::vector<uint8_t> padding(detail::ReadBigEndian16(lenPlain));
  if (auto r = co_await common::net::ReadFull(raw, detail::AsWritable(std::span(padding))); !r) co_return Fail(r.error());
  // Checked before the subtraction below, which would wrap for a length under 16.
  if (padding.size() < kOverhead) co_return Fail(ErrOpen());
  if (auto o = a0->Open(std::span(padding).first(padding.size() - kOverhead), padding); !o) co_return Fail(o.error());
  // Masking goes in last because the handshake messages above travel over raw without it. The
  // ticket and the client's IV give the two directions different keystreams.
  if (Mode == XorMode::Random) c->PutXorBelow(NewCTR(c->UnitedKey, ticket), NewCTR(c->UnitedKey, iv), 0, 0);
  co_return NetConnPtr(std::move(c));
}

Result<ServerInstancePtr> NewServer(std::string_view text) {
  auto t = ParseServerText(text);
  if (!t) return Fail(t.error());
  // A text that asks for no encryption succeeds with a null pointer, so callers must test the
  // pointer as well as the result.
  if (!*t) return ServerInstancePtr();
  auto s = std::make_shared<ServerInstance>();
  if (auto r = s->Init((*t)->keys, (*t)->mode, (*t)->secondsFrom, (*t)->secondsTo, (*t)->padding); !r) {
    return Fail(Errorf("failed to use decryption: %w", r.error()));
  }
  return s;
}

}  // namespace lunvo::transport::vless::encryption
