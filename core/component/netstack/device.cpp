#include "component/netstack/device.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "common/net/deadline/pipe_deadline.h"
#include "common/net/read_ahead.h"

// lwIP's headers last: they define macros of their own.
#include "component/lwip/lwip.h"

namespace lunvo::component::netstack {
namespace {

using namespace std::chrono_literals;
using common::net::deadline::Event;
using common::net::deadline::EventPtr;
using common::net::deadline::PipeDeadline;

// Packets the stack sent that the tunnel has not taken yet; beyond this they are dropped, as a
// full interface queue drops them.
constexpr size_t kOutQueue = 4096;
// UDP datagrams received and not read yet, per socket.
constexpr size_t kUdpQueue = 512;
// How often lwIP's timers are looked at (its TCP timer runs every 250 ms).
constexpr auto kTick = 50ms;
// A promiscuous device keeps at most this many segments of a connection in lwIP, sent or not:
// lwIP finds the ends of its queues by walking them, on every write and every output, and the
// TUN inbound's clients are on this host, so a few hundred segments in flight keep any MSS busy.
constexpr size_t kPromiscuousSegments = 256;
constexpr uint8_t kProtoTcp = 6;

ip_addr_t toLwip(const IpAddr& ip) {
  ip_addr_t a{};
  if (ip.Is4()) {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&a)->addr, ip.Bytes().data(), 4);
  } else {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, ip.Bytes().data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&a));
  }
  return a;
}

AddrPort fromLwip(const ip_addr_t& ip, uint16_t port) {
  if (IP_IS_V6_VAL(ip)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(&ip)->addr, 16);
    return AddrPort(IpAddr::V6(b), port);
  }
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &ip_2_ip4(&ip)->addr, 4);
  return AddrPort(IpAddr::V4(b), port);
}

Error closedError() { return Error::New("network stack closed"); }

// Waits for sig, the close event or the deadline event, whichever comes first; false when the
// wait itself was cancelled.
Task<bool> waitAny(Signal& sig, const EventPtr& closed, const EventPtr& deadline) {
  using namespace asio::experimental;
  auto [order, ec1, ec2, ec3] =
      co_await make_parallel_group(sig.async_receive(asio::deferred), closed->AsyncWait(), deadline->AsyncWait())
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)ec2;
  (void)ec3;
  // Whichever finished first: the signal came, or an event is set; else the wait was cancelled
  // (an event's wait may be the first to end then).
  if (!ec1) co_return true;
  co_return closed->IsSet() || deadline->IsSet();
}

}  // namespace

struct TcpState;
struct UdpState;
// The argument of the pcbs nobody owns any more (closed, waiting for lwIP to finish them).
struct Detached {
  const lwip::Api* L = nullptr;
};
struct ListenState;

