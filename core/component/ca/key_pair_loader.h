#pragma once
// Certificates with their keys for TLS endpoints: from PEM text, from two files that are
// followed for changes (a renewed certificate is picked up without a restart; a broken file
// keeps what was loaded), or made on the spot as a self-signed pair.

#include <functional>
#include <string>
#include <string_view>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "component/tls/config.h"

namespace lunvo::component::ca {

// Gives the current certificate; never fails. A certificate once given is never changed: a
// reload installs a new one in its place. Holding the getter keeps the file watch alive.
using KeyPairGetter = std::function<Result<tls::CertificatePtr>()>;

struct KeyPairLoaderOptions {
  Duration settle = std::chrono::milliseconds(100);  // quiet time before a reload
  // Told about each reload from the files (absent error: installed). Tests use it to know
  // when a reload has happened; a failed reload is not reported otherwise.
  std::function<void(const Error&)> on_reload;
};

// Both texts empty: a fresh self-signed RSA pair. Otherwise the texts as PEM certificate chain
// and key, or else as two file paths resolved under the data directory (which must allow
// both). Fails with "parse certificate failed, maybe format error:<PEM error>, or path error:
// <path error>".
[[nodiscard]] Result<KeyPairGetter> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key,
                                                        const KeyPairLoaderOptions& options = {});

struct RandomKeyPair {
  std::string CertificatePEM;
  std::string PrivateKeyPEM;  // PKCS #8, "PRIVATE KEY"
  std::string Fingerprint;    // CalculateFingerprint of the certificate
};

// A self-signed certificate with serial 1, no names and no extensions, valid from 365 days
// before to 365 days after now, for a key of kind "ed25519", "p256", "p384" or (anything else)
// RSA 2048.
[[nodiscard]] Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view kind);

}  // namespace lunvo::component::ca
