#include "common/sockopt/socket_dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>


#include "common/base/socket_conn.h"
#include "common/sockopt/udp_stream_conn.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace lunvo::common::sockopt {

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

struct Network {
  bool is_tcp = true;
  int family = 0;  // 0 any, 4, 6
};

// Splits a name into protocol and family: "udp6" gives is_tcp false and family 6, "tcp" leaves
// family 0, and "tcp5" is refused because of its suffix.
Result<Network> parseNetwork(std::string_view n) {
  Network out;
  if (n.starts_with("tcp")) {
    out.is_tcp = true;
  } else if (n.starts_with("udp")) {
    out.is_tcp = false;
  } else {
    return Failf("unknown network {}", n);
  }
  auto rest = n.substr(3);
  if (rest == "4") {
    out.family = 4;
  } else if (rest == "6") {
    out.family = 6;
  } else if (!rest.empty()) {
    return Failf("unknown network {}", n);
  }
  return out;
}

// Owns a descriptor until it is handed to an Asio socket.
class Fd {
public:
  // A value of -1 means nothing is owned, and the destructor then closes nothing.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and keep nothing.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

// Storage large enough for either family. It starts zeroed, so an address that is never filled in
// reads as the wildcard; len is the size of the family's own structure, which connect and bind
// expect.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The socket address of ip:port for a socket of family af (IPv4 on an IPv6 socket is mapped).
SockAddr toSockAddr(const IpAddr& ip, uint16_t port, int af) {
  SockAddr out;
  if (af == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    if (ip.IsValid()) std::memcpy(&sa->sin_addr, ip.Unmap().As4().data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    if (ip.IsValid()) {
      IpAddr v6 = ip.Is4() ? ip.As16() : ip;
      std::memcpy(&sa->sin6_addr, v6.Bytes().data(), 16);
      auto a = v6.ToAsio();
      // A link-local IPv6 address means nothing without its interface, so the scope has to travel
      // with the 16 bytes.
      if (a.is_v6()) sa->sin6_scope_id = a.to_v6().scope_id();
    }
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

// Accepts "ip:port" with a literal IP. An empty port becomes 0, and an empty host, where allowed,
// gives an invalid IpAddr that callers must read as the wildcard.
Result<AddrPort> parseIpPort(std::string_view address, bool allow_empty_host) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  uint16_t port = 0;
  if (!hp->port.empty()) {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    // Both checks are needed: "65536" overflows uint16_t and sets ec, while "80x" parses as 80 and
    // is caught only because p stops before the end.
    if (ec != std::errc() || p != hp->port.data() + hp->port.size()) return Failf("address {}: invalid port", address);
  }
  if (hp->host.empty()) {
    if (!allow_empty_host) return Failf("address {}: missing host", address);
    return AddrPort(IpAddr(), port);
  }
  auto ip = IpAddr::Parse(hp->host);
  if (!ip) return Failf("address {}: not an IP address", address);
  return AddrPort(*ip, port);
}

// Probes by opening a datagram socket, once per process. Success means the kernel offers IPv6
// sockets, not that an IPv6 route exists.
bool ipv6Available() {
  static const bool ok = [] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return ok;
}

// Returns a bare descriptor that the caller must wrap in an Fd. Non-blocking mode is essential,
// since connect and send are called directly from coroutines and would otherwise stall their
// thread. MPTCP is ignored for UDP.
Result<int> openSocket(int af, bool is_tcp, bool mptcp) {
  int type = (is_tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (is_tcp && mptcp) {
    int fd = ::socket(af, type, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
    // Kernels without multipath TCP refuse the protocol: go on with plain TCP.
    if (errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT && errno != EAFNOSUPPORT) {
      // Other errors, such as running out of descriptors, are not about the protocol, so they are
      // reported without a second try.
      return Fail(SysError("socket", errno));
    }
  }
  int fd = ::socket(af, type, is_tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd < 0) return Fail(SysError("socket", errno));
  return fd;
}

Result<void> setInt(int fd, int level, int opt, int v, std::string_view name) {
  if (::setsockopt(fd, level, opt, &v, sizeof v) != 0) return Fail(SysError(fmt::format("setsockopt {}", name), errno));
  return {};
}

// Writable means that a pending connect has ended or that send has room again. It does not say
// whether the connect succeeded; soError does.
Task<Result<void>> waitWritable(tcp::socket& s) {
  auto [ec] = co_await s.async_wait(asio::socket_base::wait_write, use_result);
  if (ec) co_return Fail(FromErrorCode(ec));
  co_return Result<void>{};
}

// Hands a descriptor to a socket object. The descriptor stays with its guard (which closes it)
// unless the socket took it, so a refused registration leaks nothing and throws nothing.
template <typename Socket, typename Proto>
Result<Socket> adopt(const asio::any_io_executor& ex, Proto proto, Fd& fd) {
  Socket s(ex);
  error_code ec;
  s.assign(proto, fd.get(), ec);
  if (ec) return Fail(FromErrorCode(ec).wrap("adopt socket"));
  (void)fd.release();
  return s;
}

// The socket's wait and the context's end may complete on different threads; the race runs on
// the socket's connection executor (NewConnExecutor: an io thread, or a strand of an executor of
// no runtime), which keeps its bookkeeping on one thread at a time.
Task<Result<void>> waitWritableUntil(const Context& ctx, tcp::socket& s) {
  // The socket is on its connection's executor (NewConnExecutor), which serves for the race.
  co_return co_await AwaitOn(s.get_executor(), WithContext(ctx, waitWritable(s)));
}

// Whether a connect under way has already ended, one way or the other. Toward a local address
// the whole handshake often runs inside the connect call; its socket then needs no trip through
// the reactor and no race with the context to be found writable.
bool connectEnded(int fd) {
  // A zero timeout makes poll report the present state without waiting. Failure counts as ended
  // too, so the caller must still read the socket's error.
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

// Tells how a finished connect went. Reading SO_ERROR also clears it, so a second call would
// report success after a failure.
Result<void> soError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(SysError("getsockopt", errno));
  if (err) return Fail(SysError("connect", err));
  return {};
}

Error dialError(std::string_view network, std::string_view address, const Error& e) {
  return Errorf("dial {} {}: %w", e, network, address);
}

// A configured socket, not yet connected. It can be moved but not copied because of its Fd, and
// dropping it closes the descriptor.
struct Prepared {
  Fd fd;
  int af = AF_INET;
  AddrPort remote;
  std::string family_network;  // "tcp4", "udp6", ...
};

Result<Prepared> prepare(const SocketDialer& d, const Context& ctx, std::string_view network,
                         std::string_view address, bool tfo) {
  auto net = parseNetwork(network);
  if (!net) return Fail(net.error());
  auto ap = parseIpPort(address, false);
  if (!ap) return Fail(ap.error());
  IpAddr ip = ap->Addr().Unmap();
  if ((net->family == 4 && !ip.Is4()) || (net->family == 6 && ip.Is4())) {
    return Failf("address {}: no suitable address found", address);
  }
  Prepared p;
  p.af = ip.Is4() ? AF_INET : AF_INET6;
  p.remote = AddrPort(ip, ap->Port());
  p.family_network = std::string(net->is_tcp ? "tcp" : "udp") + (ip.Is4() ? "4" : "6");
  auto fd = openSocket(p.af, net->is_tcp, d.MultipathTCP);
  if (!fd) return Fail(fd.error());
  p.fd = Fd(*fd);
  if (net->is_tcp) {
    // Set before the control hook runs, which lets the hook override these options.
    if (auto r = ApplyKeepAlive(p.fd.get(), d.KeepAlive, d.KeepAliveCfg); !r) return Fail(r.error());
    if (tfo) {
      if (auto r = setInt(p.fd.get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1, "TCP_FASTOPEN_CONNECT"); !r) {
        return Fail(r.error());
      }
    }
  }
  if (d.ControlContext) {
    // Comes before bind because options such as SO_REUSEADDR affect the bind itself. The hook
    // borrows the descriptor, which p still owns and closes if the hook fails.
    if (auto r = d.ControlContext(ctx, p.family_network, p.remote.String(), p.fd.get()); !r) return Fail(r.error());
  }
  if (d.LocalAddr) {
    // Port 0 lets the kernel choose the local port.
    auto sa = toSockAddr(d.LocalAddr->Addr(), d.LocalAddr->Port(), p.af);
    if (::bind(p.fd.get(), reinterpret_cast<sockaddr*>(&sa.ss), sa.len) != 0) return Fail(SysError("bind", errno));
  }
  return p;
}

// Connects a prepared TCP socket; sends first (if any) before handing the connection out.
Task<Result<NetConnPtr>> connectTcp(Prepared p, Context ctx, std::span<const std::byte> first) {
  auto ex = co_await asio::this_coro::executor;
  auto sa = toSockAddr(p.remote.Addr(), p.remote.Port(), p.af);
  int rc = ::connect(p.fd.get(), reinterpret_cast<sockaddr*>(&sa.ss), sa.len);
  // Saved immediately, because adopting the socket makes further calls that may change errno.
  int err = rc == 0 ? 0 : errno;
  // Kept as a plain number because adopt empties p.fd. It stays valid while s holds the socket,
  // and s closes it on the error paths below.
  int fd = p.fd.get();
  // Adopted before the connect result is examined, since waiting for the handshake needs an Asio
  // socket.
  auto adopted = adopt<tcp::socket>(NewConnExecutor(ex), p.af == AF_INET ? tcp::v4() : tcp::v6(), p.fd);
  if (!adopted) co_return Fail(adopted.error());
  tcp::socket s = std::move(*adopted);
  // The usual answer of a non-blocking connect: the handshake goes on, and its end shows as
  // writability.
  if (err == EINPROGRESS) {
    if (!connectEnded(fd)) {
      if (auto r = co_await waitWritableUntil(ctx, s); !r) co_return Fail(r.error());
    }
    // Needed on both paths, as a refused connection becomes writable just like an accepted one.
    if (auto r = soError(fd); !r) co_return Fail(r.error());
  } else if (err != 0) {
    co_return Fail(SysError("connect", err));
  }
  // With a Fast Open cookie the connect above returned at once and the first send carries the
  // SYN; EINPROGRESS then means the SYN left without data and the handshake is under way.
  size_t off = 0;
  // Handles partial sends: if 600 of 1000 bytes are taken, off becomes 600 and the next pass
  // offers the other 400. With no first data the loop is skipped.
  while (off < first.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::send(fd, first.data() + off, first.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS) co_return Fail(SysError("write", errno));
    // Waits for buffer space, or for the handshake when Fast Open reported EINPROGRESS. The same
    // bytes are then offered again, and a failed handshake surfaces as that send's error.
    if (auto r = co_await waitWritableUntil(ctx, s); !r) co_return Fail(r.error());
  }
  co_return std::make_unique<TcpConn>(std::move(s));
}

}  // namespace

// Works in two modes. With cfg.Enable set, period is ignored and the configuration decides;
// otherwise period alone does, and the probe count is left as it was. It stops at the first option
// that fails, and those set before it stay in place.
Result<void> ApplyKeepAlive(int fd, std::chrono::nanoseconds period, const KeepAliveConfig& cfg) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Zero or negative gives the default. Otherwise 200ms becomes 1.199999999s and is cut to 1,
  // 1500ms becomes 2, and an exact 10s stays 10.
  auto secs = [](std::chrono::nanoseconds d, seconds def) {
    if (d <= std::chrono::nanoseconds::zero()) return static_cast<int>(def.count());
    // The kernel counts whole seconds; round up so a sub-second setting is not zero.
    auto s = duration_cast<seconds>(d + seconds(1) - std::chrono::nanoseconds(1));
    return static_cast<int>(s.count());
  };
  if (!cfg.Enable) {
    if (period < std::chrono::nanoseconds::zero()) return setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0, "SO_KEEPALIVE");
    int p = secs(period, kDefaultKeepAliveIdle);
    if (auto r = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
    if (auto r = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, p, "TCP_KEEPIDLE"); !r) return r;
    return setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, p, "TCP_KEEPINTVL");
  }
  if (auto r = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
  if (auto r = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs(cfg.Idle, kDefaultKeepAliveIdle), "TCP_KEEPIDLE"); !r) {
    return r;
  }
  if (auto r = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs(cfg.Interval, kDefaultKeepAliveInterval), "TCP_KEEPINTVL");
      !r) {
    return r;
  }
  if (cfg.Count == -1) return {};
  return setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, cfg.Count == 0 ? kDefaultKeepAliveCount : cfg.Count, "TCP_KEEPCNT");
}

