#pragma once
// TLS for the commercial service's tunnel: the client proves itself with a certificate made
// from its own ECDSA key (the service enrols the key, not a certificate), and it trusts the
// server by its ECDSA public key alone, in place of a chain to a root.
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "common/base/error.h"
#include "component/tls/config.h"

namespace lunvo::transport::masque {

using EcKey = std::shared_ptr<EVP_PKEY>;

// A certificate of serial 0, valid from now for 24 hours, with empty subject and issuer, holding
// key's public half and signed by key: the chain of that one certificate, DER.
Result<std::vector<std::string>> GenerateCert(const EcKey& key);

// The client settings: a fresh certificate of clientKey (made now), serverName, ALPN "h3", the
// chain and name checks off, and unless insecure a check that every certificate the server
// presents holds serverKey. A certificate with another ECDSA key fails with "x509: no valid
// chains built: remote endpoint has a different public key than what we trust", one with a key
// of another algorithm with "x509: cannot verify signature: algorithm unimplemented"; the
// failures of one handshake are joined.
Result<component::tls::Config> PrepareTlsConfig(const EcKey& clientKey, const EcKey& serverKey,
                                                std::string serverName, bool insecure);

// The check installed by PrepareTlsConfig, on the certificates (DER) a server presented.
Result<void> CheckServerKey(const std::vector<std::string>& presented, const EcKey& serverKey);

// Keys as the service hands them out: a SEC 1 EC private key and a PKIX public key, DER.
// Failures carry OpenSSL's reason. ParsePublicKey takes any algorithm: IsEcdsaKey tells.
Result<EcKey> ParseEcPrivateKey(std::string_view der);
Result<EcKey> ParsePublicKey(std::string_view der);
bool IsEcdsaKey(const EcKey& key);

}  // namespace lunvo::transport::masque
