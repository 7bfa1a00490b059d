// The controller's listener slots: one server each for TCP, TLS and the Unix socket (and the
// named pipe's refusal), closed and refilled by ReCreateServer, with the addresses they bound.

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <boost/asio/local/stream_protocol.hpp>

#include "component/ca/key_pair_loader.h"
#include "component/ca/pool.h"
#include "component/ech/ech.h"
#include "component/http/tls_conn.h"
#include "component/tls/server_ctx.h"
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

std::mutex gCapabilityMu;
NetworkCapabilityReader gCapabilityReader;  // guarded by gCapabilityMu; empty: capget

// The process's own capability sets. A failed reading counts as holding them: the check then
// errs towards asking for a secret.
bool capgetNetworkCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  constexpr uint32_t kNetwork = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);
  return ((data[0].effective | data[0].permitted) & kNetwork) != 0;
}

// A TCP or TLS controller without a secret is reachable by every local user; a core that
// holds network capabilities must not hand them out so.
Result<void> secretNeeded(const Config& cfg, const std::string& addr) {
  if (!cfg.Secret.empty() || !HoldsNetworkCapabilities()) return {};
  return Failf("external controller on {} needs a secret: this core holds network capabilities", addr);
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
  if (auto allowed = secretNeeded(cfg, cfg.Addr); !allowed) {
    log::Errorln("External controller listen error: {}", allowed.error().message());
    return;
  }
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

// The TLS server settings of the controller: the certificate is read at every handshake (a
// renewed file is picked up), "h2" is preferred to "http/1.1", and the client-certificate
// policy is the configured one.
Result<component::tls::ServerOptions> tlsOptions(const Config& cfg) {
  auto getter = component::ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!getter) return std::unexpected(getter.error());
  component::tls::ServerOptions o;
  o.Certificate = std::move(*getter);
  o.Auth = component::tls::ParseClientAuth(cfg.ClientAuthType, cfg.ClientAuthCert);
  if (o.Auth == component::tls::ClientAuth::VerifyIfGiven || o.Auth == component::tls::ClientAuth::RequireAndVerify) {
    auto pool = component::ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return std::unexpected(pool.error());
    o.ClientCAs = *pool;
  }
  o.ALPN = {"h2", "http/1.1"};
  o.SessionIdContext = "lunvo-controller";
  return o;
}

// With ECH keys the handshakes go through the ECH front, which serves the hellos its keys open
// itself and hands every other one to the OpenSSL context it made.
Result<component::tlsserver::ECHServerPtr> echServer(const Config& cfg, component::tls::ServerOptions opts) {
  component::tls::Config keys;
  if (auto loaded = component::ech::LoadECHKey(cfg.EchKey, keys); !loaded) return Fail(loaded.error());
  return component::tlsserver::ECHServer::New(std::move(opts), std::move(keys.GetEncryptedClientHelloKeys));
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
  if (auto allowed = secretNeeded(cfg, cfg.TLSAddr); !allowed) {
    log::Errorln("External controller tls listen error: {}", allowed.error().message());
    return;
  }
  auto opts = tlsOptions(cfg);
  Result<component::http::ServerContextPtr> tls =
      opts ? component::http::NewTlsServerContext(*opts) : Result<component::http::ServerContextPtr>(Fail(opts.error()));
  if (!tls) {
    log::Errorln("External controller tls listen error: {}", tls.error().message());
    return;
  }
  component::tlsserver::ECHServerPtr ech;
  if (!cfg.EchKey.empty()) {
    auto made = echServer(cfg, *opts);
    if (!made) {
      log::Errorln("External controller tls serve error: {}", made.error().message());
      return;
    }
    ech = std::move(*made);
    tls = ech->Context();
  }
  auto server = NewServer(DefaultRuntime().executor(), buildRouter(cfg), *tls, std::move(ech));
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

void SetNetworkCapabilityReader(NetworkCapabilityReader reader) {
  std::lock_guard lk(gCapabilityMu);
  gCapabilityReader = std::move(reader);
}

bool HoldsNetworkCapabilities() {
  NetworkCapabilityReader reader;
  {
    std::lock_guard lk(gCapabilityMu);
    reader = gCapabilityReader;
  }
  return reader ? reader() : capgetNetworkCapabilities();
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