struct Device::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor e)
      : ex(e), lwipEx(IsSerial(e) ? e : asio::any_io_executor(asio::make_strand(e))), timer(lwipEx),
        out(lwipEx, kOutQueue) {}

  asio::any_io_executor ex;
  // Where every lwIP call runs: the device's executor itself when one thread runs it (an io
  // thread's, as the engine gives), else a strand of it.
  asio::any_io_executor lwipEx;
  asio::steady_timer timer;
  Channel<std::vector<uint8_t>> out;
  lwip::Lease copy;
  const lwip::Api* L = nullptr;
  Detached detached;
  std::vector<Prefix> prefixes;
  uint32_t mtu = 1420;
  std::optional<IpAddr> local4, local6;
  std::atomic<bool> closed{false};
  std::atomic<bool> started{false};
  // On lwipEx only, from here on.
  netif nif{};
  bool added = false;
  bool up = false;
  std::unordered_map<tcp_pcb*, std::shared_ptr<TcpState>> tcps;
  std::unordered_map<udp_pcb*, std::shared_ptr<UdpState>> udps;
  std::unordered_map<tcp_pcb*, std::shared_ptr<ListenState>> listens;
  // Promiscuous devices: what accepts, the any-address listener of each port a SYN came to.
  bool promiscuous = false;
  Device::Accept accept;
  std::string readOp = "read tcp", writeOp = "write tcp";
  std::unordered_map<uint16_t, tcp_pcb*> anyListeners;
  std::atomic<size_t> listenerCount{0};
  // Where sent packets go when not to `out`; flushed when the outermost batch ends.
  Device::Output output;
  std::function<void()> flush;
  int batch = 0;

  // A stretch of work whose output is flushed when it ends (not inside an outer one).
  struct Batch {
    explicit Batch(State& s) : s(s) { ++s.batch; }
    ~Batch() {
      if (--s.batch == 0 && s.flush) s.flush();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    State& s;
  };

  // Takes a private copy of lwIP from the pool, starts it once and adds this device's interface
  // (mtu and the device's kind set first: the interface's set-up reads them).
  Result<void> attachCopy() {
    auto lease = lwip::AcquireFromPool();
    if (!lease) return Fail(lease.error());
    copy = std::move(*lease);
    L = &copy->api;
    detached.L = L;
    if (!copy->started) {
      L->lwip_init();
      copy->started = true;
    }
    if (L->netif_add_noaddr(&nif, this, &State::netifInit, L->ip_input) == nullptr) {
      return Fail("network stack: add the interface");
    }
    added = true;
    return {};
  }
  static err_t netifInit(netif* n) {
    auto* s = static_cast<State*>(n->state);
    n->name[0] = 'n';
    n->name[1] = 's';
    n->output = [](netif* n, pbuf* p, const ip4_addr_t*) { return emit(n, p); };
    n->output_ip6 = [](netif* n, pbuf* p, const ip6_addr_t*) { return emit(n, p); };
    n->mtu = static_cast<u16_t>(std::min<uint32_t>(s->mtu, 65535));
    return ERR_OK;
  }
  static err_t emit(netif* n, pbuf* p) {
    auto* s = static_cast<State*>(n->state);
    if (s->output) {
      std::span<const uint8_t> packet;
      thread_local std::vector<uint8_t> buf;
      if (p->next == nullptr) {
        packet = {static_cast<const uint8_t*>(p->payload), p->len};
      } else {
        buf.resize(p->tot_len);
        if (s->L->pbuf_copy_partial(p, buf.data(), p->tot_len, 0) != p->tot_len) return ERR_BUF;
        packet = buf;
      }
      if (s->keep(packet)) {
        s->output(packet);
        if (s->batch == 0 && s->flush) s->flush();
      }
      return ERR_OK;
    }
    std::vector<uint8_t> packet(p->tot_len);
    if (s->L->pbuf_copy_partial(p, packet.data(), p->tot_len, 0) != p->tot_len) return ERR_BUF;
    if (!s->keep(packet)) return ERR_OK;
    (void)s->out.try_send(error_code{}, std::move(packet));
    return ERR_OK;
  }
  // Whether a packet lwIP made goes out.
  bool keep(std::span<const uint8_t> packet) const {
    if (packet.size() < 20) return false;
    // A promiscuous device speaks TCP only: anything else it makes (router solicitations) stays.
    if (promiscuous) {
      const uint8_t proto = (packet[0] >> 4) == 4 ? packet[9] : packet.size() >= 40 ? packet[6] : 0;
      return proto == kProtoTcp;
    }
    // lwIP's own chatter (router solicitations, listener reports) has no place in a tunnel.
    if (!packet.empty() && (packet[0] >> 4) == 6 && packet.size() >= 40 && packet[6] == 58) {
      const uint8_t type = packet.size() > 40 ? packet[40] : 0;
      if (type == 133 || type == 143 || type == 135 || type == 136) return false;
    }
    return true;
  }

  void tick() {
    if (closed) return;
    {
      Batch b(*this);
      L->sys_check_timeouts();
    }
    timer.expires_after(kTick);
    timer.async_wait([w = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) s->tick();
    });
  }

  void input(std::span<const uint8_t> packet, bool checksummed = false) {
    if (closed || !up || packet.empty() || packet.size() > 0xffff) return;
    if (promiscuous && !promiscuousTarget(packet)) return;
    pbuf* pb = L->pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (pb == nullptr) return;
    if (L->pbuf_take(pb, packet.data(), static_cast<u16_t>(packet.size())) != ERR_OK) {
      L->pbuf_free(pb);
      return;
    }
    if (!checksummed) {
      L->ip_input(pb, &nif);  // owns pb from here
      return;
    }
    // lwIP reads the interface's flags while it takes the packet in, and only then: the checks
    // are off for this one packet (what it sends meanwhile still gets its checksums), and on
    // again before anything else comes in.
    nif.chksum_flags = NETIF_CHECKSUM_ENABLE_ALL & ~(NETIF_CHECKSUM_CHECK_IP | NETIF_CHECKSUM_CHECK_TCP);
    L->ip_input(pb, &nif);
    nif.chksum_flags = NETIF_CHECKSUM_ENABLE_ALL;
  }

  // Points the interface at a packet's destination and opens a listener on the port of a new
  // SYN; false for what a promiscuous device does not take (anything but TCP).
  bool promiscuousTarget(std::span<const uint8_t> packet) {
    const uint8_t version = packet[0] >> 4;
    size_t l4 = 0;
    if (version == 4) {
      l4 = size_t{packet[0] & 0x0fu} * 4;
      if (packet.size() < 20 || l4 < 20 || packet[9] != kProtoTcp) return false;
      std::memcpy(&ip_2_ip4(&nif.ip_addr)->addr, &packet[16], 4);
    } else if (version == 6) {
      if (packet.size() < 40) return false;
      ip6_addr_t* a = ip_2_ip6(&nif.ip6_addr[0]);
      std::memcpy(a->addr, &packet[24], 16);
      ip6_addr_clear_zone(a);
      // A TCP header straight after the fixed one; behind extension headers lwIP finds it
      // itself, but no listener is opened for it.
      if (packet[6] != kProtoTcp) return true;
      l4 = 40;
    } else {
      return false;
    }
    if (packet.size() < l4 + 20) return true;  // lwIP drops it
    const uint16_t port = static_cast<uint16_t>(packet[l4 + 2] << 8 | packet[l4 + 3]);
    const uint8_t flags = packet[l4 + 13];
    const bool syn = (flags & 0x02) != 0 && (flags & 0x10) == 0;
    if (port == 0) return false;
    if (syn && !anyListeners.contains(port)) openAnyListener(port);
    return true;
  }
  void openAnyListener(uint16_t port);

  void shutdown();
};

// One TCP connection. Touched on the device's lwipEx only, but for closed.
struct TcpState {
  TcpState(std::shared_ptr<Device::State> d, tcp_pcb* p)
      : dev(std::move(d)),
        pcb(p),
        readable(dev->lwipEx, 1),
        writable(dev->lwipEx, 1),
        connectedSig(dev->lwipEx, 1),
        closedEv(std::make_shared<Event>(dev->ex)),
        readDl(dev->ex),
        writeDl(dev->ex) {}

