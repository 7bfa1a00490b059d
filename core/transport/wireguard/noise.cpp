/*
 * Builds and reads the handshake, cookie and transport messages byte by byte, with libsodium for
 * X25519 and the AEADs and BLAKE2s for hashing. Both handshake sides feed the same values in the
 * same order into a chaining key and a transcript hash, so a differing key or altered byte shows
 * up as a tag that does not open. An initiator runs CreateInitiation then ConsumeResponse; a
 * responder runs ConsumeInitiation then CreateResponse, and both end with a Keypair for the
 * transport functions. MACs are added last, over the finished message. There is no locking here,
 * so callers must serialize use of an object.
 */
#include "transport/wireguard/noise.h"

#include <cstring>
#include <string_view>

#include <sodium.h>

namespace lunvo::transport::wireguard {
namespace {

// These two strings seed the chain and hash on both sides; changing one byte makes every handshake
// with another implementation fail.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
// Used on both sides: how long a received cookie is used, and how long a checker keeps the secret
// its cookies come from.
constexpr auto kCookieLifetime = std::chrono::seconds(120);

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Initial {
  Bytes32 chain;
  Bytes32 hash;
};
// The starting values are the same for every handshake, so they are hashed once, on first use.
const Initial& initial() {
  static const Initial v = [] {
    Initial i;
    i.chain = Hash(bytes(kConstruction));
    i.hash = Hash(i.chain, bytes(kIdentifier));
    return i;
  }();
  return v;
}

// Four zero bytes, then the counter in little-endian order: counter 0x0102 gives n[4] = 0x02 and
// n[5] = 0x01.
void nonce12(uint8_t* n, uint64_t counter) {
  std::memset(n, 0, 4);
  for (int i = 0; i < 8; ++i) n[4 + i] = uint8_t(counter >> (8 * i));
}

// Writes plain.size() + 16 bytes to out, the tag last. The associated data is authenticated but
// not written. A key must never see the same counter twice: the handshake uses 0 with a newly
// derived key each time, transport counts up.
void seal(uint8_t* out, const Key& key, uint64_t counter, std::span<const uint8_t> plain,
          std::span<const uint8_t> ad) {
  uint8_t n[12];
  nonce12(n, counter);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                            n, key.data());
}

// Needs room in out for sealed.size() - 16 bytes; the result may be used only when this returns
// true.
bool open(uint8_t* out, const Key& key, uint64_t counter, std::span<const uint8_t> sealed,
          std::span<const uint8_t> ad) {
  if (sealed.size() < kTagSize) return false;
  uint8_t n[12];
  nonce12(n, counter);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), n, key.data()) == 0;
}

// The key depends on the receiver's public key, so a sender and the receiver's checker derive the
// same one without exchanging anything.
Key labelKey(std::string_view label, const Key& pub) { return Hash(bytes(label), pub); }

}  // namespace

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void WriteLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

Key GeneratePrivate() {
  // A function-local static runs sodium_init once, before the first random bytes are drawn.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  Key k;
  randombytes_buf(k.data(), k.size());
  // X25519 clamping: the low three bits and the top bit are cleared and bit 254 is set, so a last
  // byte of 0xff becomes 0x7f and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicFromPrivate(const Key& priv) {
  Key pub;
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

Result<Key> Dh(const Key& priv, const Key& pub) {
  Key out;
  if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) return Fail("wireguard: invalid public key");
  return out;
}

std::array<uint8_t, 12> Tai64nNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  const uint64_t label = 0x400000000000000aULL + uint64_t(secs.count());
  std::array<uint8_t, 12> out;
  // Most significant byte first, seconds before nanoseconds, so that the plain memcmp in
  // ConsumeInitiation orders timestamps by time.
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(uint32_t(nanos) >> (24 - 8 * i));
  return out;
}

// ---- MACs and cookies ----

void CookieGenerator::Init(const Key& peer_public) {
  mac1_key_ = labelKey(kLabelMac1, peer_public);
  cookie_key_ = labelKey(kLabelCookie, peer_public);
}

