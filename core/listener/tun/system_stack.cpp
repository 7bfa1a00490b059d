#include "listener/tun/system_stack.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/base/socket_conn.h"
#include "component/dialer/dialer.h"
#include "listener/tun/nat.h"
#include "listener/tun/packet.h"
#include "listener/tun/vnet.h"
#include "log/log.h"

namespace lunvo::listener::tun {
namespace {

using namespace std::chrono_literals;

constexpr auto kSweepEvery = 30s;
constexpr auto kPingTimeout = 5s;
constexpr int kMaxDirectPings = 256;

// The adapter's descriptor, shared by the reader, the writers and the replies still in flight.
class TunIO {
public:
  TunIO(int fd, bool vnet) : fd_(fd), vnet_(vnet) {}
  ~TunIO() { Close(); }
  bool Vnet() const { return vnet_; }
  // One packet the engine made; the adapter never makes a writer wait, so this is one system
  // call. With offload on it goes behind an empty virtio-net header (nothing to offload).
  bool Write(std::span<const uint8_t> packet) {
    std::shared_lock lock(mu_);
    if (fd_ < 0 || packet.empty()) return false;
    if (!vnet_) return ::write(fd_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
    VnetHdr hdr{};
    iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
    return ::writev(fd_, iov, 2) == static_cast<ssize_t>(sizeof hdr + packet.size());
  }
  // A frame as read from the adapter (its virtio-net header included when offload is on).
  bool WriteFrame(std::span<const uint8_t> frame) {
    std::shared_lock lock(mu_);
    if (fd_ < 0 || frame.empty()) return false;
    return ::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }
  void Close() {
    std::unique_lock lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  std::shared_mutex mu_;
  int fd_;
  bool vnet_;
};

// One family's translation: the kernel listener's address and the fake client's address.
struct Family {
  IpAddr server;  // the adapter's address, where the kernel listener is
  IpAddr client;  // the address translated flows come from
  uint16_t port = 0;  // the kernel listener's port
  Nat nat;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
};

// Replies of the dispatcher to one UDP client.
class TunUdpWriter final : public constant::WriteBack {
public:
  TunUdpWriter(std::shared_ptr<TunIO> io, AddrPort client) : io_(std::move(io)), client_(std::move(client)) {}
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    if (!from.IsIp()) co_return Fail(fmt::format("reply source {} is not an IP address", from.String()));
    IpAddr src = from.Ip().Unmap();
    if (client_.Addr().Is6() && src.Is4()) src = src.As16();
    auto packet = BuildUDP(AddrPort(src, from.Port()), client_,
                           {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    if (packet.empty()) co_return Fail("reply does not fit a datagram to the client");
    if (!io_->Write(packet)) co_return Fail(errors::NetClosed());
    co_return b.size();
  }

private:
  std::shared_ptr<TunIO> io_;
  AddrPort client_;
};

class SystemStack final : public Stack {
public:
  explicit SystemStack(StackOptions o) : options_(std::move(o)) {}
  ~SystemStack() override { (void)Close(); }

  Result<void> Start() override {
    int fd = ::dup(options_.Tun->Fd());
    if (fd < 0) return Fail(SysError("dup tun", errno));
    auto ex = DefaultRuntime().executor();
    int readFd = ::dup(fd);
    if (readFd < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("dup tun", err));
    }
    state_ = std::make_shared<State>(ex, fd, readFd, options_.Handler, options_.Options.MTU, options_.Tun->VnetHdr());
    if (!options_.Options.Inet4Address.empty()) {
      if (auto r = state_->Listen(state_->v4, options_.Options.Inet4Address.front().Addr()); !r) return r;
    }
    if (!options_.Options.Inet6Address.empty()) {
      if (auto r = state_->Listen(state_->v6, options_.Options.Inet6Address.front().Addr()); !r) return r;
    }
    asio::co_spawn(state_->strand, readLoop(state_), logOnError);
    if (state_->v4.acceptor) asio::co_spawn(state_->strand, acceptLoop(state_, &state_->v4), logOnError);
    if (state_->v6.acceptor) asio::co_spawn(state_->strand, acceptLoop(state_, &state_->v6), logOnError);
    asio::co_spawn(state_->strand, sweepLoop(state_), logOnError);
    return {};
  }

  Result<void> Close() override {
    if (!state_) return {};
    auto s = std::move(state_);
    s->closed = true;
    s->io->Close();
    // The reader and the listeners belong to the strand; they are closed there, and Close waits
    // (briefly) so the adapter's last descriptors are gone when it returns.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(s->strand, [s, done] {
      s->CloseOnStrand();
      done->set_value();
    });
    if (!s->strand.running_in_this_thread()) finished.wait_for(2s);
    return {};
  }

private:
  struct State {
    State(asio::any_io_executor ex, int fd, int readFd, TunHandlerPtr h, uint32_t mtu, bool vnet)
        : io(std::make_shared<TunIO>(fd, vnet)),
          ex(ex),
          strand(asio::make_strand(ex)),
          reader(strand, readFd),
          sweep(strand),
          handler(std::move(h)),
          mtu(mtu) {}