  std::shared_ptr<Device::State> dev;
  tcp_pcb* pcb;  // null once lwIP or we let go of it
  std::vector<std::byte> rx;
  size_t rxOff = 0;
  bool eof = false;
  bool dead = false;
  bool connected = false;
  err_t failure = ERR_OK;
  Signal readable, writable, connectedSig;
  std::atomic<bool> closed{false};
  EventPtr closedEv;
  PipeDeadline readDl, writeDl;
  AddrPort local, remote;

  void attach() {
    const auto* L = dev->L;
    L->tcp_arg(pcb, this);
    L->tcp_recv(pcb, &onRecv);
    L->tcp_sent(pcb, &onSent);
    L->tcp_err(pcb, &onErr);
    tcp_nagle_disable(pcb);
  }
  // lwIP calls nothing of ours for the pcb from here on; what still arrives is taken and dropped.
  static void detach(Device::State& d, tcp_pcb* pcb) {
    const auto* L = d.L;
    L->tcp_arg(pcb, &d.detached);
    L->tcp_recv(pcb, &dropRecv);
    L->tcp_sent(pcb, nullptr);
    L->tcp_err(pcb, nullptr);
  }
  static err_t dropRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t);
  static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* c = static_cast<TcpState*>(arg);
    if (p == nullptr) {
      c->eof = true;
    } else {
      // Appended piece by piece: a resize would first zero what the copy then overwrites.
      for (const pbuf* q = p; q != nullptr; q = q->next) {
        const auto* bytes = static_cast<const std::byte*>(q->payload);
        c->rx.insert(c->rx.end(), bytes, bytes + q->len);
      }
      c->dev->L->pbuf_free(p);
    }
    (void)pcb;
    c->readable.try_send(error_code{});
    return ERR_OK;
  }
  static err_t onSent(void* arg, tcp_pcb*, u16_t) {
    static_cast<TcpState*>(arg)->writable.try_send(error_code{});
    return ERR_OK;
  }
  static err_t onConnected(void* arg, tcp_pcb*, err_t) {
    auto* c = static_cast<TcpState*>(arg);
    c->connected = true;
    c->connectedSig.try_send(error_code{});
    return ERR_OK;
  }
  // The pcb is already freed.
  static void onErr(void* arg, err_t err) {
    auto* c = static_cast<TcpState*>(arg);
    if (c == nullptr) return;
    auto keep = c->dev->tcps.extract(c->pcb);
    c->pcb = nullptr;
    c->dead = true;
    c->failure = err;
    c->readable.try_send(error_code{});
    c->writable.try_send(error_code{});
    c->connectedSig.try_send(error_code{});
  }
};

err_t TcpState::dropRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  if (p == nullptr) return ERR_OK;
  const auto* L = static_cast<const Detached*>(arg)->L;
  L->tcp_recved(pcb, p->tot_len);
  L->pbuf_free(p);
  return ERR_OK;
}

namespace {

Error tcpError(err_t e, std::string_view op) {
  switch (e) {
    case ERR_RST:
      return SysError(op, ECONNRESET);
    case ERR_ABRT:
      return SysError(op, ECONNABORTED);
    case ERR_CLSD:
      return SysError(op, EPIPE);
    case ERR_TIMEOUT:
      return SysError(op, ETIMEDOUT);
    case ERR_RTE:
      return SysError(op, ENETUNREACH);
    default:
      return SysError(op, ECONNREFUSED);
  }
}


// op after the work already posted to the executor it runs on.
template <typename T>
Task<T> afterPosted(Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_return co_await std::move(op);
}

// Runs op on the device's lwipEx, where every lwIP call is made, after the work posted there
// before it (the start of the interface, the packets written in). co_spawn runs its first step
// in place for a caller already on that executor, so the post is made by op itself.
template <typename T>
Task<T> onLwip(const std::shared_ptr<Device::State>& d, Task<T> op) {
  co_return co_await AwaitOn(d->lwipEx, afterPosted(std::move(op)));
}

class TcpConn final : public NetConn, public WriteCloser, public ReadableWaiter {
public:
  explicit TcpConn(std::shared_ptr<TcpState> c) : c_(std::move(c)) {}
  ~TcpConn() override { (void)Close(); }

