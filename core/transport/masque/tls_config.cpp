/*
 * Builds the TLS settings of a tunnel from the client's private key and the server's public key.
 * PrepareTlsConfig has GenerateCert sign a fresh certificate, pairs it with the PKCS #8 form of
 * the key, and, unless insecure is set, installs CheckServerKey as the connection check. Keys
 * travel as EcKey handles that share ownership of the OpenSSL object, so the callbacks in the
 * Config keep alive what they use. Failure texts come from OpenSSL's per-thread error queue, which
 * has to be emptied after use or an old entry would explain a later failure.
 */
#include "transport/masque/tls_config.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/base/clock.h"

namespace lunvo::transport::masque {

namespace {

// Reports the oldest queued error and drops the rest, so it must be called right after the failing
// call. An empty queue gives "unknown error".
std::string OpensslReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// With der null, the i2d call allocates the output buffer itself, so it is copied and then
// released with OPENSSL_free. info is freed before the length is checked, which covers both
// outcomes.
Result<std::string> Pkcs8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return Fail(OpensslReason());
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return Fail(OpensslReason());
  std::string out(reinterpret_cast<const char*>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Tests the algorithm, not the curve. A null key gives false.
bool IsEcdsaKey(const EcKey& key) { return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC; }

Result<EcKey> ParseEcPrivateKey(std::string_view der) {
  // An EC key's own form (SEC 1), not PKCS #8.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(der.size()));
  // The d2i call moves p past the bytes it parsed, so p short of the end means trailing data. The
  // key may exist in that case, and no EcKey owns it yet, hence the explicit free.
  if (!key || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    if (key) EVP_PKEY_free(key);
    return Fail("x509: failed to parse EC private key: " + OpensslReason());
  }
  return EcKey(key, EVP_PKEY_free);
}

Result<EcKey> ParsePublicKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(der.size()));
  if (!key || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    if (key) EVP_PKEY_free(key);
    return Fail("x509: failed to parse public key: " + OpensslReason());
  }
  return EcKey(key, EVP_PKEY_free);
}

Result<std::vector<std::string>> GenerateCert(const EcKey& key) {
  if (!IsEcdsaKey(key)) return Fail("x509: the certificate key is not an ECDSA key");
  std::unique_ptr<X509, X509Free> x(X509_new());
  if (!x) return Fail(OpensslReason());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0);
  // The validity follows the engine's clock, so a test's fake clock shows in the certificate.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(ProcessClock().Wall().time_since_epoch()).count();
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), time_t(now)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), time_t(now + 24 * 3600)))
    return Fail(OpensslReason());
  // Subject and issuer stay empty names.
  if (X509_set_pubkey(x.get(), key.get()) != 1) return Fail(OpensslReason());
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's size, so zero or less is a failure.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return Fail(OpensslReason());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  if (len <= 0) return Fail(OpensslReason());
  std::vector<std::string> chain{std::string(reinterpret_cast<const char*>(der), size_t(len))};
  OPENSSL_free(der);
  return chain;
}

// Goes through all the certificates without stopping at the first failure. It compares the keys
// they hold and does not verify their signatures, names or dates.
Result<void> CheckServerKey(const std::vector<std::string>& presented, const EcKey& serverKey) {
  std::vector<Error> failures;
  for (const auto& der : presented) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, long(der.size())));
    // A borrowed pointer: cert owns the key, so it is not freed here and is valid only within this
    // pass of the loop.
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
      ERR_clear_error();
      failures.push_back(Error::New("x509: cannot verify signature: algorithm unimplemented"));
      continue;
    }
    // EVP_PKEY_eq has negative results too, for keys it cannot compare, so only 1 counts as equal.
    if (EVP_PKEY_eq(key, serverKey.get()) != 1)
      failures.push_back(
          Error::New("x509: no valid chains built: remote endpoint has a different public key than what we trust"));
  }
  // A server that presents nothing has shown no key at all.
  if (presented.empty())
    failures.push_back(Error::New("x509: no valid chains built: remote endpoint has a different public key than what we trust"));
  if (failures.empty()) return {};
  return Fail(Error::Join(std::move(failures)));
}

Result<component::tls::Config> PrepareTlsConfig(const EcKey& clientKey, const EcKey& serverKey,
                                                std::string serverName, bool insecure) {
  auto chain = GenerateCert(clientKey);
  if (!chain) return Fail(Error::Wrap("failed to generate cert: " + chain.error().message(), chain.error()));
  // clientKey cannot be null here, as GenerateCert has already refused a null or non-ECDSA key.
  auto key = Pkcs8(clientKey.get());
  if (!key) return Fail(Error::Wrap("failed to generate cert: " + key.error().message(), key.error()));
  auto cert = std::make_shared<const component::tls::Certificate>(component::tls::Certificate{*chain, *key});
  component::tls::Config cfg;
  // Every request gets this same certificate, so its 24 hours run from this call and not from the
  // handshake.
  cfg.GetClientCertificate = [cert](const component::tls::CertificateRequestInfo&) -> Result<component::tls::CertificatePtr> {
    return cert;
  };
  cfg.ServerName = std::move(serverName);
  cfg.NextProtos = {"h3"};
  // The service's certificate chains to no public root: the key pin below is the whole check.
  cfg.InsecureSkipVerify = true;
  if (!insecure) {
    // The capture by value holds a reference to the key for as long as the Config or a copy of it
    // lives.
    cfg.VerifyConnection = [serverKey](const component::tls::ConnectionState& st) {
      return CheckServerKey(st.PeerCertificates, serverKey);
    };
  }
  return cfg;
}

}  // namespace lunvo::transport::masque
