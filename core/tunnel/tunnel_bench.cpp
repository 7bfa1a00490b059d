// Dispatcher benchmarks, every ratio measured in the same run (scripts/bench.sh dispatcher):
//   1. 1 GiB through HandleTCPConn -> DIRECT with tracking vs the same transfer direct
//      (best of five, alternating; goal >= 0.8);
//   2. short connections (connect, road, 1 KiB echo, close) per second through the road vs
//      direct (goal >= 0.5), and with find-process-mode "always" vs "off" (goal >= 0.5), best
//      of five alternating rounds;
//   3. UDP echo datagrams per second through the NAT road (HandleUDPPacket -> DIRECT) vs the
//      same clients talking to the echo directly (goal >= 0.4);
//   4. memory per idle tracked connection (RSS growth / count; goal <= 16 KiB).
// Beside the short connections and the UDP echo, the same traffic through bare relays in the
// same rounds: threads making blocking system calls, with no event loop, no dispatcher and no
// bookkeeping. They show what any relay of this shape reaches on the machine at hand.
// The engine's log lines go to /dev/null (they are still made and written): a terminal or a
// pipe would measure its reader.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <unordered_map>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "common/base/socket_conn.h"
#include "testing/bench_io.h"
#include "tunnel/tunnel.h"

namespace {

using namespace lunvo;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

size_t kTotal = size_t(1) << 30;

// Clients connect from this loopback address, the road's own dials from 127.0.0.1: the kernel
// may give a client the same port as one of the road's outbound sockets (different peers), and
// the loop-back detector would then take the client for a connection of our own.
const char* const kClientIp = "127.0.0.2";

// The port is chosen at connect time (IP_BIND_ADDRESS_NO_PORT), for the four-tuple: a port bound
// at bind time stays taken while its last connection waits in TIME_WAIT, and tens of thousands of
// short connections would soon leave every later bind searching a full port range.
tcp::socket clientSocket(asio::io_context& io) {
  tcp::socket s(io, tcp::v4());
  const int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  s.bind({asio::ip::make_address(kClientIp), 0});
  return s;
}

// The metadata a listener makes for the accepted socket s, toward 127.0.0.1:port.
constant::MetadataPtr toLoopback(uint16_t port, const tcp::socket& s) {
  auto md = std::make_shared<constant::Metadata>();
  md->Type = constant::Type::Socks5;
  error_code ec;
  auto src = s.remote_endpoint(ec);
  auto in = s.local_endpoint(ec);
  md->SrcIP = IpAddr::FromAsio(src.address());
  md->SrcPort = src.port();
  md->InIP = IpAddr::FromAsio(in.address());
  md->InPort = in.port();
  md->DstIP = *IpAddr::Parse("127.0.0.1");
  md->DstPort = port;
  return md;
}

// Echoes 1 KiB per connection, on the runtime.
Task<void> echoOne(std::unique_ptr<TcpConn> c) {
  std::array<std::byte, 1024> b{};
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await c->Read(std::span(b).subspan(got));
    if (!n) co_return;
    got += *n;
  }
  (void)co_await c->Write(b);
  (void)c->Close();
}

Task<void> echoServer(tcp::acceptor* acc) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(NewConnExecutor(acc->get_executor()), use_result);
    if (ec) co_return;
    // Served on the connection's own strand, as the engine's listeners serve theirs.
    auto conn = std::make_unique<TcpConn>(std::move(s));
    auto ex = conn->GetExecutor();
    asio::co_spawn(ex, echoOne(std::move(conn)), logOnError);
  }
}

// The front door of the road: every accepted connection goes to HandleTCPConn toward target.
Task<void> roadServer(tcp::acceptor* acc, uint16_t target) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(NewConnExecutor(acc->get_executor()), use_result);
    if (ec) co_return;
    auto md = toLoopback(target, s);
    tunnel::DefaultTunnel()->HandleTCPConn(std::make_unique<TcpConn>(std::move(s)), std::move(md));
  }
}

