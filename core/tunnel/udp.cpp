// The UDP road: keyed worker queues, one NAT entry per client address with its own dial, a
// queue of datagrams, and a reply task that writes answers back from the address the client
// used. Every datagram's buffer is given back (Drop) exactly once, on every path.

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "common/maphash/maphash.h"
#include "component/resolver/hosts.h"
#include "component/nat/nat.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace lunvo::tunnel {

namespace {

std::atomic<int64_t> udpTimeoutNs{std::chrono::nanoseconds(kUDPTimeout).count()};
std::chrono::nanoseconds udpTimeout() { return std::chrono::nanoseconds(udpTimeoutNs.load()); }

// When an entry last moved a datagram, either way. The entry ends once it has been idle for the
// UDP time-out: a watchdog closes its outbound connection, which ends the reply task's read. A
// read deadline pushed forward on every datagram would do the same, but would restart the
// waiting read (raced against a fresh timer) for each one.
struct IdleClock {
  std::atomic<std::chrono::steady_clock::rep> last{std::chrono::steady_clock::now().time_since_epoch().count()};
  void Touch() { last.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point Last() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last.load(std::memory_order_relaxed)));
  }
};

// ---- the entry sender ----

class packetSender final : public constant::PacketSender, public std::enable_shared_from_this<packetSender> {
public:
  explicit packetSender(asio::any_io_executor ex) : notify_(ex, 1) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }

  void Send(constant::PacketAdapterPtr packet) override {
    {
      std::lock_guard lk(mu_);
      if (!closed_ && queue_.size() < kSenderQueueSize) {
        queue_.push_back(std::move(packet));
        packet = nullptr;
      }
    }
    if (packet) {
      packet->Drop();
      return;
    }
    notify_.try_send(error_code{});
  }

  void Process(constant::PacketConnPtr&& conn, constant::WriteBackProxyPtr writeBack) override {
    asio::co_spawn(notify_.get_executor(), processLoop(shared_from_this(), std::move(conn), std::move(writeBack)),
                   logOnError);
  }

  void AddMapping(const constant::Metadata& origin, const constant::Metadata& target) override {
    std::unique_lock lk(mappingMu_);
    auto key = origin.String();
    if (auto it = originToTarget_.find(key); it == originToTarget_.end() || !it->second.IsValid()) {
      originToTarget_[key] = target.DstIP;
    }
    if (target.DstIP.IsValid()) {
      auto tk = target.DstIP.String();
      if (auto it = targetToOrigin_.find(tk); it == targetToOrigin_.end() || !it->second.IsValid()) {
        targetToOrigin_[tk] = origin.DstIP;
      }
    }
  }

  IpAddr RestoreReadFrom(const IpAddr& ip) const override {
    std::shared_lock lk(mappingMu_);
    if (auto it = targetToOrigin_.find(ip.String()); it != targetToOrigin_.end() && it->second.IsValid()) {
      return it->second;
    }
    return ip;
  }

  Task<Result<void>> DoSniff(constant::Metadata&) override { co_return Result<void>{}; }

  void Close() override {
    cancel_();
    std::deque<constant::PacketAdapterPtr> left;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      left.swap(queue_);
    }
    for (auto& p : left) p->Drop();
    notify_.close();
  }

