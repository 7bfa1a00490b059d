/*
 * Serves connections without a proxy server: traffic is dialed straight to its destination, ended
 * or swallowed by stubs, or answered by a DNS relay. Each dial or listen call builds a transport
 * and wraps it together with the adapter, which is how the connection learns its chain. Metadata
 * is shared and changed in place, since the ResolveUDP methods write the destination IP into it.
 * The DNS relay sits in one process-wide slot that is read anew for each stream and query, so
 * installing a relay affects later traffic without rebuilding adapters.
 */
#include "adapter/outbound/builtin.h"

#include <atomic>
#include <cstring>

#include "common/atomic/value.h"
#include "common/base/atomic_shared_ptr.h"
#include "common/base/stream_conn.h"
#include "common/net/deadline/pipe.h"
#include "common/pool/alloc.h"
#include "component/resolver/resolver.h"
#include "log/log.h"

namespace lunvo::adapter::outbound {

using constant::AdapterType;
namespace resolver = component::resolver;
using namespace asio::experimental::awaitable_operators;

// ---- direct ----

component::loopback::Detector NewLoopbackDetector() { return component::loopback::Detector::New(); }

// The loopback check runs twice because the metadata may hold just a name, and the real peer
// address is known only after the dial. CheckDialed has to come before the connection is moved
// into its wrapper. The detector's wrapper goes outermost, around the one that records this
// adapter.
Task<Result<constant::ConnPtr>> Direct::DialContext(Context ctx, constant::MetadataPtr metadata) {
  if (auto r = loopBack_.CheckConn(*metadata); !r) co_return Fail(r.error());
  auto opts = DialOptions();
  opts.push_back(dialer::WithResolver(resolver::DirectResolver()));
  auto c = co_await dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(opts));
  if (!c) co_return Fail(c.error());
  // A name may resolve to one of the engine's own ports: the connection is dropped unused.
  if (auto r = loopBack_.CheckDialed((*c)->RemoteAddr()); !r) {
    (void)(*c)->Close();
    co_return Fail(r.error());
  }
  co_return loopBack_.NewConn(NewConn(std::move(*c), *this));
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  if (auto r = loopBack_.CheckPacketConn(*metadata); !r) co_return Fail(r.error());
  // Must run before the AddrPort() call below, which needs the IP that this step writes into the
  // metadata.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  dialer::Dialer d = dialer::NewDialer(DialOptions());
  auto pc = co_await d.ListenPacket(ctx, "udp", "", metadata->AddrPort());
  if (!pc) co_return Fail(pc.error());
  co_return loopBack_.NewPacketConn(NewPacketConn(std::move(*pc), *this));
}

Task<Result<void>> Direct::ResolveUDP(Context ctx, constant::MetadataPtr metadata) {
  auto direct = resolver::DirectResolver();
  // A destination without a host keeps its IP. With a host, an IP that is already set is still
  // looked up again if the direct resolver differs from the default one, since it may have come
  // from the other resolver. On failure DstIP stays as it was.
  if (!metadata->Host.empty() && (!metadata->DstIP.IsValid() || direct != resolver::DefaultResolver())) {
    auto ip = co_await ResolveIPWithResolver(ctx, metadata->Host, prefer_, direct);
    if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
    metadata->DstIP = *ip;
  }
  co_return Result<void>{};
}

namespace {

// Common starting point for every adapter built here; UDP is on for all of them, including those
// made through fromBasic.
BaseOption builtin(std::string name, AdapterType tp) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = tp;
  o.UDP = true;
  return o;
}

// Carries the user's dial settings over to the base, where DialOptions() picks them up. IPVersion
// becomes Prefer, which also steers Direct's UDP lookups.
BaseOption fromBasic(const BasicOption& b, std::string name, AdapterType tp) {
  BaseOption o = builtin(std::move(name), tp);
  o.TFO = b.TFO;
  o.MPTCP = b.MPTCP;
  o.Interface = b.Interface;
  o.RoutingMark = b.RoutingMark;
  o.ProviderName = b.ProviderName;
  o.Prefer = b.IPVersion;
  return o;
}

// ---- reject stubs ----

asio::any_io_executor stubExecutor() { return DefaultRuntime().executor(); }

// There is no peer: reads and writes alike complete at once with end of stream, and Close has
// nothing to release.
class nopConn : public StreamConnBase {
public:
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(errors::EOF_()); }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(errors::EOF_()); }
  Task<Result<void>> ReadBuffer(buf::Buffer&) override { co_return Fail(errors::EOF_()); }
  Task<Result<void>> WriteBuffer(buf::Buffer&&) override { co_return Fail(errors::EOF_()); }
  Result<void> Close() override { return {}; }
  asio::any_io_executor GetExecutor() const override { return stubExecutor(); }
};

