/*
 * Checks a server's certificate chain with OpenSSL, and makes and checks signatures under TLS
 * signature scheme numbers. VerifyChain parses the presented DER certificates, builds a path to
 * the given roots or the system ones and can hand back the leaf's key. SchemeFitsKey then decides
 * whether a scheme may be used with that key, while VerifySignature and Sign do the cryptography,
 * sharing one mapping from scheme to hash. Keys returned to callers are theirs to free.
 */
#include "component/tlsclient/verify.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "component/tlsclient/hello.h"
#include "component/tlsclient/record.h"

namespace lunvo::component::tlsclient {
namespace {

// Loaded once, on first use, and shared by later calls; it is never freed.
X509_STORE* systemStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
// Frees the certificates along with the stack, so whatever is pushed onto it must give up its own
// owner.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

std::unique_ptr<X509, X509Free> parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it parsed. Bytes left after the certificate make the whole input
  // invalid.
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return std::unique_ptr<X509, X509Free>(x);
}

std::string toDER(X509* x) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(x, &out);
  std::string s;
  if (len > 0) s.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return s;
}

Error verifyError(std::string reason) { return Error::New("tls: failed to verify certificate: x509: " + reason); }

// In the older schemes the high byte names the hash, so 0x0403 gives SHA-256. The 0x08 schemes
// need the second switch. Ed25519 (0x0807) gets nullptr here because it takes no separate digest,
// and callers handle it first.
const EVP_MD* schemeHash(uint16_t scheme) {
  switch (scheme & 0xff00) {
    case 0x0200:
      return EVP_sha1();
    case 0x0400:
      return EVP_sha256();
    case 0x0500:
      return EVP_sha384();
    case 0x0600:
      return EVP_sha512();
    default:
      break;
  }
  switch (scheme) {
    case 0x0804:
    case 0x0809:
      return EVP_sha256();
    case 0x0805:
    case 0x080a:
      return EVP_sha384();
    case 0x0806:
    case 0x080b:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

}  // namespace

// presented[0] must be the leaf; the others only help to build the path and are not trust anchors.
// An empty server_name skips the name check. leaf_key may be null and is written only on success.
Result<std::vector<std::string>> VerifyChain(const std::vector<std::string>& presented, const std::string& server_name,
                                             WallTime now, const tls::CertPool* roots, EVP_PKEY** leaf_key) {
  if (presented.empty()) return Fail(verifyError("no certificate presented"));
  auto leaf = parse(presented[0]);
  if (!leaf) return Fail(AlertError(kAlertBadCertificate, "tls: failed to parse certificate from server"));
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  for (size_t i = 1; i < presented.size(); ++i) {
    auto x = parse(presented[i]);
    if (!x) return Fail(AlertError(kAlertBadCertificate, "tls: failed to parse certificate from server"));
    sk_X509_push(untrusted.get(), x.release());
  }
  // A null pool selects the system roots, but an empty one is an error and does not fall back to
  // them.
  if (roots && roots->Empty()) return Fail(verifyError("no trusted certificate authorities"));
  X509_STORE* store = roots ? roots->Store() : systemStore();
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), untrusted.get()) != 1) {
    return Fail("tls: certificate verification could not start");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  if (!server_name.empty()) {
    std::string host = server_name;
    // A bracketed IPv6 literal such as "[::1]" is reduced to "::1" before the address test.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Addresses and DNS names are matched against different certificate entries, so each needs its
    // own setter.
    if (IsIPLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    return Fail(verifyError(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  }
  std::vector<std::string> chain;
  // The stack is borrowed from ctx, so its certificates are copied out as DER. The result is the
  // path OpenSSL built, leaf first, which can differ from the presented list.
  STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(got); ++i) chain.push_back(toDER(sk_X509_value(got, i)));
  if (leaf_key) *leaf_key = X509_get_pubkey(leaf.get());
  return chain;
}

// Only parses, without any chain check. Returns nullptr if the certificate does not parse.
EVP_PKEY* LeafPublicKey(const std::string& der) {
  auto x = parse(der);
  if (!x) return nullptr;
  return X509_get_pubkey(x.get());
}

bool SchemeFitsKey(uint16_t scheme, EVP_PKEY* key, bool tls13) {
  const int id = EVP_PKEY_get_base_id(key);
  switch (scheme) {
    case 0x0401:
    case 0x0501:
    case 0x0601:
      // PKCS #1 v1.5 signatures, and the SHA-1 schemes below, are accepted only before TLS 1.3.
      return !tls13 && id == EVP_PKEY_RSA;
    case 0x0201:
      return !tls13 && id == EVP_PKEY_RSA;
    case 0x0203:
      return !tls13 && id == EVP_PKEY_EC;
    case 0x0403:
    case 0x0503:
    case 0x0603: {
      if (id != EVP_PKEY_EC) return false;
      // TLS 1.2 leaves the curve open: 0x0403 with a secp384r1 key passes here, but fails in TLS
      // 1.3, where it demands prime256v1.
      if (!tls13) return true;
      // In TLS 1.3 the scheme names the curve too.
      char name[64] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return false;
      const std::string curve(name, len);
      return (scheme == 0x0403 && curve == "prime256v1") || (scheme == 0x0503 && curve == "secp384r1") ||
             (scheme == 0x0603 && curve == "secp521r1");
    }
    case 0x0804:
    case 0x0805:
    case 0x0806:
      // Both groups are RSA-PSS. This one takes ordinary RSA keys, the next one keys whose own
      // type is RSA-PSS.
      return id == EVP_PKEY_RSA;
    case 0x0809:
    case 0x080a:
    case 0x080b:
      return id == EVP_PKEY_RSA_PSS;
    case 0x0807:
      return id == EVP_PKEY_ED25519;
    default:
      return false;
  }
}

bool VerifySignature(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return false;
  const EVP_MD* md = scheme == 0x0807 ? nullptr : schemeHash(scheme);
  if (scheme != 0x0807 && !md) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  // The two PSS ranges, with Ed25519 at 0x0807 between them left out. The salt is as long as the
  // hash, 32 bytes for SHA-256. pctx belongs to ctx and is not freed separately.
  if ((scheme >= 0x0804 && scheme <= 0x0806) || (scheme >= 0x0809 && scheme <= 0x080b)) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return false;
    }
  }
  // OpenSSL may return 0 or a negative value on failure, so only 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

}  // namespace lunvo::component::tlsclient

namespace lunvo::component::tlsclient {

std::optional<Bytes> Sign(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> msg) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return std::nullopt;
  const EVP_MD* md = scheme == 0x0807 ? nullptr : schemeHash(scheme);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1) return std::nullopt;
  if ((scheme >= 0x0804 && scheme <= 0x0806) || (scheme >= 0x0809 && scheme <= 0x080b)) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return std::nullopt;
    }
  }
  size_t len = 0;
  // The first call only asks for the maximum size. An ECDSA signature can turn out shorter, for
  // P-256 often 70 or 71 bytes of a possible 72, so the buffer is cut to the real length
  // afterwards.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1) return std::nullopt;
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) return std::nullopt;
  sig.resize(len);
  return sig;
}

}  // namespace lunvo::component::tlsclient
