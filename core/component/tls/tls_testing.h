#pragma once
// Test support for TLS code: certificates issued on the fly, a temporary directory, an
// `openssl s_server` on loopback, and a blocking client that fetches one reply over TLS.
// Linked by tests only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "common/base/error.h"
#include "component/tls/config.h"

namespace lunvo::component::tls::tlstest {

struct Issued {
  std::string cert_pem;
  std::string key_pem;  // PKCS #8
  std::string der;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

struct CertOptions {
  std::string common_name;
  bool is_ca = false;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  // Validity relative to the system clock.
  std::chrono::seconds not_before = std::chrono::hours(-1);
  std::chrono::seconds not_after = std::chrono::hours(24 * 30);
  const Issued* issuer = nullptr;  // null: self-signed
};

// A P-256 certificate made as the options say.
Issued Issue(const CertOptions& o);
// A self-signed certificate with only a common name (a CA when is_ca).
Issued IssueSelfSigned(const std::string& common_name, bool is_ca = false);

// The key in its algorithm's own PEM form ("EC PRIVATE KEY" for P-256), not PKCS #8.
std::string TraditionalKeyPEM(EVP_PKEY* key);

// root -> intermediate -> leaf; the leaf is for "localhost" and 127.0.0.1.
struct Pki {
  Issued root;
  Issued intermediate;
  Issued leaf;
};
Pki MakePki(std::chrono::seconds leaf_not_before = std::chrono::hours(-1),
            std::chrono::seconds leaf_not_after = std::chrono::hours(24 * 30));

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir_; }
  // Writes content to name inside the directory (replacing it atomically) and gives its path.
  std::string Write(const std::string& name, const std::string& content) const;

private:
  std::string dir_;
};

// `openssl s_server -www` on 127.0.0.1, on the port it bound (it reports it); killed on
// destruction.
class OpenSslServer {
public:
  struct Options {
    std::string cert_file;
    std::string key_file;
    std::string chain_file;      // extra certificates sent after the leaf; may be empty
    std::string client_ca_file;  // non-empty: a client certificate issued by it is required
  };
  static Result<std::unique_ptr<OpenSslServer>> Start(const Options& options);
  ~OpenSslServer();
  uint16_t port() const { return port_; }

private:
  OpenSslServer(pid_t pid, int stdin_fd, uint16_t port, std::thread&& drain)
      : pid_(pid), stdin_fd_(stdin_fd), port_(port), drain_(std::move(drain)) {}
  pid_t pid_;
  int stdin_fd_;
  uint16_t port_;
  std::thread drain_;  // reads the server's output until it ends, so it never blocks on it
};

// Connects to 127.0.0.1:port with a context built from cfg, sends an HTTP/1.0 request and gives
// the first line of the reply; every step is bounded by a few seconds.
Result<std::string> FetchOverTls(const Config& cfg, uint16_t port);

}  // namespace lunvo::component::tls::tlstest
