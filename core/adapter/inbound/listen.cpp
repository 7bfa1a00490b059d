#include "adapter/inbound/listen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/base/netip.h"
#include "common/base/socket_conn.h"
#include "common/sockopt/socket_dialer.h"
#include "component/keepalive/keepalive.h"
#include "component/loopback/detector.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace lunvo::adapter::inbound {

namespace {

// The shared inbound listen configuration.
struct Settings {
  common::sockopt::ListenConfig platform;  // keep-alive and the control hook
  bool multipathTCP = true;                // the platform's default for listening sockets
  int backlog = 0;                         // 0: the system's maximum
  bool disableTFO = true;
  bool fallback = false;
};

struct Shared {
  std::shared_mutex mu;
  Settings s;  // guarded by mu
};

Shared& shared() {
  static Shared* sh = [] {
    auto* p = new Shared();  // process-wide, never destroyed
    // Keep-alive changes reach the listen configuration; registered once, for the process.
    (void)component::keepalive::KeepAliveSwitchCallback().Register([p](bool) {
      std::unique_lock lk(p->mu);
      component::keepalive::SetNetListenConfig(p->s.platform);
    });
    return p;
  }();
  return *sh;
}

Settings snapshot() {
  auto& sh = shared();
  std::shared_lock lk(sh.mu);
  return sh.s;
}

constexpr std::array<std::string_view, 9> kResolvedNetworks = {"ip",  "ip4",  "ip6",  "tcp", "tcp4",
                                                                "tcp6", "udp", "udp4", "udp6"};

bool ipv6Available() {
  static const bool ok = [] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return ok;
}

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

Result<void> setInt(int fd, int level, int opt, int value, const char* name) {
  if (::setsockopt(fd, level, opt, &value, sizeof(value)) != 0) return Fail(SysError(name, errno));
  return {};
}

// A listening TCP socket. Accept runs on the listener's serial executor; Close stops the socket
// at once (shutdown) and closes it there, which ends a waiting Accept with errors::NetClosed().
class tcpListener final : public NetListener {
public:
  struct State {
    State(asio::any_io_executor ex, asio::ip::tcp::acceptor&& a)
        : io(ex), serial(IsSerial(ex) ? ex : asio::any_io_executor(asio::make_strand(ex))), acc(serial) {
      error_code ec;
      auto proto = a.local_endpoint(ec).protocol();
      int fd = a.release(ec);
      if (!ec) {
        acc.assign(proto, fd, ec);
        if (ec) ::close(fd);
      }
    }
    asio::any_io_executor io;
    // Where the shared acceptor is used: the listener's executor when one thread runs it (the
    // control thread, an io thread), else a strand of it, since Accept and Close may be called
    // from any thread.
    asio::any_io_executor serial;
    asio::ip::tcp::acceptor acc;
    // One acceptor per io thread of the runtime, each on a duplicate of the listening descriptor
    // and used only by Accept calls made on that thread: a connection taken there is served
    // where it was accepted, with no hop from another thread. Empty when the listener's
    // executor belongs to no runtime.
    struct Local {
      explicit Local(asio::any_io_executor ex) : io(ex), acc(ex) {}
      asio::any_io_executor io;
      asio::ip::tcp::acceptor acc;
    };
    std::vector<std::unique_ptr<Local>> locals;
    std::atomic<bool> closed{false};
    std::atomic<int> fd{-1};
    std::chrono::nanoseconds keepAlive{0};
    common::sockopt::KeepAliveConfig keepAliveCfg;
  };

  tcpListener(std::shared_ptr<State> s, Addr addr, AddrPort bound)
      : s_(std::move(s)), addr_(std::move(addr)), ownPort_(component::loopback::RegisterOwnPort(bound)) {}
  ~tcpListener() override { (void)Close(); }