  // A copy loop waits here with no buffer of its own while the stream is idle.
  Task<void> WaitReadable() override {
    co_await QuietCancellation();
    co_await onLwip(c_->dev, waitReadable(c_));
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_await QuietCancellation();
    co_return co_await onLwip(c_->dev, read(c_, b));
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await QuietCancellation();
    co_return co_await onLwip(c_->dev, write(c_, b));
  }
  Result<void> CloseWrite() override {
    if (c_->closed) return {};
    asio::post(c_->dev->lwipEx, [c = c_] {
      Device::State::Batch batch(*c->dev);
      if (c->pcb != nullptr) c->dev->L->tcp_shutdown(c->pcb, 0, 1);
    });
    return {};
  }
  Result<void> Close() override {
    if (c_->closed.exchange(true)) return {};
    c_->closedEv->Set();
    asio::post(c_->dev->lwipEx, [c = c_] {
      tcp_pcb* pcb = c->pcb;
      if (pcb == nullptr) return;
      auto& d = *c->dev;
      Device::State::Batch batch(d);
      c->pcb = nullptr;
      auto keep = d.tcps.extract(pcb);
      TcpState::detach(d, pcb);
      // Unread bytes are taken, so the close is a FIN after what was written, not a reset.
      size_t unread = c->rx.size() - c->rxOff;
      c->rx.clear();
      c->rxOff = 0;
      while (unread > 0) {
        const auto step = static_cast<u16_t>(std::min<size_t>(unread, 0xffff));
        d.L->tcp_recved(pcb, step);
        unread -= step;
      }
      if (d.L->tcp_close(pcb) != ERR_OK) d.L->tcp_abort(pcb);
    });
    return {};
  }
  Addr LocalAddr() const override { return Addr::Tcp(c_->local); }
  Addr RemoteAddr() const override { return Addr::Tcp(c_->remote); }
  Result<void> SetDeadline(Deadline t) override {
    c_->readDl.Set(t);
    c_->writeDl.Set(t);
    return {};
  }
  Result<void> SetReadDeadline(Deadline t) override {
    c_->readDl.Set(t);
    return {};
  }
  Result<void> SetWriteDeadline(Deadline t) override {
    c_->writeDl.Set(t);
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return c_->dev->ex; }

private:
  static Task<Result<size_t>> read(std::shared_ptr<TcpState> c, std::span<std::byte> b) {
    co_await QuietCancellation();
    for (;;) {
      auto dl = c->readDl.Wait();
      if (c->closed) co_return Fail(errors::NetClosed());
      if (dl->IsSet()) co_return Fail(Error::Wrap(c->dev->readOp + ": i/o timeout", errors::DeadlineExceeded()));
      if (c->rxOff < c->rx.size()) {
        const size_t n = std::min(b.size(), c->rx.size() - c->rxOff);
        std::memcpy(b.data(), c->rx.data() + c->rxOff, n);
        c->rxOff += n;
        if (c->rxOff == c->rx.size()) {
          c->rx.clear();
          c->rxOff = 0;
        }
        if (c->pcb != nullptr) {
          Device::State::Batch batch(*c->dev);
          for (size_t left = n; left > 0;) {
            const auto step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
            c->dev->L->tcp_recved(c->pcb, step);
            left -= step;
          }
        }
        co_return n;
      }
      if (c->eof) co_return Fail(errors::EOF_());
      if (c->dead || c->pcb == nullptr) co_return Fail(tcpError(c->failure, c->dev->readOp));
      c->readable.try_receive([](error_code) {});
      if (!co_await waitAny(c->readable, c->closedEv, dl)) co_return Fail(errors::Canceled());
    }
  }

  static Task<void> waitReadable(std::shared_ptr<TcpState> c) {
    co_await QuietCancellation();
    for (;;) {
      auto dl = c->readDl.Wait();
      if (c->closed || dl->IsSet() || c->rxOff < c->rx.size() || c->eof || c->dead || c->pcb == nullptr) co_return;
      c->readable.try_receive([](error_code) {});
      if (!co_await waitAny(c->readable, c->closedEv, dl)) co_return;
    }
  }

  static Task<Result<size_t>> write(std::shared_ptr<TcpState> c, std::span<const std::byte> b) {
    co_await QuietCancellation();
    size_t total = 0;
    while (total < b.size()) {
      auto dl = c->writeDl.Wait();
      if (c->closed) co_return Fail(errors::NetClosed());
      if (dl->IsSet()) co_return Fail(Error::Wrap(c->dev->writeOp + ": i/o timeout", errors::DeadlineExceeded()));
      if (c->dead || c->pcb == nullptr) co_return Fail(tcpError(c->failure, c->dev->writeOp));
      const auto* L = c->dev->L;
      size_t n = std::min<size_t>({b.size() - total, tcp_sndbuf(c->pcb), 0xffff});
      if (tcp_sndqueuelen(c->pcb) >= TCP_SND_QUEUELEN) n = 0;
      if (c->dev->promiscuous) {
        // (tcp_sndbuf says at most 64 KiB: the whole buffer is snd_buf.)
        const size_t queued = TCP_SND_BUF - c->pcb->snd_buf, cap = kPromiscuousSegments * c->pcb->mss;
        n = queued >= cap ? 0 : std::min(n, cap - queued);
      }
      err_t err = ERR_MEM;
      // lwIP takes a write whole or not at all, and refuses one needing more segments than its
      // queue has room for: a smaller one goes in instead.
      while (n > 0 && (err = L->tcp_write(c->pcb, b.data() + total, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY)) ==
                          ERR_MEM &&
             n > 1) {
        n /= 2;
      }
      if (n > 0 && err == ERR_OK) {
        total += n;
        Device::State::Batch batch(*c->dev);
        L->tcp_output(c->pcb);
        continue;
      }
      if (n > 0 && err != ERR_MEM) co_return Fail(tcpError(err, c->dev->writeOp));
      // Nothing fits: lwIP's acknowledgements make room.
      c->writable.try_receive([](error_code) {});
      if (!co_await waitAny(c->writable, c->closedEv, dl)) co_return Fail(errors::Canceled());
    }
    co_return total;
  }

  std::shared_ptr<TcpState> c_;
};

}  // namespace

// One UDP socket; lwipEx only, but for closed.
struct UdpState {
  UdpState(std::shared_ptr<Device::State> d, udp_pcb* p)
      : dev(std::move(d)), pcb(p), readable(dev->lwipEx, 1), closedEv(std::make_shared<Event>(dev->ex)),
        readDl(dev->ex) {}
  std::shared_ptr<Device::State> dev;
  udp_pcb* pcb;
  std::deque<std::pair<std::vector<std::byte>, AddrPort>> queue;
  Signal readable;
  std::atomic<bool> closed{false};
  EventPtr closedEv;
  PipeDeadline readDl;
  AddrPort local;

