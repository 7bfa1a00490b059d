#include "listener/tun/user_stack.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <atomic>
#include <utility>
#include <chrono>
#include <cstring>
#include <thread>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/net/deadline/pipe_deadline.h"
#include "listener/tun/packet.h"
#include "listener/tun/segment_join.h"
#include "listener/tun/tun_io.h"
#include "listener/tun/vnet.h"
#include "log/log.h"

// lwIP's headers last: they define macros of their own.
#include "component/lwip/lwip.h"

namespace lunvo::listener::tun {
namespace {

using namespace std::chrono_literals;
using common::net::deadline::EventPtr;
using common::net::deadline::Event;
using common::net::deadline::PipeDeadline;

// The inbound's own copy of lwIP, shared with no other stack of the process; loaded and started
// once, and kept (lwIP's thread cannot be stopped).
const component::lwip::Api* L = nullptr;

// lwIP's one core lock; its timer thread takes it too.
struct CoreLock {
  CoreLock() { L->sys_lock_tcpip_core(); }
  ~CoreLock() { L->sys_unlock_tcpip_core(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

Result<void> startLwip() {
  static std::once_flag once;
  static Result<void> started;
  std::call_once(once, [] {
    auto c = component::lwip::LoadCopy();
    if (!c) {
      started = Fail(c.error());
      return;
    }
    (*c)->started = true;
    L = &(*c)->api;
    // tcpip_init sets lwIP up, makes the core lock and starts the thread that runs its timers.
    L->tcpip_init(nullptr, nullptr);
  });
  return started;
}

std::mutex gOwnerMu;
bool gOwned = false;  // one user-space stack per process (lwIP's state is global)

AddrPort toAddrPort(const ip_addr_t& ip, uint16_t port) {
  if (IP_IS_V6_VAL(ip)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(&ip)->addr, 16);
    return AddrPort(IpAddr::V6(b), port);
  }
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &ip_2_ip4(&ip)->addr, 4);
  return AddrPort(IpAddr::V4(b), port);
}

Error resetError() { return SysError("read tun stream", ECONNRESET); }

}  // namespace

// Bytes a connection holds beyond lwIP's own send buffer: a write returns once its bytes are
// here, and lwIP takes more from here as soon as the client acknowledges.
constexpr size_t kSendQueue = 256 << 10;

// At most this many segments of a connection wait in lwIP, sent or not: lwIP finds the ends of
// its queues by walking them, on every write and every output, and the client is on this host,
// so a few hundred segments in flight keep any MSS busy.
constexpr size_t kQueuedSegments = 256;

// One accepted connection. pcb and owner are touched only under the core lock; the buffers
// under mu.
struct ConnState {
  ConnState(asio::any_io_executor ex, UserStack::Post post, std::weak_ptr<UserStack> stack, UserStack::Impl* owner,
            tcp_pcb* pcb)
      : ex(ex),
        post(std::move(post)),
        stack(std::move(stack)),
        owner(owner),
        pcb(pcb),
        readable(ex, 1),
        writable(ex, 1),
        closedEv(std::make_shared<Event>(ex)),
        readDl(ex),
        writeDl(ex) {}

  void wakeReader() { readable.try_send(boost::system::error_code{}); }
  void wakeWriter() { writable.try_send(boost::system::error_code{}); }

  asio::any_io_executor ex;
  UserStack::Post post;
  std::weak_ptr<UserStack> stack;
  UserStack::Impl* owner;  // core lock
  tcp_pcb* pcb;            // core lock; null once lwIP or we let go of it

  std::mutex mu;
  std::vector<std::byte> rx;  // received, not yet read
  size_t rxOff = 0;
  size_t toAck = 0;        // read, not yet given back to lwIP's window
  bool ackPosted = false;
  bool rxEof = false;
  bool dead = false;       // reset, aborted, or the stack closed
  std::vector<std::byte> tx;  // written, not yet taken by lwIP
  size_t txOff = 0;
  bool flushPosted = false;
  // Core lock: what to do once tx is empty.
  bool closeWhenDrained = false;
  bool shutWhenDrained = false;

