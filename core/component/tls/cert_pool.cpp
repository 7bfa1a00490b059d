/*
 * Keeps certificates as DER strings, compared byte for byte, and turns them into PEM text or an
 * OpenSSL store on demand. The constructor drops duplicates, so With only joins two lists and
 * builds a new pool. Store parses the strings, once per pool.
 */
#include "component/tls/cert_pool.h"

#include <algorithm>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "component/tls/pem.h"

namespace lunvo::component::tls {

CertPool::CertPool(std::vector<std::string> ders) {
  ders_.reserve(ders.size());
  for (auto& d : ders) {
    if (!Contains(d)) ders_.push_back(std::move(d));
  }
}

// The pointer is still null when Store was never called, which X509_STORE_free accepts.
CertPool::~CertPool() { X509_STORE_free(store_); }

std::shared_ptr<const CertPool> CertPool::With(std::span<const std::string> ders) const {
  std::vector<std::string> all = ders_;
  all.insert(all.end(), ders.begin(), ders.end());
  return std::make_shared<const CertPool>(std::move(all));
}

bool CertPool::Contains(std::string_view der) const {
  return std::find(ders_.begin(), ders_.end(), der) != ders_.end();
}

std::string CertPool::PEM() const {
  std::string out;
  for (const auto& d : ders_) out += PemEncode("CERTIFICATE", d);
  return out;
}

X509_STORE* CertPool::Store() const {
  std::call_once(store_once_, [this] {
    store_ = X509_STORE_new();
    for (const auto& d : ders_) {
      const auto* p = reinterpret_cast<const unsigned char*>(d.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
      if (!x) continue;
      // The store takes its own reference, so ours is released right after.
      X509_STORE_add_cert(store_, x);
      X509_free(x);
    }
  });
  return store_;
}

bool IsCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return false;
  X509_free(x);
  // d2i_X509 has moved p just past the certificate, so p falls short of the end when extra bytes
  // follow it.
  return p == reinterpret_cast<const unsigned char*>(der.data() + der.size());
}

std::vector<std::string> ParseCertificatesPEM(std::string_view pem) {
  std::vector<std::string> out;
  std::string_view rest = pem;
  while (!rest.empty()) {
    auto block = PemDecode(rest, &rest);
    if (!block) break;
    if (block->Type != "CERTIFICATE" || !block->Headers.empty()) continue;
    if (IsCertificateDER(block->Bytes)) out.push_back(std::move(block->Bytes));
  }
  return out;
}

}  // namespace lunvo::component::tls