// Tries the option on a throwaway socket and remembers the answer for the life of the process. It
// says nothing about whether a given peer supports Fast Open.
bool SupportsTCPFastOpenConnect() {
  static const bool ok = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    int one = 1;
    bool r = ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) == 0;
    ::close(fd);
    return r;
  }();
  return ok;
}

Task<Result<NetConnPtr>> SocketDialer::DialContext(const Context& ctx, std::string network,
                                                   std::string address) const {
  // Checked before a socket is opened, so a context that has already ended never reaches the
  // network.
  if (auto e = ctx.Err()) co_return Fail(dialError(network, address, e));
  auto p = prepare(*this, ctx, network, address, false);
  if (!p) co_return Fail(dialError(network, address, p.error()));
  if (p->family_network.starts_with("tcp")) {
    auto c = co_await connectTcp(std::move(*p), ctx, {});
    if (!c) co_return Fail(dialError(network, address, c.error()));
    co_return std::move(*c);
  }
  auto sa = toSockAddr(p->remote.Addr(), p->remote.Port(), p->af);
  // Connecting a datagram socket sends nothing; it only fixes the peer and picks a local address.
  // It therefore finishes at once and needs no wait, unlike TCP.
  if (::connect(p->fd.get(), reinterpret_cast<sockaddr*>(&sa.ss), sa.len) != 0) {
    co_return Fail(dialError(network, address, SysError("connect", errno)));
  }
  auto ex = co_await asio::this_coro::executor;
  auto adopted = adopt<udp::socket>(NewConnExecutor(ex), p->af == AF_INET ? udp::v4() : udp::v6(), p->fd);
  if (!adopted) co_return Fail(dialError(network, address, adopted.error()));
  udp::socket s = std::move(*adopted);
  co_return std::make_unique<UdpStreamConn>(std::make_unique<UdpConn>(std::move(s)), Addr::Udp(p->remote));
}