  static void onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* u = static_cast<UdpState*>(arg);
    std::vector<std::byte> data(p->tot_len);
    u->dev->L->pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    u->dev->L->pbuf_free(p);
    if (u->queue.size() >= kUdpQueue) u->queue.pop_front();
    u->queue.emplace_back(std::move(data), fromLwip(*addr, port));
    u->readable.try_send(error_code{});
  }
};

namespace {

class UdpConn final : public NetPacketConn {
public:
  explicit UdpConn(std::shared_ptr<UdpState> u) : u_(std::move(u)) {}
  ~UdpConn() override { (void)Close(); }

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    co_await QuietCancellation();
    co_return co_await onLwip(u_->dev, read(u_, b));
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    co_await QuietCancellation();
    if (!to.IsIp()) co_return Fail("write udp: destination " + to.String() + " is not an IP address");
    co_return co_await onLwip(u_->dev, write(u_, std::vector<std::byte>(b.begin(), b.end()),
                                               AddrPort(to.Ip().Unmap(), to.Port())));
  }
  Result<void> Close() override {
    if (u_->closed.exchange(true)) return {};
    u_->closedEv->Set();
    asio::post(u_->dev->lwipEx, [u = u_] {
      if (u->pcb == nullptr) return;
      auto keep = u->dev->udps.extract(u->pcb);
      u->dev->L->udp_remove(u->pcb);
      u->pcb = nullptr;
    });
    return {};
  }
  Addr LocalAddr() const override { return Addr::Udp(u_->local); }
  Result<void> SetDeadline(Deadline t) override { return SetReadDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override {
    u_->readDl.Set(t);
    return {};
  }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return u_->dev->ex; }

private:
  static Task<Result<std::pair<size_t, Addr>>> read(std::shared_ptr<UdpState> u, std::span<std::byte> b) {
    co_await QuietCancellation();
    for (;;) {
      auto dl = u->readDl.Wait();
      if (u->closed) co_return Fail(errors::NetClosed());
      if (dl->IsSet()) co_return Fail(Error::Wrap("read udp: i/o timeout", errors::DeadlineExceeded()));
      if (!u->queue.empty()) {
        auto [data, from] = std::move(u->queue.front());
        u->queue.pop_front();
        const size_t n = std::min(b.size(), data.size());
        std::memcpy(b.data(), data.data(), n);
        co_return std::pair{n, Addr::Udp(from)};
      }
      if (u->pcb == nullptr) co_return Fail(closedError());
      u->readable.try_receive([](error_code) {});
      if (!co_await waitAny(u->readable, u->closedEv, dl)) co_return Fail(errors::Canceled());
    }
  }

  static Task<Result<size_t>> write(std::shared_ptr<UdpState> u, std::vector<std::byte> data, AddrPort to) {
    co_await QuietCancellation();
    if (u->closed) co_return Fail(errors::NetClosed());
    if (u->pcb == nullptr) co_return Fail(closedError());
    if (data.size() > 0xffff - 8) co_return Fail(SysError("write udp", EMSGSIZE));
    if (to.Addr().Is4() != u->local.Addr().Is4()) {
      co_return Fail("write udp: " + to.String() + " is not of the socket's address family");
    }
    const auto* L = u->dev->L;
    pbuf* p = L->pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
    if (p == nullptr) co_return Fail(SysError("write udp", ENOBUFS));
    (void)L->pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
    ip_addr_t dst = toLwip(to.Addr());
    const err_t err = L->udp_sendto(u->pcb, p, &dst, to.Port());
    L->pbuf_free(p);
    if (err != ERR_OK) co_return Fail(tcpError(err, "write udp"));
    co_return data.size();
  }

  std::shared_ptr<UdpState> u_;
};

}  // namespace

struct ListenState {
  ListenState(std::shared_ptr<Device::State> d, tcp_pcb* p)
      : dev(std::move(d)), pcb(p), ready(dev->lwipEx, 1), closedEv(std::make_shared<Event>(dev->ex)) {}
  std::shared_ptr<Device::State> dev;
  tcp_pcb* pcb;
  std::deque<std::shared_ptr<TcpState>> pending;
  Signal ready;
  std::atomic<bool> closed{false};
  EventPtr closedEv;

  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* l = static_cast<ListenState*>(arg);
    if (pcb == nullptr || err != ERR_OK) return ERR_VAL;
    auto c = std::make_shared<TcpState>(l->dev, pcb);
    c->connected = true;
    c->local = fromLwip(pcb->local_ip, pcb->local_port);
    c->remote = fromLwip(pcb->remote_ip, pcb->remote_port);
    c->attach();
    l->dev->tcps.emplace(pcb, c);
    l->pending.push_back(std::move(c));
    l->ready.try_send(error_code{});
    return ERR_OK;
  }
};

