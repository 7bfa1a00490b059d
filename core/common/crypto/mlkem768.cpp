/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation on top of the polynomial
 * and SHA-3 helpers. A deterministic public-key encryption sits at the core: encapsulation derives
 * its randomness from the message and the key's hash, and decapsulation decrypts, encrypts again
 * and compares. Public bytes from a peer pass CheckEncapsulationKey before they are expanded into
 * a PkePublic, while a private key keeps its expanded form in State and can be used repeatedly
 * without new sampling. Polynomials named with a hat are in the NTT domain, and products are
 * formed only there.
 */
#include "common/crypto/mlkem768.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/crypto/mlkem_poly.h"
#include "common/crypto/sha3.h"

namespace lunvo::common::crypto::mlkem768 {
namespace {

using mlkem::Poly;

constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;                     // one polynomial at 12 bits
constexpr std::size_t kVectorBytes = kK * kPolyBytes;       // 1152
constexpr std::size_t kU = kK * 32 * kDu;                   // 960: the compressed u
// These tie the parameters to the public sizes: 1152 + 32 = 1184 for the public key, 960 + 128 =
// 1088 for the ciphertext and 1152 + 1184 + 64 = 2400 for the private key.
static_assert(kVectorBytes + 32 == kEncapsulationKeySize);
static_assert(kU + 32 * kDv == kCiphertextSize);
static_assert(kVectorBytes + kEncapsulationKeySize + 64 == kDecapsulationKeySize);

using Vector = std::array<Poly, kK>;
using Matrix = std::array<Vector, kK>;  // [i][j]

// What encryption needs: the public vector and the matrix expanded from rho.
struct PkePublic {
  Vector t_hat;
  Matrix a_hat;
};

// OPENSSL_cleanse is not optimized away as a plain memset may be. It covers sizeof(v) only, so it
// suits types that hold their bytes inline, not a span or std::vector.
template <typename T>
void wipe(T& v) { OPENSSL_cleanse(&v, sizeof(v)); }

// The column index goes in before the row: a[0][2] is sampled with 2, 0. Swapping them would give
// the transposed matrix and keys that no peer agrees with.
void expandMatrix(Matrix& a, std::span<const uint8_t, 32> rho) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      mlkem::SampleNtt(a[i][j], rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
}

void encodeVector(std::span<uint8_t> out, const Vector& v) {
  for (int i = 0; i < kK; ++i) mlkem::ByteEncode(out.subspan(i * kPolyBytes, kPolyBytes), v[i], 12);
}
void decodeVector(Vector& v, std::span<const uint8_t> in) {
  for (int i = 0; i < kK; ++i) mlkem::ByteDecode(v[i], in.subspan(i * kPolyBytes, kPolyBytes), 12);
}

// The output depends on nothing but the key, m and r; decapsulation relies on this when it repeats
// the encryption and compares.
void pkeEncrypt(Ciphertext& c, const PkePublic& pub, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r) {
  Vector y, e1, u{};
  Poly e2, v{}, mu;
  // Each sample needs its own counter value under the same r: y takes 0 to 2, e1 takes 3 to 5 and
  // e2 takes 6. Changing the order changes the ciphertext.
  uint8_t n = 0;
  for (Poly& p : y) mlkem::SampleCbd2(p, r, n++);
  for (Poly& p : e1) mlkem::SampleCbd2(p, r, n++);
  mlkem::SampleCbd2(e2, r, n++);
  for (Poly& p : y) mlkem::Ntt(p);
  for (int i = 0; i < kK; ++i) {
    mlkem::WidePoly wide{};
    // Products add up unreduced in wide and are reduced once per row. AddReduced adds to its
    // target, which is why u and v start at zero.
    for (int j = 0; j < kK; ++j) mlkem::MultiplyAdd(wide, pub.a_hat[j][i], y[j]);  // A transposed
    mlkem::AddReduced(u[i], wide);
    wipe(wide);
    mlkem::InverseNtt(u[i]);
    mlkem::Add(u[i], e1[i]);
  }
  mlkem::WidePoly wide{};
  for (int j = 0; j < kK; ++j) mlkem::MultiplyAdd(wide, pub.t_hat[j], y[j]);
  mlkem::AddReduced(v, wide);
  mlkem::InverseNtt(v);
  mlkem::Add(v, e2);
  mlkem::ByteDecode(mu, m, 1);
  // Each message bit becomes 0 or 1665, which is q/2 rounded, the distance that lets decryption
  // tell the bits apart despite the noise.
  for (uint16_t& x : mu) x = mlkem::Decompress(x, 1);
  mlkem::Add(v, mu);
  for (int i = 0; i < kK; ++i) {
    for (uint16_t& x : u[i]) x = mlkem::Compress(x, kDu);
    // At 10 bits a polynomial takes 320 bytes, so u fills bytes 0 to 959 and v, at 4 bits, the
    // last 128.
    mlkem::ByteEncode(std::span(c).subspan(i * 32 * kDu, 32 * kDu), u[i], kDu);
  }
  for (uint16_t& x : v) x = mlkem::Compress(x, kDv);
  mlkem::ByteEncode(std::span(c).subspan(kU), v, kDv);
  wipe(y), wipe(e1), wipe(u), wipe(e2), wipe(v), wipe(mu), wipe(wide);
}

void pkeDecrypt(std::span<uint8_t, 32> m, const Vector& s_hat, const Ciphertext& c) {
  Vector u;
  Poly v, w{};
  mlkem::WidePoly wide{};
  for (int i = 0; i < kK; ++i) {
    mlkem::ByteDecode(u[i], std::span(c).subspan(i * 32 * kDu, 32 * kDu), kDu);
    for (uint16_t& x : u[i]) x = mlkem::Decompress(x, kDu);
    mlkem::Ntt(u[i]);
    mlkem::MultiplyAdd(wide, s_hat[i], u[i]);
  }
  mlkem::AddReduced(w, wide);
  mlkem::InverseNtt(w);
  mlkem::ByteDecode(v, std::span(c).subspan(kU), kDv);
  for (int i = 0; i < mlkem::kN; ++i) {
    // v minus s times u leaves the encoded bit plus noise, and compressing to one bit rounds it to
    // the nearer value: 1700 gives 1, while 100 and 3300 give 0, as 3300 is close to q and so
    // wraps round to zero.
    w[i] = mlkem::Compress(mlkem::FieldSub(mlkem::Decompress(v[i], kDv), w[i]), 1);
  }
  mlkem::ByteEncode(m, w, 1);
  wipe(w), wipe(wide);
}

// The public key's vector and matrix, after the encapsulation key check.
Result<PkePublic> parsePublic(std::span<const uint8_t> ek) {
  // The check must come first, since the fixed-size subspan below requires the full length.
  if (auto ok = CheckEncapsulationKey(ek); !ok) return Fail(ok.error());
  PkePublic pub;
  decodeVector(pub.t_hat, ek);
  expandMatrix(pub.a_hat, ek.subspan<kVectorBytes, 32>());
  return pub;
}

// ek must be the encoding that pub was parsed from, because its hash enters the shared secret and
// the encryption randomness.
Encapsulation encapsulate(const PkePublic& pub, std::span<const uint8_t> ek, const Seed& m) {
  std::array<uint8_t, 32> h;
  Sha3_256({ek}, h);
  std::array<uint8_t, 64> kr;  // (K, r) = G(m || H(ek))
  Sha3_512({m, h}, kr);
  Encapsulation out;
  pkeEncrypt(out.ciphertext, pub, m, std::span(kr).subspan<32, 32>());
  std::copy_n(kr.begin(), 32, out.shared_secret.begin());
  wipe(kr);
  return out;
}

}  // namespace

struct DecapsulationKey::State {
  PkePublic pub;
  Vector s_hat;                // secret
  std::array<uint8_t, 32> h;   // H(ek)
  Seed z;                      // secret: the implicit-rejection key's seed
  EncapsulationKey ek;
  // Runs when the owning key is destroyed or replaced. The other members are public, or computed
  // from public bytes, and need no wiping.
  ~State() { wipe(s_hat), wipe(z); }
};

Result<void> CheckEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsulationKeySize) {
    return Failf("mlkem768: encapsulation key is {} bytes, want {}", ek.size(), kEncapsulationKeySize);
  }
  // Each 3 bytes hold two 12-bit coefficients; a value of q or more has no canonical encoding.
  for (std::size_t i = 0; i < kVectorBytes; i += 3) {
    // For bytes 01 0d 00, a is 0x01 + 0xd00 = 3329, which equals q and is refused; 00 0d 00 gives
    // 3328 and passes. The final 32 bytes are rho, where any value is allowed.
    const unsigned a = ek[i] | ((ek[i + 1] & 0x0fu) << 8);
    const unsigned b = (ek[i + 1] >> 4) | (unsigned{ek[i + 2]} << 4);
    if (a >= mlkem::kQ || b >= mlkem::kQ) return Fail("mlkem768: encapsulation key coefficient out of range");
  }
  return {};
}

