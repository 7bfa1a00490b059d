// The process's DNS server over UDP and TCP on one address.
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "dns/exchange.h"
#include "dns/service.h"
#include "log/log.h"

namespace lunvo::dns {

namespace {

using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

class Server : public std::enable_shared_from_this<Server> {
public:
  explicit Server(component::resolver::ServicePtr service) : service_(std::move(service)) {}

  void SetService(component::resolver::ServicePtr s) { service_.store(std::move(s)); }

  // Binds the UDP address with one socket per reader. The sockets share the port
  // (SO_REUSEPORT), so the kernel spreads datagrams over them and a datagram wakes one reader
  // only; several readers waiting on one socket were all woken by every datagram. When the
  // kernel refuses the sharing, one socket serves every reader.
  Result<void> ListenUDP(const udp::endpoint& ep) {
    auto& io = DefaultRuntime().io();
    const unsigned readers = std::max(2u, UsableCpus());
    auto open = [&](bool share) -> Result<std::shared_ptr<udp::socket>> {
      udp::socket s(io);
      error_code ec;
      s.open(ep.protocol(), ec);
      if (!ec) {
        s.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) log::Warnln("Failed to Reuse UDP Address: {}", ec.message());
        ec.clear();
        if (share) {
          const int on = 1;
          if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
            ec = error_code(errno, asio::error::get_system_category());
          }
        }
        if (!ec && ep.address().is_v6()) {
          s.set_option(asio::ip::v6_only(false), ec);
          ec.clear();
        }
        if (!ec) s.bind(ep, ec);
      }
      if (ec) return std::unexpected(FromErrorCode(ec));
      return std::make_shared<udp::socket>(std::move(s));
    };
    auto first = open(true);
    if (!first) {
      first = open(false);
      if (!first) return std::unexpected(first.error());
      udp_.push_back(*first);
      return {};
    }
    udp_.push_back(*first);
    for (unsigned i = 1; i < readers; ++i) {
      auto more = open(true);
      if (!more) break;
      udp_.push_back(*more);
    }
    return {};
  }

  Result<void> ListenTCP(const tcp::endpoint& ep) {
    auto& io = DefaultRuntime().io();
    tcp::acceptor a(io);
    error_code ec;
    a.open(ep.protocol(), ec);
    if (!ec) {
      a.set_option(asio::socket_base::reuse_address(true), ec);
      if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
      ec.clear();
      a.bind(ep, ec);
    }
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(FromErrorCode(ec));
    tcp_ = std::make_shared<tcp::acceptor>(std::move(a));
    return {};
  }

  void Start() {
    auto ex = DefaultRuntime().executor();
    if (!udp_.empty()) {
      for (auto& s : udp_) s->non_blocking(true);
      if (udp_.size() == 1) {
        const unsigned readers = std::max(2u, UsableCpus());
        for (unsigned i = 0; i < readers; ++i) asio::co_spawn(ex, serveUDP(shared_from_this(), udp_[0]), logOnError);
      } else {
        for (auto& s : udp_) asio::co_spawn(ex, serveUDP(shared_from_this(), s), logOnError);
      }
    }
    if (tcp_) asio::co_spawn(ex, serveTCP(shared_from_this(), tcp_), logOnError);
  }

  // Stops serving at once. The sockets are shut here and closed by the last task using them:
  // closing an Asio socket while another thread waits on it is a data race.
  void Shutdown() {
    closed_.store(true);
    if (tcp_) ::shutdown(tcp_->native_handle(), SHUT_RDWR);
    for (auto& s : udp_) ::shutdown(s->native_handle(), SHUT_RDWR);
    tcp_.reset();
    udp_.clear();
  }

  AddrPort UDPAddr() const {
    error_code ec;
    return udp_.empty() ? AddrPort{} : AddrPort::FromAsio(udp_[0]->local_endpoint(ec));
  }
  AddrPort TCPAddr() const {
    error_code ec;
    return tcp_ ? AddrPort::FromAsio(tcp_->local_endpoint(ec)) : AddrPort{};
  }

  // The reply bytes for one query's wire form; nothing for a message that does not parse.
  static Task<std::optional<std::vector<uint8_t>>> answer(std::shared_ptr<Server> self, std::span<const uint8_t> wire) {
    auto q = Unpack(wire);
    if (!q) co_return std::nullopt;
    co_return co_await answerMsg(self, std::make_shared<Msg>(std::move(*q)));
  }

