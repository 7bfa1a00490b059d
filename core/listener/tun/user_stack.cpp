#include "listener/tun/user_stack.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <cstring>
#include <future>
#include <vector>

#include "component/netstack/device.h"
#include "listener/tun/packet.h"
#include "listener/tun/tun_io.h"
#include "listener/tun/vnet.h"

namespace lunvo::listener::tun {

Result<std::shared_ptr<UserStack>> UserStack::Open(asio::any_io_executor ex, uint32_t mtu, Output output,
                                                   Accept accept) {
  if (!IsSerial(ex)) ex = asio::make_strand(ex);
  auto s = std::shared_ptr<UserStack>(new UserStack());
  s->ex_ = ex;
  s->sink_->output = std::move(output);
  s->sink_->accept = std::move(accept);
  component::netstack::Device::PromiscuousOptions o;
  o.mtu = mtu;
  o.accept = [sink = s->sink_](NetConnPtr conn, const AddrPort& src, const AddrPort& dst) {
    std::lock_guard lock(sink->mu);
    if (!sink->closed) sink->accept(std::move(conn), src, dst);
  };
  o.streamName = "tun stream";
  auto d = component::netstack::Device::NewPromiscuous(ex, std::move(o));
  if (!d) return Fail(d.error());
  s->device_ = *d;
  s->device_->SetOutput(
      [sink = s->sink_](std::span<const uint8_t> packet) {
        std::lock_guard lock(sink->mu);
        if (sink->closed) return;
        if (sink->joiner) {
          sink->joiner->Add(packet);
        } else {
          sink->output(packet);
        }
      },
      [sink = s->sink_] {
        std::lock_guard lock(sink->mu);
        if (!sink->closed && sink->joiner) sink->joiner->Flush();
      });
  if (auto r = s->device_->Start(); !r) return Fail(r.error());
  return s;
}

UserStack::~UserStack() { Close(); }

void UserStack::Input(std::span<const std::span<const uint8_t>> packets, std::span<const uint8_t> checksummed) {
  std::vector<std::span<const uint8_t>> tcp;
  std::vector<uint8_t> checked;
  tcp.reserve(packets.size());
  checked.reserve(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    auto packet = packets[i];
    auto p = ParsePacket(packet);
    if (!p || p->Protocol != kProtoTCP || p->DstPort == 0) continue;
    // lwIP's buffers hold at most 65535 bytes; an IPv6 packet can say it is up to 40 more.
    if (p->Length > 0xffff) continue;
    tcp.push_back(packet.first(p->Length));
    checked.push_back(i < checksummed.size() ? checksummed[i] : 0);
  }
  if (tcp.empty()) return;
  if (device_->OnExecutor()) {
    device_->WritePackets(tcp, checked);
    return;
  }
  std::promise<void> done;
  asio::post(ex_, [&] {
    device_->WritePackets(tcp, checked);
    done.set_value();
  });
  done.get_future().wait();
}

void UserStack::JoinSegments(SegmentJoiner::WriteFrame write) {
  asio::post(ex_, [sink = sink_, write = std::move(write)]() mutable {
    auto joiner = std::make_unique<SegmentJoiner>(std::move(write));
    std::lock_guard lock(sink->mu);
    if (!sink->closed) sink->joiner = std::move(joiner);
  });
}

size_t UserStack::ListenerCount() { return device_ ? device_->ListenerCount() : 0; }

void UserStack::Close() {
  if (!device_) return;
  // What the callbacks hold (the adapter's writer among it) goes with the close, though the
  // device's callbacks may outlive the stack.
  auto shut = [this] {
    std::lock_guard lock(sink_->mu);
    sink_->closed = true;
    sink_->output = nullptr;
    sink_->accept = nullptr;
    sink_->joiner.reset();
  };
  if (device_->OnExecutor()) {
    // The resets go out first: here the device closes before this returns.
    device_->Close();
    shut();
    return;
  }
  shut();
  device_->Close();
}

namespace {

// Reads the adapter on the stack's executor: every packet queued, in batches, the TCP of each
// batch into lwIP at once and the rest to the datagram path; then waits in the executor's
// reactor until the adapter has more.
class AdapterReader : public std::enable_shared_from_this<AdapterReader> {
public:
  AdapterReader(asio::any_io_executor ex, int fd, std::shared_ptr<TunIO> io, std::shared_ptr<DatagramPath> datagrams,
                TunHandlerPtr handler, std::shared_ptr<UserStack> stack)
      : sd_(ex, fd), io_(std::move(io)), datagrams_(std::move(datagrams)), handler_(std::move(handler)),
        stack_(std::move(stack)) {}

  void Start() {
    asio::co_spawn(sd_.get_executor(), run(shared_from_this()), logOnError);
  }