// The same ek and m give the same result, and whoever knows m can compute the shared secret, so m
// must be fresh and secret outside of tests.
Result<Encapsulation> EncapsulateWithSeed(std::span<const uint8_t> ek, const Seed& m) {
  auto pub = parsePublic(ek);
  if (!pub) return Fail(pub.error());
  return encapsulate(*pub, ek, m);
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek) {
  Seed m;
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) return Fail("mlkem768: random source failed");
  auto out = EncapsulateWithSeed(ek, m);
  // Reached on failure as well, so the seed is wiped whether or not ek was accepted.
  wipe(m);
  return out;
}

// These members are defined here because unique_ptr needs the complete State to destroy it. A
// moved-from key holds null and may only be destroyed or assigned to.
DecapsulationKey::DecapsulationKey(std::unique_ptr<State> s) : s_(std::move(s)) {}
DecapsulationKey::DecapsulationKey(DecapsulationKey&&) noexcept = default;
DecapsulationKey& DecapsulationKey::operator=(DecapsulationKey&&) noexcept = default;
DecapsulationKey::~DecapsulationKey() = default;

Result<DecapsulationKey> DecapsulationKey::Generate() {
  Seed d, z;
  if (RAND_bytes(d.data(), 32) != 1 || RAND_bytes(z.data(), 32) != 1) {
    return Fail("mlkem768: random source failed");
  }
  DecapsulationKey key = FromSeeds(d, z);
  wipe(d), wipe(z);
  return key;
}

