// The controller's listener slots: one server each for TCP, TLS and the Unix socket (and the
// named pipe's refusal), closed and refilled by ReCreateServer, with the addresses they bound.

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <boost/asio/local/stream_protocol.hpp>

#include "component/ca/key_pair_loader.h"
#include "component/ca/pool.h"
#include "common/base/netip.h"
#include "component/loopback/detector.h"
#include "constant/path.h"
#include "hub/route/server.h"
#include "log/log.h"

namespace lunvo::hub::route {
namespace {

struct Slots {
  std::mutex recreate;  // serialises ReCreateServer
  std::mutex mu;        // guards the slots
  std::shared_ptr<Server> tcp, tls, unix;
  std::string tcpAddr, tlsAddr, unixPath;
};
Slots& slots() {
  static Slots s;
  return s;
}

Result<asio::ip::tcp::endpoint> tcpEndpoint(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  std::string host = hp->host;
  if (host == "localhost") host = "127.0.0.1";
  int port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc{} || p != hp->port.data() + hp->port.size() || port < 0 || port > 65535)
    return std::unexpected(Error::New(fmt::format("listen tcp: lookup port {}: invalid port", hp->port)));
  asio::ip::address ip = asio::ip::address_v4::any();
  if (!host.empty()) {
    error_code e;
    ip = asio::ip::make_address(host, e);
    if (e) return std::unexpected(Error::New(fmt::format("listen tcp: {} is not an IP address", host)));
  }
  return asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(port));
}

Result<void> openAcceptor(Acceptor& acc, const generic_stream::endpoint& ep, bool reuse) {
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec && reuse) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
    return std::unexpected(FromErrorCode(ec));
  }
  return {};
}

// Opens server's acceptor on a TCP address ("host:port") and logs where it listens; the bound
// address, or none once the failure is logged. kind is "" or " tls", as the log lines name it.
std::optional<std::string> listenOnTcp(Server& server, const std::string& addr, std::string_view kind) {
  auto ep = tcpEndpoint(addr);
  Result<void> r = ep ? openAcceptor(server.acceptor(), generic_stream::endpoint(*ep), true)
                      : Result<void>(std::unexpected(ep.error()));
  if (!r) {
    log::Errorln("External controller{} listen error: {}", kind, r.error().message());
    return std::nullopt;
  }
  error_code ec;
  auto local = server.acceptor().local_endpoint(ec);
  asio::ip::tcp::endpoint tep;
  std::memcpy(tep.data(), local.data(), std::min<size_t>(local.size(), sizeof(sockaddr_in6)));
  std::string actual = JoinHostPort(tep.address().to_string(), tep.port());
  server.HoldOwnPort(component::loopback::RegisterOwnPort(AddrPort::FromAsio(tep)));
  log::Infoln("RESTful API{} listening at: {}", kind, actual);
  return actual;
}

void startTCP(const Config& cfg) {
  auto& s = slots();
  std::shared_ptr<Server> old;
  {
    std::lock_guard lk(s.mu);
    old = std::exchange(s.tcp, nullptr);
    s.tcpAddr.clear();
  }
  if (old) old->Close();
  if (cfg.Addr.empty()) return;
  auto server = NewServer(DefaultRuntime().executor(), buildRouter(cfg));
  auto actual = listenOnTcp(*server, cfg.Addr, "");
  if (!actual) return;
  server->Start();
  std::lock_guard lk(s.mu);
  s.tcp = server;
  s.tcpAddr = *actual;
}