// Connections per second: threads x each connect, send 1 KiB, read 1 KiB, close.
double shortConnections(uint16_t port, int threads, int each) {
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([port, each] {
      asio::io_context io;
      std::vector<char> b(1024, 'k');
      for (int i = 0; i < each; ++i) {
        tcp::socket s = clientSocket(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(s, asio::buffer(b));
        asio::read(s, asio::buffer(b));
      }
    });
  }
  for (auto& t : ts) t.join();
  return double(threads * each) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The bare short-connection relay: threads blocking in accept on one listening socket; each
// accepted connection is dialled through to target with a blocking connect and relayed with
// poll(2) until both ends have ended, then closed.
void bareRelayOne(int client, uint16_t target) {
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = [&] {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(target);
    return sa;
  }();
  if (up < 0 || ::connect(up, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    if (up >= 0) ::close(up);
    ::close(client);
    return;
  }
  char b[16384];
  bool openIn = true, openOut = true;
  while (openIn || openOut) {
    pollfd p[2] = {{client, short(openIn ? POLLIN : 0), 0}, {up, short(openOut ? POLLIN : 0), 0}};
    if (::poll(p, 2, 5000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = p[i].fd, to2 = i == 0 ? up : client;
      ssize_t n = ::read(from, b, sizeof b);
      if (n <= 0) {
        ::shutdown(to2, SHUT_WR);
        (i == 0 ? openIn : openOut) = false;
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to2, b + off, size_t(n - off));
        if (w <= 0) break;
        off += w;
      }
    }
  }
  ::close(up);
  ::close(client);
}

void bareRelayServer(int listenFd, uint16_t target) {
  lunvo::testing::AcceptEach(listenFd, [target](int c) { bareRelayOne(c, target); });
}

// ---- UDP ----

constexpr size_t kDatagram = 512;

int udpSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    std::perror("udp socket");
    std::exit(1);
  }
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (port) *port = ntohs(sa.sin_port);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  return fd;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// The echo peer: one thread answering every datagram to its sender, until the socket is shut.
void udpEcho(int fd) {
  std::vector<char> b(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;  // shut down
    (void)::sendto(fd, b.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// A datagram the front door received: the dispatcher gives its buffer back and writes replies
// to the client through the front door's socket.
class FrontPacket final : public constant::UDPPacket {
public:
  FrontPacket(int fd, std::vector<std::byte>&& data, sockaddr_in client)
      : fd_(fd), data_(std::move(data)), client_(client),
        addr_(Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), ntohs(client.sin_port)))) {}
  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override { std::vector<std::byte>().swap(data_); }
  Addr LocalAddr() const override { return addr_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr&) override {
    ssize_t n = ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof(client_));
    if (n < 0) co_return Fail(SysError("sendto", errno));
    co_return size_t(n);
  }

private:
  int fd_;
  std::vector<std::byte> data_;
  sockaddr_in client_;
  Addr addr_;
};

// The front door of the UDP road: every datagram goes to HandleUDPPacket toward the echo.
void udpFront(int fd, uint16_t echoPort) {
  for (;;) {
    std::vector<std::byte> b(2048);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;  // shut down
    b.resize(size_t(n));
    auto md = std::make_shared<constant::Metadata>();
    md->NetWork = constant::NetWork::UDP;
    md->Type = constant::Type::Socks5;
    md->SrcIP = *IpAddr::Parse("127.0.0.1");
    md->SrcPort = ntohs(from.sin_port);
    md->DstIP = *IpAddr::Parse("127.0.0.1");
    md->DstPort = echoPort;
    tunnel::DefaultTunnel()->HandleUDPPacket(std::make_shared<FrontPacket>(fd, std::move(b), from), md);
  }
}

// The bare UDP relay: the front thread sends each client's datagrams from that client's own
// connected socket toward the echo; a reply thread waits on those sockets with epoll and sends
// each reply to its client from the front socket.
struct BareFlow {
  int fd;
  sockaddr_in client;
};

void bareUdpReplies(int epfd, int frontFd) {
  std::vector<char> b(65536);
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(epfd, evs, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.ptr == nullptr) return;  // the stop signal
      auto* f = static_cast<BareFlow*>(evs[i].data.ptr);
      for (;;) {
        ssize_t got = ::recv(f->fd, b.data(), b.size(), MSG_DONTWAIT);
        if (got < 0) break;
        (void)::sendto(frontFd, b.data(), size_t(got), 0, reinterpret_cast<sockaddr*>(&f->client),
                       sizeof(f->client));
      }
    }
  }
}

void bareUdpFront(int fd, uint16_t echoPort, int epfd) {
  std::unordered_map<uint16_t, std::unique_ptr<BareFlow>> flows;  // by client port
  const sockaddr_in echo = loopback(echoPort);
  std::vector<char> b(2048);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) break;  // shut down
    auto& f = flows[from.sin_port];
    if (!f) {
      int up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::connect(up, reinterpret_cast<const sockaddr*>(&echo), sizeof(echo));
      f = std::make_unique<BareFlow>(BareFlow{up, from});
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = f.get();
      ::epoll_ctl(epfd, EPOLL_CTL_ADD, up, &ev);
    }
    (void)::send(f->fd, b.data(), size_t(n), 0);
  }
  for (auto& [port, f] : flows) ::close(f->fd);
}

