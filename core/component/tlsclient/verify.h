#pragma once
// Checks of what the server proves: its certificate chain and name against a trust store at
// a given time, and its handshake signatures.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "component/tls/cert_pool.h"
#include "component/tlsclient/wire.h"

namespace lunvo::component::tlsclient {

// Verifies the presented chain (DER, leaf first) for server_name (a host name or an IP
// literal) at time now against roots (null: the operating system's roots). Gives the verified
// chain, leaf first and root last; fails with "tls: failed to verify certificate: x509: ...".
// leaf_key, when given, receives the leaf's public key (owned by the caller) on success.
[[nodiscard]] Result<std::vector<std::string>> VerifyChain(const std::vector<std::string>& presented,
                                                           const std::string& server_name, WallTime now,
                                                           const tls::CertPool* roots, EVP_PKEY** leaf_key = nullptr);

// The public key of a DER certificate (owned by the caller), or null.
EVP_PKEY* LeafPublicKey(const std::string& der);

// True when scheme (a TLS SignatureScheme) may be used with key in the given version.
bool SchemeFitsKey(uint16_t scheme, EVP_PKEY* key, bool tls13);
// Verifies sig over msg with scheme; false on any mismatch.
// Signs msg with scheme; nullopt on failure.
std::optional<Bytes> Sign(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> msg);
bool VerifySignature(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> msg, std::span<const uint8_t> sig);

}  // namespace lunvo::component::tlsclient
