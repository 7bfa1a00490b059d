#include "common/crypto/sha3.h"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace lunvo::common::crypto {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetching by name once avoids OpenSSL 3's implicit fetch on every digest, which costs more
// than hashing the few hundred bytes ML-KEM feeds it.
const EVP_MD* fetch(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // Without these algorithms nothing here can work; OpenSSL 3's default provider has them.
  if (md == nullptr) std::abort();
  return md;
}

const EVP_MD* sha3_256() { static const EVP_MD* md = fetch("SHA3-256"); return md; }
const EVP_MD* sha3_512() { static const EVP_MD* md = fetch("SHA3-512"); return md; }
const EVP_MD* shake128() { static const EVP_MD* md = fetch("SHAKE128"); return md; }
const EVP_MD* shake256() { static const EVP_MD* md = fetch("SHAKE256"); return md; }

// One context per thread, reset by each init: ML-KEM hashes dozens of times per operation.
EVP_MD_CTX* threadCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  return ctx.get();
}

void absorb(EVP_MD_CTX* ctx, const EVP_MD* md, std::initializer_list<ByteSpan> in) {
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) std::abort();
  for (const ByteSpan& part : in) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) std::abort();
  }
}

void digest(const EVP_MD* md, std::initializer_list<ByteSpan> in, std::span<uint8_t> out) {
  EVP_MD_CTX* ctx = threadCtx();
  absorb(ctx, md, in);
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size()) std::abort();
}

void xof(const EVP_MD* md, std::initializer_list<ByteSpan> in, std::span<uint8_t> out) {
  EVP_MD_CTX* ctx = threadCtx();
  absorb(ctx, md, in);
  if (EVP_DigestFinalXOF(ctx, out.data(), out.size()) != 1) std::abort();
}

}  // namespace

void Sha3_256(std::initializer_list<ByteSpan> in, std::span<uint8_t, 32> out) { digest(sha3_256(), in, out); }
void Sha3_512(std::initializer_list<ByteSpan> in, std::span<uint8_t, 64> out) { digest(sha3_512(), in, out); }
void Shake128(std::initializer_list<ByteSpan> in, std::span<uint8_t> out) { xof(shake128(), in, out); }
void Shake256(std::initializer_list<ByteSpan> in, std::span<uint8_t> out) { xof(shake256(), in, out); }

}  // namespace lunvo::common::crypto