// The message must be complete and at least 32 bytes long, as later edits would invalidate the
// MACs. For a 148-byte initiation mac1 covers bytes 0..115 and lands at 116; mac2 covers 0..131,
// mac1 included, and lands at 132, so mac1 has to be written first.
void CookieGenerator::AddMacs(std::span<uint8_t> msg, Clock::time_point now) {
  const std::size_t n = msg.size();
  const Bytes16 m1 = Mac(mac1_key_, msg.first(n - 32));
  std::memcpy(msg.data() + n - 32, m1.data(), 16);
  // Kept because a cookie reply is sealed with this mac1 as associated data, which ties the reply
  // to the message it answers.
  last_mac1_ = m1;
  have_last_mac1_ = true;
  if (HasCookie(now)) {
    const Bytes16 m2 = Mac(cookie_, msg.first(n - 16));
    std::memcpy(msg.data() + n - 16, m2.data(), 16);
  } else {
    std::memset(msg.data() + n - 16, 0, 16);
  }
}

bool CookieGenerator::HasCookie(Clock::time_point now) const {
  // False before the first reply, and also at exactly 120 seconds of age.
  return cookie_time_ && now - *cookie_time_ < kCookieLifetime;
}

Result<> CookieGenerator::ConsumeReply(std::span<const uint8_t> msg, Clock::time_point now) {
  if (msg.size() != kCookieReplySize || msg[0] != kCookieReply) return Fail("wireguard: malformed cookie reply");
  // A successful reply clears the flag, so each sent message can be answered once. A reply that
  // fails to decrypt leaves the flag and the current cookie as they were.
  if (!have_last_mac1_) return Fail("wireguard: unexpected cookie reply");
  unsigned long long len = 0;
  Bytes16 cookie;
  // Bytes 8..31 are the nonce and 32..63 the sealed cookie: 16 bytes plus a 16-byte tag.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(cookie.data(), &len, nullptr, msg.data() + 32, 32,
                                                 last_mac1_.data(), 16, msg.data() + 8, cookie_key_.data()) != 0)
    return Fail("wireguard: cookie reply does not decrypt");
  cookie_ = cookie;
  cookie_time_ = now;
  have_last_mac1_ = false;
  return {};
}

void CookieChecker::Init(const Key& our_public) {
  mac1_key_ = labelKey(kLabelMac1, our_public);
  cookie_key_ = labelKey(kLabelCookie, our_public);
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  if (msg.size() < 32) return false;
  const Bytes16 m = Mac(mac1_key_, msg.first(msg.size() - 32));
  return sodium_memcmp(m.data(), msg.data() + msg.size() - 32, 16) == 0;
}

// The cookie is a MAC of the source address under a random secret, so nothing is stored per
// sender. The secret is replaced on the first call at least 120 seconds after it was made, which
// ends all earlier cookies at once. Only the first 16 bytes of the result carry the cookie.
Bytes32 CookieChecker::cookie(std::span<const uint8_t> source, Clock::time_point now) {
  if (!secret_time_ || now - *secret_time_ >= kCookieLifetime) {
    randombytes_buf(secret_.data(), secret_.size());
    secret_time_ = now;
  }
  Bytes32 out{};
  const Bytes16 c = Mac(secret_, source);
  std::memcpy(out.data(), c.data(), 16);
  return out;
}

// Recomputes the sender's cookie from its address and uses it as the MAC key, so source must be
// the same bytes that were passed to MakeReply.
bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source, Clock::time_point now) {
  if (msg.size() < 32) return false;
  const Bytes32 c = cookie(source, now);
  const Bytes16 m = Mac(std::span(c.data(), 16), msg.first(msg.size() - 16));
  return sodium_memcmp(m.data(), msg.data() + msg.size() - 16, 16) == 0;
}

// Reads mac1 from 32 bytes before the end of msg, so msg must be at least that long; pass it
// through CheckMac1 first.
std::vector<uint8_t> CookieChecker::MakeReply(std::span<const uint8_t> msg, uint32_t receiver_index,
                                              std::span<const uint8_t> source, Clock::time_point now) {
  std::vector<uint8_t> out(kCookieReplySize, 0);
  out[0] = kCookieReply;
  WriteLe32(out.data() + 4, receiver_index);
  randombytes_buf(out.data() + 8, 24);
  const Bytes32 c = cookie(source, now);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 32, &len, c.data(), 16, msg.data() + msg.size() - 32, 16,
                                             nullptr, out.data() + 8, cookie_key_.data());
  return out;
}