// Slows down ReadBuffer alone; Read, Write and WriteBuffer keep the immediate end inherited from
// nopConn. The sleep's result is ignored, so a full wait and a cancelled one both finish with end
// of stream.
class dropConn final : public nopConn {
public:
  // Holds the caller for a minute before the end of stream (a cancelled wait ends sooner).
  Task<Result<void>> ReadBuffer(buf::Buffer&) override {
    (void)co_await Sleep(std::chrono::seconds(60));
    co_return Fail(errors::EOF_());
  }
};

class nopPacketConn final : public NetPacketConn {
public:
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte>) override { co_return Fail(errors::EOF_()); }
  // Reports the full size, so the sender sees a successful send although the datagram is
  // discarded.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override { co_return b.size(); }
  Task<Result<PacketRead>> WaitReadFrom() override { co_return Fail(errors::EOF_()); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override {
    static const Addr any = Addr::Udp(AddrPort(IpAddr::V4(std::array<uint8_t, 4>{0, 0, 0, 0}), 0));
    return any;
  }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return stubExecutor(); }
};

}  // namespace

Task<Result<constant::ConnPtr>> Reject::DialContext(Context, constant::MetadataPtr) {
  // Both arms are converted to NetConnPtr because the two unique_ptr types have no common type for
  // the conditional.
  NetConnPtr c = drop_ ? NetConnPtr(std::make_unique<dropConn>()) : NetConnPtr(std::make_unique<nopConn>());
  // The stubs never wait on a peer: a deadline layer would only hide the drop's slow buffer read.
  co_return NewConnKeepDeadlines(std::move(c), *this);
}

Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(Context, constant::MetadataPtr) {
  co_return NewPacketConn(std::make_unique<nopPacketConn>(), *this);
}

Task<Result<void>> Reject::ResolveUDP(Context, constant::MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = IpAddr::V4(std::array<uint8_t, 4>{0, 0, 0, 0});
  co_return Result<void>{};
}

// ---- dns ----

namespace {

// The function-local static is built on first use, so a caller running during static
// initialisation still finds a valid slot. Atomic access lets a relay be replaced while queries
// load it; a query keeps the one it loaded alive through its shared_ptr.
AtomicSharedPtr<const DnsRelay>& dnsRelaySlot() {
  static AtomicSharedPtr<const DnsRelay> slot;
  return slot;
}

// Bounds both directions: the longest query accepted and the room offered for the answer, which
// share one buffer.
constexpr size_t kDnsPacketSize = 2048;

// Makes the whole round trip: buf and len hold the query first and the answer later. addr is the
// address the query was sent to and comes back as the answer's source.
struct dnsPacket {
  pool::Region buf;
  size_t len = 0;
  Addr addr;
};

// A socket whose queries are answered by the DNS service; at most one answer waits to be read.
class dnsPacketConn final : public NetPacketConn {
public:
  // The channel is shared because answer coroutines may outlive this object. The context hangs off
  // Background, so queries do not end with the call that created the socket.
  dnsPacketConn() : response_(std::make_shared<Channel<std::shared_ptr<dnsPacket>>>(stubExecutor(), 1)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }
  // Cancels outstanding queries and fails sends still waiting for room, so detached coroutines do
  // not linger after the socket is gone.
  ~dnsPacketConn() override { (void)Close(); }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    if (ctx_.IsDone()) co_return Fail(errors::NetClosed());
    if (b.size() > kDnsPacketSize) co_return b.size();  // too long to answer: swallowed
    // The caller's bytes are copied because the query is answered after this call has returned.
    // The coroutine gets its own context, channel and packet and no pointer to this object.
    auto p = std::make_shared<dnsPacket>();
    p->buf = pool::Get(int64_t(kDnsPacketSize));
    std::memcpy(p->buf.data(), b.data(), b.size());
    p->len = b.size();
    p->addr = to;
    asio::co_spawn(stubExecutor(), answer(ctx_, response_, std::move(p)), logOnError);
    co_return b.size();
  }

  // Waits until an answer arrives or the socket is closed. A short span truncates: a 300-byte
  // answer read into 100 bytes gives 100 and the rest is lost.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    auto [ec, p] = co_await response_->async_receive(use_result);
    if (ec || !p) co_return Fail(errors::NetClosed());
    size_t n = std::min(b.size(), p->len);
    std::memcpy(b.data(), p->buf.data(), n);
    co_return std::pair<size_t, Addr>{n, p->addr};
  }

  Task<Result<PacketRead>> WaitReadFrom() override {
    auto [ec, p] = co_await response_->async_receive(use_result);
    if (ec || !p) co_return Fail(errors::NetClosed());
    // Hands the pooled buffer over without copying. It still has its full size, so it must be cut
    // to the answer's length before it is returned.
    PacketRead r{buf::Buffer::Managed(std::move(p->buf)), p->addr};
    r.data.Truncate(p->len);
    co_return r;
  }

  // Cancelling stops running queries, and closing the channel wakes a waiting reader with an
  // error. The destructor calls this again after an explicit close, so both steps have to bear
  // repetition.
  Result<void> Close() override {
    cancel_();
    response_->close();
    return {};
  }
  Addr LocalAddr() const override { return Addr::Udp(AddrPort(IpAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 1}), 53)); }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return stubExecutor(); }