  static Task<std::optional<std::vector<uint8_t>>> answerMsg(std::shared_ptr<Server> self, MsgPtr query) {
    co_return co_await answerWith(self->service_.load(), std::move(query));
  }

  static Task<std::optional<std::vector<uint8_t>>> answerWith(component::resolver::ServicePtr service,
                                                              MsgPtr query) {
    Result<MsgPtr> r = std::unexpected(ErrNoQuestion());
    if (service) r = co_await service->ServeMsg(Context::Background(), query);
    Msg reply = r ? std::move(**r) : ServerFailure(*query);
    if (r) reply.compress = true;
    auto packed = Pack(reply);
    if (!packed) {
      Msg fail = ServerFailure(*query);
      packed = Pack(fail);
      if (!packed) co_return std::nullopt;
    }
    co_return std::move(*packed);
  }

private:
  static Task<void> handleDatagram(std::shared_ptr<Server> self, std::shared_ptr<udp::socket> sock, MsgPtr query,
                                   udp::endpoint from) {
    co_await QuietCancellation();
    auto out = co_await answerMsg(self, std::move(query));
    if (!out) co_return;
    error_code ec;
    sock->send_to(asio::buffer(*out), from, 0, ec);  // non-blocking; a full buffer drops the reply
  }

  // Whether the service answers the datagram without waiting for an upstream.
  static bool quick(const component::resolver::ServicePtr& service, const Msg& q) {
    auto* s = dynamic_cast<Service*>(service.get());
    return !s || s->GetHandler()->AnswersWithoutWaiting(q);
  }

  // A reader of one socket (its only reader, or one of several when the port has one socket):
  // takes what is there in batches (one system call per batch each way), answers quick
  // questions in line (no task, no executor hop) and gives the others a task of their own, so
  // a slow upstream never holds up the socket.
  static Task<void> serveUDP(std::shared_ptr<Server> self, std::shared_ptr<udp::socket> sock) {
    co_await QuietCancellation();
    auto ex = co_await asio::this_coro::executor;
    constexpr unsigned kBatch = 32;
    // Room for the largest datagram in every slot; left uninitialised, so only the pages that
    // datagrams reach are ever touched.
    std::unique_ptr<uint8_t[]> bufs(new uint8_t[kBatch * MaxMsgSize]);
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> from{};
    std::array<mmsghdr, kBatch> in{};
    std::array<std::vector<uint8_t>, kBatch> replies;
    std::array<iovec, kBatch> outIov{};
    std::array<mmsghdr, kBatch> out{};
    const int fd = sock->native_handle();
    for (;;) {
      auto [wec] = co_await sock->async_wait(udp::socket::wait_read, use_result);
      if (wec == asio::error::operation_aborted || self->closed_.load()) co_return;
      // One service for the burst: a replacement is picked up at the next one.
      const auto service = self->service_.load();
      for (int burst = 0; burst < 4; ++burst) {
        for (unsigned i = 0; i < kBatch; ++i) {
          iov[i] = {bufs.get() + i * MaxMsgSize, MaxMsgSize};
          in[i].msg_hdr = {};
          in[i].msg_hdr.msg_name = &from[i];
          in[i].msg_hdr.msg_namelen = sizeof from[i];
          in[i].msg_hdr.msg_iov = &iov[i];
          in[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;  // would block, or a transient error: wait again
        unsigned answered = 0;
        for (int i = 0; i < n; ++i) {
          auto parsed = Unpack(std::span<const uint8_t>(bufs.get() + i * MaxMsgSize, in[i].msg_len));
          if (!parsed) continue;  // not a DNS message: no reply
          auto query = std::make_shared<Msg>(std::move(*parsed));
          if (quick(service, *query)) {
            auto reply = co_await answerWith(service, std::move(query));
            if (!reply) continue;
            replies[answered] = std::move(*reply);
            outIov[answered] = {replies[answered].data(), replies[answered].size()};
            out[answered].msg_hdr = {};
            out[answered].msg_hdr.msg_name = &from[i];
            out[answered].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
            out[answered].msg_hdr.msg_iov = &outIov[answered];
            out[answered].msg_hdr.msg_iovlen = 1;
            ++answered;
          } else {
            udp::endpoint ep;
            std::memcpy(ep.data(), &from[i], std::min<size_t>(in[i].msg_hdr.msg_namelen, sizeof from[i]));
            ep.resize(in[i].msg_hdr.msg_namelen);
            asio::co_spawn(ex, handleDatagram(self, sock, std::move(query), ep), logOnError);
          }
        }
        // Non-blocking: a full send buffer drops the replies left, as a lost datagram would; a
        // reply the kernel refuses for its own address is skipped, the others still go.
        for (unsigned sent = 0; sent < answered;) {
          const int k = ::sendmmsg(fd, out.data() + sent, answered - sent, MSG_DONTWAIT);
          if (k > 0) {
            sent += static_cast<unsigned>(k);
          } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ++sent;
          } else if (k == 0 || errno != EINTR) {
            break;
          }
        }
        if (static_cast<unsigned>(n) < kBatch) break;
      }
    }
  }

  static Task<void> serveConn(std::shared_ptr<Server> self, tcp::socket sock) {
    co_await QuietCancellation();
    for (;;) {
      std::array<uint8_t, 2> len{};
      auto [e1, n1] = co_await asio::async_read(sock, asio::buffer(len), use_result);
      if (e1) co_return;
      std::vector<uint8_t> body(static_cast<size_t>(len[0]) << 8 | len[1]);
      auto [e2, n2] = co_await asio::async_read(sock, asio::buffer(body), use_result);
      if (e2) co_return;
      auto out = co_await answer(self, body);
      if (!out) co_return;
      std::vector<uint8_t> framed(out->size() + 2);
      framed[0] = static_cast<uint8_t>(out->size() >> 8);
      framed[1] = static_cast<uint8_t>(out->size());
      std::copy(out->begin(), out->end(), framed.begin() + 2);
      auto [e3, n3] = co_await asio::async_write(sock, asio::buffer(framed), use_result);
      if (e3) co_return;
    }
  }

  static Task<void> serveTCP(std::shared_ptr<Server> self, std::shared_ptr<tcp::acceptor> acc) {
    co_await QuietCancellation();
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(use_result);
      if (ec == asio::error::operation_aborted || self->closed_.load()) co_return;
      if (ec) {
        co_await Sleep(std::chrono::milliseconds(100));
        continue;
      }
      asio::co_spawn(ex, serveConn(self, std::move(sock)), logOnError);
    }
  }

