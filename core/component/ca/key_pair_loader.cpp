/*
 * Turns two texts into a getter for a TLS certificate, trying them as PEM first and as file paths
 * second, and can generate a self-signed pair itself. A pair from text is captured in the getter
 * and stays fixed. A pair from files lives in a FileKeyPair that a watcher refreshes, readers and
 * reloads meeting at its lock. The getter owns that state and the state owns the watcher, so
 * dropping the last copy of the getter ends the watch.
 */
#include "component/ca/key_pair_loader.h"

#include <memory>
#include <shared_mutex>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "component/ca/file_watcher.h"
#include "component/ca/fingerprint.h"
#include "component/tls/key_pair.h"
#include "component/tls/pem.h"
#include "constant/path.h"
#include "constant/safe_file.h"

namespace lunvo::component::ca {

namespace {

// Both files read under the safe-path rule: a link out of the allowed roots is refused before
// anything of what it leads to is read.
Result<tls::Certificate> loadPairFiles(const std::string& cert_path, const std::string& key_path) {
  const auto& data_dir = constant::Path();
  auto cert = constant::ReadSafeFile(data_dir, cert_path);
  if (!cert) return Fail(cert.error());
  auto key = constant::ReadSafeFile(data_dir, key_path);
  if (!key) return Fail(key.error());
  // The two reads are separate, so a renewal in progress can yield a new certificate with an old
  // key; such a pair is refused here as a mismatch.
  return tls::X509KeyPair(*cert, *key);
}

// A pair loaded from two files and replaced whenever they change into another valid pair.
struct FileKeyPair {
  std::string cert_path;
  std::string key_path;
  std::function<void(const Error&)> on_reload;
  mutable std::shared_mutex mu;
  tls::CertificatePtr current;  // guarded by mu
  // Declared last so that it is destroyed first, while the fields its callback uses still exist.
  std::unique_ptr<FileWatcher> watcher;

  // Returns a copy of the pointer, so a caller keeps its certificate even if a reload replaces it
  // right after.
  tls::CertificatePtr get() const {
    std::shared_lock lk(mu);
    return current;
  }

  // Reading and parsing happen before the lock is taken, so readers wait only for a pointer swap.
  // On failure `current` is left alone.
  void reload() {
    auto pair = loadPairFiles(cert_path, key_path);
    if (pair) {
      auto fresh = std::make_shared<const tls::Certificate>(std::move(*pair));
      std::unique_lock lk(mu);
      current = std::move(fresh);
    }
    // The lock is already released here, so the hook may call the getter without deadlock, and it
    // sees the new pair.
    if (on_reload) on_reload(pair ? Error() : pair.error());
  }
};

// Copies the bytes so that the caller can free OpenSSL's buffer. A zero or negative length, the
// sign of a failed encoding, becomes an empty string.
std::string der(const unsigned char* data, int len) {
  return len > 0 ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)) : std::string();
}

}  // namespace

