#pragma once
// Certificate chains with their private keys, from PEM text or PEM files.

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "component/tls/config.h"

namespace lunvo::component::tls {

// Every "CERTIFICATE" block of cert_pem (leaf first) and the first "PRIVATE KEY" or "* PRIVATE
// KEY" block of key_pem (PKCS #8, PKCS #1 or SEC 1). The key must belong to the leaf.
Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
// The same from two files (read whole; the caller has already checked where they are).
Result<Certificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

// Reads a whole file; its error names the file.
Result<std::string> ReadFile(const std::string& file);

}  // namespace lunvo::component::tls
