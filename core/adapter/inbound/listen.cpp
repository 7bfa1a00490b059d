#include "adapter/inbound/listen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/experimental/parallel_group.hpp>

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
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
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

using Strand = asio::strand<asio::any_io_executor>;
using Acceptor = asio::ip::tcp::acceptor;

// Our listeners bind one at a time, so two of them asking for one port cannot both pass the
// check that the port is free before their sockets share it (see Listen).
std::mutex& bindMutex() {
  static auto* mu = new std::mutex();  // process-wide, never destroyed
  return *mu;
}

// A listening TCP port. On a runtime of several io threads it is a group of SO_REUSEPORT
// sockets, one per io thread, among which the kernel spreads the incoming connections: each
// thread waits on its own socket, so no thread wakes for a connection another takes. Accept on
// the strand (a caller outside the io threads, or a server that runs one accept loop) takes from
// whichever socket has a connection. Close stops every socket at once (shutdown) and closes them
// where they are used, which ends a waiting Accept with errors::NetClosed().
class tcpListener final : public NetListener {
public:
  struct State {
    State(asio::any_io_executor ex) : io(ex), strand(asio::make_strand(ex)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    }
    asio::any_io_executor io;
    Strand strand;
    // The group's sockets, one per io thread (or one in all). Every acceptor below holds a
    // duplicate of one of them; these stay open until Close (the strand closes them) so that
    // Close can stop every socket from any thread.
    int proto = AF_INET;
    std::vector<int> fds;
    // On the strand, made at its first Accept: one acceptor per socket of the group, and the
    // connections a race among them took beyond the one it handed out. Made late, so the
    // strand's thread is not woken by connections that the io threads' loops take.
    std::vector<std::unique_ptr<Acceptor>> all;
    std::deque<asio::ip::tcp::socket> taken;
    // One acceptor per io thread of the runtime, used only by Accept calls made on that thread:
    // a connection taken there is served where it was accepted, with no hop from another thread.
    // Each holds a duplicate of its thread's socket of the group (of the one socket, where the
    // group is one). Empty when the listener's executor belongs to no runtime.
    struct Local {
      explicit Local(asio::any_io_executor ex) : io(ex), acc(ex) {}
      asio::any_io_executor io;
      Acceptor acc;
    };
    std::vector<std::unique_ptr<Local>> locals;
    // Set once a server asked for the accept executors, which promises a loop on each: only then
    // does an Accept on an io thread take from that thread's socket alone. Before, a connection
    // the kernel put in another thread's socket would wait for an Accept there that never comes.
    std::atomic<bool> spread{false};
    std::atomic<bool> closed{false};
    std::chrono::nanoseconds keepAlive{0};
    common::sockopt::KeepAliveConfig keepAliveCfg;
  };

  tcpListener(std::shared_ptr<State> s, Addr addr, AddrPort bound)
      : s_(std::move(s)), addr_(std::move(addr)), ownPort_(component::loopback::RegisterOwnPort(bound)) {}
  ~tcpListener() override { (void)Close(); }