  Task<Result<NetConnPtr>> Accept() override {
    auto s = s_;
    if (State::Local* here = localHere(*s)) co_return co_await acceptWith(s, here->acc, here->io);
    co_return co_await AwaitOn(s->serial, acceptWith(s, s->acc, s->io));
  }
  std::vector<asio::any_io_executor> AcceptExecutors() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& l : s_->locals) out.push_back(l->io);
    if (out.empty()) out.push_back(s_->io);
    return out;
  }
  Result<void> Close() override {
    if (s_->closed.exchange(true)) return {};
    // The port is the engine's no longer: dials to it go through again.
    ownPort_.reset();
    if (int fd = s_->fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    asio::dispatch(s_->serial, [s = s_] {
      error_code ec;
      s->acc.close(ec);
    });
    for (const auto& l : s_->locals) {
      asio::dispatch(l->io, [s = s_, local = l.get()] {
        error_code ec;
        local->acc.close(ec);
      });
    }
    return {};
  }
  Addr ListenAddr() const override { return addr_; }
  asio::any_io_executor GetExecutor() const override { return s_->io; }

private:
  // The acceptor of the io thread running the caller, if the listener has one there.
  static State::Local* localHere(State& s) {
    if (s.locals.empty()) return nullptr;
    Runtime* rt = Runtime::Of(s.io);
    auto current = rt ? rt->CurrentIo() : std::nullopt;
    if (!current) return nullptr;
    for (const auto& l : s.locals) {
      if (l->io == *current) return l.get();
    }
    return nullptr;
  }

  // Runs where acc's operations may run: the serial executor for the shared acceptor, the io
  // thread for a local one (whose accepted sockets stay on that thread).
  static Task<Result<NetConnPtr>> acceptWith(std::shared_ptr<State> s, asio::ip::tcp::acceptor& acc,
                                             asio::any_io_executor io) {
    co_await QuietCancellation();
    for (;;) {
      if (s->closed.load()) co_return Fail(errors::NetClosed());
      auto [ec, sock] = co_await acc.async_accept(NewConnExecutor(io), use_result);
      if (s->closed.load()) co_return Fail(errors::NetClosed());
      if (ec == asio::error::operation_aborted) co_return Fail(errors::Canceled());
      if (ec) co_return Fail(FromErrorCode(ec).wrap("accept"));
      // A failing keep-alive setting is not worth the connection: it is served without.
      (void)common::sockopt::ApplyKeepAlive(sock.native_handle(), s->keepAlive, s->keepAliveCfg);
      // Small writes (handshake replies, interactive traffic) leave at once, as on every TCP
      // connection of the engine.
      error_code ignored;
      sock.set_option(asio::ip::tcp::no_delay(true), ignored);
      co_return NetConnPtr(std::make_unique<TcpConn>(std::move(sock)));
    }
  }

  std::shared_ptr<State> s_;
  Addr addr_;
  // Keeps the bound port in the loop-back detector's list while the listener is open.
  std::shared_ptr<void> ownPort_;
};

}  // namespace

void SetTfo(bool open) {
  auto& sh = shared();
  std::unique_lock lk(sh.mu);
  sh.s.disableTFO = !open;
}
bool Tfo() {
  auto& sh = shared();
  std::shared_lock lk(sh.mu);
  return !sh.s.disableTFO;
}
void SetMPTCP(bool open) {
  auto& sh = shared();
  std::unique_lock lk(sh.mu);
  sh.s.multipathTCP = open;
}
bool MPTCP() {
  auto& sh = shared();
  std::shared_lock lk(sh.mu);
  return sh.s.multipathTCP;
}

Result<std::string> preResolve(std::string_view network, std::string_view address) {
  bool known = false;
  for (auto n : kResolvedNetworks) known = known || n == network;
  if (!known) return std::string(address);
  auto hp = SplitHostPort(address);
  if (!hp || hp->host.empty()) return std::string(address);
  if (hp->host == "localhost") {
    const bool v6 = network == "ip6" || network == "tcp6" || network == "udp6";
    return JoinHostPort(v6 ? "::1" : "127.0.0.1", hp->port);
  }
  if (!IpAddr::Parse(hp->host)) return Failf("invalid network address: {}", address);
  return std::string(address);
}

Task<Result<NetListenerPtr>> ListenContext(Context ctx, std::string network, std::string address) {
  co_return Listen(co_await asio::this_coro::executor, ctx, network, address);
}

