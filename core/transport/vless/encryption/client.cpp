/*
 * Runs the client side of a handshake that puts an encrypted connection over a raw stream.
 * NewClient parses the text and Init checks and stores the relay keys; Handshake refuses to run
 * before that has succeeded. Handshake builds a random IV and a chain of relay shares, then either
 * resumes from a cached ticket without waiting for an answer or trades fresh ML-KEM-768 and X25519
 * keys with the server. The cached key, ticket and expiry are shared between connections under
 * RWLock: a full handshake fills them, a resumed one copies them, and DropTicketIfFrom expires
 * them.
 */
#include <cstring>

#include "common/crypto/blake3.h"
#include "common/crypto/x25519.h"
#include "common/net/read_full.h"
#include "transport/vless/encryption/handshake_io.h"
#include "transport/vless/encryption/instance.h"

namespace lunvo::transport::vless::encryption {
namespace mlkem = common::crypto::mlkem768;
namespace x25519 = common::crypto::x25519;
using detail::AsBytes;

namespace {

constexpr size_t kPfsPublic = mlkem::kEncapsulationKeySize + x25519::kKeySize;  // 1216
constexpr size_t kServerPublic = mlkem::kCiphertextSize + x25519::kKeySize;   // 1120

}  // namespace

Result<void> ClientInstance::Init(const std::vector<std::string>& keys, XorMode mode, bool zeroRTT,
                                  std::string_view padding) {
  if (!NfsPKeys.empty()) return Fail("already initialized");
  if (keys.empty()) return Fail("empty nfsPKeysBytes");
  std::vector<RelayKey> parsed;
  std::vector<std::array<uint8_t, 32>> hashes;
  size_t relays = 0;
  for (const auto& k : keys) {
    // The length alone picks the kind: 32 bytes is X25519, anything else is taken as ML-KEM-768
    // and must pass the key check.
    RelayKey rk{.mlkem = k.size() != x25519::kKeySize, .bytes = std::vector<uint8_t>(k.begin(), k.end())};
    if (rk.mlkem) {
      if (auto c = mlkem::CheckEncapsulationKey(rk.bytes); !c) return Fail(c.error());
      relays += mlkem::kCiphertextSize + 32;
    } else {
      relays += x25519::kKeySize + 32;
    }
    hashes.push_back(common::crypto::Blake3Hash(rk.bytes));
    parsed.push_back(std::move(rk));
  }
  std::vector<PaddingTriple> lens, gaps;
  if (auto p = ParsePadding(padding, lens, gaps); !p) return Fail(p.error());
  // Members change only after the keys and the padding have parsed, so a failed Init leaves
  // NfsPKeys empty and Handshake keeps refusing.
  NfsPKeys = std::move(parsed);
  Hash32s = std::move(hashes);
  // Each key added its share plus 32 bytes for a hash, but no hash stands before the first share.
  // One X25519 key gives 32; X25519 then ML-KEM gives 64 + 1120 - 32 = 1152.
  RelaysLength = relays - 32;
  Mode = mode;
  ZeroRTT = zeroRTT;
  PaddingLens = std::move(lens);
  PaddingGaps = std::move(gaps);
  return {};
}

// unitedKey starts with the key the connection resumed from, so comparing that prefix tells
// whether the cached ticket is still the one it used. If another handshake has cached a newer key
// since, the prefixes differ and the newer ticket stays.
void ClientInstance::DropTicketIfFrom(std::span<const uint8_t> unitedKey) {
  std::unique_lock l(RWLock);
  if (unitedKey.size() >= CachedPfsKey.size() &&
      std::memcmp(unitedKey.data(), CachedPfsKey.data(), CachedPfsKey.size()) == 0) {
    // Handshake resumes only while the clock is below Expire, so the present time already counts
    // as expired.
    Expire = ProcessClock().Wall();
  }
}

Task<Result<NetConnPtr>> ClientInstance::Handshake(NetConnPtr conn) {
  if (NfsPKeys.empty()) co_return Fail("uninitialized");
  auto c = std::make_unique<CommonConn>(std::move(conn), UseAES);
  NetConn& raw = *c->Upstream();
  const Padding pad = CreatPadding(PaddingLens, PaddingGaps);
  const size_t L = RelaysLength;
  const size_t P = size_t(pad.total);
  // Layout: 16 bytes of IV, L of relay shares, 18 of sealed length, 1216 + 16 of sealed public
  // keys, then P of padding. The first four add up to L + 1266, where the padding starts.
  std::vector<uint8_t> hello(L + 1266 + P);
  auto iv = std::span(hello).first<16>();
  detail::RandomBytes(iv);

  // The relay section: one share per relay key, each but the first led by the next key's hash,
  // masked with the keystream of the share before it.
  size_t pos = 16;
  CtrPtr chain;
  std::array<uint8_t, 32> secret{};
  for (size_t i = 0; i < NfsPKeys.size(); ++i) {
    const RelayKey& k = NfsPKeys[i];
    const size_t len = k.mlkem ? mlkem::kCiphertextSize : x25519::kKeySize;
    auto share = std::span(hello).subspan(pos, len);
    if (k.mlkem) {
      auto e = mlkem::Encapsulate(k.bytes);
      if (!e) co_return Fail(e.error());
      std::memcpy(share.data(), e->ciphertext.data(), len);
      secret = e->shared_secret;
    } else {
      auto priv = x25519::GeneratePrivateKey();
      if (!priv) co_return Fail(priv.error());
      auto pub = x25519::PublicKey(*priv);
      if (!pub) co_return Fail(pub.error());
      auto s = x25519::SharedSecret(*priv, k.bytes);
      if (!s) co_return Fail(s.error());
      std::memcpy(share.data(), pub->data(), len);
      secret = *s;
    }
    if (Mode != XorMode::Native) NewCTR(k.bytes, iv)->Xor(share);
    if (i > 0) chain->Xor(share.first(32));
    pos += len;
    if (i + 1 < NfsPKeys.size()) {
      // This keystream runs on into the next round: its first 32 bytes cover the hash here, the
      // following 32 the start of the next share. The two Xor calls must keep that order.
      chain = NewCTR(secret, iv);
      auto h = std::span(hello).subspan(pos, 32);
      std::memcpy(h.data(), Hash32s[i + 1].data(), 32);
      chain->Xor(h);
      pos += 32;
    }
  }
  // secret now comes from the last relay key. It keys the rest of the hello and later ends
  // UnitedKey; the earlier secrets serve only to mask the chain.
  auto a0 = NewAEAD(iv, secret, UseAES);

  if (ZeroRTT) {
    bool resume = false;
    PfsKey pfs{};
    Ticket ticket{};
    {
      // Key and ticket are copied under one lock, so a handshake storing a new pair cannot leave
      // this one with halves of two different pairs.
      std::shared_lock l(RWLock);
      if (ProcessClock().Wall() < Expire) {
        resume = true;
        pfs = CachedPfsKey;
        ticket = CachedTicket;
      }
    }
    if (resume) {
      c->Client = shared_from_this();
      c->UnitedKey.assign(pfs.begin(), pfs.end());
      c->UnitedKey.insert(c->UnitedKey.end(), secret.begin(), secret.end());
      // 16 + L + 18 for the sealed length + 32 for the sealed ticket = L + 66. Shrinking a vector
      // does not move its storage, so iv stays valid.
      hello.resize(L + 66);
      const auto len = detail::BigEndian16(32);
      if (auto s = a0->Seal(std::span(hello).subspan(16 + L, 18), len); !s) co_return Fail(s.error());
      auto sealedTicket = std::span(hello).subspan(34 + L, 32);
      if (auto s = a0->Seal(sealedTicket, ticket); !s) co_return Fail(s.error());
      c->AEAD = NewAEAD(sealedTicket, c->UnitedKey, UseAES);
      // Taken before hello moves: the IV is its first 16 bytes.
      std::array<uint8_t, 16> ivCopy;
      std::memcpy(ivCopy.data(), hello.data(), 16);
      // Nothing is sent here: CommonConn::Write puts the hello ahead of its first record, so the
      // server sees nothing until the caller writes some data.
      c->PreWrite = std::move(hello);
      // The hello must pass unmasked, hence the outgoing skip of L + 66. Incoming, the server's 16
      // random bytes are skipped, and the keystream stays null until readPreamble can derive it
      // from them.
      if (Mode == XorMode::Random) c->PutXorBelow(NewCTR(c->UnitedKey, ivCopy), nullptr, L + 66, 16);
      co_return NetConnPtr(std::move(c));
    }
  }

  auto dk = mlkem::DecapsulationKey::Generate();
  if (!dk) co_return Fail(dk.error());
  auto xpriv = x25519::GeneratePrivateKey();
  if (!xpriv) co_return Fail(xpriv.error());
  auto xpub = x25519::PublicKey(*xpriv);
  if (!xpub) co_return Fail(xpub.error());
  std::array<uint8_t, kPfsPublic> pfsPublic;
  std::memcpy(pfsPublic.data(), dk->PublicKey().data(), mlkem::kEncapsulationKeySize);
  std::memcpy(pfsPublic.data() + mlkem::kEncapsulationKeySize, xpub->data(), x25519::kKeySize);
  const auto n1232 = detail::BigEndian16(kPfsPublic + kOverhead);
  // The sealed length takes 18 bytes of P and the padding's own tag 16 more: with P = 100 the
  // length says 82 and 66 zeros are sealed. P must be at least 34, as both subtractions are
  // unsigned.
  const auto nPad = detail::BigEndian16(P - 18);
  const std::vector<uint8_t> zeros(P - 34);
  for (auto [at, plain] : {std::pair{16 + L, std::span<const uint8_t>(n1232)},
                           {34 + L, std::span<const uint8_t>(pfsPublic)},
                           {1266 + L, std::span<const uint8_t>(nPad)},
                           {1284 + L, std::span<const uint8_t>(zeros)}}) {
    if (auto s = a0->Seal(std::span(hello).subspan(at, plain.size() + kOverhead), plain); !s) co_return Fail(s.error());
  }
  if (auto w = co_await detail::WritePadded(raw, hello, pad, L + 1266); !w) co_return Fail(w.error());

  std::array<uint8_t, kServerPublic + kOverhead> reply;
  if (auto r = co_await common::net::ReadFull(raw, detail::AsWritable(std::span(reply))); !r) co_return Fail(r.error());
  auto serverPublic = std::span(reply).first<kServerPublic>();
  // Opened in place under the hello's key, with kMaxNonce passed explicitly as the nonce.
  if (auto o = a0->Open(serverPublic, reply, {}, &kMaxNonce); !o) co_return Fail(o.error());
  auto kem = dk->Decapsulate(serverPublic.first(mlkem::kCiphertextSize));
  if (!kem) co_return Fail(kem.error());
  auto xs = x25519::SharedSecret(*xpriv, serverPublic.subspan(mlkem::kCiphertextSize));
  if (!xs) co_return Fail(xs.error());
  PfsKey pfs;
  std::memcpy(pfs.data(), kem->data(), 32);
  std::memcpy(pfs.data() + 32, xs->data(), 32);
  // UnitedKey is 32 bytes from ML-KEM, 32 from X25519 and the 32 of the relay secret; a resumed
  // connection builds it in the same order.
  c->UnitedKey.assign(pfs.begin(), pfs.end());
  c->UnitedKey.insert(c->UnitedKey.end(), secret.begin(), secret.end());
  // Each direction takes its sender's public bytes as context, so the two keys differ although
  // UnitedKey is shared.
  c->AEAD = NewAEAD(pfsPublic, c->UnitedKey, UseAES);
  c->PeerAEAD = NewAEAD(serverPublic, c->UnitedKey, UseAES);

  std::array<uint8_t, 32> sealedTicket;
  if (auto r = co_await common::net::ReadFull(raw, detail::AsWritable(std::span(sealedTicket))); !r) co_return Fail(r.error());
  Ticket ticket;
  if (auto o = c->PeerAEAD->Open(ticket, sealedTicket); !o) co_return Fail(o.error());
  // The ticket's first two bytes are its lifetime in seconds, big-endian: 0x02 0x58 is 600 s. A
  // lifetime of zero leaves the cache as it was.
  const auto lifetime = std::chrono::seconds(detail::ReadBigEndian16(ticket));
  if (ZeroRTT && lifetime.count() > 0) {
    std::unique_lock l(RWLock);
    Expire = ProcessClock().Wall() + lifetime;
    CachedPfsKey = pfs;
    CachedTicket = ticket;
  }
  std::array<uint8_t, 18> sealedLen;
  if (auto r = co_await common::net::ReadFull(raw, detail::AsWritable(std::span(sealedLen))); !r) co_return Fail(r.error());
  std::array<uint8_t, 2> padLen;
  if (auto o = c->PeerAEAD->Open(padLen, sealedLen); !o) co_return Fail(o.error());
  const size_t serverPadding = detail::ReadBigEndian16(padLen);
  // Only the padding's length is known by now; the first Read on the connection takes the padding
  // itself and checks its tag.
  c->PeerPadding = serverPadding;
  if (Mode == XorMode::Random) {
    // The hello has already gone out, so masking starts with the next byte written, while the
    // server's padding still to come is skipped as unmasked.
    c->PutXorBelow(NewCTR(c->UnitedKey, iv), NewCTR(c->UnitedKey, ticket), 0, serverPadding);
  }
  co_return NetConnPtr(std::move(c));
}

Result<ClientInstancePtr> NewClient(std::string_view text) {
  auto t = ParseClientText(text);
  if (!t) return Fail(t.error());
  // Text that parses to no settings gives a null pointer as a success, so callers must test the
  // pointer as well as the result.
  if (!*t) return ClientInstancePtr();
  auto c = std::make_shared<ClientInstance>();
  if (auto r = c->Init((*t)->keys, (*t)->mode, (*t)->zeroRTT, (*t)->padding); !r) {
    return Fail(Errorf("failed to use encryption: %w", r.error()));
  }
  return c;
}

}  // namespace lunvo::transport::vless::encryption