    Result<void> Listen(Family& f, const IpAddr& server) {
      boost::system::error_code ec;
      auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(strand);
      const auto endpoint = AddrPort(server, 0).ToTcp();
      acceptor->open(endpoint.protocol(), ec);
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return Fail(FromErrorCode(ec).wrap("listen on the adapter address"));
      f.server = server;
      f.client = server.Next();
      f.port = acceptor->local_endpoint().port();
      f.acceptor = std::move(acceptor);
      return {};
    }

    void CloseOnStrand() {
      boost::system::error_code ec;
      reader.close(ec);
      for (Family* f : {&v4, &v6}) {
        if (f->acceptor) f->acceptor->close(ec);
      }
      sweep.cancel();
    }

    std::shared_ptr<TunIO> io;
    asio::any_io_executor ex;
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor reader;
    asio::steady_timer sweep;
    TunHandlerPtr handler;
    uint32_t mtu;
    Family v4, v6;
    std::atomic<bool> closed{false};
    std::atomic<int> directPings{0};
  };

  // frame: what one read gave; with offload on, a virtio-net header and then the packet.
  static void handlePacket(const std::shared_ptr<State>& s, std::span<uint8_t> frame) {
    const size_t hdrLen = s->io->Vnet() ? sizeof(VnetHdr) : 0;
    if (frame.size() < hdrLen) return;
    bool partial = false;
    if (hdrLen) {
      VnetHdr hdr;
      std::memcpy(&hdr, frame.data(), sizeof hdr);
      partial = (hdr.flags & kVnetNeedsCsum) != 0;
    }
    std::span<uint8_t> packet = frame.subspan(hdrLen);
    auto p = ParsePacket(packet);
    if (!p) return;
    Family& f = p->Version == 4 ? s->v4 : s->v6;
    switch (p->Protocol) {
      case kProtoTCP: {
        if (!f.acceptor) return;
        const AddrPort src(p->Src, p->SrcPort), dst(p->Dst, p->DstPort);
        auto bytes = packet.first(p->Length);
        if (p->Src == f.server && p->SrcPort == f.port) {
          // The kernel's side of a translated flow, back to the real client.
          if (p->Dst != f.client) return;
          auto flow = f.nat.Flow(p->DstPort);
          if (!flow) return;
          if ((p->TcpFlags & 0x05) != 0) f.nat.Closing(p->DstPort);
          RewriteFlow(bytes, *p, flow->dst, flow->src, partial);
        } else {
          const bool syn = (p->TcpFlags & 0x02) != 0 && (p->TcpFlags & 0x10) == 0;
          auto port = f.nat.Lookup({src, dst}, syn);
          if (!port) return;
          if ((p->TcpFlags & 0x05) != 0) f.nat.Closing(*port);
          RewriteFlow(bytes, *p, AddrPort(f.client, *port), AddrPort(f.server, f.port), partial);
        }
        // The same header goes back with it: segmentation and checksum offsets are unchanged.
        s->io->WriteFrame(frame.first(hdrLen + p->Length));
        return;
      }
      case kProtoUDP: {
        const AddrPort src(p->Src, p->SrcPort), dst(p->Dst, p->DstPort);
        auto payload = packet.subspan(p->PayloadOffset, p->PayloadLength);
        std::vector<std::byte> data(payload.size());
        if (!payload.empty()) std::memcpy(data.data(), payload.data(), payload.size());
        auto writer = std::make_shared<handler::PacketWriter>(std::make_shared<TunUdpWriter>(s->io, src));
        s->handler->NewPacket(std::move(data), src, dst, std::move(writer));
        return;
      }
      case kProtoICMP:
      case kProtoICMPv6: {
        const bool request = p->IcmpType == (p->Version == 4 ? 8 : 128);
        if (!request) return;
        if (s->handler->AnswerEchoLocally(AddrPort(p->Src, 0), AddrPort(p->Dst, 0))) {
          s->io->Write(BuildEchoReply(packet, *p));
          return;
        }
        if (s->directPings.fetch_add(1) >= kMaxDirectPings) {
          s->directPings.fetch_sub(1);
          return;
        }
        std::vector<uint8_t> message(packet.begin() + static_cast<ptrdiff_t>(p->L4Offset),
                                     packet.begin() + static_cast<ptrdiff_t>(p->Length));
        asio::co_spawn(asio::make_strand(s->reader.get_executor()), pingDirect(s, *p, std::move(message)),
                       logOnError);
        return;
      }
      default:
        return;
    }
  }