Result<NetListenerPtr> Listen(asio::any_io_executor ex, const Context& ctx, std::string_view network,
                              std::string_view address) {
  auto resolved = preResolve(network, address);
  if (!resolved) return Fail(resolved.error());
  auto fail = [&](const Error& e) { return Fail(Errorf("listen {} {}: %w", e, network, *resolved)); };
  int family = 0;
  if (network == "tcp4") {
    family = 4;
  } else if (network == "tcp6") {
    family = 6;
  } else if (network != "tcp") {
    return fail(Error::New(fmt::format("unknown network {}", network)));
  }
  auto hp = SplitHostPort(*resolved);
  if (!hp) return fail(hp.error());
  uint16_t port = 0;
  if (!hp->port.empty()) {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc() || p != hp->port.data() + hp->port.size()) return fail(Error::New("invalid port " + hp->port));
  }
  IpAddr ip;
  if (!hp->host.empty()) ip = IpAddr::Parse(hp->host).value_or(IpAddr()).Unmap();

  // The listen lock is held for reading while the socket is opened: a settings change waits.
  auto& sh = shared();
  std::shared_lock lk(sh.mu);
  const Settings& s = sh.s;
  int af;
  bool dual = false;
  if (ip.IsValid()) {
    af = ip.Is4() ? AF_INET : AF_INET6;
    if ((family == 4 && af != AF_INET) || (family == 6 && af != AF_INET6)) {
      return fail(Error::New("no suitable address found"));
    }
  } else if (family == 4 || (family == 0 && !ipv6Available())) {
    af = AF_INET;
  } else {
    af = AF_INET6;
    dual = family == 0;
  }
  const int type = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int raw = -1;
  if (s.multipathTCP) {
    raw = ::socket(af, type, IPPROTO_MPTCP);
    if (raw < 0 && errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT && errno != EAFNOSUPPORT) {
      return fail(SysError("socket", errno));
    }
  }
  if (raw < 0) raw = ::socket(af, type, IPPROTO_TCP);
  if (raw < 0) return fail(SysError("socket", errno));
  Fd fd(raw);
  if (auto r = setInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !r) return fail(r.error());
  if (dual) {
    if (auto r = setInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY"); !r) return fail(r.error());
  }
  if (!s.disableTFO) {
    if (auto r = setInt(fd.get(), IPPROTO_TCP, TCP_FASTOPEN, 256, "TCP_FASTOPEN"); !r) return fail(r.error());
  }
  if (s.platform.ControlContext) {
    std::string shown = ip.IsValid() ? AddrPort(ip, port).String() : fmt::format(":{}", port);
    if (auto r = s.platform.ControlContext(ctx, af == AF_INET ? "tcp4" : "tcp6", shown, fd.get()); !r) {
      return fail(r.error());
    }
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (af == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    if (ip.IsValid()) std::memcpy(&sa->sin_addr, ip.As4().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    if (ip.IsValid()) {
      std::memcpy(&sa->sin6_addr, ip.Bytes().data(), 16);
      auto a = ip.ToAsio();
      if (a.is_v6()) sa->sin6_scope_id = a.to_v6().scope_id();
    }
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(SysError("bind", errno));
  if (::listen(fd.get(), s.backlog > 0 ? s.backlog : SOMAXCONN) != 0) return fail(SysError("listen", errno));
  error_code ec;
  const int listenFd = fd.get();
  asio::ip::tcp::acceptor acc(ex);
  acc.assign(af == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), listenFd, ec);
  if (ec) return fail(FromErrorCode(ec));
  fd.release();
  auto state = std::make_shared<tcpListener::State>(ex, std::move(acc));
  state->fd.store(state->acc.native_handle());
  if (Runtime* rt = Runtime::Of(ex)) {
    const auto proto = af == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
    for (const auto& io : rt->IoExecutors()) {
      const int dup = ::fcntl(state->acc.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (dup < 0) break;
      auto local = std::make_unique<tcpListener::State::Local>(io);
      local->acc.assign(proto, dup, ec);
      if (ec) {
        ::close(dup);
        break;
      }
      state->locals.push_back(std::move(local));
    }
    // All or none: a listener that could not spread over every thread accepts from one place.
    if (state->locals.size() != rt->IoExecutors().size()) state->locals.clear();
    ec.clear();
  }
  state->keepAlive = s.platform.KeepAlive;
  state->keepAliveCfg = s.platform.KeepAliveCfg;
  auto local = state->acc.local_endpoint(ec);
  if (ec) return fail(FromErrorCode(ec));
  const AddrPort bound = AddrPort::FromAsio(local);
  return NetListenerPtr(std::make_unique<tcpListener>(state, Addr::Tcp(bound), bound));
}

Task<Result<NetPacketConnPtr>> ListenPacketContext(Context ctx, std::string network, std::string address) {
  auto made = ListenPacket(co_await asio::this_coro::executor, ctx, network, address);
  if (!made) co_return Fail(made.error());
  co_return NetPacketConnPtr(std::move(*made));
}

Result<std::unique_ptr<UdpConn>> ListenPacket(asio::any_io_executor ex, const Context& ctx, std::string_view network,
                                              std::string_view address, bool reuseAddr) {
  auto resolved = preResolve(network, address);
  if (!resolved) return Fail(resolved.error());
  // Copied under the read lock: the socket is opened with the configuration of this moment.
  common::sockopt::ListenConfig lc = snapshot().platform;
  if (reuseAddr) {
    lc.ControlContext = [prev = std::move(lc.ControlContext)](const Context& c, std::string_view net,
                                                               std::string_view addr, int fd) -> Result<void> {
      if (auto r = setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !r) return r;
      return prev ? prev(c, net, addr, fd) : Result<void>{};
    };
  }
  return lc.ListenPacketOn(std::move(ex), ctx, network, *resolved);
}

std::vector<asio::any_io_executor> AcceptExecutors(const NetListener& l) {
  if (const auto* tcp = dynamic_cast<const tcpListener*>(&l)) return tcp->AcceptExecutors();
  return {l.GetExecutor()};
}

Result<NetListenerPtr> ListenNamedPipe(std::string_view) { return Fail("not supported on this platform"); }

}  // namespace lunvo::adapter::inbound