  Signal readable, writable;
  std::atomic<bool> closed{false};
  std::atomic<bool> writeShut{false};
  EventPtr closedEv;
  PipeDeadline readDl, writeDl;
  AddrPort local, remote;
};

struct UserStack::Impl {
  explicit Impl(asio::any_io_executor ex) : ex(std::move(ex)) {}

  asio::any_io_executor ex;
  UserStack::Post post;
  UserStack::Output output;
  UserStack::Accept accept;
  std::weak_ptr<UserStack> self;
  uint32_t mtu = 1500;
  std::atomic<bool> closed{false};
  // Everything below: core lock.
  netif nif{};
  bool added = false;
  std::unordered_map<uint16_t, tcp_pcb*> listeners;
  std::unordered_map<tcp_pcb*, std::shared_ptr<ConnState>> conns;
  // Set when the adapter takes offloaded segments: what lwIP sends inside an output batch (see
  // OutputBatch) is joined there; what it sends on its own (timers) goes out at once.
  std::unique_ptr<SegmentJoiner> joiner;

  static err_t netifInit(netif* n) {
    auto* impl = static_cast<Impl*>(n->state);
    n->name[0] = 'l';
    n->name[1] = 'v';
    n->output = &Impl::output4;
    n->output_ip6 = &Impl::output6;
    n->mtu = static_cast<u16_t>(std::min<uint32_t>(impl->mtu, 65535));
    return ERR_OK;
  }
  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*) { return emit(n, p); }
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*) { return emit(n, p); }
  static err_t emit(netif* n, pbuf* p) {
    auto* impl = static_cast<Impl*>(n->state);
    std::span<const uint8_t> packet;
    thread_local std::vector<uint8_t> buf;
    if (p->next == nullptr) {
      packet = {static_cast<const uint8_t*>(p->payload), p->len};
    } else {
      buf.resize(p->tot_len);
      if (L->pbuf_copy_partial(p, buf.data(), p->tot_len, 0) != p->tot_len) return ERR_BUF;
      packet = buf;
    }
    // lwIP only speaks TCP here: anything else it makes (router solicitations) stays inside.
    if (packet.size() < 20) return ERR_OK;
    const uint8_t proto = (packet[0] >> 4) == 4 ? packet[9] : packet.size() >= 40 ? packet[6] : 0;
    if (proto != kProtoTCP) return ERR_OK;
    if (impl->joiner && impl->joiner.get() == batchJoiner) {
      impl->joiner->Add(packet);
    } else {
      impl->output(packet);
    }
    return ERR_OK;
  }

  void openListener(uint16_t port) {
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
    L->tcp_accept(l, &Impl::onAccept);
    listeners.emplace(port, l);
  }

  void inputLocked(std::span<const uint8_t> packet) {
    auto p = ParsePacket(packet);
    if (!p || p->Protocol != kProtoTCP || p->DstPort == 0) return;
    // lwIP's buffers hold at most 65535 bytes; an IPv6 packet can say it is up to 40 more.
    if (p->Length > 0xffff) return;
    const bool syn = (p->TcpFlags & 0x02) != 0 && (p->TcpFlags & 0x10) == 0;
    if (syn && !listeners.contains(p->DstPort)) openListener(p->DstPort);
    if (p->Version == 4) {
      std::memcpy(&ip_2_ip4(&nif.ip_addr)->addr, p->Dst.Bytes().data(), 4);
    } else {
      ip6_addr_t* a = ip_2_ip6(&nif.ip6_addr[0]);
      std::memcpy(a->addr, p->Dst.Bytes().data(), 16);
      ip6_addr_clear_zone(a);
    }
    pbuf* pb = L->pbuf_alloc(PBUF_RAW, static_cast<u16_t>(p->Length), PBUF_RAM);
    if (pb == nullptr) return;
    if (L->pbuf_take(pb, packet.data(), static_cast<u16_t>(p->Length)) != ERR_OK) {
      L->pbuf_free(pb);
      return;
    }
    // ip_input owns the buffer from here, whatever it does with it.
    L->ip_input(pb, &nif);
  }

