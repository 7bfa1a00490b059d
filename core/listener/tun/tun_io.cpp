#include "listener/tun/tun_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include "common/base/clock.h"
#include "component/dialer/dialer.h"
#include "listener/tun/vnet.h"
#include "log/log.h"

namespace lunvo::listener::tun {
namespace {

using namespace std::chrono_literals;

constexpr auto kPingTimeout = 5s;
constexpr int kMaxDirectPings = 256;

int64_t nowNs() { return ProcessClock().Mono().time_since_epoch().count(); }

// The association key of a client and one destination when NAT is endpoint-dependent.
std::string dependentKey(const AddrPort& src, const AddrPort& dst) { return src.String() + ">" + dst.String(); }

// Replies of the dispatcher to one UDP association.
class TunUdpWriter final : public constant::WriteBack {
public:
  // peer: the destination replies appear to come from (empty: their own source). siblings:
  // whether the client has a live association of its own with a reply's source (peer only).
  TunUdpWriter(std::shared_ptr<TunIO> io, AddrPort client, std::optional<AddrPort> peer,
               std::shared_ptr<std::atomic<int64_t>> lastActive, std::chrono::nanoseconds timeout,
               std::function<bool(const AddrPort& client, const AddrPort& from, int64_t now)> siblings = {})
      : io_(std::move(io)),
        client_(std::move(client)),
        peer_(std::move(peer)),
        lastActive_(std::move(lastActive)),
        timeout_(timeout.count()),
        siblings_(std::move(siblings)) {}
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    const int64_t now = nowNs();
    if (now - lastActive_->load() > timeout_) co_return Fail("udp association timed out");
    lastActive_->store(now);
    AddrPort source;
    if (peer_) {
      source = *peer_;
      // The dispatcher keeps one entry per client address and answers through the writer of the
      // client's latest datagram, whatever destination that went to: a reply from another
      // destination the client is talking to keeps that destination's address.
      if (from.IsIp() && siblings_) {
        const AddrPort f(from.Ip().Unmap(), from.Port());
        if (f != *peer_ && siblings_(client_, f, now)) source = f;
      }
    } else {
      if (!from.IsIp()) co_return Fail(fmt::format("reply source {} is not an IP address", from.String()));
      IpAddr src = from.Ip().Unmap();
      if (client_.Addr().Is6() && src.Is4()) src = src.As16();
      source = AddrPort(src, from.Port());
    }
    auto packet = BuildUDP(source, client_, {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    if (packet.empty()) co_return Fail("reply does not fit a datagram to the client");
    if (!io_->Write(packet)) co_return Fail(errors::NetClosed());
    co_return b.size();
  }

private:
  std::shared_ptr<TunIO> io_;
  AddrPort client_;
  std::optional<AddrPort> peer_;
  std::shared_ptr<std::atomic<int64_t>> lastActive_;
  int64_t timeout_;
  std::function<bool(const AddrPort&, const AddrPort&, int64_t)> siblings_;
};

}  // namespace

bool TunIO::Write(std::span<const uint8_t> packet) {
  if (!vnet_) {
    std::shared_lock lock(mu_);
    if (fd_ < 0 || packet.empty()) return false;
    return ::write(fd_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
  }
  return Write(packet, VnetHdr{});
}

bool TunIO::Write(std::span<const uint8_t> packet, const VnetHdr& hdr) {
  std::shared_lock lock(mu_);
  if (fd_ < 0 || packet.empty() || !vnet_) return false;
  iovec iov[2] = {{const_cast<VnetHdr*>(&hdr), sizeof hdr}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  return ::writev(fd_, iov, 2) == static_cast<ssize_t>(sizeof hdr + packet.size());
}

bool TunIO::WriteFrame(std::span<const uint8_t> frame) {
  std::shared_lock lock(mu_);
  if (fd_ < 0 || frame.empty()) return false;
  return ::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
}

void TunIO::Close() {
  std::unique_lock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Frames read in one turn before the reader lets the io thread's other work run.
constexpr int kReadBatch = 256;

struct QueueReader::Loop {
  Loop(asio::any_io_executor e, int fd, OnFrame f, std::function<void(const Error&)> err)
      : ex(e), sd(e, fd), onFrame(std::move(f)), onError(std::move(err)) {}
  asio::any_io_executor ex;
  asio::posix::stream_descriptor sd;
  OnFrame onFrame;
  std::function<void(const Error&)> onError;
  std::atomic<bool> stopping{false};
};

QueueReader::QueueReader(int fd, OnFrame onFrame, std::function<void(const Error&)> onError)
    : fd_(fd), onFrame_(std::move(onFrame)), onError_(std::move(onError)) {}

QueueReader::~QueueReader() {
  Stop();
  if (!loop_ && fd_ >= 0) ::close(fd_);  // never started: the descriptor is still ours alone
}

Result<void> QueueReader::Start() {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(SysError("fcntl tun", errno));
  auto ex = DefaultRuntime().ConnIo();
  try {
    loop_ = std::make_shared<Loop>(ex, fd_, onFrame_, onError_);
  } catch (const boost::system::system_error& e) {
    return Fail(FromErrorCode(e.code()).wrap("register tun queue"));
  }
  asio::co_spawn(ex, run(loop_), logOnError);
  return {};
}

void QueueReader::Stop() {
  if (stopped_.exchange(true) || !loop_) return;
  auto l = loop_;
  l->stopping = true;
  // The descriptor is closed on its io thread, which wakes the reader's wait there; in place
  // when that is the caller's thread.
  Runtime& rt = DefaultRuntime();
  const auto here = rt.CurrentIo();
  if (here && *here == l->ex) {
    boost::system::error_code ec;
    l->sd.close(ec);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(l->ex, [l, done] {
    boost::system::error_code ec;
    l->sd.close(ec);
    done->set_value();
  });
  // An io thread never waits: it would hold up every connection on it.
  if (!here) finished.wait_for(2s);
}

namespace {
// Whether the adapter has gone (its interface removed, the queue detached).
bool hungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}
}  // namespace

Task<void> QueueReader::run(std::shared_ptr<Loop> l) {
  co_await QuietCancellation();
  std::vector<uint8_t> buf(65536 + sizeof(VnetHdr));
  const int fd = l->sd.native_handle();
  for (;;) {
    auto [ec] = co_await l->sd.async_wait(asio::posix::descriptor_base::wait_read, use_result);
    if (l->stopping) co_return;
    if (ec) {
      l->onError(SysError("poll tun", ec.value()));
      co_return;
    }
    int frames = 0;
    while (frames < kReadBatch) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          l->onError(SysError("read tun", errno));
          co_return;
        }
        break;
      }
      if (n == 0 && hungUp(fd)) {
        l->onError(Error::New("tun adapter closed"));
        co_return;
      }
      ++frames;
      l->onFrame({buf.data(), static_cast<size_t>(n)});
      if (l->stopping) co_return;
    }
    // Woken with nothing to read: the adapter may be gone, which a read alone does not tell.
    if (frames == 0 && hungUp(fd)) {
      l->onError(Error::New("tun adapter closed"));
      co_return;
    }
  }
}

void DatagramPath::Handle(std::span<const uint8_t> packet, const ParsedPacket& p) {
  switch (p.Protocol) {
    case kProtoUDP: {
      const AddrPort src(p.Src, p.SrcPort), dst(p.Dst, p.DstPort);
      auto payload = packet.subspan(p.PayloadOffset, p.PayloadLength);
      std::vector<std::byte> data(payload.size());
      if (!payload.empty()) std::memcpy(data.data(), payload.data(), payload.size());
      handler_->NewPacket(std::move(data), src, dst, association(src, dst));
      return;
    }
    case kProtoICMP:
    case kProtoICMPv6: {
      const bool request = p.IcmpType == (p.Version == 4 ? 8 : 128);
      if (!request) return;
      if (handler_->AnswerEchoLocally(AddrPort(p.Src, 0), AddrPort(p.Dst, 0))) {
        io_->Write(BuildEchoReply(packet, p));
        return;
      }
      if (directPings_.fetch_add(1) >= kMaxDirectPings) {
        directPings_.fetch_sub(1);
        return;
      }
      std::vector<uint8_t> message(packet.begin() + static_cast<ptrdiff_t>(p.L4Offset),
                                   packet.begin() + static_cast<ptrdiff_t>(p.Length));
      // On the control thread, which one thread runs: the ping's race needs no strand there.
      asio::co_spawn(DefaultRuntime().executor(), pingDirect(shared_from_this(), p, std::move(message)), logOnError);
      return;
    }
    default:
      return;
  }
}

handler::PacketWriterPtr DatagramPath::association(const AddrPort& src, const AddrPort& dst) {
  const int64_t now = nowNs();
  const int64_t timeout = std::chrono::nanoseconds(options_.UDPTimeout).count();
  const std::string key = options_.EndpointIndependentNat ? src.String() : dependentKey(src, dst);
  std::lock_guard lock(mu_);
  // Idle associations go, a sweep at most every half time-out.
  if (now - lastSweep_ > timeout / 2) {
    lastSweep_ = now;
    for (auto it = associations_.begin(); it != associations_.end();) {
      if (now - it->second.lastActive->load() > timeout) {
        it->second.writer->Forget();
        it = associations_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto it = associations_.find(key);
  if (it != associations_.end()) {
    if (now - it->second.lastActive->load() <= timeout) {
      it->second.lastActive->store(now);
      return it->second.writer;
    }
    it->second.writer->Forget();
    associations_.erase(it);
  }
  auto last = std::make_shared<std::atomic<int64_t>>(now);
  std::optional<AddrPort> peer;
  std::function<bool(const AddrPort&, const AddrPort&, int64_t)> siblings;
  if (!options_.EndpointIndependentNat) {
    peer = dst;
    siblings = [weak = weak_from_this()](const AddrPort& client, const AddrPort& from, int64_t at) {
      auto self = weak.lock();
      return self && self->touchAssociation(client, from, at);
    };
  }
  auto writer = std::make_shared<handler::PacketWriter>(
      std::make_shared<TunUdpWriter>(io_, src, peer, last, options_.UDPTimeout, std::move(siblings)));
  associations_.emplace(key, Association{writer, last});
  return writer;
}

bool DatagramPath::touchAssociation(const AddrPort& src, const AddrPort& dst, int64_t now) {
  const int64_t timeout = std::chrono::nanoseconds(options_.UDPTimeout).count();
  std::lock_guard lock(mu_);
  auto it = associations_.find(dependentKey(src, dst));
  if (it == associations_.end() || now - it->second.lastActive->load() > timeout) return false;
  it->second.lastActive->store(now);
  return true;
}

size_t DatagramPath::Associations() {
  std::lock_guard lock(mu_);
  return associations_.size();
}

// Relays one echo request to its real destination through an unprivileged ping socket that
// leaves by the physical interface, and writes the reply back into the adapter.
Task<void> DatagramPath::pingDirect(std::shared_ptr<DatagramPath> self, ParsedPacket p, std::vector<uint8_t> message) {
  co_await QuietCancellation();
  struct Release {
    std::atomic<int>& n;
    ~Release() { n.fetch_sub(1); }
  } release{self->directPings_};
  const std::string dst = p.Dst.String();
  const int af = p.Version == 4 ? AF_INET : AF_INET6;
  const int proto = p.Version == 4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  auto ex = co_await asio::this_coro::executor;
  // Shared with the time-out handler: a handler queued as the reply came in still runs after
  // this frame has gone, and must find the socket alive.
  auto owned = std::make_shared<asio::generic::datagram_protocol::socket>(ex);
  auto& sock = *owned;
  boost::system::error_code ec;
  sock.open(asio::generic::datagram_protocol(af, proto), ec);
  if (!ec) {
    // Bound the way the engine's other sockets are (the configured outgoing interface, else the
    // dialer-side finder's, and the routing mark): an unbound request would follow the adapter's
    // routes back into the adapter.
    const auto control = component::dialer::ICMPControl(p.Dst);
    const Context ctx = Context::Background();
    const std::string address = AddrPort(p.Dst, 0).String();
    auto bound = control(ctx, p.Version == 4 ? "ip4" : "ip6", address, sock.native_handle());
    if (!bound) {
      log::Debugln("[ICMP] bind for {}: {}", dst, bound.error().message());
      ec = asio::error::invalid_argument;
    }
  }
  if (!ec) {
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
  timer.async_wait([owned](boost::system::error_code e) {
    if (!e) {
      boost::system::error_code ignored;
      owned->cancel(ignored);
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
    self->io_->Write(BuildIcmp(p.Dst, p.Src, {reply.data(), n}));
    break;
  }
  timer.cancel();
}

}  // namespace lunvo::listener::tun