// Makes dir (with its parents) or takes the existing one: it must belong to this process's
// user and is then made 0700. A folder of another user, or one shared on purpose (sticky,
// like /tmp), is refused.
Result<void> privateSocketFolder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) return Fail("the socket path has no folder");
  std::error_code fec;
  if (!fs::exists(dir, fec)) {
    fs::create_directories(dir, fec);
    if (fec) return Fail(SysError("mkdir " + dir.string(), fec.value()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a folder", dir.string());
  if (st.st_uid != ::geteuid()) return Failf("{} belongs to another user", dir.string());
  if (st.st_mode & S_ISVTX) return Failf("{} is a shared folder", dir.string());
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Fail(SysError("chmod " + dir.string(), errno));
  return {};
}

void startUnix(const Config& cfg) {
  namespace fs = std::filesystem;
  auto& s = slots();
  std::shared_ptr<Server> old;
  {
    std::lock_guard lk(s.mu);
    old = std::exchange(s.unix, nullptr);
    s.unixPath.clear();
  }
  if (old) old->Close();
  if (cfg.UnixAddr.empty()) return;
  const std::string path = constant::Path().Resolve(cfg.UnixAddr);
  const fs::path dir = fs::path(path).parent_path();
  // Only the owner may reach the socket's folder, so the socket is never reachable by others,
  // not even between its bind and its chmod.
  if (auto r = privateSocketFolder(dir); !r) {
    log::Errorln("External controller unix listen error: {}", r.error().message());
    return;
  }
  ::unlink(path.c_str());
  auto server = NewServer(DefaultRuntime().executor(), buildRouter(cfg));
  server->MarkUnix();
  asio::local::stream_protocol::endpoint lep(path);
  auto r = openAcceptor(server->acceptor(), generic_stream::endpoint(lep), false);
  if (r && ::chmod(path.c_str(), 0600) != 0) r = Result<void>(std::unexpected(SysError("chmod", errno)));
  if (!r) {
    log::Errorln("External controller unix listen error: {}", r.error().message());
    return;
  }
  log::Infoln("RESTful API unix listening at: {}", path);
  server->Start();
  std::lock_guard lk(s.mu);
  s.unix = server;
  s.unixPath = path;
}

// What a TLS server's handshakes read: the certificate source and the client CA pool.
struct TlsState {
  component::ca::KeyPairGetter getter;
  component::tls::CertPoolPtr clientCAs;
};

// Installs the current certificate for each handshake, so a renewed file is picked up.
int certForHandshake(SSL* ssl, void* arg) {
  auto* st = static_cast<TlsState*>(arg);
  auto cert = st->getter();
  if (!cert || !*cert || (*cert)->Chain.empty()) return 0;
  const auto& leaf = (*cert)->Chain.front();
  if (SSL_use_certificate_ASN1(ssl, reinterpret_cast<const unsigned char*>(leaf.data()), static_cast<int>(leaf.size())) != 1)
    return 0;
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < (*cert)->Chain.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>((*cert)->Chain[i].data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>((*cert)->Chain[i].size()));
    if (!x) return 0;
    SSL_add0_chain_cert(ssl, x);
  }
  const auto* kp = reinterpret_cast<const unsigned char*>((*cert)->PrivateKey.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>((*cert)->PrivateKey.size()));
  if (!key) return 0;
  const int ok = SSL_use_PrivateKey(ssl, key);
  EVP_PKEY_free(key);
  return ok == 1 ? 1 : 0;
}

// "h2" is preferred, then "http/1.1"; a client offering neither goes on without ALPN.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kOurs[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOurs, sizeof kOurs, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

Result<std::pair<std::shared_ptr<asio::ssl::context>, std::shared_ptr<TlsState>>> tlsContext(const Config& cfg) {
  auto state = std::make_shared<TlsState>();
  auto getter = component::ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!getter) return std::unexpected(getter.error());
  state->getter = std::move(*getter);
  std::string mode = cfg.ClientAuthType;
  if (mode != "request" && mode != "require-any" && mode != "verify-if-given" && mode != "require-and-verify")
    mode = cfg.ClientAuthCert.empty() ? "" : "require-and-verify";
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  SSL_CTX* native = ctx->native_handle();
  // With a client-certificate policy (SSL_VERIFY_PEER), OpenSSL refuses to resume a session of a
  // context without a session id context: the returning client gets a fatal alert instead of a
  // new full handshake. Sessions and tickets are this context's own, so one fixed id is enough.
  static constexpr unsigned char kSessionIdContext[] = "lunvo-controller";
  SSL_CTX_set_session_id_context(native, kSessionIdContext, sizeof kSessionIdContext - 1);
  SSL_CTX_set_cert_cb(native, certForHandshake, state.get());
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
  if (mode == "verify-if-given" || mode == "require-and-verify") {
    auto pool = component::ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return std::unexpected(pool.error());
    state->clientCAs = *pool;
    SSL_CTX_set1_verify_cert_store(native, state->clientCAs->Store());
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | (mode == "require-and-verify" ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
  } else if (mode == "request") {
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, acceptAnyCertificate);
  } else if (mode == "require-any") {
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
  } else {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  }
  return std::make_pair(ctx, state);
}