Result<KeyPairGetter> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key,
                                          const KeyPairLoaderOptions& options) {
  std::string cert_text(certificate);
  std::string key_text(private_key);
  // Only two empty texts ask for a generated pair; a single empty one goes on to be parsed with
  // the other.
  if (cert_text.empty() && key_text.empty()) {
    auto random = NewRandomTLSKeyPair("rsa");
    if (!random) return Fail(random.error());
    cert_text = std::move(random->CertificatePEM);
    key_text = std::move(random->PrivateKeyPEM);
  }

  auto pair = tls::X509KeyPair(cert_text, key_text);
  if (pair) {
    auto fixed = std::make_shared<const tls::Certificate>(std::move(*pair));
    return KeyPairGetter([fixed]() -> Result<tls::CertificatePtr> { return fixed; });
  }

  const auto& data_dir = constant::Path();
  const std::string cert_path = data_dir.Resolve(cert_text);
  const std::string key_path = data_dir.Resolve(key_text);
  Error path_error;
  // A placeholder: it is either overwritten by the load or left behind when a refused path returns
  // below.
  Result<tls::Certificate> loaded = Fail("not loaded");
  if (!data_dir.IsSafePath(cert_path)) {
    path_error = data_dir.ErrNotSafePath(cert_path);
  } else if (!data_dir.IsSafePath(key_path)) {
    path_error = data_dir.ErrNotSafePath(key_path);
  } else {
    loaded = loadPairFiles(cert_path, key_path);
    if (!loaded) path_error = loaded.error();
  }
  // The message carries both errors because the code cannot tell whether text or a path was meant.
  // Wrapping path_error lets callers still test for its kind.
  if (path_error) {
    return Fail(Error::Wrap(fmt::format("parse certificate failed, maybe format error:{}, or path error: {}",
                                        pair.error().message(), path_error.message()),
                            path_error));
  }

  // Everything reload() reads without the lock is filled in before the watcher starts, as the
  // callback may run from then on.
  auto state = std::make_shared<FileKeyPair>();
  state->cert_path = cert_path;
  state->key_path = key_path;
  state->on_reload = options.on_reload;
  state->current = std::make_shared<const tls::Certificate>(std::move(*loaded));
  // A strong pointer in the callback would close a cycle from state to watcher to callback and
  // back, and nothing would ever be freed.
  std::weak_ptr<FileKeyPair> weak = state;
  FileWatcher::Options watch;
  watch.settle = options.settle;
  // Without a watcher the pair simply stays as loaded.
  if (auto watcher = FileWatcher::Start({cert_path, key_path}, [weak] {
        if (auto s = weak.lock()) s->reload();
      }, watch)) {
    state->watcher = std::move(*watcher);
  }
  return KeyPairGetter([state]() -> Result<tls::CertificatePtr> { return state->get(); });
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view kind) {
  EVP_PKEY* key = nullptr;
  const EVP_MD* md = EVP_sha256();
  if (kind == "ed25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // OpenSSL requires a null digest for this key type.
    md = nullptr;  // Ed25519 signs the message itself
  } else if (kind == "p256") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (kind == "p384") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    md = EVP_sha384();
  } else {
    // The function is variadic and reads the RSA size as a size_t, so a plain int would have the
    // wrong type.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  }
  if (!key) return Fail("key generation failed");

  X509* x = X509_new();
  std::time_t now = std::chrono::system_clock::to_time_t(ProcessClock().Wall());
  constexpr long kYear = 365L * 24 * 3600;
  // Version numbers count from zero, so 2 means X.509 v3. The chain stops at the first failure, a
  // null x included. The issuer is copied from the still empty subject, which makes both names
  // equal.
  bool ok = x && X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(x), 0, -kYear, &now) &&
            X509_time_adj_ex(X509_getm_notAfter(x), 0, kYear, &now) &&
            X509_set_issuer_name(x, X509_get_subject_name(x)) == 1 && X509_set_pubkey(x, key) == 1;
  // Signing comes last because the signature covers the fields set above. The result is the
  // signature's length, or 0 on failure.
  if (ok) ok = X509_sign(x, key, md) > 0;

  Result<RandomKeyPair> result = Fail("certificate signing failed");
  if (ok) {
    // i2d_* sets the pointer it is given: call it before reading that pointer (the order in
    // which a call's arguments are evaluated is unspecified).
    unsigned char* cert_der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, and it must be released with
    // OPENSSL_free.
    const int cert_len = i2d_X509(x, &cert_der);
    const std::string cert = der(cert_der, cert_len);
    OPENSSL_free(cert_der);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* key_der = nullptr;
    const int key_len = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &key_der) : 0;
    const std::string pkcs8 = der(key_der, key_len);
    OPENSSL_free(key_der);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (cert.empty() || pkcs8.empty()) {
      result = Fail("key encoding failed");
    } else {
      // The fingerprint is taken over the DER bytes, not the PEM text, so it can be used directly
      // as a pin.
      result = RandomKeyPair{tls::PemEncode("CERTIFICATE", cert), tls::PemEncode("PRIVATE KEY", pkcs8),
                             CalculateFingerprint(cert)};
    }
  }
  // Reached on success and on failure alike; X509_free accepts the null left by a failed X509_new.
  X509_free(x);
  EVP_PKEY_free(key);
  return result;
}

}  // namespace lunvo::component::ca