namespace {

class TcpListener final : public Device::Listener {
public:
  explicit TcpListener(std::shared_ptr<ListenState> l) : l_(std::move(l)) {}
  ~TcpListener() override { Close(); }
  Task<Result<NetConnPtr>> Accept() override {
    co_await QuietCancellation();
    co_return co_await onLwip(l_->dev, accept(l_));
  }
  void Close() override {
    if (l_->closed.exchange(true)) return;
    l_->closedEv->Set();
    asio::post(l_->dev->lwipEx, [l = l_] {
      if (l->pcb != nullptr) {
        auto keep = l->dev->listens.extract(l->pcb);
        l->dev->L->tcp_arg(l->pcb, nullptr);
        l->dev->L->tcp_close(l->pcb);
        l->pcb = nullptr;
      }
      l->pending.clear();  // their connections close with them
    });
  }

private:
  static Task<Result<NetConnPtr>> accept(std::shared_ptr<ListenState> l) {
    co_await QuietCancellation();
    auto never = std::make_shared<Event>(l->dev->ex);
    for (;;) {
      if (l->closed) co_return Fail(errors::NetClosed());
      if (!l->pending.empty()) {
        auto c = std::move(l->pending.front());
        l->pending.pop_front();
        co_return NetConnPtr(std::make_unique<TcpConn>(std::move(c)));
      }
      if (l->pcb == nullptr) co_return Fail(closedError());
      l->ready.try_receive([](error_code) {});
      if (!co_await waitAny(l->ready, l->closedEv, never)) co_return Fail(errors::Canceled());
    }
  }
  std::shared_ptr<ListenState> l_;
};

}  // namespace

namespace {

// A connection one of a promiscuous device's listeners accepted: handed out on the device's
// executor, bound to the address and port the client asked for.
err_t acceptAny(void* arg, tcp_pcb* pcb, err_t err) {
  auto* s = static_cast<Device::State*>(arg);
  if (s == nullptr || pcb == nullptr || err != ERR_OK) return ERR_VAL;
  auto c = std::make_shared<TcpState>(s->shared_from_this(), pcb);
  c->connected = true;
  c->local = fromLwip(pcb->local_ip, pcb->local_port);
  c->remote = fromLwip(pcb->remote_ip, pcb->remote_port);
  c->attach();
  s->tcps.emplace(pcb, c);
  NetConnPtr conn = std::make_unique<TcpConn>(c);
  asio::post(s->ex, [accept = s->accept, conn = std::move(conn), src = c->remote, dst = c->local]() mutable {
    accept(std::move(conn), src, dst);
  });
  return ERR_OK;
}

}  // namespace

void Device::State::openAnyListener(uint16_t port) {
  tcp_pcb* pcb = L->tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return;
  ip_set_option(pcb, SOF_REUSEADDR);
  if (L->tcp_bind(pcb, L->ip_addr_any_type, port) != ERR_OK) {
    L->tcp_abort(pcb);
    return;
  }
  err_t err = ERR_OK;
  tcp_pcb* l = L->tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (l == nullptr) {
    L->tcp_abort(pcb);
    return;
  }
  L->tcp_arg(l, this);
  L->tcp_accept(l, &acceptAny);
  anyListeners.emplace(port, l);
  listenerCount = anyListeners.size();
}

// On lwipEx. Leaves the copy as it was found: no interface, connection, listener or socket.
void Device::State::shutdown() {
  timer.cancel();
  out.close();
  for (auto& [port, l] : anyListeners) {
    L->tcp_arg(l, nullptr);
    L->tcp_close(l);
  }
  anyListeners.clear();
  listenerCount = 0;
  auto ts = std::move(tcps);
  for (auto& [pcb, c] : ts) {
    if (c == nullptr) continue;
    c->pcb = nullptr;
    c->dead = true;
    c->failure = ERR_ABRT;
    TcpState::detach(*this, pcb);
    L->tcp_abort(pcb);
    c->readable.try_send(error_code{});
    c->writable.try_send(error_code{});
    c->connectedSig.try_send(error_code{});
  }
  auto us = std::move(udps);
  for (auto& [pcb, u] : us) {
    u->pcb = nullptr;
    L->udp_remove(pcb);
    u->readable.try_send(error_code{});
  }
  auto ls = std::move(listens);
  for (auto& [pcb, l] : ls) {
    l->pcb = nullptr;
    L->tcp_arg(pcb, nullptr);
    L->tcp_close(pcb);
    l->pending.clear();
    l->ready.try_send(error_code{});
  }
  if (added) L->netif_remove(&nif);
  added = false;
  up = false;
  // What closed connections left behind (closing, or waiting out TIME_WAIT).
  for (tcp_pcb** list : {L->tcp_active_pcbs, L->tcp_tw_pcbs}) {
    while (*list != nullptr) {
      tcp_pcb* pcb = *list;
      TcpState::detach(*this, pcb);
      L->tcp_abort(pcb);
    }
  }
}

Result<std::shared_ptr<Device>> Device::New(asio::any_io_executor ex, std::vector<Prefix> prefixes, uint32_t mtu) {
  auto s = std::make_shared<State>(ex);
  for (const auto& p : prefixes) {
    if (!p.IsValid()) return Fail("network stack: invalid local prefix " + p.String());
    IpAddr a = p.Addr().Unmap();
    if (a.Is4() && !s->local4) s->local4 = a;
    if (a.Is6() && !s->local6) s->local6 = a;
  }
  if (!s->local4 && !s->local6) return Fail("network stack: no local address");
  if (mtu < 576 || mtu > 65535) return Fail("network stack: mtu " + std::to_string(mtu) + " out of range");
  s->prefixes = std::move(prefixes);
  s->mtu = mtu;
  // The copy is this device's alone from here: set up here, then touched on lwipEx only.
  if (auto r = s->attachCopy(); !r) return Fail(r.error());
  const auto* L = s->L;
  if (s->local4) {
    ip_addr_t a = toLwip(*s->local4);
    ip_addr_copy(s->nif.ip_addr, a);
    // Every destination goes out of the tunnel: the interface is the one route.
    ip_addr_t mask{};
    IP_SET_TYPE_VAL(mask, IPADDR_TYPE_V4);
    ip_2_ip4(&mask)->addr = 0xffffffffu;
    ip_addr_copy(s->nif.netmask, mask);
  }
  if (s->local6) {
    s->nif.ip6_addr[0] = toLwip(*s->local6);
    // Valid from the start: no duplicate-address probing into the tunnel.
    s->nif.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
  }
  s->nif.mtu6 = s->nif.mtu;
  s->nif.rs_count = 0;  // no router solicitations
  L->netif_set_default(&s->nif);
  return std::shared_ptr<Device>(new Device(std::move(s)));
}