// The bytes behind first must stay alive until the task completes, because they may be sent after
// a suspension.
Task<Result<NetConnPtr>> SocketDialer::DialTFO(const Context& ctx, std::string network, std::string address,
                                               std::span<const std::byte> first) const {
  if (auto e = ctx.Err()) co_return Fail(dialError(network, address, e));
  if (!network.starts_with("tcp")) co_return Fail(dialError(network, address, Error::New("fast open needs tcp")));
  // The option is set only when there is data. With it and nothing to send, connect could return
  // before a SYN had left, and the caller would get a connection that had not been tried.
  auto p = prepare(*this, ctx, network, address, !first.empty());
  if (!p) co_return Fail(dialError(network, address, p.error()));
  auto c = co_await connectTcp(std::move(*p), ctx, first);
  if (!c) co_return Fail(dialError(network, address, c.error()));
  co_return std::move(*c);
}

Task<Result<NetPacketConnPtr>> ListenConfig::ListenPacket(const Context& ctx, std::string network,
                                                          std::string address) const {
  auto made = ListenPacketOn(co_await asio::this_coro::executor, ctx, network, address);
  if (!made) co_return Fail(made.error());
  co_return NetPacketConnPtr(std::move(*made));
}

// Chooses the family first: a concrete address decides it, and for a wildcard the network name and
// the machine's IPv6 support do. Then it opens, runs the hook, binds and adopts; guard closes the
// descriptor on a failure along the way.
Result<std::unique_ptr<UdpConn>> ListenConfig::ListenPacketOn(asio::any_io_executor ex, const Context& ctx,
                                                              std::string_view network,
                                                              std::string_view address) const {
  auto fail = [&](const Error& e) { return Fail(Errorf("listen {} {}: %w", e, network, address)); };
  auto net = parseNetwork(std::string(network));
  if (!net) return fail(net.error());
  if (net->is_tcp) return fail(Error::New("ListenPacket needs udp"));
  auto ap = parseIpPort(address.empty() ? std::string(":0") : std::string(address), true);
  if (!ap) return fail(ap.error());
  IpAddr ip = ap->Addr().Unmap();
  int af;
  bool dual = false;
  if (ip.IsValid()) {
    af = ip.Is4() ? AF_INET : AF_INET6;
    if ((net->family == 4 && af != AF_INET) || (net->family == 6 && af != AF_INET6)) {
      return fail(Error::New("no suitable address found"));
    }
  } else if (net->family == 4 || (net->family == 0 && !ipv6Available())) {
    // Reached for a wildcard on "udp4", or on "udp" when the kernel has no IPv6.
    af = AF_INET;
    ip = IpAddr::V4(uint32_t{0});
  } else {
    af = AF_INET6;
    // True for "udp" only; with "udp6" the V6ONLY option is not touched and the system default
    // stands.
    dual = net->family == 0;
    ip = *IpAddr::Parse("::");
  }
  auto fd = openSocket(af, false, false);
  if (!fd) return fail(fd.error());
  Fd guard(*fd);
  if (dual) {
    // Has to precede bind, as the kernel refuses to change this option on a bound socket.
    if (auto r = setInt(guard.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY"); !r) return fail(r.error());
  }
  // The control sees the local address as asked for: a wildcard reads ":port", which no one
  // mistakes for a concrete peer.
  std::string shown = ap->Addr().IsValid() ? AddrPort(ap->Addr(), ap->Port()).String() : fmt::format(":{}", ap->Port());
  if (ControlContext) {
    if (auto r = ControlContext(ctx, af == AF_INET ? "udp4" : "udp6", shown, guard.get()); !r) {
      return fail(r.error());
    }
  }
  auto sa = toSockAddr(ip, ap->Port(), af);
  if (::bind(guard.get(), reinterpret_cast<sockaddr*>(&sa.ss), sa.len) != 0) return fail(SysError("bind", errno));
  auto adopted = adopt<udp::socket>(NewConnExecutor(ex), af == AF_INET ? udp::v4() : udp::v6(), guard);
  if (!adopted) return fail(adopted.error());
  return std::make_unique<UdpConn>(std::move(*adopted));
}

}  // namespace lunvo::common::sockopt