// ---- handshake ----

Handshake::Handshake(StaticIdentity self, Key peer_public, Key psk)
    : self_(self), peer_public_(peer_public), psk_(psk) {
  // A constructor cannot return an error, so a failed Dh leaves the secret zero, and
  // CreateInitiation tests for that.
  if (auto ss = Dh(self_.private_key, peer_public_)) precomputed_ss_ = *ss;
}

void Handshake::mixHash(std::span<const uint8_t> data) { hash_ = Hash(hash_, data); }

// Fills the type at 0, sender index at 4, ephemeral key at 8, sealed static key at 40 and sealed
// timestamp at 88; bytes 116..147 stay zero for AddMacs. Calling it again restarts the handshake
// from fresh chain and hash values, and the response to the earlier message no longer fits.
Result<std::vector<uint8_t>> Handshake::CreateInitiation(uint32_t local_index, std::optional<Key> ephemeral,
                                                         std::optional<std::array<uint8_t, 12>> timestamp) {
  if (sodium_is_zero(precomputed_ss_.data(), 32)) return Fail("wireguard: invalid peer public key");
  std::vector<uint8_t> msg(kInitiationSize, 0);
  msg[0] = kInitiation;
  WriteLe32(msg.data() + 4, local_index);
  chain_ = initial().chain;
  hash_ = Hash(initial().hash, peer_public_);
  ephemeral_priv_ = ephemeral ? *ephemeral : GeneratePrivate();
  const Key epub = PublicFromPrivate(ephemeral_priv_);
  std::memcpy(msg.data() + 8, epub.data(), 32);
  Kdf(chain_, epub, &chain_);
  mixHash(epub);
  auto es = Dh(ephemeral_priv_, peer_public_);
  if (!es) return Fail(es.error());
  Key k;
  Kdf(chain_, *es, &chain_, &k);
  seal(msg.data() + 40, k, 0, self_.public_key, hash_);
  // The transcript takes the sealed bytes, not the plain key, and only after sealing, because the
  // seal itself is bound to the hash before it.
  mixHash(std::span(msg.data() + 40, 48));
  // The timestamp key also depends on the two static keys, so opening the timestamp shows the
  // responder that the sender holds its static private key.
  Kdf(chain_, precomputed_ss_, &chain_, &k);
  timestamp_ = timestamp ? *timestamp : Tai64nNow();
  seal(msg.data() + 88, k, 0, timestamp_, hash_);
  mixHash(std::span(msg.data() + 88, 28));
  local_index_ = local_index;
  state_ = State::kInitiationSent;
  sodium_memzero(k.data(), 32);
  return msg;
}

Result<Keypair> Handshake::ConsumeResponse(std::span<const uint8_t> msg, Clock::time_point now) {
  if (msg.size() != kResponseSize || msg[0] != kResponse) return Fail("wireguard: malformed handshake response");
  if (state_ != State::kInitiationSent || ReadLe32(msg.data() + 8) != local_index_)
    return Fail("wireguard: unexpected handshake response");
  // Works on copies, so a forged response that fails leaves the handshake ready for the genuine
  // one.
  Bytes32 chain = chain_, hash = hash_;
  Key repub;
  std::memcpy(repub.data(), msg.data() + 12, 32);
  Kdf(chain, repub, &chain);
  hash = Hash(hash, repub);
  auto ee = Dh(ephemeral_priv_, repub);
  if (!ee) return Fail(ee.error());
  Kdf(chain, *ee, &chain);
  auto se = Dh(self_.private_key, repub);
  if (!se) return Fail(se.error());
  Kdf(chain, *se, &chain);
  Bytes32 t, k;
  // The pre-shared key yields three outputs: the next chain, a value for the transcript and the
  // key of the empty seal. A mismatch on either side therefore fails at the open below.
  Kdf(chain, psk_, &chain, &t, &k);
  hash = Hash(hash, t);
  // The sealed part is a bare 16-byte tag, so open writes no plaintext here; the buffer only
  // supplies a valid pointer.
  uint8_t empty[1];
  if (!open(empty, k, 0, std::span(msg.data() + 44, 16), hash))
    return Fail("wireguard: handshake response does not authenticate");
  Keypair kp;
  // The first output is the initiator's sending key; CreateResponse takes the two in the opposite
  // order.
  Kdf(chain, {}, &kp.send, &kp.recv);
  kp.local_index = local_index_;
  kp.remote_index = ReadLe32(msg.data() + 4);
  kp.initiator = true;
  kp.created = now;
  // A second response is refused from here on, and the ephemeral key that could rederive the
  // session is wiped.
  state_ = State::kEmpty;
  sodium_memzero(ephemeral_priv_.data(), 32);
  sodium_memzero(chain_.data(), 32);
  return kp;
}