Result<std::shared_ptr<Device>> Device::NewPromiscuous(asio::any_io_executor ex, PromiscuousOptions options) {
  if (options.mtu < 576 || options.mtu > 65535) {
    return Fail("network stack: mtu " + std::to_string(options.mtu) + " out of range");
  }
  if (!options.accept) return Fail("network stack: a promiscuous device needs an acceptor");
  auto s = std::make_shared<State>(ex);
  s->mtu = options.mtu;
  s->promiscuous = true;
  s->accept = std::move(options.accept);
  s->readOp = "read " + options.streamName;
  s->writeOp = "write " + options.streamName;
  if (auto r = s->attachCopy(); !r) return Fail(r.error());
  const auto* L = s->L;
  // The address slot each IPv6 packet's destination is written into; valid from the start, so
  // no duplicate-address probing runs for it.
  s->nif.ip6_addr[0] = *L->ip6_addr_any;
  s->nif.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
  s->nif.mtu6 = s->nif.mtu;
  s->nif.rs_count = 0;  // no router solicitations
  L->netif_set_default(&s->nif);
  return std::shared_ptr<Device>(new Device(std::move(s)));
}

Device::~Device() { Close(); }

void Device::SetOutput(Output output, std::function<void()> flush) {
  s_->output = std::move(output);
  s_->flush = std::move(flush);
}

size_t Device::ListenerCount() const { return s_->listenerCount; }

bool Device::OnExecutor() const {
  const auto& ex = s_->lwipEx;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (const auto* st = ex.target<asio::strand<asio::any_io_executor>>()) return st->running_in_this_thread();
  if (const auto* st = ex.target<asio::strand<asio::io_context::executor_type>>()) return st->running_in_this_thread();
  return false;
}

void Device::WritePackets(std::span<const std::span<const uint8_t>> packets) { WritePackets(packets, {}); }

void Device::WritePackets(std::span<const std::span<const uint8_t>> packets, std::span<const uint8_t> checksummed) {
  if (s_->closed) return;
  auto flag = [checksummed](size_t i) { return i < checksummed.size() && checksummed[i] != 0; };
  if (OnExecutor()) {
    State::Batch batch(*s_);
    for (size_t i = 0; i < packets.size(); ++i) s_->input(packets[i], flag(i));
    return;
  }
  std::vector<std::vector<uint8_t>> copies;
  std::vector<uint8_t> flags;
  copies.reserve(packets.size());
  flags.reserve(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    copies.emplace_back(packets[i].begin(), packets[i].end());
    flags.push_back(flag(i) ? 1 : 0);
  }
  asio::post(s_->lwipEx, [s = s_, copies = std::move(copies), flags = std::move(flags)] {
    State::Batch batch(*s);
    for (size_t i = 0; i < copies.size(); ++i) s->input(copies[i], flags[i] != 0);
  });
}

Result<void> Device::Start() {
  if (s_->closed) return Fail(closedError());
  if (s_->started.exchange(true)) return {};
  asio::post(s_->lwipEx, [s = s_] {
    if (s->closed) return;
    s->L->netif_set_up(&s->nif);
    s->L->netif_set_link_up(&s->nif);
    s->up = true;
    s->tick();
  });
  return {};
}

void Device::Close() {
  if (s_->closed.exchange(true)) return;
  auto shutdown = [s = s_] {
    State::Batch batch(*s);
    s->shutdown();
  };
  if (OnExecutor()) {
    shutdown();
  } else {
    asio::post(s_->lwipEx, std::move(shutdown));
  }
}

const std::vector<Prefix>& Device::Prefixes() const { return s_->prefixes; }
uint32_t Device::MTU() const { return s_->mtu; }

void Device::WritePacket(std::span<const uint8_t> packet) {
  if (s_->closed) return;
  asio::post(s_->lwipEx, [s = s_, p = std::vector<uint8_t>(packet.begin(), packet.end())]() mutable {
    State::Batch batch(*s);
    s->input(p);
  });
}

Task<Result<std::vector<uint8_t>>> Device::ReadPacket() {
  co_await QuietCancellation();
  auto s = s_;
  auto [ec, packet] = co_await s->out.async_receive(use_result);
  if (ec) co_return Fail(s->closed ? closedError() : FromErrorCode(ec));
  co_return std::move(packet);
}

