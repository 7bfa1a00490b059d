#pragma once
// Completes the TLS client settings of everything in the engine that speaks TLS: the engine
// clock, the trusted roots, an optional certificate pin and an optional client certificate.

#include <optional>
#include <string>

#include "common/base/error.h"
#include "component/tls/config.h"

namespace lunvo::component::ca {

struct Option {
  std::optional<tls::Config> TLSConfig;  // the settings to complete; absent: fresh ones
  std::string Fingerprint;               // SHA-256 pin of a presented certificate; empty: none
  bool ZeroTrust = false;                // trust the built-in bundle only, never the engine pool
  std::string Certificate;               // client certificate: PEM text or a file path
  std::string PrivateKey;                // its key: PEM text or a file path
};

// The completed settings (the given ones are a value and stay untouched):
// - Time is the engine clock;
// - the roots are the engine pool as it is at each handshake (RootCAs holds the pool of the
//   call, GetRootCAs gives the current one), so settings kept from before a profile installs its
//   custom CAs trust them too; with ZeroTrust, the built-in bundle alone (GetRootCAs unset), and
//   with an empty bundle an empty pool: such connections trust no one and fail, rather than
//   falling back to the operating system's roots;
// - a pin replaces chain and name checks with VerifyConnection (InsecureSkipVerify on);
// - a certificate or key makes GetClientCertificate give the loaded pair (files are followed).
[[nodiscard]] Result<tls::Config> GetTLSConfig(Option option);

}  // namespace lunvo::component::ca