private:
  // The destination IP the client addressed for its text form.
  std::optional<IpAddr> lookupTarget(const std::string& key) {
    std::shared_lock lk(mappingMu_);
    if (auto it = originToTarget_.find(key); it != originToTarget_.end() && it->second.IsValid()) return it->second;
    return std::nullopt;
  }

  static Task<Result<void>> handleUDPToRemote(const constant::PacketAdapterPtr& packet, constant::PacketConn& conn,
                                              const std::optional<Addr>& dst) {
    if (!dst) co_return Fail("udp addr invalid");
    auto w = co_await conn.WriteTo(packet->Data(), *dst);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }

  Task<void> processPacket(constant::PacketAdapterPtr packet, constant::PacketConn& conn) {
    auto md = packet->Metadata();
    std::optional<Addr> dst;
    if (auto ip = lookupTarget(md->String())) {
      dst = Addr::Udp(AddrPort(*ip, md->DstPort));
    } else {
      auto copy = md->Clone();
      if (component::resolver::SystemHostsDue()) co_await component::resolver::PrepareSystemHosts();  // off this io thread
      (void)preHandleMetadata(*copy);
      copy = constant::Pure(copy);
      bool ok = true;
      if (!copy->Host.empty()) {
        auto r = co_await conn.ResolveUDP(ctx_, copy);
        if (!r) {
          log::Warnln("[UDP] Resolve Ip error: {}", r.error().message());
          ok = false;
        }
      }
      if (ok && !copy->DstIP.IsValid()) {
        log::Warnln("[UDP] Destination ip not valid: {}", copy->MarshalJSON());
        ok = false;
      }
      if (ok) {
        AddMapping(*md, *copy);
        dst = Addr::Udp(AddrPort(copy->DstIP, copy->DstPort));
      } else {
        packet->Drop();
        co_return;
      }
    }
    (void)co_await handleUDPToRemote(packet, conn, dst);
    packet->Drop();
  }

  static Task<void> processLoop(std::shared_ptr<packetSender> self, constant::PacketConnPtr conn,
                                constant::WriteBackProxyPtr writeBack) {
    for (;;) {
      constant::PacketAdapterPtr next;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) break;
        if (!self->queue_.empty()) {
          next = std::move(self->queue_.front());
          self->queue_.pop_front();
        }
      }
      if (!next) {
        auto [ec] = co_await self->notify_.async_receive(use_result);
        if (ec) break;
        continue;
      }
      writeBack->UpdateWriteBack(next);
      co_await self->processPacket(std::move(next), *conn);
    }
    (void)conn->Close();
  }

  Signal notify_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::mutex mu_;
  std::deque<constant::PacketAdapterPtr> queue_;
  bool closed_ = false;
  mutable std::shared_mutex mappingMu_;
  std::unordered_map<std::string, IpAddr> originToTarget_;
  std::unordered_map<std::string, IpAddr> targetToOrigin_;
};

// A packet connection shared by the sender's loop and the reply task.
// A datagram written counts as activity of the entry.
class sharedPacketConn final : public constant::PacketConn {
public:
  sharedPacketConn(std::shared_ptr<constant::PacketConn> c, std::shared_ptr<IdleClock> idle)
      : c_(std::move(c)), idle_(std::move(idle)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override { return c_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    auto w = co_await c_->WriteTo(b, to);
    if (w) idle_->Touch();
    co_return w;
  }
  Result<void> Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return c_->ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override { return c_->WritePacket(std::move(b), to); }
  Task<Result<PacketRead>> WaitReadFrom() override { return c_->WaitReadFrom(); }
  NetPacketConn* Upstream() const override { return c_.get(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  constant::Chain Chains() const override { return c_->Chains(); }
  bool ChainStartsWith(std::string_view name) const override { return c_->ChainStartsWith(name); }
  constant::Chain ProviderChains() const override { return c_->ProviderChains(); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr m) override { return c_->ResolveUDP(ctx, m); }

private:
  std::shared_ptr<constant::PacketConn> c_;
  std::shared_ptr<IdleClock> idle_;
};

// Closes the entry's outbound connection once it has been idle for the UDP time-out; ends early
// when done ends (the reply task finished for another reason).
Task<void> idleWatch(std::shared_ptr<IdleClock> idle, std::shared_ptr<constant::PacketConn> conn, Context done) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    const auto due = idle->Last() + udpTimeout();
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) break;
    auto r = co_await OnStrand(Sleep(due - now) || done.Done());
    if (r.index() == 1) co_return;
  }
  (void)conn->Close();
}

// ---- reply task ----

