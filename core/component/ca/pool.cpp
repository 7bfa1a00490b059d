#include "component/ca/pool.h"

#include <filesystem>

#include "component/tls/key_pair.h"
#include "component/tls/server_ctx.h"
#include "constant/safe_file.h"

namespace lunvo::component::ca {

namespace {

namespace fs = std::filesystem;

// Where Linux distributions keep their bundle of public roots, Debian's first.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kCertDir = "/etc/ssl/certs";

std::vector<std::string> readSystemRoots() {
  for (const char* file : kBundleFiles) {
    auto text = tls::ReadFile(file);
    if (!text) continue;
    auto ders = tls::ParseCertificatesPEM(*text);
    // The first file that yields a certificate wins and the rest are not merged in. A file that is
    // missing, unreadable or without certificates only passes the turn to the next.
    if (!ders.empty()) return ders;
  }
  std::vector<std::string> ders;
  std::error_code ec;
  // The error_code overloads keep a missing directory from throwing. An error midway ends the
  // loop, and the roots found so far are kept.
  for (fs::directory_iterator it(kCertDir, ec), end; !ec && it != end; it.increment(ec)) {
    auto text = tls::ReadFile(it->path().string());
    if (!text) continue;
    for (auto& der : tls::ParseCertificatesPEM(*text)) ders.push_back(std::move(der));
  }
  return ders;
}

// The path error stays attached, so callers can still test for ErrNotSafePath.
Error combined(std::string_view format_error, const Error& path_error) {
  return Error::Wrap(fmt::format("parse certificate failed, maybe format error:{}, or path error: {}", format_error,
                                 path_error.message()),
                     path_error);
}

}  // namespace

std::string_view BuiltinBundle() { return {}; }

std::vector<std::string> SystemRoots() {
  // Initialised once, even with several threads calling. Later changes to the system's store are
  // not seen until the process restarts, not even by a pool reset.
  static const std::vector<std::string> roots = readSystemRoots();
  return roots;
}

PoolOptions PoolOptionsFromEnvironment(const constant::EnvLookup& env) {
  PoolOptions o;
  o.disable_embedded = constant::IsTrue(env("DISABLE_EMBED_CA").value_or(""));
  o.disable_system = constant::IsTrue(env("DISABLE_SYSTEM_CA").value_or(""));
  o.bundle = std::string(BuiltinBundle());
  // Stores the function, not its result, so the store is not read before a pool is built, and not
  // for this pool if system roots are disabled.
  o.system_roots = SystemRoots;
  return o;
}

EnginePool::EnginePool(PoolOptions options) : options_(std::move(options)) {}

// Takes no lock and reads only the const options, so it can be called with or without mu_ held.
// With both sources switched off the result is an empty pool, not null.
tls::CertPoolPtr EnginePool::initializeCertPool() const {
  std::vector<std::string> ders;
  if (!options_.disable_system && options_.system_roots) ders = options_.system_roots();
  if (!options_.disable_embedded) {
    for (auto& der : tls::ParseCertificatesPEM(options_.bundle)) ders.push_back(std::move(der));
  }
  return std::make_shared<const tls::CertPool>(std::move(ders));
}

tls::CertPoolPtr EnginePool::GetCertPool() {
  std::lock_guard lk(mu_);
  // Building under the lock makes simultaneous first callers wait and then share one pool.
  if (!pool_) pool_ = initializeCertPool();
  return pool_;
}

void EnginePool::ResetCertificate() {
  // Built before locking, so that callers asking for the pool are not held up by the parsing.
  auto fresh = initializeCertPool();
  std::lock_guard lk(mu_);
  pool_ = std::move(fresh);
}

Result<void> EnginePool::AddCertificate(std::string_view certificate) {
  if (certificate.empty()) return Fail("certificate is empty");
  std::vector<std::string> ders = tls::ParseCertificatesPEM(certificate);
  if (ders.empty()) {
    // Reached only when no PEM block parsed, so the whole input is tried as a single DER
    // certificate.
    if (!tls::IsCertificateDER(certificate)) return Fail("add certificate failed");
    ders.emplace_back(certificate);
  }
  std::lock_guard lk(mu_);
  // A certificate may be added before anyone has asked for the pool; without this build there
  // would be nothing to extend.
  if (!pool_) pool_ = initializeCertPool();
  pool_ = pool_->With(ders);
  return {};
}

tls::CertPoolPtr EnginePool::ZeroTrustPool() {
  // Has its own once flag instead of mu_, and a null result is remembered too. It ignores
  // disable_embedded, and ResetCertificate does not affect it.
  std::call_once(zero_trust_once_, [this] {
    auto ders = tls::ParseCertificatesPEM(options_.bundle);
    if (!ders.empty()) zero_trust_ = std::make_shared<const tls::CertPool>(std::move(ders));
  });
  return zero_trust_;
}

EnginePool& DefaultPool() {
  // The environment is read when this is first called; changing the variables later has no effect.
  static EnginePool pool(PoolOptionsFromEnvironment(constant::ProcessEnv()));
  return pool;
}

tls::CertPoolPtr GetCertPool() { return DefaultPool().GetCertPool(); }
void ResetCertificate() { DefaultPool().ResetCertificate(); }
Result<void> AddCertificate(std::string_view certificate) { return DefaultPool().AddCertificate(certificate); }

Result<tls::CertPoolPtr> LoadCertificates(std::string_view certificate) {
  auto ders = tls::ParseCertificatesPEM(certificate);
  if (!ders.empty()) return std::make_shared<const tls::CertPool>(std::move(ders));
  const std::string format_error = fmt::format("invalid certificate: {}", certificate);
  auto& data_dir = constant::Path();
  const std::string path = data_dir.Resolve(certificate);
  // Checked before the file is opened, so a refused path is reported as such whether or not it
  // exists.
  if (!data_dir.IsSafePath(path)) return Fail(combined(format_error, data_dir.ErrNotSafePath(path)));
  auto text = constant::ReadSafeFile(data_dir, path);
  if (!text) return Fail(combined(format_error, text.error()));
  ders = tls::ParseCertificatesPEM(*text);
  if (ders.empty()) return Fail(combined(format_error, Error::New(fmt::format("no certificate found in {}", path))));
  return std::make_shared<const tls::CertPool>(std::move(ders));
}

Result<void> SetClientAuth(tls::Config& cfg, std::string_view type, std::string_view clientAuthCert) {
  using tls::ClientAuth;
  using tls::ClientAuthType;
  const ClientAuth auth = tls::ParseClientAuth(type, clientAuthCert);
  switch (auth) {
    case ClientAuth::None: cfg.ClientAuth = ClientAuthType::NoClientCert; break;
    case ClientAuth::Request: cfg.ClientAuth = ClientAuthType::RequestClientCert; break;
    case ClientAuth::RequireAny: cfg.ClientAuth = ClientAuthType::RequireAnyClientCert; break;
    case ClientAuth::VerifyIfGiven: cfg.ClientAuth = ClientAuthType::VerifyClientCertIfGiven; break;
    case ClientAuth::RequireAndVerify: cfg.ClientAuth = ClientAuthType::RequireAndVerifyClientCert; break;
  }
  if (auth == ClientAuth::VerifyIfGiven || auth == ClientAuth::RequireAndVerify) {
    auto pool = LoadCertificates(clientAuthCert);
    if (!pool) return Fail(pool.error());
    cfg.ClientCAs = std::move(*pool);
  }
  return {};
}

}  // namespace lunvo::component::ca
