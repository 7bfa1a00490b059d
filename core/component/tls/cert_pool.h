#pragma once
// A set of trusted certificates. Pools are immutable once made: a pool handed to a TLS
// configuration never changes under a running handshake; adding certificates makes a new pool.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace lunvo::component::tls {

class CertPool {
public:
  // Keeps the certificates in order, dropping duplicates. Callers pass parsed certificates
  // (ParseCertificatesPEM, IsCertificateDER).
  explicit CertPool(std::vector<std::string> ders = {});
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // A new pool with this pool's certificates followed by ders.
  std::shared_ptr<const CertPool> With(std::span<const std::string> ders) const;

  const std::vector<std::string>& DER() const { return ders_; }
  size_t Size() const { return ders_.size(); }
  bool Empty() const { return ders_.empty(); }
  bool Contains(std::string_view der) const;
  std::string PEM() const;

  // The pool as an OpenSSL trust store, made on first use and shared by every context built
  // from this pool. The caller takes its own reference (X509_STORE_up_ref) to keep it.
  X509_STORE* Store() const;

private:
  std::vector<std::string> ders_;
  mutable std::once_flag store_once_;
  mutable X509_STORE* store_ = nullptr;
};
using CertPoolPtr = std::shared_ptr<const CertPool>;

// The DER of every "CERTIFICATE" block without headers whose contents parse as a certificate;
// other blocks are skipped.
std::vector<std::string> ParseCertificatesPEM(std::string_view pem);
// True when the bytes are exactly one DER certificate.
bool IsCertificateDER(std::string_view der);

}  // namespace lunvo::component::tls
