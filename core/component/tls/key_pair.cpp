/*
 * Turns PEM text or PEM files into a Certificate whose chain is raw DER and whose key is PKCS #8
 * DER, whatever form the key came in. LoadX509KeyPair reads both files with ReadFile and hands
 * their text to X509KeyPair, which gathers the blocks, checks that the key belongs to the first
 * certificate and re-encodes it. Nothing is kept between calls.
 */
#include "component/tls/key_pair.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "component/tls/pem.h"

namespace lunvo::component::tls {

namespace {

std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out.push_back(' ');
    out += types[i];
  }
  return out + "]";
}

}  // namespace

Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  Certificate cert;
  std::vector<std::string> skipped;
  std::string_view rest = cert_pem;
  // PemDecode moves rest past the block it returns, so the loop walks the whole input; skipped
  // types serve only the error texts.
  while (auto block = PemDecode(rest, &rest)) {
    if (block->Type == "CERTIFICATE") {
      cert.Chain.push_back(std::move(block->Bytes));
    } else {
      skipped.push_back(block->Type);
    }
  }
  if (cert.Chain.empty()) {
    if (skipped.empty()) return Fail("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs "
          "may have been switched");
    }
    return Fail(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: " +
        typeList(skipped));
  }

  skipped.clear();
  std::optional<PemBlock> key_block;
  rest = key_pem;
  for (;;) {
    key_block = PemDecode(rest, &rest);
    if (!key_block) {
      if (skipped.empty()) return Fail("tls: failed to find any PEM data in key input");
      if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
        return Fail("tls: found a certificate rather than a key in the PEM for the private key");
      }
      return Fail(
          "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
          "blocks of the following types: " +
          typeList(skipped));
    }
    // The space before PRIVATE KEY admits types such as "EC PRIVATE KEY". An "EC PARAMETERS" block
    // ahead of the key is skipped, and whatever follows the first key is not read.
    if (key_block->Type == "PRIVATE KEY" || key_block->Type.ends_with(" PRIVATE KEY")) break;
    skipped.push_back(key_block->Type);
  }

  // d2i_X509 advances the pointer it is given, hence the separate p. Only the leaf is parsed; the
  // rest of the chain stays as bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(cert.Chain[0].data());
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(cert.Chain[0].size()));
  if (!leaf) return Fail("x509: malformed certificate");
  const auto* kp = reinterpret_cast<const unsigned char*>(key_block->Bytes.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_block->Bytes.size()));
  if (!key) {
    X509_free(leaf);
    return Fail("tls: failed to parse private key");
  }
  // EVP_PKEY_eq gives 1 for a match, 0 for different keys and -1 for different key types. The
  // leaf's public key is borrowed, so leaf is freed only after the comparison.
  const int match = EVP_PKEY_eq(X509_get0_pubkey(leaf), key);
  X509_free(leaf);
  Result<Certificate> result = Fail("tls: private key does not match public key");
  if (match == -1) result = Fail("tls: private key type does not match public key type");
  if (match == 1) {
    // Re-encoding gives the same bytes for the same key, whether it came as PKCS #8 or in a
    // traditional form.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* der = nullptr;
    const int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : -1;
    if (len > 0) {
      cert.PrivateKey.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
      result = std::move(cert);
    } else {
      result = Fail("tls: failed to encode private key");
    }
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  EVP_PKEY_free(key);
  return result;
}

Result<std::string> ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int err = errno;
    return Fail(Error::FromCode(fmt::format("open {}: {}", file, std::strerror(err)), ErrnoCode(err)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit on ss, not the bad bit on in, so it comes back as an empty
  // string.
  if (in.bad()) {
    const int err = errno;
    return Fail(Error::FromCode(fmt::format("read {}: {}", file, std::strerror(err)), ErrnoCode(err)));
  }
  return std::move(ss).str();
}

Result<Certificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadFile(cert_file);
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(key_file);
  if (!key) return Fail(key.error());
  return X509KeyPair(*cert, *key);
}

}  // namespace lunvo::component::tls