  static Task<void> readLoop(std::shared_ptr<State> s) {
    co_await QuietCancellation();
    std::vector<uint8_t> buf(65536 + sizeof(VnetHdr));
    const int fd = s->reader.native_handle();
    for (;;) {
      auto [ec] = co_await s->reader.async_wait(asio::posix::descriptor_base::wait_read, use_result);
      if (ec) {
        if (!s->closed && ec != asio::error::operation_aborted) s->handler->NewError(FromErrorCode(ec));
        co_return;
      }
      // Everything queued is read in one go: a resume per packet would cost more than the packet.
      for (int i = 0; i < 1024; ++i) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (!s->closed) s->handler->NewError(SysError("read tun", errno));
          co_return;
        }
        handlePacket(s, {buf.data(), static_cast<size_t>(n)});
      }
    }
  }

  static Task<void> acceptLoop(std::shared_ptr<State> s, Family* f) {
    co_await QuietCancellation();
    for (;;) {
      auto [ec, socket] = co_await f->acceptor->async_accept(s->ex, use_result);
      if (ec) {
        if (s->closed) co_return;
        s->handler->NewError(FromErrorCode(ec));
        if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      boost::system::error_code rec;
      auto remote = socket.remote_endpoint(rec);
      if (rec) continue;
      auto flow = f->nat.Flow(remote.port());
      if (!flow || IpAddr::FromAsio(remote.address()).Unmap() != f->client) continue;
      s->handler->NewConnection(std::make_unique<TcpConn>(std::move(socket)), flow->src, flow->dst);
    }
  }

  static Task<void> sweepLoop(std::shared_ptr<State> s) {
    co_await QuietCancellation();
    while (!s->closed) {
      s->sweep.expires_after(kSweepEvery);
      auto [ec] = co_await s->sweep.async_wait(use_result);
      if (ec || s->closed) co_return;
      s->v4.nat.Sweep();
      s->v6.nat.Sweep();
    }
  }

  // Relays one echo request to its real destination through an unprivileged ping socket that
  // leaves by the physical interface, and writes the reply back into the adapter.
  static Task<void> pingDirect(std::shared_ptr<State> s, ParsedPacket p, std::vector<uint8_t> message) {
    co_await QuietCancellation();
    struct Release {
      std::atomic<int>& n;
      ~Release() { n.fetch_sub(1); }
    } release{s->directPings};
    const std::string dst = p.Dst.String();
    const int af = p.Version == 4 ? AF_INET : AF_INET6;
    const int proto = p.Version == 4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
    auto ex = co_await asio::this_coro::executor;
    asio::generic::datagram_protocol::socket sock(ex);
    boost::system::error_code ec;
    sock.open(asio::generic::datagram_protocol(af, proto), ec);
    if (!ec) {
      if (auto finder = component::dialer::GlobalInterfaceFinder().Load()) {
        const std::string name = finder->FindInterfaceName(p.Dst);
        if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                         static_cast<socklen_t>(name.size())) != 0) {
          ec = boost::system::error_code(errno, boost::system::system_category());
        }
      }
    }
    if (!ec) {
      if (int mark = component::dialer::GlobalRoutingMark().Load(); mark != 0) {
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
      }
      auto ep = AddrPort(p.Dst, 0).ToUdp();
      sock.connect(asio::generic::datagram_protocol::endpoint(ep.data(), ep.size(), proto), ec);
    }
    if (ec) {
      log::Warnln("[ICMP] failed to connect to {}", dst);
      co_return;
    }
    log::Debugln("[ICMP] success connect to {}", dst);
    auto [sec, sent] = co_await sock.async_send(asio::buffer(message), use_result);
    if (sec) co_return;
    asio::steady_timer timer(ex, kPingTimeout);
    timer.async_wait([&sock](boost::system::error_code e) {
      if (!e) {
        boost::system::error_code ignored;
        sock.cancel(ignored);
      }
    });
    std::vector<uint8_t> reply(65536);
    for (;;) {
      auto [rec, n] = co_await sock.async_receive(asio::buffer(reply), use_result);
      if (rec) break;
      if (n < 8) continue;
      const uint8_t want = p.Version == 4 ? 0 : 129;
      if (reply[0] != want) continue;
      // The kernel chose the identifier on the wire; the client expects its own.
      reply[4] = static_cast<uint8_t>(p.IcmpId >> 8);
      reply[5] = static_cast<uint8_t>(p.IcmpId);
      s->io->Write(BuildIcmp(p.Dst, p.Src, {reply.data(), n}));
      break;
    }
    timer.cancel();
  }

  StackOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace

Result<StackPtr> NewSystemStack(StackOptions options) {
  if (!options.Tun || !options.Handler) return Fail("system stack needs an adapter and a handler");
  return StackPtr(std::make_unique<SystemStack>(std::move(options)));
}

}  // namespace lunvo::listener::tun