DecapsulationKey DecapsulationKey::FromSeeds(const Seed& d, const Seed& z) {
  auto s = std::make_unique<State>();
  std::array<uint8_t, 64> rho_sigma;  // SHA3-512 of d and the rank, so a key of another size never shares these bytes
  const uint8_t k[1] = {kK};
  Sha3_512({d, k}, rho_sigma);
  const auto rho = std::span(rho_sigma).subspan<0, 32>();
  const auto sigma = std::span(rho_sigma).subspan<32, 32>();
  expandMatrix(s->pub.a_hat, rho);
  Vector e;
  // One counter runs through both vectors: s takes 0 to 2 and e takes 3 to 5, so no two
  // polynomials share a sample.
  uint8_t n = 0;
  for (Poly& p : s->s_hat) mlkem::SampleCbd2(p, sigma, n++);
  for (Poly& p : e) mlkem::SampleCbd2(p, sigma, n++);
  for (Poly& p : s->s_hat) mlkem::Ntt(p);
  for (Poly& p : e) mlkem::Ntt(p);
  for (int i = 0; i < kK; ++i) {
    mlkem::WidePoly wide{};
    for (int j = 0; j < kK; ++j) mlkem::MultiplyAdd(wide, s->pub.a_hat[i][j], s->s_hat[j]);
    // Starting from e and adding the product gives t = A s + e. The matrix is read as [i][j] here
    // and as [j][i] in pkeEncrypt; decryption only works with that pairing.
    s->pub.t_hat[i] = e[i];
    mlkem::AddReduced(s->pub.t_hat[i], wide);
    wipe(wide);
  }
  encodeVector(s->ek, s->pub.t_hat);
  std::copy(rho.begin(), rho.end(), s->ek.begin() + kVectorBytes);
  // The hash covers the whole encoded key, so both t_hat and rho must already be in place.
  Sha3_256({s->ek}, s->h);
  s->z = z;
  wipe(e), wipe(rho_sigma);
  return DecapsulationKey(std::move(s));
}