// Echoed datagrams per second: threads x clients, each keeping a window of datagrams in flight
// toward port and counting the echoes; a lost datagram is replaced after a short wait.
double udpEchoRate(uint16_t port, int threads, int each, int window) {
  auto start = Clock::now();
  std::vector<std::thread> ts;
  std::atomic<long> echoed{0};
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([port, each, window, &echoed] {
      int fd = udpSocket(nullptr);
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      const sockaddr_in to = loopback(port);
      std::vector<char> b(kDatagram, 'u');
      auto send = [&] {
        (void)::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      };
      for (int i = 0; i < window; ++i) send();
      int got = 0;
      std::vector<char> r(2048);
      while (got < each) {
        ssize_t n = ::recv(fd, r.data(), r.size(), 0);
        if (n < 0) {
          for (int i = 0; i < window; ++i) send();  // the window was lost: refill it
          continue;
        }
        ++got;
        if (got + window <= each) send();
      }
      echoed += got;
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  return double(echoed.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Results go to the original standard output; the engine's log lines to /dev/null.
  if (FILE* results = ::fdopen(::dup(STDOUT_FILENO), "w")) {
    std::setvbuf(results, nullptr, _IOLBF, 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    stdout = results;
  }
  int idleCount = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (argc > 2) kTotal = size_t(std::atoll(argv[2])) << 20;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  Runtime& rt = DefaultRuntime();
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
  tunnel::SetStatus(tunnel::TunnelStatus::Running);
  tunnel::SetFindProcessMode(component::process::FindProcessMode::Off);

  asio::io_context plain;
  tcp::acceptor acc(plain, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor sinkAcc(plain, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t sinkPort = sinkAcc.local_endpoint().port();

  // 1. Throughput.
  auto directOnce = [&] {
    tcp::socket c(plain);
    c.connect(sinkAcc.local_endpoint());
    tcp::socket s = sinkAcc.accept();
    return lunvo::testing::TimeTransfer(c.native_handle(), s.native_handle(), kTotal);
  };
  auto roadOnce = [&] {
    tcp::socket client = clientSocket(plain);
    client.connect(acc.local_endpoint());
    tcp::socket in = acc.accept();
    auto md = toLoopback(sinkPort, in);
    auto conn = std::make_unique<TcpConn>(tcp::socket(rt.io(), tcp::v4(), in.release()));
    std::promise<void> done;
    // On the connection's executor, as the dispatcher's HandleTCPConn runs a road.
    auto ex = conn->GetExecutor();
    asio::co_spawn(ex, tunnel::HandleTCPConnAsync(std::move(conn), std::move(md)),
                   [&done](std::exception_ptr) { done.set_value(); });
    tcp::socket sink = sinkAcc.accept();
    double t = lunvo::testing::TimeTransfer(client.native_handle(), sink.native_handle(), kTotal);
    client.close();
    sink.close();
    done.get_future().wait();
    return t;
  };
  double direct = 1e9, road = 1e9;
  for (int round = 0; round < 5; ++round) {
    direct = std::min(direct, directOnce());
    road = std::min(road, roadOnce());
  }
  const double gib = double(kTotal) / double(1 << 30);
  std::printf("transfer size        : %.3f GiB\n", gib);
  std::printf("direct loopback      : %.3f s (%.2f GiB/s)\n", direct, gib / direct);
  std::printf("HandleTCPConn/DIRECT : %.3f s (%.2f GiB/s)\n", road, gib / road);
  std::printf("road/direct          : %.2f (goal >= 0.80)\n", direct / road);

  // 2. Short connections.
  tcp::acceptor echoAcc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor roadAcc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(rt.executor(), echoServer(&echoAcc), logOnError);
  asio::co_spawn(rt.executor(), roadServer(&roadAcc, echoAcc.local_endpoint().port()), logOnError);
  const uint16_t echoPortTcp = echoAcc.local_endpoint().port();
  tcp::acceptor bareAcc(plain, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned bareThreads = std::max(4u, std::thread::hardware_concurrency());
  std::vector<std::thread> bare;
  for (unsigned i = 0; i < bareThreads; ++i) bare.emplace_back(bareRelayServer, bareAcc.native_handle(), echoPortTcp);
  const int threads = 8, each = 250;
  (void)shortConnections(echoPortTcp, threads, 20);  // warm-up
  // Rounds alternate direct, road, road with process lookup and the bare relay; the best of
  // each counts.
  double directRate = 0, roadOff = 0, roadAlways = 0, bareRate = 0;
  for (int round = 0; round < 5; ++round) {
    directRate = std::max(directRate, shortConnections(echoPortTcp, threads, each));
    roadOff = std::max(roadOff, shortConnections(roadAcc.local_endpoint().port(), threads, each));
    tunnel::SetFindProcessMode(component::process::FindProcessMode::Always);
    roadAlways = std::max(roadAlways, shortConnections(roadAcc.local_endpoint().port(), threads, each));
    tunnel::SetFindProcessMode(component::process::FindProcessMode::Off);
    bareRate = std::max(bareRate, shortConnections(bareAcc.local_endpoint().port(), threads, each));
  }
  ::shutdown(bareAcc.native_handle(), SHUT_RDWR);
  for (auto& t : bare) t.join();
  std::printf("short conns direct   : %.0f /s\n", directRate);
  std::printf("short conns bare     : %.0f /s, bare relay/direct %.2f\n", bareRate, bareRate / directRate);
  std::printf("short conns road     : %.0f /s (find-process off), ratio %.2f (goal >= 0.50; bare relay %.2f)\n",
              roadOff, roadOff / directRate, bareRate / directRate);
  std::printf("short conns always   : %.0f /s, always/off %.2f (goal >= 0.50)\n", roadAlways, roadAlways / roadOff);

  // 3. UDP echo through the NAT road vs direct.
  uint16_t echoPort = 0, frontPort = 0;
  int echoFd = udpSocket(&echoPort);
  int frontFd = udpSocket(&frontPort);
  std::thread echoThread(udpEcho, echoFd);
  std::thread frontThread(udpFront, frontFd, echoPort);
  const int udpThreads = 8, udpEach = 20000, udpWindow = 16;
  (void)udpEchoRate(echoPort, udpThreads, 1000, udpWindow);   // warm-up
  (void)udpEchoRate(frontPort, udpThreads, 1000, udpWindow);  // warm-up: NAT entries of new clients
  uint16_t bareFrontPort = 0;
  int bareFrontFd = udpSocket(&bareFrontPort);
  int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  int stopFd = ::eventfd(0, EFD_CLOEXEC);
  {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, stopFd, &ev);
  }
  std::thread bareReplies(bareUdpReplies, epfd, bareFrontFd);
  std::thread bareFront(bareUdpFront, bareFrontFd, echoPort, epfd);
  (void)udpEchoRate(bareFrontPort, udpThreads, 1000, udpWindow);  // warm-up
  double udpDirect = 0, udpRoad = 0, udpBare = 0;
  for (int round = 0; round < 2; ++round) {
    udpDirect = std::max(udpDirect, udpEchoRate(echoPort, udpThreads, udpEach, udpWindow));
    udpRoad = std::max(udpRoad, udpEchoRate(frontPort, udpThreads, udpEach, udpWindow));
    udpBare = std::max(udpBare, udpEchoRate(bareFrontPort, udpThreads, udpEach, udpWindow));
  }
  std::printf("udp echo direct      : %.0f datagrams/s\n", udpDirect);
  std::printf("udp echo bare relay  : %.0f datagrams/s, bare relay/direct %.2f\n", udpBare, udpBare / udpDirect);
  std::printf("udp echo NAT road    : %.0f datagrams/s, ratio %.2f (goal >= 0.40; bare relay %.2f)\n", udpRoad,
              udpRoad / udpDirect, udpBare / udpDirect);
  // The reply thread stops before the front, which owns the flows it reads.
  const uint64_t one = 1;
  (void)::write(stopFd, &one, sizeof one);
  bareReplies.join();
  ::shutdown(bareFrontFd, SHUT_RDWR);
  bareFront.join();
  ::shutdown(echoFd, SHUT_RDWR);
  ::shutdown(frontFd, SHUT_RDWR);
  echoThread.join();
  frontThread.join();

  // 4. Idle tracked connections through the road to the sink.
  std::vector<tcp::socket> clients, sinks;
  long before = lunvo::testing::ResidentKiB();
  for (int i = 0; i < idleCount; ++i) {
    tcp::socket client = clientSocket(plain);
    client.connect(acc.local_endpoint());
    tcp::socket in = acc.accept();
    auto md = toLoopback(sinkPort, in);
    tunnel::DefaultTunnel()->HandleTCPConn(std::make_unique<TcpConn>(tcp::socket(rt.io(), tcp::v4(), in.release())),
                                           std::move(md));
    sinks.push_back(sinkAcc.accept());
    clients.push_back(std::move(client));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = lunvo::testing::ResidentKiB();
  std::printf("idle tracked conns   : %d, RSS +%ld KiB, %.2f KiB each (goal <= 16)\n", idleCount, after - before,
              double(after - before) / idleCount);
  for (auto& c : clients) c.close();
  for (auto& s : sinks) s.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::fflush(stdout);
  std::_Exit(0);
}