  // Lets go of a connection's pcb: lwIP calls nothing of ours for it from here on.
  static void detach(tcp_pcb* pcb) {
    L->tcp_arg(pcb, nullptr);
    L->tcp_recv(pcb, nullptr);
    L->tcp_sent(pcb, nullptr);
    L->tcp_err(pcb, nullptr);
  }

  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* impl = static_cast<Impl*>(arg);
    if (impl == nullptr || pcb == nullptr || err != ERR_OK) return ERR_VAL;
    auto c = std::make_shared<ConnState>(impl->ex, impl->post, impl->self, impl, pcb);
    c->local = toAddrPort(pcb->local_ip, pcb->local_port);
    c->remote = toAddrPort(pcb->remote_ip, pcb->remote_port);
    impl->conns.emplace(pcb, c);
    tcp_nagle_disable(pcb);
    L->tcp_arg(pcb, c.get());
    L->tcp_recv(pcb, &Impl::onRecv);
    L->tcp_sent(pcb, &Impl::onSent);
    L->tcp_err(pcb, &Impl::onErr);
    NetConnPtr conn = makeConn(c);
    asio::post(impl->ex, [accept = impl->accept, conn = std::move(conn), src = c->remote, dst = c->local]() mutable {
      accept(std::move(conn), src, dst);
    });
    return ERR_OK;
  }

  static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* c = static_cast<ConnState*>(arg);
    if (c == nullptr) {
      if (p != nullptr) {
        L->tcp_recved(pcb, p->tot_len);
        L->pbuf_free(p);
      }
      return ERR_OK;
    }
    if (c->closed) {
      // Nobody reads any more: the bytes are taken and dropped.
      if (p != nullptr) {
        L->tcp_recved(pcb, p->tot_len);
        L->pbuf_free(p);
      }
      return ERR_OK;
    }
    {
      std::lock_guard lock(c->mu);
      if (p == nullptr) {
        c->rxEof = true;
      } else {
        const size_t at = c->rx.size();
        c->rx.resize(at + p->tot_len);
        L->pbuf_copy_partial(p, c->rx.data() + at, p->tot_len, 0);
      }
    }
    if (p != nullptr) L->pbuf_free(p);
    c->wakeReader();
    return ERR_OK;
  }

  static err_t onSent(void* arg, tcp_pcb* pcb, u16_t) {
    // Refilled at once, inside the acknowledgement's own processing: lwIP sends right after.
    if (auto* c = static_cast<ConnState*>(arg)) flush(*c, pcb);
    return ERR_OK;
  }

  // Moves queued bytes into lwIP's send buffer (core lock held); once the queue is empty, a
  // close or shutdown asked for meanwhile goes ahead. False when the pcb is gone.
  static bool flush(ConnState& c, tcp_pcb* pcb) {
    bool moved = false, drained = false;
    {
      std::lock_guard lock(c.mu);
      while (c.txOff < c.tx.size()) {
        // (tcp_sndbuf says at most 64 KiB: the whole buffer is snd_buf.)
        const size_t queued = TCP_SND_BUF - pcb->snd_buf, cap = kQueuedSegments * pcb->mss;
        if (queued >= cap) break;
        size_t n = std::min<size_t>({c.tx.size() - c.txOff, tcp_sndbuf(pcb), cap - queued, 0xffff});
        if (n == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN) break;
        // lwIP takes a write whole or not at all, and refuses one that needs more segments than
        // its queue has room for; with a peer that takes small segments, even an empty send
        // buffer's worth is such a write, and nothing in flight would bring us back to retry it.
        // A smaller write goes in instead. Only when not one byte does is lwIP's queue full, and
        // the acknowledgement of what it holds calls us again.
        err_t err;
        while ((err = L->tcp_write(pcb, c.tx.data() + c.txOff, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY)) == ERR_MEM &&
               n > 1) {
          n /= 2;
        }
        if (err != ERR_OK) break;
        c.txOff += n;
        moved = true;
      }
      if (c.txOff == c.tx.size()) {
        c.tx.clear();
        c.txOff = 0;
        drained = true;
      } else if (c.txOff > kSendQueue) {
        c.tx.erase(c.tx.begin(), c.tx.begin() + static_cast<ptrdiff_t>(c.txOff));
        c.txOff = 0;
      }
    }
    if (moved) c.wakeWriter();
    if (!drained) return true;
    if (c.closeWhenDrained) {
      finishClose(c, pcb);
      return false;
    }
    if (c.shutWhenDrained) {
      c.shutWhenDrained = false;
      L->tcp_shutdown(pcb, 0, 1);
    }
    return true;
  }

  // Our side is done: lwIP sends what it holds, then its FIN, on its own.
  static void finishClose(ConnState& c, tcp_pcb* pcb) {
    Impl* owner = c.owner;
    c.pcb = nullptr;
    detach(pcb);
    // A close lwIP cannot queue now becomes a reset rather than a pcb left behind.
    if (L->tcp_close(pcb) != ERR_OK) L->tcp_abort(pcb);
    // Last: this may drop the last reference to c.
    if (owner != nullptr) owner->conns.erase(pcb);
  }

  // lwIP has freed the pcb (reset by the peer, timed out, or aborted).
  static void onErr(void* arg, err_t) {
    auto* c = static_cast<ConnState*>(arg);
    if (c == nullptr) return;
    Impl* owner = c->owner;
    tcp_pcb* pcb = c->pcb;
    c->pcb = nullptr;
    {
      std::lock_guard lock(c->mu);
      c->dead = true;
    }
    c->wakeReader();
    c->wakeWriter();
    // Last: this may drop the last reference to c.
    if (owner != nullptr && pcb != nullptr) owner->conns.erase(pcb);
  }

  static NetConnPtr makeConn(std::shared_ptr<ConnState> c);

  // The joiner of the output batch open on this thread, if any (core lock held).
  static thread_local SegmentJoiner* batchJoiner;
};