// Repeats only the first steps of ConsumeInitiation, up to the static key. The returned key is
// just a claim for picking a peer: the timestamp has not been opened, so ConsumeInitiation must
// still succeed.
Result<Key> Handshake::PeekInitiator(const StaticIdentity& self, std::span<const uint8_t> msg) {
  if (msg.size() != kInitiationSize || msg[0] != kInitiation) return Fail("wireguard: malformed handshake initiation");
  Bytes32 chain = initial().chain;
  Bytes32 hash = Hash(initial().hash, self.public_key);
  Key eipub;
  std::memcpy(eipub.data(), msg.data() + 8, 32);
  Kdf(chain, eipub, &chain);
  hash = Hash(hash, eipub);
  auto es = Dh(self.private_key, eipub);
  if (!es) return Fail(es.error());
  Key k;
  Kdf(chain, *es, &chain, &k);
  Key spub;
  if (!open(spub.data(), k, 0, std::span(msg.data() + 40, 48), hash))
    return Fail("wireguard: handshake initiation does not authenticate");
  return spub;
}

Result<> Handshake::ConsumeInitiation(std::span<const uint8_t> msg, const std::array<uint8_t, 12>& last_timestamp) {
  if (msg.size() != kInitiationSize || msg[0] != kInitiation) return Fail("wireguard: malformed handshake initiation");
  Bytes32 chain = initial().chain;
  Bytes32 hash = Hash(initial().hash, self_.public_key);
  Key eipub;
  std::memcpy(eipub.data(), msg.data() + 8, 32);
  Kdf(chain, eipub, &chain);
  hash = Hash(hash, eipub);
  auto es = Dh(self_.private_key, eipub);
  if (!es) return Fail(es.error());
  Key k;
  Kdf(chain, *es, &chain, &k);
  Key spub;
  if (!open(spub.data(), k, 0, std::span(msg.data() + 40, 48), hash))
    return Fail("wireguard: handshake initiation does not authenticate");
  if (sodium_memcmp(spub.data(), peer_public_.data(), 32) != 0) return Fail("wireguard: initiation from an unknown peer");
  hash = Hash(hash, std::span(msg.data() + 40, 48));
  Kdf(chain, precomputed_ss_, &chain, &k);
  std::array<uint8_t, 12> ts;
  if (!open(ts.data(), k, 0, std::span(msg.data() + 88, 28), hash))
    return Fail("wireguard: handshake initiation does not authenticate");
  // An equal timestamp is refused too, so callers must keep Timestamp() from the last accepted
  // initiation and pass it in here.
  if (std::memcmp(ts.data(), last_timestamp.data(), 12) <= 0) return Fail("wireguard: replayed handshake initiation");
  hash = Hash(hash, std::span(msg.data() + 88, 28));
  // Members change only after every check has passed, so a refused initiation leaves the object
  // untouched.
  chain_ = chain;
  hash_ = hash;
  remote_ephemeral_ = eipub;
  remote_index_ = ReadLe32(msg.data() + 4);
  timestamp_ = ts;
  state_ = State::kInitiationConsumed;
  return {};
}