  Task<Result<NetConnPtr>> Accept() override {
    auto s = s_;
    if (State::Local* here = localHere(*s)) co_return co_await acceptWith(s, here->acc, here->io);
    // With several sockets, a connection taken for a caller on an io thread is served there.
    Runtime* rt = Runtime::Of(s->io);
    auto current = rt ? rt->CurrentIo() : std::nullopt;
    asio::any_io_executor connEx = current && s->fds.size() > 1 ? *current : s->io;
    co_return co_await AwaitOn(s->strand, acceptOnStrand(s, std::move(connEx)));
  }
  std::vector<asio::any_io_executor> AcceptExecutors() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& l : s_->locals) out.push_back(l->io);
    if (out.empty()) out.push_back(s_->io);
    s_->spread.store(true);
    return out;
  }
  Result<void> Close() override {
    if (s_->closed.exchange(true)) return {};
    // The port is the engine's no longer: dials to it go through again.
    ownPort_.reset();
    for (int fd : s_->fds) ::shutdown(fd, SHUT_RDWR);
    asio::dispatch(s_->strand, [s = s_] {
      error_code ec;
      for (auto& a : s->all) a->close(ec);
      s->taken.clear();
      for (int& fd : s->fds) ::close(std::exchange(fd, -1));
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
  // The acceptor of the io thread running the caller, if the caller may take from it alone.
  static State::Local* localHere(State& s) {
    if (s.locals.empty()) return nullptr;
    if (s.fds.size() > 1 && !s.spread.load()) return nullptr;
    Runtime* rt = Runtime::Of(s.io);
    auto current = rt ? rt->CurrentIo() : std::nullopt;
    if (!current) return nullptr;
    for (const auto& l : s.locals) {
      if (l->io == *current) return l.get();
    }
    return nullptr;
  }

  static NetConnPtr serve(const State& s, asio::ip::tcp::socket sock) {
    // A failing keep-alive setting is not worth the connection: it is served without.
    (void)common::sockopt::ApplyKeepAlive(sock.native_handle(), s.keepAlive, s.keepAliveCfg);
    // Small writes (handshake replies, interactive traffic) leave at once, as on every TCP
    // connection of the engine.
    error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    return NetConnPtr(std::make_unique<TcpConn>(std::move(sock)));
  }

  // Runs where acc's operations may run: the strand for the strand's acceptor, the io thread for
  // a local one (whose accepted sockets stay on that thread).
  static Task<Result<NetConnPtr>> acceptWith(std::shared_ptr<State> s, Acceptor& acc, asio::any_io_executor io) {
    co_await QuietCancellation();
    if (s->closed.load()) co_return Fail(errors::NetClosed());
    auto [ec, sock] = co_await acc.async_accept(NewConnExecutor(io), use_result);
    if (s->closed.load()) co_return Fail(errors::NetClosed());
    if (ec == asio::error::operation_aborted) co_return Fail(errors::Canceled());
    if (ec) co_return Fail(FromErrorCode(ec).wrap("accept"));
    co_return serve(*s, std::move(sock));
  }

  // On the strand: Accept from a caller without a socket of its own.
  static Task<Result<NetConnPtr>> acceptOnStrand(std::shared_ptr<State> s, asio::any_io_executor connEx) {
    co_await QuietCancellation();
    if (s->closed.load()) co_return Fail(errors::NetClosed());
    if (s->all.empty()) {
      for (int fd : s->fds) {
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
          s->all.clear();
          co_return Fail(SysError("accept", errno));
        }
        auto acc = std::make_unique<Acceptor>(s->strand);
        error_code ec;
        acc->assign(s->proto == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), dup, ec);
        if (ec) {
          ::close(dup);
          s->all.clear();
          co_return Fail(FromErrorCode(ec).wrap("accept"));
        }
        s->all.push_back(std::move(acc));
      }
    }
    if (s->all.size() == 1) co_return co_await acceptWith(s, *s->all.front(), connEx);
    co_return co_await acceptAny(s, std::move(connEx));
  }

  // On the strand: one accept on every socket of the group, the first connection wins and the
  // others are called off. An accept that completed before it was called off keeps its
  // connection for the next Accept here, so none is lost.
  static Task<Result<NetConnPtr>> acceptAny(std::shared_ptr<State> s, asio::any_io_executor connEx) {
    co_await QuietCancellation();
    if (s->closed.load()) co_return Fail(errors::NetClosed());
    if (!s->taken.empty()) {
      asio::ip::tcp::socket sock = std::move(s->taken.front());
      s->taken.pop_front();
      co_return serve(*s, std::move(sock));
    }
    const auto sockEx = NewConnExecutor(connEx);
    using Op = decltype(s->all.front()->async_accept(sockEx, asio::deferred));
    std::vector<Op> ops;
    ops.reserve(s->all.size());
    for (auto& a : s->all) ops.push_back(a->async_accept(sockEx, asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, ecs, socks] = co_await group.async_wait(asio::experimental::wait_for_one(), use_result);
    if (s->closed.load()) co_return Fail(errors::NetClosed());
    for (size_t i : order) {
      if (!ecs[i]) s->taken.push_back(std::move(socks[i]));
    }
    if (!s->taken.empty()) {
      asio::ip::tcp::socket sock = std::move(s->taken.front());
      s->taken.pop_front();
      co_return serve(*s, std::move(sock));
    }
    const error_code ec = ecs[order.front()];
    if (ec == asio::error::operation_aborted) co_return Fail(errors::Canceled());
    co_return Fail(FromErrorCode(ec).wrap("accept"));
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
  // A socket with every option the listener's sockets share, not yet bound.
  auto open = [&](bool reusePort) -> Result<Fd> {
    const int type = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
    int raw = -1;
    if (s.multipathTCP) {
      raw = ::socket(af, type, IPPROTO_MPTCP);
      if (raw < 0 && errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT && errno != EAFNOSUPPORT) {
        return Fail(SysError("socket", errno));
      }
    }
    if (raw < 0) raw = ::socket(af, type, IPPROTO_TCP);
    if (raw < 0) return Fail(SysError("socket", errno));
    Fd fd(raw);
    if (auto r = setInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !r) return Fail(r.error());
    if (reusePort) {
      if (auto r = setInt(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT"); !r) return Fail(r.error());
    }
    if (dual) {
      if (auto r = setInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY"); !r) return Fail(r.error());
    }
    if (!s.disableTFO) {
      if (auto r = setInt(fd.get(), IPPROTO_TCP, TCP_FASTOPEN, 256, "TCP_FASTOPEN"); !r) return Fail(r.error());
    }
    if (s.platform.ControlContext) {
      std::string shown = ip.IsValid() ? AddrPort(ip, port).String() : fmt::format(":{}", port);
      if (auto r = s.platform.ControlContext(ctx, af == AF_INET ? "tcp4" : "tcp6", shown, fd.get()); !r) {
        return Fail(r.error());
      }
    }
    return fd;
  };
  auto bindTo = [&](int fd, uint16_t p) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (af == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(p);
      if (ip.IsValid()) std::memcpy(&sa->sin_addr, ip.As4().data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(p);
      if (ip.IsValid()) {
        std::memcpy(&sa->sin6_addr, ip.Bytes().data(), 16);
        auto a = ip.ToAsio();
        if (a.is_v6()) sa->sin6_scope_id = a.to_v6().scope_id();
      }
      len = sizeof(sockaddr_in6);
    }
    return ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  };

  // One socket per io thread, all on one port (SO_REUSEPORT); one socket off the runtime.
  Runtime* rt = Runtime::Of(ex);
  size_t count = rt ? std::max<size_t>(rt->IoExecutors().size(), 1) : 1;
  std::lock_guard bindLk(bindMutex());
  if (count > 1 && port != 0) {
    // SO_REUSEPORT lets any socket of the same user join the port without a word, another
    // listener of ours among them. A plain socket, bound alone first and let go, meets whatever
    // listens there as the one listening socket did: "address already in use" from the same
    // bind. Port 0 needs no such check: the port the kernel picks is one nobody holds.
    auto probe = open(false);
    if (!probe) return fail(probe.error());
    if (!bindTo(probe->get(), port)) return fail(SysError("bind", errno));
  }
  std::vector<Fd> group;
  uint16_t boundPort = port;
  for (size_t i = 0; i < count; ++i) {
    auto fd = open(count > 1);
    if (!fd && i == 0 && count > 1) {
      // A kernel or a protocol without SO_REUSEPORT: one socket that every thread shares.
      count = 1;
      fd = open(false);
    }
    if (!fd) return fail(fd.error());
    // The first socket takes the port (the kernel's pick for port 0); the others join it.
    if (!bindTo(fd->get(), boundPort)) return fail(SysError("bind", errno));
    if (::listen(fd->get(), s.backlog > 0 ? s.backlog : SOMAXCONN) != 0) return fail(SysError("listen", errno));
    if (i == 0) {
      sockaddr_storage got{};
      socklen_t len = sizeof(got);
      if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&got), &len) != 0) {
        return fail(SysError("getsockname", errno));
      }
      boundPort = ntohs(af == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
    }
    group.push_back(std::move(*fd));
  }

  error_code ec;
  const auto proto = af == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
  auto state = std::make_shared<tcpListener::State>(ex);
  state->proto = af;
  for (auto& fd : group) state->fds.push_back(fd.release());
  if (rt) {
    const auto& ios = rt->IoExecutors();
    for (size_t i = 0; i < ios.size(); ++i) {
      const int dup = ::fcntl(state->fds[i % state->fds.size()], F_DUPFD_CLOEXEC, 0);
      if (dup < 0) break;
      auto local = std::make_unique<tcpListener::State::Local>(ios[i]);
      local->acc.assign(proto, dup, ec);
      if (ec) {
        ::close(dup);
        break;
      }
      state->locals.push_back(std::move(local));
    }
    // All or none: a listener that could not spread over every thread accepts from the strand,
    // which takes from every socket.
    if (state->locals.size() != ios.size()) state->locals.clear();
    ec.clear();
  }
  state->keepAlive = s.platform.KeepAlive;
  state->keepAliveCfg = s.platform.KeepAliveCfg;
  sockaddr_storage got{};
  socklen_t gotLen = sizeof(got);
  if (::getsockname(state->fds.front(), reinterpret_cast<sockaddr*>(&got), &gotLen) != 0) {
    return fail(SysError("getsockname", errno));
  }
  asio::ip::tcp::endpoint local;
  std::memcpy(local.data(), &got, gotLen);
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