thread_local SegmentJoiner* UserStack::Impl::batchJoiner = nullptr;

namespace {
// A stretch of work under the core lock whose output is joined into as few writes as it can
// be and written when the stretch ends. Declared after the lock, so it ends first.
class OutputBatch {
public:
  explicit OutputBatch(UserStack::Impl* impl) : outer_(UserStack::Impl::batchJoiner != nullptr) {
    if (!outer_ && impl) UserStack::Impl::batchJoiner = impl->joiner.get();
  }
  ~OutputBatch() {
    if (outer_) return;  // the batch around this one writes
    if (auto* j = std::exchange(UserStack::Impl::batchJoiner, nullptr)) j->Flush();
  }
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

private:
  bool outer_;  // opened inside another batch
};
}  // namespace

namespace {

// Runs f (given the connection's pcb, or null once gone) where the stack drives lwIP, under the
// core lock. Nothing runs when the stack is gone.
template <typename F>
void onCore(const std::shared_ptr<ConnState>& c, F f) {
  c->post([c, f = std::move(f)]() mutable {
    auto stack = c->stack.lock();  // released after the lock below
    if (!stack) return;
    CoreLock lock;
    OutputBatch batch(c->owner);
    f(c->pcb);
  });
}

// Hands back to lwIP's window what reads took, in one call per burst.
void giveBackWindow(const std::shared_ptr<ConnState>& c) {
  onCore(c, [c](tcp_pcb* pcb) {
    size_t n;
    {
      std::lock_guard lock(c->mu);
      n = c->toAck;
      c->toAck = 0;
      c->ackPosted = false;
    }
    if (pcb == nullptr) return;
    while (n > 0) {
      const auto step = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
      L->tcp_recved(pcb, step);
      n -= step;
    }
  });
}

// Moves the connection's queue into lwIP, once per burst of writes.
void scheduleFlush(const std::shared_ptr<ConnState>& c) {
  {
    std::lock_guard lock(c->mu);
    if (c->flushPosted) return;
    c->flushPosted = true;
  }
  onCore(c, [c](tcp_pcb* pcb) {
    {
      std::lock_guard lock(c->mu);
      c->flushPosted = false;
    }
    if (pcb == nullptr) return;
    if (UserStack::Impl::flush(*c, pcb)) L->tcp_output(pcb);
  });
}

class UserConn final : public NetConn, public WriteCloser {
public:
  explicit UserConn(std::shared_ptr<ConnState> c) : c_(std::move(c)) {}
  ~UserConn() override { (void)Close(); }

