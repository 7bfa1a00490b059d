#include "component/ca/config.h"

#include "component/ca/fingerprint.h"
#include "component/ca/key_pair_loader.h"
#include "component/ca/pool.h"
#include "ntp/clock.h"

namespace lunvo::component::ca {

Result<tls::Config> GetTLSConfig(Option option) {
  tls::Config cfg = option.TLSConfig ? std::move(*option.TLSConfig) : tls::Config{};
  cfg.Time = ntp::Now;

  if (option.ZeroTrust) {
    auto zero_trust = DefaultPool().ZeroTrustPool();
    cfg.RootCAs = zero_trust ? std::move(zero_trust) : std::make_shared<const tls::CertPool>();
    cfg.GetRootCAs = nullptr;
  } else {
    // Outbounds are built with their profile and kept, while the profile's custom CAs enter the
    // pool only afterwards: each handshake asks for the pool of its own moment.
    cfg.RootCAs = GetCertPool();
    cfg.GetRootCAs = [] { return GetCertPool(); };
  }

  if (!option.Fingerprint.empty()) {
    auto verifier = NewFingerprintVerifier(option.Fingerprint, cfg.Time);
    if (!verifier) return Fail(verifier.error());
    // The pin decides alone: the stack's own chain and name checks are off.
    cfg.VerifyConnection = [verify = std::move(*verifier)](const tls::ConnectionState& st) -> Result<void> {
      return verify(st.PeerCertificates, st.ServerName);
    };
    cfg.InsecureSkipVerify = true;
  }

  if (!option.Certificate.empty() || !option.PrivateKey.empty()) {
    auto getter = NewTLSKeyPairLoader(option.Certificate, option.PrivateKey);
    if (!getter) return Fail(getter.error());
    cfg.GetClientCertificate = [get = std::move(*getter)](const tls::CertificateRequestInfo&) { return get(); };
  }
  return cfg;
}

}  // namespace lunvo::component::ca
