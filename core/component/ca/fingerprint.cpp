/*
 * Pins a TLS connection to the SHA-256 of one certificate. NewFingerprintVerifier decodes the pin
 * once and returns a function that hashes the presented certificates in order and stops at the
 * first match. A match on the leaf ends the check, while a match further up makes that certificate
 * the sole anchor for an OpenSSL chain check with name and time.
 */
#include "component/ca/fingerprint.h"

#include <arpa/inet.h>

#include <array>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/utils/hex.h"

namespace lunvo::component::ca {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Exact match, case included: "chrome" is caught here, while "Chrome" goes on to hex decoding and
// fails there.
bool isClientHelloName(std::string_view pin) {
  static constexpr std::string_view kNames[] = {"qq",     "360",    "ios",    "edge",    "chrome",
                                                "random", "safari", "android", "firefox", "randomized"};
  for (auto n : kNames) {
    if (pin == n) return true;
  }
  return false;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it works on a local copy; on malformed data it
  // returns null, which verifyUpTo tests for.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The leaf must chain to certs[matched] through certs[1..matched], for the name, at the time.
Result<void> verifyUpTo(std::span<const std::string> certs, size_t matched, std::string_view server_name,
                        WallTime now) {
  std::vector<X509Ptr> parsed;
  for (size_t i = 0; i <= matched; ++i) {
    parsed.push_back(parse(certs[i]));
    if (!parsed.back()) return Fail("x509: malformed certificate");
  }
  X509_STORE* store = X509_STORE_new();
  // Only the pinned certificate is trusted; the store takes its own reference, so parsed can still
  // free its own.
  X509_STORE_add_cert(store, parsed[matched].get());
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  // sk_X509_push takes no reference, so parsed must outlive the stack. With matched = 2 this
  // offers certificates 1 and 2; those past the match are left out.
  for (size_t i = 1; i <= matched; ++i) sk_X509_push(intermediates, parsed[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Result<void> result;
  if (!ctx || X509_STORE_CTX_init(ctx, store, parsed[0].get(), intermediates) != 1) {
    result = Fail("x509: cannot check the certificate chain");
  } else {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // The pinned certificate is the anchor even though it is not self-signed.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
    const std::string name(server_name);
    if (!name.empty()) {
      if (isIPLiteral(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // A length of 0 makes OpenSSL measure the name up to its NUL, which is why the view was
        // copied into a std::string.
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
      }
    }
    if (X509_verify_cert(ctx) != 1) {
      result = Failf("x509: {}", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    }
  }
  // The context refers to the store and the stack, so it is freed before them.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(intermediates);  // the certificates themselves belong to `parsed`
  X509_STORE_free(store);
  return result;
}

}  // namespace

std::string CalculateFingerprint(std::string_view der) { return common::utils::HexEncode(sha256(der)); }

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view pin, std::function<WallTime()> time) {
  if (isClientHelloName(pin)) {
    return Fail(
        "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
        "`client-fingerprint`");
  }
  std::string cleaned(pin);
  // Colons go before decoding, so AB:CD and ABCD are read alike; 64 hex digits must remain to give
  // the 32 bytes checked below.
  std::erase(cleaned, ':');
  auto bytes = common::utils::HexDecode(trimSpace(cleaned));
  if (!bytes) return Fail(Errorf("fingerprint string decode error: hex: %w", bytes.error()));
  if (bytes->size() != 32) return Fail("fingerprint string length error,need sha256 fingerprint");
  Digest want{};
  std::copy(bytes->begin(), bytes->end(), want.begin());

  // The closure owns copies of the digest and the clock, so it does not depend on the caller's pin
  // text. An empty certificate list falls through to the mismatch error.
  return FingerprintVerifier([want, time = std::move(time)](std::span<const std::string> certs,
                                                            std::string_view server_name) -> Result<void> {
    for (size_t i = 0; i < certs.size(); ++i) {
      if (sha256(certs[i]) != want) continue;
      if (i == 0) return {};  // the pinned leaf itself: nothing else is checked
      return verifyUpTo(certs, i, server_name, time ? time() : std::chrono::system_clock::now());
    }
    return Fail("certificate fingerprints do not match");
  });
}

}  // namespace lunvo::component::ca