  // Bytes already here, or room for all of a write, need no wait and no hop to a strand.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_await QuietCancellation();
    if (!c_->readDl.Wait()->IsSet()) {
      if (auto r = tryRead(c_, b)) co_return std::move(*r);
    }
    co_return co_await OnStrand(readOnStrand(c_, b));
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await QuietCancellation();
    if (tryQueueAll(c_, b)) co_return b.size();
    co_return co_await OnStrand(writeOnStrand(c_, b));
  }

  Result<void> CloseWrite() override {
    if (c_->closed || c_->writeShut.exchange(true)) return {};
    auto c = c_;
    onCore(c, [c](tcp_pcb* pcb) {
      if (pcb == nullptr) return;
      // After what is queued.
      c->shutWhenDrained = true;
      if (UserStack::Impl::flush(*c, pcb)) L->tcp_output(pcb);
    });
    return {};
  }

  Result<void> Close() override {
    if (c_->closed.exchange(true)) return {};
    c_->closedEv->Set();
    auto c = c_;
    onCore(c, [c](tcp_pcb* pcb) {
      if (pcb == nullptr) return;
      size_t n;
      {
        std::lock_guard lock(c->mu);
        n = c->toAck + (c->rx.size() - c->rxOff);  // unread bytes are dropped
        c->toAck = 0;
        c->rx.clear();
        c->rxOff = 0;
      }
      while (n > 0) {
        const auto step = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
        L->tcp_recved(pcb, step);
        n -= step;
      }
      // What was written still goes out, then the FIN.
      c->closeWhenDrained = true;
      if (UserStack::Impl::flush(*c, pcb)) L->tcp_output(pcb);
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
  asio::any_io_executor GetExecutor() const override { return c_->ex; }

private:
  // What a read gives without waiting: bytes, the end, or the error; nothing when it must wait.
  static std::optional<Result<size_t>> tryRead(const std::shared_ptr<ConnState>& c, std::span<std::byte> b) {
    size_t n = 0;
    bool post = false;
    {
      std::lock_guard lock(c->mu);
      if (c->closed) return Fail(errors::NetClosed());
      if (c->rxOff < c->rx.size()) {
        n = std::min(b.size(), c->rx.size() - c->rxOff);
        std::memcpy(b.data(), c->rx.data() + c->rxOff, n);
        c->rxOff += n;
        if (c->rxOff == c->rx.size()) {
          c->rx.clear();
          c->rxOff = 0;
        }
        c->toAck += n;
        post = !c->ackPosted;
        c->ackPosted = true;
      } else if (c->rxEof) {
        return Fail(errors::EOF_());
      } else if (c->dead) {
        return Fail(resetError());
      } else {
        return std::nullopt;
      }
    }
    if (post) giveBackWindow(c);
    return n;
  }

  // Queues all of b when it fits and nothing stands in the way.
  static bool tryQueueAll(const std::shared_ptr<ConnState>& c, std::span<const std::byte> b) {
    if (c->closed || c->writeShut || c->writeDl.Wait()->IsSet()) return false;
    {
      std::lock_guard lock(c->mu);
      if (c->dead || c->tx.size() - c->txOff + b.size() > kSendQueue) return false;
      c->tx.insert(c->tx.end(), b.begin(), b.end());
    }
    scheduleFlush(c);
    return true;
  }

  static Task<Result<size_t>> readOnStrand(std::shared_ptr<ConnState> c, std::span<std::byte> b) {
    using namespace asio::experimental;
    for (;;) {
      auto ev = c->readDl.Wait();
      if (c->closed) co_return Fail(errors::NetClosed());
      if (ev->IsSet()) co_return Fail(Error::Wrap("read tun stream: i/o timeout", errors::DeadlineExceeded()));
      if (auto r = tryRead(c, b)) co_return std::move(*r);
      auto [order, ec1, ec2, ec3] =
          co_await make_parallel_group(c->readable.async_receive(asio::deferred), c->closedEv->AsyncWait(),
                                       ev->AsyncWait())
              .async_wait(wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)ec2;
      (void)ec3;
      if (!ec1) continue;
      if (c->closed) co_return Fail(errors::NetClosed());
      if (ev->IsSet()) continue;  // reported at the top
      co_return Fail(errors::Canceled());
    }
  }

  static Task<Result<size_t>> writeOnStrand(std::shared_ptr<ConnState> c, std::span<const std::byte> b) {
    using namespace asio::experimental;
    size_t total = 0;
    while (total < b.size()) {
      auto ev = c->writeDl.Wait();
      if (c->closed) co_return Fail(errors::NetClosed());
      if (c->writeShut) co_return Fail(errors::NetClosed());
      if (ev->IsSet()) co_return Fail(Error::Wrap("write tun stream: i/o timeout", errors::DeadlineExceeded()));
      size_t n = 0;
      {
        std::lock_guard lock(c->mu);
        if (c->dead) co_return Fail(SysError("write tun stream", ECONNRESET));
        const size_t queued = c->tx.size() - c->txOff;
        n = std::min(b.size() - total, kSendQueue - std::min(queued, kSendQueue));
        if (n > 0) c->tx.insert(c->tx.end(), b.begin() + static_cast<ptrdiff_t>(total), b.begin() + static_cast<ptrdiff_t>(total + n));
        // A stale wake-up is dropped, so the wait below only sees room made after this check.
        if (n == 0) c->writable.try_receive([](boost::system::error_code) {});
      }
      if (n > 0) {
        total += n;
        scheduleFlush(c);
        continue;
      }
      auto [order, ec1, ec2, ec3] =
          co_await make_parallel_group(c->writable.async_receive(asio::deferred), c->closedEv->AsyncWait(),
                                       ev->AsyncWait())
              .async_wait(wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)ec2;
      (void)ec3;
      if (!ec1) continue;
      if (c->closed || ev->IsSet()) continue;  // reported at the top
      co_return Fail(errors::Canceled());
    }
    co_return total;
  }

  std::shared_ptr<ConnState> c_;
};

}  // namespace

NetConnPtr UserStack::Impl::makeConn(std::shared_ptr<ConnState> c) { return std::make_unique<UserConn>(std::move(c)); }

UserStack::UserStack(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}

Result<std::shared_ptr<UserStack>> UserStack::Open(asio::any_io_executor ex, uint32_t mtu, Output output,
                                                   Accept accept, Post post) {
  {
    std::lock_guard lock(gOwnerMu);
    if (gOwned) return Fail("the user-space tun stack is already running in this process");
    gOwned = true;
  }
  if (auto r = startLwip(); !r) {
    std::lock_guard lock(gOwnerMu);
    gOwned = false;
    return Fail(r.error());
  }
  if (!post) {
    post = [strand = asio::make_strand(ex)](std::function<void()> task) { asio::post(strand, std::move(task)); };
  }
  auto s = std::shared_ptr<UserStack>(new UserStack(std::move(ex)));
  Impl& i = *s->impl_;
  i.post = std::move(post);
  i.self = s;
  i.output = std::move(output);
  i.accept = std::move(accept);
  i.mtu = mtu;
  CoreLock lock;
  if (L->netif_add_noaddr(&i.nif, &i, &Impl::netifInit, L->ip_input) == nullptr) {
    std::lock_guard owner(gOwnerMu);
    gOwned = false;
    return Fail("add the user-space stack's interface");
  }
  i.added = true;
  L->netif_set_default(&i.nif);
  L->netif_set_up(&i.nif);
  L->netif_set_link_up(&i.nif);
  i.nif.mtu6 = i.nif.mtu;
  i.nif.rs_count = 0;  // no router solicitations
  // The address slot each IPv6 packet's destination is written into; valid from the start,
  // so no duplicate-address probing runs for it.
  i.nif.ip6_addr[0] = *L->ip6_addr_any;
  i.nif.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
  return s;
}

UserStack::~UserStack() { Close(); }

void UserStack::Input(std::span<const std::span<const uint8_t>> packets) {
  CoreLock lock;
  if (impl_->closed) return;
  OutputBatch batch(impl_.get());
  for (auto p : packets) impl_->inputLocked(p);
}

void UserStack::JoinSegments(SegmentJoiner::WriteFrame write) {
  CoreLock lock;
  impl_->joiner = std::make_unique<SegmentJoiner>(std::move(write));
}

size_t UserStack::ListenerCount() {
  CoreLock lock;
  return impl_->listeners.size();
}

void UserStack::Close() {
  if (impl_->closed.exchange(true)) return;
  std::unordered_map<tcp_pcb*, std::shared_ptr<ConnState>> dropped;
  {
    CoreLock lock;
    dropped.swap(impl_->conns);
    for (auto& [pcb, c] : dropped) {
      c->pcb = nullptr;
      c->owner = nullptr;
      Impl::detach(pcb);
      L->tcp_abort(pcb);
      {
        std::lock_guard l(c->mu);
        c->dead = true;
      }
      c->wakeReader();
      c->wakeWriter();
    }
    for (auto& [port, l] : impl_->listeners) L->tcp_close(l);
    impl_->listeners.clear();
    if (impl_->added) L->netif_remove(&impl_->nif);
    impl_->added = false;
  }
  dropped.clear();
  std::lock_guard lock(gOwnerMu);
  gOwned = false;
}

namespace {

// The thread that drives lwIP for an adapter: it sleeps in poll(2) on the adapter and on an
// eventfd, reads every packet queued, feeds the TCP of them to lwIP under one lock, and runs the
// tasks the connections post. The kernel wakes it straight from the adapter: lwIP's send
// buffer is fixed at 64 KiB, so the time an acknowledgement waits to be read bounds the
// throughput of every stream.
class LwipThread {
public:
  LwipThread(int tunFd, std::shared_ptr<TunIO> io, std::shared_ptr<DatagramPath> datagrams, TunHandlerPtr handler)
      : tunFd_(tunFd), io_(std::move(io)), datagrams_(std::move(datagrams)), handler_(std::move(handler)) {}
  ~LwipThread() {
    Stop();
    if (tunFd_ >= 0) ::close(tunFd_);
    if (wake_ >= 0) ::close(wake_);
  }

  Result<void> Start(std::shared_ptr<UserStack> stack) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Fail(SysError("eventfd", errno));
    // The adapter's descriptor is read until it has nothing, then waited on.
    const int flags = ::fcntl(tunFd_, F_GETFL);
    if (flags < 0 || ::fcntl(tunFd_, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(SysError("fcntl tun", errno));
    stack_ = std::move(stack);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  // Runs task on the thread, in order; dropped once the thread stops.
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
      if (signalled_) return;
      signalled_ = true;
    }
    Wake(wake_);
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    WakeAndJoin(wake_, thread_);
  }

private:
  void run() {
    constexpr size_t kArena = 1 << 20;
    constexpr size_t kMaxFrame = 65536 + sizeof(VnetHdr);
    std::vector<uint8_t> arena(kArena);
    std::vector<std::span<const uint8_t>> tcp;
    std::vector<std::function<void()>> tasks;
    const size_t hdrLen = io_->Vnet() ? sizeof(VnetHdr) : 0;
    for (;;) {
      pollfd fds[2] = {{tunFd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler_->NewError(SysError("poll tun", errno));
        return;
      }
      if (fds[1].revents != 0) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
        {
          std::lock_guard lock(mu_);
          if (stopping_) return;
          tasks.swap(tasks_);
          signalled_ = false;
        }
        for (auto& t : tasks) t();
        tasks.clear();
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        {
          std::lock_guard lock(mu_);
          if (stopping_) return;
        }
        handler_->NewError(Error::New("tun adapter closed"));
        return;
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      bool more = true;
      while (more) {
        size_t used = 0;
        tcp.clear();
        while (used + kMaxFrame <= arena.size()) {
          ssize_t n = ::read(tunFd_, arena.data() + used, kMaxFrame);
          if (n < 0) {
            if (errno == EINTR) continue;
            more = false;
            break;
          }
          if (static_cast<size_t>(n) < hdrLen) continue;
          VnetHdr hdr{};
          if (hdrLen) std::memcpy(&hdr, arena.data() + used, sizeof hdr);
          std::span<const uint8_t> packet(arena.data() + used + hdrLen, static_cast<size_t>(n) - hdrLen);
          // lwIP takes only whole, checksummed packets.
          if (hdr.gsoType != 0 || (hdr.flags & kVnetNeedsCsum) != 0) continue;
          auto p = ParsePacket(packet);
          if (!p) continue;
          if (p->Protocol == kProtoTCP) {
            tcp.push_back(packet);
            used += static_cast<size_t>(n);
          } else {
            datagrams_->Handle(packet, *p);
          }
        }
        if (!tcp.empty()) stack_->Input(tcp);
      }
    }
  }

  int tunFd_;
  int wake_ = -1;
  std::shared_ptr<TunIO> io_;
  std::shared_ptr<DatagramPath> datagrams_;
  TunHandlerPtr handler_;
  std::shared_ptr<UserStack> stack_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;  // mu_
  bool signalled_ = false;                    // mu_
  bool stopping_ = false;                     // mu_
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
    auto datagrams = std::make_shared<DatagramPath>(
        io_, options_.Handler, DatagramOptions{options_.UDPTimeout, options_.EndpointIndependentNat});
    auto thread = std::make_shared<LwipThread>(readFd, io_, std::move(datagrams), options_.Handler);
    auto handler = options_.Handler;
    std::weak_ptr<LwipThread> weak = thread;
    auto stack = UserStack::Open(
        DefaultRuntime().executor(), options_.Options.MTU,
        [io = io_](std::span<const uint8_t> packet) { io->Write(packet); },
        [handler](NetConnPtr conn, const AddrPort& src, const AddrPort& dst) {
          handler->NewConnection(std::move(conn), src, dst);
        },
        [weak](std::function<void()> task) {
          if (auto t = weak.lock()) t->Post(std::move(task));
        });
    if (!stack) return Fail(stack.error());
    stack_ = *stack;
    if (io_->Vnet()) {
      (*stack)->JoinSegments([io = io_](const VnetHdr& hdr, std::span<const uint8_t> packet) { io->Write(packet, hdr); });
    }
    if (auto r = thread->Start(stack_); !r) {
      stack_->Close();
      return r;
    }
    thread_ = std::move(thread);
    return {};
  }

  Result<void> Close() override {
    if (thread_) thread_->Stop();
    if (stack_) stack_->Close();
    if (io_) io_->Close();
    thread_.reset();
    return {};
  }

private:
  StackOptions options_;
  std::shared_ptr<TunIO> io_;
  std::shared_ptr<UserStack> stack_;
  std::shared_ptr<LwipThread> thread_;
};

}  // namespace

Result<StackPtr> NewUserStack(StackOptions options) {
  if (!options.Tun || !options.Handler) return Fail("user-space stack needs an adapter and a handler");
  return StackPtr(std::make_unique<UserStackRunner>(std::move(options)));
}

}  // namespace lunvo::listener::tun