// Answers one consumed initiation; out must not be null and is written only on success. Bytes
// 60..91 stay zero for AddMacs.
Result<std::vector<uint8_t>> Handshake::CreateResponse(uint32_t local_index, Keypair* out, Clock::time_point now,
                                                       std::optional<Key> ephemeral) {
  if (state_ != State::kInitiationConsumed) return Fail("wireguard: no initiation to answer");
  std::vector<uint8_t> msg(kResponseSize, 0);
  msg[0] = kResponse;
  WriteLe32(msg.data() + 4, local_index);
  WriteLe32(msg.data() + 8, remote_index_);
  const Key epriv = ephemeral ? *ephemeral : GeneratePrivate();
  const Key epub = PublicFromPrivate(epriv);
  std::memcpy(msg.data() + 12, epub.data(), 32);
  Kdf(chain_, epub, &chain_);
  mixHash(epub);
  auto ee = Dh(epriv, remote_ephemeral_);
  if (!ee) return Fail(ee.error());
  Kdf(chain_, *ee, &chain_);
  // Our ephemeral key with the peer's static key gives the same secret as ConsumeResponse gets
  // from its static key and our ephemeral.
  auto se = Dh(epriv, peer_public_);
  if (!se) return Fail(se.error());
  Kdf(chain_, *se, &chain_);
  Bytes32 t, k;
  Kdf(chain_, psk_, &chain_, &t, &k);
  mixHash(t);
  seal(msg.data() + 44, k, 0, {}, hash_);
  mixHash(std::span(msg.data() + 44, 16));
  Keypair kp;
  Kdf(chain_, {}, &kp.recv, &kp.send);
  kp.local_index = local_index;
  kp.remote_index = remote_index_;
  kp.initiator = false;
  kp.created = now;
  *out = std::move(kp);
  local_index_ = local_index;
  state_ = State::kEmpty;
  sodium_memzero(chain_.data(), 32);
  return msg;
}

// ---- transport ----

Result<std::vector<uint8_t>> EncryptTransport(Keypair& kp, std::span<const uint8_t> plaintext) {
  if (kp.send_counter >= kRejectAfterMessages) return Fail("wireguard: session counter exhausted");
  // Rounds up to 16: 19 bytes become 32, while an empty payload stays 0 and gives a 32-byte
  // message.
  const std::size_t padded = (plaintext.size() + 15) / 16 * 16;
  std::vector<uint8_t> msg(kTransportHeaderSize + padded + kTagSize, 0);
  msg[0] = kTransport;
  WriteLe32(msg.data() + 4, kp.remote_index);
  // The counter is used up before sealing, so no nonce repeats under this key.
  const uint64_t counter = kp.send_counter++;
  for (int i = 0; i < 8; ++i) msg[8 + i] = uint8_t(counter >> (8 * i));
  std::vector<uint8_t> plain(padded, 0);
  if (!plaintext.empty()) std::memcpy(plain.data(), plaintext.data(), plaintext.size());
  seal(msg.data() + kTransportHeaderSize, kp.send, counter, plain, {});
  return msg;
}

// The result still contains the padding, since the message carries no plaintext length; the reader
// must take the real length from the packet itself.
Result<std::vector<uint8_t>> DecryptTransport(Keypair& kp, std::span<const uint8_t> msg) {
  if (msg.size() < kTransportHeaderSize + kTagSize || msg[0] != kTransport)
    return Fail("wireguard: malformed transport message");
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter |= uint64_t(msg[8 + i]) << (8 * i);
  if (counter >= kRejectAfterMessages) return Fail("wireguard: counter out of range");
  std::vector<uint8_t> plain(msg.size() - kTransportHeaderSize - kTagSize);
  if (!open(plain.data(), kp.recv, counter, msg.subspan(kTransportHeaderSize), {}))
    return Fail("wireguard: transport message does not authenticate");
  // Recorded only after the tag is verified. Otherwise a forged message with a high counter could
  // move the window and get genuine messages refused.
  if (!kp.replay.Accept(counter)) return Fail("wireguard: replayed transport message");
  return plain;
}

}  // namespace lunvo::transport::wireguard