  // No packet is handed on once this returns, but for one the executor is handing on now.
  void Stop() {
    if (stopping_.exchange(true)) return;
    asio::post(sd_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->sd_.close(ec);
    });
  }

private:
  static Task<void> run(std::shared_ptr<AdapterReader> self) {
    for (;;) {
      for (int more = 1; more > 0;) {
        more = self->readBatch();
        if (more < 0) co_return;
        // A full batch: the executor's other work goes first, then the rest.
        if (more > 0) co_await asio::post(self->sd_.get_executor(), asio::use_awaitable);
        if (self->stopping_) co_return;
      }
      auto [ec] = co_await self->sd_.async_wait(asio::posix::descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      if (self->stopping_) co_return;
      if (ec) {
        self->handler_->NewError(SysError("wait tun", ec.value()));
        co_return;
      }
    }
  }

  // One batch: 1 when the arena filled (more may be queued), 0 when the adapter had no more,
  // -1 when it failed.
  int readBatch() {
    constexpr size_t kMaxFrame = 65536 + sizeof(VnetHdr);
    const size_t hdrLen = io_->Vnet() ? sizeof(VnetHdr) : 0;
    const int fd = sd_.native_handle();
    size_t used = 0;
    tcp_.clear();
    written_.clear();
    int result = 1;
    while (used + kMaxFrame <= arena_.size()) {
      if (stopping_) return -1;
      ssize_t n = ::read(fd, arena_.data() + used, kMaxFrame);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          result = 0;
          break;
        }
        handler_->NewError(errno == EBADFD || errno == EIO ? Error::New("tun adapter closed") : SysError("read tun", errno));
        result = -1;
        break;
      }
      if (static_cast<size_t>(n) < hdrLen) continue;
      VnetHdr hdr{};
      if (hdrLen) std::memcpy(&hdr, arena_.data() + used, sizeof hdr);
      std::span<uint8_t> packet(arena_.data() + used + hdrLen, static_cast<size_t>(n) - hdrLen);
      // lwIP takes only whole, checksummed packets: a large segment goes in as one (its window
      // takes it), with its checksums written, rather than cut up for lwIP to handle piece by piece.
      bool written = false;
      if (!CompleteOffloaded(hdr, packet, &written)) continue;
      auto p = ParsePacket(packet);
      if (!p) continue;
      if (p->Protocol == kProtoTCP) {
        tcp_.push_back(packet);
        written_.push_back(written ? 1 : 0);
        used += static_cast<size_t>(n);
      } else {
        datagrams_->Handle(packet, *p);
      }
    }
    if (!tcp_.empty() && !stopping_) stack_->Input(tcp_, written_);
    return result;
  }

  asio::posix::stream_descriptor sd_;
  std::shared_ptr<TunIO> io_;
  std::shared_ptr<DatagramPath> datagrams_;
  TunHandlerPtr handler_;
  std::shared_ptr<UserStack> stack_;
  std::atomic<bool> stopping_{false};
  std::vector<uint8_t> arena_ = std::vector<uint8_t>(1 << 20);
  std::vector<std::span<const uint8_t>> tcp_;
  std::vector<uint8_t> written_;  // per packet of tcp_: its checksums are ours, just written
};

// The adapter under the user-space stack.
class UserStackRunner final : public Stack {
public:
  explicit UserStackRunner(StackOptions o) : options_(std::move(o)) {}
  ~UserStackRunner() override { (void)Close(); }

  Result<void> Start() override {
    int fd = ::dup(options_.Tun->Fd());
    if (fd < 0) return Fail(SysError("dup tun", errno));
    int readFd = ::dup(fd);
    if (readFd < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("dup tun", err));
    }
    io_ = std::make_shared<TunIO>(fd, options_.Tun->VnetHdr());
    // The adapter's descriptor is read until it has nothing, then waited on (the flag is the
    // open file's, so writes do not block either).
    const int flags = ::fcntl(readFd, F_GETFL);
    if (flags < 0 || ::fcntl(readFd, F_SETFL, flags | O_NONBLOCK) < 0) {
      int err = errno;
      ::close(readFd);
      return Fail(SysError("fcntl tun", err));
    }
    auto datagrams = std::make_shared<DatagramPath>(
        io_, options_.Handler, DatagramOptions{options_.UDPTimeout, options_.EndpointIndependentNat});
    auto handler = options_.Handler;
    // One io thread runs the adapter's reads, lwIP and the streams' waits.
    auto ex = DefaultRuntime().ConnIo();
    auto stack = UserStack::Open(
        ex, options_.Options.MTU, [io = io_](std::span<const uint8_t> packet) { io->Write(packet); },
        [handler](NetConnPtr conn, const AddrPort& src, const AddrPort& dst) {
          handler->NewConnection(std::move(conn), src, dst);
        });
    if (!stack) {
      ::close(readFd);
      return Fail(stack.error());
    }
    stack_ = *stack;
    if (io_->Vnet()) {
      stack_->JoinSegments([io = io_](const VnetHdr& hdr, std::span<const uint8_t> packet) { io->Write(packet, hdr); });
    }
    reader_ = std::make_shared<AdapterReader>(stack_->Executor(), readFd, io_, std::move(datagrams), handler, stack_);
    reader_->Start();
    return {};
  }

  // The stack closes on its own executor, so the resets of its connections are written to the
  // adapter before the descriptor closes.
  Result<void> Close() override {
    if (reader_) reader_->Stop();
    if (stack_) {
      asio::post(stack_->Executor(), [stack = stack_, io = io_] {
        stack->Close();
        if (io) io->Close();
      });
    } else if (io_) {
      io_->Close();
    }
    reader_.reset();
    stack_.reset();
    io_.reset();
    return {};
  }

private:
  StackOptions options_;
  std::shared_ptr<TunIO> io_;
  std::shared_ptr<UserStack> stack_;
  std::shared_ptr<AdapterReader> reader_;
};

}  // namespace

Result<StackPtr> NewUserStack(StackOptions options) {
  if (!options.Tun || !options.Handler) return Fail("user-space stack needs an adapter and a handler");
  return StackPtr(std::make_unique<UserStackRunner>(std::move(options)));
}

}  // namespace lunvo::listener::tun