void startTLS(const Config& cfg) {
  auto& s = slots();
  std::shared_ptr<Server> old;
  {
    std::lock_guard lk(s.mu);
    old = std::exchange(s.tls, nullptr);
    s.tlsAddr.clear();
  }
  if (old) old->Close();
  if (cfg.TLSAddr.empty()) return;
  auto tls = tlsContext(cfg);
  if (!tls) {
    log::Errorln("External controller tls listen error: {}", tls.error().message());
    return;
  }
  if (!cfg.EchKey.empty()) {
    // Our TLS layer does not serve Encrypted Client Hello yet: refuse rather than serve
    // without the protection the configuration asked for.
    log::Errorln("External controller tls serve error: {}", "ECH keys are not supported by this build's TLS server");
    return;
  }
  auto server = NewServer(DefaultRuntime().executor(), buildRouter(cfg), tls->first);
  server->Keep(tls->second);
  auto actual = listenOnTcp(*server, cfg.TLSAddr, " tls");
  if (!actual) return;
  server->Start();
  std::lock_guard lk(s.mu);
  s.tls = server;
  s.tlsAddr = *actual;
}

void startPipe(const Config& cfg) {
  if (cfg.PipeAddr.empty()) return;
  static constexpr std::string_view kPrefix = R"(\\.\pipe\)";
  if (!cfg.PipeAddr.starts_with(kPrefix)) {
    log::Errorln("External controller pipe listen error: windows namedpipe must start with \"{}\"", kPrefix);
    return;
  }
  log::Errorln("External controller pipe listen error: {}", "not supported on this platform");
}

}  // namespace

Config FromOptions(const ControllerOptions& o) {
  Config c;
  c.Addr = o.Addr;
  c.TLSAddr = o.TLSAddr;
  c.UnixAddr = o.UnixAddr;
  c.PipeAddr = o.PipeAddr;
  c.Secret = o.Secret;
  c.Certificate = o.Certificate;
  c.PrivateKey = o.PrivateKey;
  c.ClientAuthType = o.ClientAuthType;
  c.ClientAuthCert = o.ClientAuthCert;
  c.EchKey = o.EchKey;
  c.DohServer = o.DohServer;
  c.IsDebug = o.IsDebug;
  c.Cors.AllowOrigins = o.AllowOrigins;
  c.Cors.AllowPrivateNetwork = o.AllowPrivateNetwork;
  return c;
}

void Install(std::shared_ptr<Engine> engine) {
  SetEngine(engine);
  SetControllerStarter([](const ControllerOptions& o, const std::string& ui) {
    if (!ui.empty()) SetUIPath(ui);
    ReCreateServer(FromOptions(o));
  });
}

void ReCreateServer(const Config& cfg) {
  // One call at a time: each kind's slot is closed and refilled without a second call racing.
  std::lock_guard lk(slots().recreate);
  startTCP(cfg);
  startTLS(cfg);
  startUnix(cfg);
  startPipe(cfg);
}

std::string TCPAddress() {
  std::lock_guard lk(slots().mu);
  return slots().tcpAddr;
}
std::string TLSAddress() {
  std::lock_guard lk(slots().mu);
  return slots().tlsAddr;
}
std::string UnixPath() {
  std::lock_guard lk(slots().mu);
  return slots().unixPath;
}

}  // namespace lunvo::hub::route