// g++ 12 pairs Asio's frame allocator with the wrong delete when it inlines this ramp into the
// entry task and warns; the frame's new and delete are Asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<void> handleUDPToLocal(constant::WriteBackProxyPtr writeBack, std::shared_ptr<constant::PacketConn> conn,
                            constant::PacketSenderPtr sender, std::string key, AddrPort replySource,
                            std::shared_ptr<IdleClock> idle) {
  auto [watchCtx, stopWatch] = Context::WithCancel(Context::Background());
  asio::co_spawn(co_await asio::this_coro::executor, idleWatch(idle, conn, watchCtx), logOnError);
  for (;;) {
    auto r = co_await conn->WaitReadFrom();
    if (!r) break;
    idle->Touch();
    AddrPort from;
    if (!r->from.IsIp()) {
      log::Warnln("[UDP] server returned an address of kind {} ({}) instead of a UDP address; replaced by {}; "
                  "this may be caused by a wrongly implemented server",
                  r->from.Network().empty() ? "unknown" : r->from.Network(), r->from.String(), replySource.String());
      from = replySource;
    } else if (!r->from.Ip().IsValid()) {
      log::Warnln("[UDP] server returned an empty UDP address; replaced by {}; this may be caused by a wrongly "
                  "implemented server",
                  replySource.String());
      from = replySource;
    } else {
      from = r->from.ToAddrPort();
    }
    IpAddr ip = sender->RestoreReadFrom(from.Addr().Unmap()).Unmap();
    auto w = co_await writeBack->WriteBack(r->data.Bytes(), Addr::Udp(AddrPort(ip, from.Port())));
    r->data = buf::Buffer();  // the reply's buffer goes back now
    if (!w) break;
  }
  stopWatch();
  sender->Close();
  (void)conn->Close();
  auto& table = DefaultTunnel()->NatTable();
  table.RangeForLocalConn(key, [&key](const std::string& name, const std::shared_ptr<NetPacketConn>& c) {
    log::Debugln("Closing TProxy local conn... lAddr={} rAddr={}", key, name);
    (void)c->Close();
    return true;
  });
  table.Delete(key);
}
#pragma GCC diagnostic pop

// ---- entry task ----

Task<void> entryTask(constant::PacketAdapterPtr first, constant::PacketSenderPtr sender) {
  auto& table = DefaultTunnel()->NatTable();
  const std::string key = first->Key();
  auto fail = [&] {
    sender->Close();
    table.Delete(key);
  };
  auto origin = first->Metadata();
  auto md = origin->Clone();
  auto sniffed = co_await sender->DoSniff(*md);
  if (!sniffed) {
    log::Warnln("[UDP] DoSniff error: {}", sniffed.error().message());
    fail();
    co_return;
  }
  if (component::resolver::SystemHostsDue()) co_await component::resolver::PrepareSystemHosts();  // off this io thread
  (void)preHandleMetadata(*md);
  auto matched = co_await resolveMetadata(md);
  if (!matched || !matched->proxy) {
    log::Warnln("[UDP] Parse metadata failed: {}", matched ? std::string("no proxy") : matched.error().message());
    fail();
    co_return;
  }
  auto dialMd = constant::Pure(md);
  constant::ProxyPtr proxy = matched->proxy;
  constant::RulePtr rule = matched->rule;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  std::function<Task<Result<constant::PacketConnPtr>>(Context)> attempt = [proxy, dialMd](Context c) {
    return proxy->ListenPacketContext(std::move(c), dialMd);
  };
  std::function<void(const Error&)> onError = [md, rule, proxy](const Error& e) {
    logMetadataErr(*md, rule.get(), *proxy, e);
  };
  auto pc = co_await retry<constant::PacketConnPtr>(ctx, attempt, onError);
  cancel();
  if (!pc) {
    fail();
    co_return;
  }
  logMetadata(*md, rule.get(), **pc);
  std::shared_ptr<constant::PacketConn> tracked =
      statistic::NewUDPTracker(std::move(*pc), TrafficManager(), md, rule.get(), 0, 0, true);
  sender->AddMapping(*origin, *dialMd);
  auto writeBack = component::nat::NewWriteBackProxy(first);
  AddrPort replySource(dialMd->DstIP.Unmap(), dialMd->DstPort);
  auto idle = std::make_shared<IdleClock>();
  asio::co_spawn(co_await asio::this_coro::executor,
                 handleUDPToLocal(writeBack, tracked, sender, key, replySource, idle), logOnError);
  sender->Process(std::make_unique<sharedPacketConn>(tracked, idle), writeBack);
}

}  // namespace

// ---- worker queues ----

