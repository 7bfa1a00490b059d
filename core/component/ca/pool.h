#pragma once
// The engine's trust material: the pool of CAs every outbound TLS connection checks servers
// against (the operating system's roots, the built-in bundle and the configuration's custom
// CAs), and CA pools loaded for checking client certificates.
//
// A pool handed to a TLS configuration never changes: adding a CA installs an extended copy,
// so handshakes never race with AddCertificate. A profile's outbounds are built before the
// control plane resets the pool and adds the profile's custom CAs, so configurations completed
// by GetTLSConfig ask for the pool again at each handshake; a handshake under way keeps the pool
// it started with.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "component/tls/cert_pool.h"
#include "component/tls/config.h"
#include "constant/path.h"

namespace lunvo::component::ca {

struct PoolOptions {
  bool disable_system = false;    // DISABLE_SYSTEM_CA: leave the operating system's roots out
  bool disable_embedded = false;  // DISABLE_EMBED_CA: leave the built-in bundle out
  std::string bundle;             // the built-in bundle (PEM)
  // The operating system's roots as DER; an unreadable store gives none.
  std::function<std::vector<std::string>()> system_roots;
};

// The built-in bundle that comes with the program: empty (the operating system's store is the
// source of public roots).
std::string_view BuiltinBundle();
// The operating system's roots (Debian's ca-certificates bundle, or the first bundle file
// found among the usual places, else the certificates in /etc/ssl/certs), read once.
std::vector<std::string> SystemRoots();
// The switches as the engine starts them: "1", "t", "T", "TRUE", "true", "True" turn one on.
PoolOptions PoolOptionsFromEnvironment(const constant::EnvLookup& env);

class EnginePool {
public:
  explicit EnginePool(PoolOptions options);

  // The engine pool, built on first use.
  tls::CertPoolPtr GetCertPool();
  // Replaces the engine pool by a freshly built one (custom CAs dropped).
  void ResetCertificate();
  // Adds the CERTIFICATE blocks of a PEM text that parse, or else the text as one DER
  // certificate. Errors: "certificate is empty", "add certificate failed".
  Result<void> AddCertificate(std::string_view certificate);
  // The built-in bundle alone, computed once; null when the bundle holds no certificate.
  tls::CertPoolPtr ZeroTrustPool();

private:
  tls::CertPoolPtr initializeCertPool() const;

  const PoolOptions options_;
  std::mutex mu_;
  tls::CertPoolPtr pool_;  // guarded by mu_
  std::once_flag zero_trust_once_;
  tls::CertPoolPtr zero_trust_;
};

// The process-wide engine pool, with its switches read from the environment at first use.
EnginePool& DefaultPool();
tls::CertPoolPtr GetCertPool();
void ResetCertificate();
Result<void> AddCertificate(std::string_view certificate);

// A new pool from PEM text, or else from the PEM file it names (resolved under the data
// directory, which must allow it). Fails with "parse certificate failed, maybe format
// error:<format error>, or path error: <path error>"; a readable file without any certificate
// fails too, rather than giving a pool that trusts no one.
Result<tls::CertPoolPtr> LoadCertificates(std::string_view certificate);

// A TLS server's client-certificate policy from a listener's "client-auth-type" and
// "client-auth-cert" (tls::ParseClientAuth's rule), with the authorities of the policies that
// check a client's certificate loaded by LoadCertificates (its error is returned).
Result<void> SetClientAuth(tls::Config& cfg, std::string_view type, std::string_view clientAuthCert);

}  // namespace lunvo::component::ca