Result<DecapsulationKey> DecapsulationKey::FromBytes(std::span<const uint8_t> dk) {
  if (dk.size() != kDecapsulationKeySize) {
    return Failf("mlkem768: decapsulation key is {} bytes, want {}", dk.size(), kDecapsulationKeySize);
  }
  auto s = std::make_unique<State>();
  // The layout is s_hat, ek, h, z at offsets 0, 1152, 2336 and 2368, the same order that Bytes()
  // writes.
  const auto ek = dk.subspan(kVectorBytes, kEncapsulationKeySize);
  const auto h = dk.subspan(kVectorBytes + kEncapsulationKeySize, 32);
  Sha3_256({ek}, s->h);
  if (!std::equal(s->h.begin(), s->h.end(), h.begin())) {
    return Fail("mlkem768: decapsulation key does not match its encapsulation key hash");
  }
  decodeVector(s->s_hat, dk.first(kVectorBytes));
  std::copy(ek.begin(), ek.end(), s->ek.begin());
  decodeVector(s->pub.t_hat, ek);
  expandMatrix(s->pub.a_hat, std::span(s->ek).subspan<kVectorBytes, 32>());
  std::copy_n(dk.end() - 32, 32, s->z.begin());
  return DecapsulationKey(std::move(s));
}

const EncapsulationKey& DecapsulationKey::PublicKey() const { return s_->ek; }

// The result holds s_hat and z in the clear, and wiping State does not reach this copy, so the
// caller has to protect it.
std::array<uint8_t, kDecapsulationKeySize> DecapsulationKey::Bytes() const {
  std::array<uint8_t, kDecapsulationKeySize> out;
  encodeVector(out, s_->s_hat);
  auto it = std::copy(s_->ek.begin(), s_->ek.end(), out.begin() + kVectorBytes);
  it = std::copy(s_->h.begin(), s_->h.end(), it);
  std::copy(s_->z.begin(), s_->z.end(), it);
  return out;
}

SharedSecret DecapsulationKey::Decapsulate(const Ciphertext& c) const {
  std::array<uint8_t, 32> m;
  pkeDecrypt(m, s_->s_hat, c);
  std::array<uint8_t, 64> kr;  // (K', r') = G(m' || h)
  Sha3_512({m, s_->h}, kr);
  // Computed for every ciphertext, not just a bad one, so that the work done does not depend on
  // the outcome.
  SharedSecret rejected;       // J(z || c)
  Shake256({s_->z, c}, rejected);
  Ciphertext again;
  pkeEncrypt(again, s_->pub, m, std::span(kr).subspan<32, 32>());
  // Which key is returned must not show in the timing: a distinguisher of the two paths is a
  // decryption oracle. CRYPTO_memcmp reads every byte; the choice is a mask.
  const uint8_t keep = static_cast<uint8_t>(0u - static_cast<unsigned>(CRYPTO_memcmp(again.data(), c.data(), c.size()) == 0));
  SharedSecret out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>((kr[i] & keep) | (rejected[i] & static_cast<uint8_t>(~keep)));
  }
  wipe(m), wipe(kr), wipe(rejected), wipe(again);
  return out;
}

// A wrong length is the only error. A ciphertext of the right length that was altered still yields
// a key, just not the sender's.
Result<SharedSecret> DecapsulationKey::Decapsulate(std::span<const uint8_t> c) const {
  if (c.size() != kCiphertextSize) {
    return Failf("mlkem768: ciphertext is {} bytes, want {}", c.size(), kCiphertextSize);
  }
  Ciphertext fixed;
  std::copy(c.begin(), c.end(), fixed.begin());
  return Decapsulate(fixed);
}

}  // namespace lunvo::common::crypto::mlkem768