void handleUDPConn(constant::PacketAdapterPtr packet) {
  auto md = packet->Metadata();
  const auto status = Status();
  if (!(status == TunnelStatus::Running || (status == TunnelStatus::Inner && md->Type == constant::Type::Inner))) {
    packet->Drop();
    return;
  }
  if (!md->Valid()) {
    log::Warnln("[Metadata] not valid: {}", md->MarshalJSON());
    packet->Drop();
    return;
  }
  fixMetadata(*md);
  if (auto r = preHandleMetadata(*md->Clone()); !r) {
    log::Debugln("[Metadata PreHandle] error: {}", r.error().message());
    packet->Drop();
    return;
  }
  // A new entry's sender and task stay on the worker's io thread, as does the outbound
  // connection its task dials: its datagrams then cross no thread between the two. Chosen only
  // when an entry is made, not for every datagram.
  asio::any_io_executor ex;
  auto cfg = CurrentConfig();
  // Each entry holds an outbound socket: the table bounds the entries of each client (and in
  // all), evicting the least recently used past a bound.
  auto client = [&md] { return component::nat::ClientKey(*md); };
  auto [sender, loaded] = DefaultTunnel()->NatTable().GetOrCreate(packet->Key(), client, [&]() -> constant::PacketSenderPtr {
    ex = DefaultRuntime().ConnIo();
    constant::PacketSenderPtr s = std::make_shared<packetSender>(ex);
    if (cfg->sniffing && cfg->sniffer && cfg->sniffer->Enable()) s = cfg->sniffer->UDPSniff(packet, s);
    return s;
  });
  if (!loaded) asio::co_spawn(ex, entryTask(packet, sender), logOnError);
  sender->Send(std::move(packet));
}

namespace {

Task<void> queueWorker(std::shared_ptr<Channel<constant::PacketAdapterPtr>> q, UDPWorkerQueues::Handler handler) {
  for (;;) {
    auto [ec, p] = co_await q->async_receive(use_result);
    if (ec) co_return;
    handler(std::move(p));
  }
}

}  // namespace

UDPWorkerQueues::UDPWorkerQueues(asio::any_io_executor ex, size_t count, size_t depth, Handler handler)
    : seed_(common::maphash::MakeSeed()) {
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
    // Worker i runs on io thread i (modulo their count) when ex is a runtime's: a worker's
    // entries and the connections they dial run on its thread too, and the flows spread over
    // the io threads as they spread over the workers.
    const Runtime* rt = Runtime::Of(ex);
    const auto qex = rt ? rt->IoExecutors()[i % rt->IoExecutors().size()] : ex;
    queues_.push_back(std::make_shared<Channel<constant::PacketAdapterPtr>>(qex, depth));
    asio::co_spawn(qex, queueWorker(queues_.back(), handler), logOnError);
  }
}

UDPWorkerQueues::~UDPWorkerQueues() {
  for (auto& q : queues_) {
    // Datagrams still queued give their buffers back too.
    while (q->try_receive([](error_code, constant::PacketAdapterPtr p) {
      if (p) p->Drop();
    })) {
    }
    q->close();
  }
}

size_t UDPWorkerQueues::QueueOf(std::string_view key) const {
  return common::maphash::HashBytes(seed_, key.data(), key.size()) % queues_.size();
}

bool UDPWorkerQueues::Push(constant::PacketAdapterPtr packet) {
  auto& q = *queues_[QueueOf(packet->Key())];
  if (q.try_send(error_code{}, packet)) return true;
  packet->Drop();
  return false;
}

namespace {

UDPWorkerQueues& workers() {
  // Made once, on the first datagram; never destroyed (its workers run for the process).
  static auto* w = new UDPWorkerQueues(DefaultRuntime().executor(), UDPQueueCount(), kUDPQueueSize, handleUDPConn);
  return *w;
}

}  // namespace

size_t UDPQueueCount() {
  return std::max<size_t>(4, UsableCpus());
}

void SetUDPTimeoutForTest(std::chrono::steady_clock::duration d) {
  udpTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  (void)workers().Push(constant::NewPacketAdapter(std::move(packet), std::move(metadata)));
}

}  // namespace lunvo::tunnel
