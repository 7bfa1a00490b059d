#include "listener/tun/system_stack.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <unordered_map>

#include "common/base/socket_conn.h"
#include "listener/kit/kit.h"
#include "listener/tun/nat.h"
#include "listener/tun/packet.h"
#include "listener/tun/tun_io.h"
#include "listener/tun/vnet.h"
#include "log/log.h"

namespace lunvo::listener::tun {
namespace {

using namespace std::chrono_literals;

constexpr auto kSweepEvery = 30s;

// One family's translation: the kernel listener's address and the fake client's address.
struct Family {
  IpAddr server;  // the adapter's address, where the kernel listener is
  IpAddr client;  // the address translated flows come from
  uint16_t port = 0;  // the kernel listener's port
  Nat nat;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
};

class SystemStack final : public Stack {
public:
  explicit SystemStack(StackOptions o) : options_(std::move(o)) {}
  ~SystemStack() override { (void)Close(); }

  Result<void> Start() override {
    int fd = ::dup(options_.Tun->Fd());
    if (fd < 0) return Fail(SysError("dup tun", errno));
    auto ex = DefaultRuntime().executor();
    state_ = std::make_shared<State>(ex, fd, options_.Handler, options_.Options.MTU, options_.Tun->VnetHdr(),
                                     DatagramOptions{options_.UDPTimeout, options_.EndpointIndependentNat});
    if (!options_.Options.Inet4Address.empty()) {
      if (auto r = state_->Listen(state_->v4, options_.Options.Inet4Address.front().Addr()); !r) return r;
    }
    if (!options_.Options.Inet6Address.empty()) {
      if (auto r = state_->Listen(state_->v6, options_.Options.Inet6Address.front().Addr()); !r) return r;
    }
    // One reader per queue of the adapter, each on an io thread.
    for (int q : options_.Tun->QueueFds()) {
      int readFd = ::dup(q);
      if (readFd < 0) return Fail(SysError("dup tun", errno));
      auto s = state_;
      auto reader = std::make_unique<QueueReader>(
          readFd, [s](std::span<uint8_t> frame) { handlePacket(s, frame); },
          [s](const Error& e) {
            if (!s->closed) s->handler->NewError(e);
          });
      if (auto r = reader->Start(); !r) return r;
      readers_.push_back(std::move(reader));
    }
    if (state_->v4.acceptor) asio::co_spawn(state_->ex, acceptLoop(state_, &state_->v4), logOnError);
    if (state_->v6.acceptor) asio::co_spawn(state_->ex, acceptLoop(state_, &state_->v6), logOnError);
    asio::co_spawn(state_->ex, sweepLoop(state_), logOnError);
    return {};
  }

  Result<void> Close() override {
    if (!state_) return {};
    auto s = std::move(state_);
    s->closed = true;
    for (auto& r : readers_) r->Stop();
    readers_.clear();
    s->io->Close();
    // The listeners belong to the control thread (one thread runs it); they are closed there,
    // in place when the caller is that thread. A caller off the runtime's threads (shutdown, a
    // configuration apply on the blocking pool, tests) waits, at most 2 s, so the adapter's last
    // descriptors are gone when Close returns. An io thread never waits: it would hold up every
    // connection on it.
    Runtime& rt = DefaultRuntime();
    if (rt.io().get_executor().running_in_this_thread()) {
      s->CloseListeners();
      return {};
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(s->ex, [s, done] {
      s->CloseListeners();
      done->set_value();
    });
    if (!rt.CurrentIo()) finished.wait_for(2s);
    return {};
  }

private:
  struct State {
    State(asio::any_io_executor ex, int fd, TunHandlerPtr h, uint32_t mtu, bool vnet, DatagramOptions d)
        : io(std::make_shared<TunIO>(fd, vnet)),
          ex(ex),
          sweep(ex),
          handler(h),
          datagrams(std::make_shared<DatagramPath>(io, std::move(h), d)),
          mtu(mtu) {}

    Result<void> Listen(Family& f, const IpAddr& server) {
      boost::system::error_code ec;
      auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(ex);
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

    void CloseListeners() {
      boost::system::error_code ec;
      for (Family* f : {&v4, &v6}) {
        if (f->acceptor) f->acceptor->close(ec);
      }
      sweep.cancel();
    }

    std::shared_ptr<TunIO> io;
    // The control executor: the accept loops, the sweep and the close run there, one at a time.
    asio::any_io_executor ex;
    asio::steady_timer sweep;
    TunHandlerPtr handler;
    std::shared_ptr<DatagramPath> datagrams;
    uint32_t mtu;
    Family v4, v6;
    std::atomic<bool> closed{false};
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
      case kProtoUDP:
      case kProtoICMP:
      case kProtoICMPv6:
        s->datagrams->Handle(packet, *p);
        return;
      default:
        return;
    }
  }

  static Task<void> acceptLoop(std::shared_ptr<State> s, Family* f) {
    co_await QuietCancellation();
    kit::ErrorBackoff backoff;
    for (;;) {
      auto [ec, socket] = co_await f->acceptor->async_accept(NewConnExecutor(s->ex), use_result);
      if (ec) {
        if (s->closed) co_return;
        s->handler->NewError(FromErrorCode(ec));
        if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors the connection stays queued and the next accept fails at once.
        co_await Sleep(backoff.Next());
        continue;
      }
      backoff.Reset();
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

  StackOptions options_;
  std::shared_ptr<State> state_;
  std::vector<std::unique_ptr<QueueReader>> readers_;
};

}  // namespace

Result<StackPtr> NewSystemStack(StackOptions options) {
  if (!options.Tun || !options.Handler) return Fail("system stack needs an adapter and a handler");
  return StackPtr(std::make_unique<SystemStack>(std::move(options)));
}

}  // namespace lunvo::listener::tun