  AtomicSharedPtr<component::resolver::Service> service_;
  std::atomic<bool> closed_{false};
  std::vector<std::shared_ptr<udp::socket>> udp_;
  std::shared_ptr<tcp::acceptor> tcp_;
};

struct ServerState {
  std::mutex mu;
  std::shared_ptr<Server> server;  // guarded by mu
  std::string address;             // guarded by mu
};
ServerState& state() {
  static ServerState s;
  return s;
}

}  // namespace

void ReCreateServer(const std::string& addr, component::resolver::ServicePtr service) {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (st.server && addr == st.address && service) {
    st.server->SetService(std::move(service));
    return;
  }
  if (st.server) {
    st.server->Shutdown();
    st.server.reset();
  }
  st.address.clear();
  if (addr.empty() || !service) return;
  auto hp = SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: {}", hp.error().message());
    return;
  }
  if (hp->port.empty() || hp->port == "0") return;
  uint16_t port = 0;
  try {
    port = static_cast<uint16_t>(std::stoul(hp->port));
  } catch (...) {
    log::Errorln("Start DNS server error: invalid port {}", hp->port);
    return;
  }
  IpAddr ip;
  if (hp->host.empty()) {
    ip = *IpAddr::Parse("::");
  } else if (auto parsed = IpAddr::Parse(hp->host)) {
    ip = *parsed;
  } else {
    log::Errorln("Start DNS server error: {} is not an IP address", hp->host);
    return;
  }
  st.address = addr;
  st.server = std::make_shared<Server>(std::move(service));
  const AddrPort ap(ip, port);
  if (auto r = st.server->ListenUDP(ap.ToUdp()); !r) {
    log::Errorln("Start DNS server(UDP) error: {}", r.error().message());
  } else {
    log::Infoln("DNS server(UDP) listening at: {}", st.server->UDPAddr().String());
  }
  if (auto r = st.server->ListenTCP(ap.ToTcp()); !r) {
    log::Errorln("Start DNS server(TCP) error: {}", r.error().message());
  } else {
    log::Infoln("DNS server(TCP) listening at: {}", st.server->TCPAddr().String());
  }
  st.server->Start();
}

std::pair<AddrPort, AddrPort> ServerAddrsForTest() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (!st.server) return {};
  return {st.server->UDPAddr(), st.server->TCPAddr()};
}

}  // namespace lunvo::dns