private:
  static Task<void> answer(Context parent, std::shared_ptr<Channel<std::shared_ptr<dnsPacket>>> out,
                           std::shared_ptr<dnsPacket> p) {
    auto relay = GetDnsRelay();
    if (!relay || !relay->RelayDnsPacket) co_return;  // no service yet: no answer
    auto [ctx, cancel] = Context::WithTimeout(parent, std::chrono::seconds(5));
    // The relay writes its answer into p->buf, where the query lies, so the query needs its own
    // copy to stay readable meanwhile.
    std::vector<std::byte> query(p->buf.data(), p->buf.data() + p->len);
    auto n = co_await WithContext(ctx, relay->RelayDnsPacket(ctx, query, std::span<std::byte>(p->buf.data(), kDnsPacketSize)));
    cancel();
    // A failed or timed-out query is dropped silently; to the client it looks like a lost
    // datagram.
    if (!n) co_return;
    p->len = *n;
    // Waits for room; a close fails the send and the buffer goes back with the packet.
    (void)co_await out->async_send(error_code{}, std::move(p), use_result);
  }

  std::shared_ptr<Channel<std::shared_ptr<dnsPacket>>> response_;
  Context ctx_;
  Context::CancelFunc cancel_;
};

// Owns its end of the pipe. Without a relay it closes that end, so the client's reads finish and
// do not hang; otherwise ownership passes to the relay. Background is used because the stream
// outlives the dial that started it.
Task<void> serveDnsStream(NetConnPtr end) {
  auto relay = GetDnsRelay();
  if (!relay || !relay->RelayDnsConn) {
    (void)end->Close();
    co_return;
  }
  co_await relay->RelayDnsConn(Context::Background(), std::move(end));
}

}  // namespace

void SetDnsRelay(std::shared_ptr<const DnsRelay> relay) { dnsRelaySlot().store(std::move(relay)); }
std::shared_ptr<const DnsRelay> GetDnsRelay() { return dnsRelaySlot().load(); }

Task<Result<constant::ConnPtr>> Dns::DialContext(Context, constant::MetadataPtr) {
  // One end goes back to the caller as the connection, the other to a detached coroutine that
  // serves it, so the dial returns without waiting for the DNS service.
  auto [a, b] = common::net::deadline::Pipe(stubExecutor());
  asio::co_spawn(stubExecutor(), serveDnsStream(std::move(b)), logOnError);
  co_return NewConn(std::move(a), *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(Context, constant::MetadataPtr metadata) {
  log::Debugln("[DNS] hijack udp:{} from {}", metadata->RemoteAddress(),
               AddrPort(metadata->SrcIP.Unmap(), metadata->SrcPort).String());
  // The metadata needs some valid IP, so a fixed loopback address is filled in. It does not steer
  // the answers, which go by the datagrams written to the socket.
  if (!metadata->DstIP.IsValid()) metadata->DstIP = IpAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 2});
  co_return NewPacketConn(std::make_unique<dnsPacketConn>(), *this);
}

// Writes the same address as ListenPacketContext, so the order of the two calls does not matter,
// and looks nothing up: the queries are answered locally whatever host was asked for.
Task<Result<void>> Dns::ResolveUDP(Context, constant::MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = IpAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 2});
  co_return Result<void>{};
}

// ---- constructors ----

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(builtin("DIRECT", AdapterType::Direct), NewLoopbackDetector());
}
// Behaves like NewDirect and differs in name and type alone; each call gets its own detector.
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(builtin("COMPATIBLE", AdapterType::Compatible), NewLoopbackDetector());
}
std::shared_ptr<Reject> NewReject() { return std::make_shared<Reject>(builtin("REJECT", AdapterType::Reject), false); }
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(builtin("REJECT-DROP", AdapterType::RejectDrop), true);
}
// PASS reuses the Reject stubs, so dialing it ends at once. Its type tells it apart, and the fixed
// id makes every instance report the same one.
std::shared_ptr<Reject> NewPass() {
  auto r = std::make_shared<Reject>(builtin("PASS", AdapterType::Pass), false);
  r->SetID(common::utils::UUID{});
  return r;
}
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  return std::make_shared<Direct>(fromBasic(option, option.Name, AdapterType::Direct), NewLoopbackDetector());
}
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  return std::make_shared<Dns>(fromBasic(option, option.Name, AdapterType::Dns));
}
// Takes just the name from the option: the stubs open no socket that an interface or routing mark
// could apply to. The drop behaviour is not available through this constructor.
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  return std::make_shared<Reject>(builtin(option.Name, AdapterType::Reject), false);
}

}  // namespace lunvo::adapter::outbound