namespace {

Task<Result<NetConnPtr>> dialOnLwip(std::shared_ptr<Device::State> s, bool v6, AddrPort dst) {
  co_await QuietCancellation();
  if (s->closed) co_return Fail(closedError());
  if (!s->up) co_return Fail("network stack: not started");
  const auto* L = s->L;
  tcp_pcb* pcb = L->tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (pcb == nullptr) co_return Fail(SysError("dial tcp " + dst.String(), ENOBUFS));
  ip_addr_t local = toLwip(v6 ? *s->local6 : *s->local4);
  if (err_t e = L->tcp_bind(pcb, &local, 0); e != ERR_OK) {
    L->tcp_abort(pcb);
    co_return Fail(tcpError(e, "dial tcp " + dst.String()));
  }
  auto c = std::make_shared<TcpState>(s, pcb);
  c->attach();
  s->tcps.emplace(pcb, c);
  ip_addr_t to = toLwip(dst.Addr());
  if (err_t e = L->tcp_connect(pcb, &to, dst.Port(), &TcpState::onConnected); e != ERR_OK) {
    s->tcps.erase(pcb);
    TcpState::detach(*s, pcb);
    L->tcp_abort(pcb);
    co_return Fail(tcpError(e, "dial tcp " + dst.String()));
  }
  auto never = std::make_shared<Event>(s->ex);
  while (!c->connected && !c->dead) {
    if (!co_await waitAny(c->connectedSig, c->closedEv, never)) {
      // Given up on: the half-open connection goes.
      if (c->pcb != nullptr) {
        s->tcps.erase(c->pcb);
        TcpState::detach(*s, c->pcb);
        L->tcp_abort(c->pcb);
        c->pcb = nullptr;
      }
      co_return Fail(errors::Canceled());
    }
  }
  // A reset answering the SYN is a refusal.
  if (c->dead) co_return Fail(c->failure == ERR_RST ? SysError("dial tcp " + dst.String(), ECONNREFUSED)
                                                    : tcpError(c->failure, "dial tcp " + dst.String()));
  c->local = fromLwip(c->pcb->local_ip, c->pcb->local_port);
  c->remote = dst;
  co_return NetConnPtr(std::make_unique<TcpConn>(std::move(c)));
}

Task<Result<NetPacketConnPtr>> listenOnLwip(std::shared_ptr<Device::State> s, bool v6, uint16_t port) {
  co_await QuietCancellation();
  if (s->closed) co_return Fail(closedError());
  if (!s->up) co_return Fail("network stack: not started");
  const auto* L = s->L;
  udp_pcb* pcb = L->udp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (pcb == nullptr) co_return Fail(SysError("listen udp", ENOBUFS));
  ip_addr_t local = toLwip(v6 ? *s->local6 : *s->local4);
  if (err_t e = L->udp_bind(pcb, &local, port); e != ERR_OK) {
    L->udp_remove(pcb);
    co_return Fail(SysError("listen udp", EADDRINUSE));
  }
  auto u = std::make_shared<UdpState>(s, pcb);
  u->local = fromLwip(pcb->local_ip, pcb->local_port);
  L->udp_recv(pcb, &UdpState::onRecv, u.get());
  s->udps.emplace(pcb, u);
  co_return NetPacketConnPtr(std::make_unique<UdpConn>(std::move(u)));
}

}  // namespace

Task<Result<NetConnPtr>> Device::DialContext(std::string_view network, AddrPort dst) {
  co_await QuietCancellation();
  const IpAddr ip = dst.Addr().Unmap();
  if (!ip.IsValid()) co_return Fail("dial tcp: no destination address");
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail("dial " + std::string(network) + ": network not supported by the stack");
  }
  if ((network == "tcp4" && !ip.Is4()) || (network == "tcp6" && !ip.Is6())) {
    co_return Fail("dial " + std::string(network) + " " + dst.String() + ": address of the wrong family");
  }
  const bool v6 = ip.Is6();
  if ((v6 && !s_->local6) || (!v6 && !s_->local4)) {
    co_return Fail("dial tcp " + dst.String() + ": no local address of its family");
  }
  co_return co_await onLwip(s_, dialOnLwip(s_, v6, AddrPort(ip, dst.Port())));
}

Task<Result<NetPacketConnPtr>> Device::ListenPacket(AddrPort dst, uint16_t port) {
  co_await QuietCancellation();
  const IpAddr ip = dst.Addr().Unmap();
  bool v6 = ip.IsValid() ? ip.Is6() : !s_->local4;
  if ((v6 && !s_->local6) || (!v6 && !s_->local4)) {
    co_return Fail("listen udp for " + dst.String() + ": no local address of its family");
  }
  co_return co_await onLwip(s_, listenOnLwip(s_, v6, port));
}

namespace {

Task<Result<std::unique_ptr<Device::Listener>>> listenTcpOnLwip(std::shared_ptr<Device::State> s, uint16_t port) {
  co_await QuietCancellation();
  if (s->closed) co_return Fail(closedError());
  const auto* L = s->L;
  tcp_pcb* pcb = L->tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) co_return Fail(SysError("listen tcp", ENOBUFS));
  if (err_t e = L->tcp_bind(pcb, L->ip_addr_any_type, port); e != ERR_OK) {
    L->tcp_abort(pcb);
    co_return Fail(SysError("listen tcp", EADDRINUSE));
  }
  err_t err = ERR_OK;
  tcp_pcb* lp = L->tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (lp == nullptr) {
    L->tcp_abort(pcb);
    co_return Fail(tcpError(err, "listen tcp"));
  }
  auto l = std::make_shared<ListenState>(s, lp);
  L->tcp_arg(lp, l.get());
  L->tcp_accept(lp, &ListenState::onAccept);
  s->listens.emplace(lp, l);
  co_return std::unique_ptr<Device::Listener>(std::make_unique<TcpListener>(std::move(l)));
}

}  // namespace

Task<Result<std::unique_ptr<Device::Listener>>> Device::ListenTCP(uint16_t port) {
  co_await QuietCancellation();
  if (s_->promiscuous) co_return Fail("listen tcp: a promiscuous device accepts on every port itself");
  co_return co_await onLwip(s_, listenTcpOnLwip(s_, port));
}

}  // namespace lunvo::component::netstack
