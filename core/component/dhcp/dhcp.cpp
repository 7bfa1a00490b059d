/*
 * Asks the DHCP server on one interface which DNS servers it offers. ResolveDNSFromDHCP opens the
 * socket, starts receiveOffer as a coroutine of its own, broadcasts the DISCOVER, then waits on a
 * one-slot queue until an outcome arrives or the context ends. The two coroutines share the socket
 * and the queue through shared_ptr, so neither depends on the other still running.
 */
#include "component/dhcp/dhcp.h"

#include <sys/socket.h>

#include <random>

#include "component/dhcp/message.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"

namespace lunvo::component::dhcp {

namespace {

// Enough for any OFFER a client must accept (RFC 2131: 576 bytes).
constexpr size_t kReceiveBuffer = 576;
constexpr uint16_t kServerPort = 67;

const IpAddr& broadcastAddr() {
  static const IpAddr a = IpAddr::FromSlice(std::array<uint8_t, 4>{255, 255, 255, 255});
  return a;
}

// Replies to other clients can reach the same port, and this id is how receiveOffer picks out its
// own.
uint32_t randomXid() {
  std::random_device rd;
  return static_cast<uint32_t>(rd());
}

// Joins the channel's error code and value into one Result for WithContext to wait on. Taking q by
// value keeps the channel alive while this is suspended.
Task<Result<std::optional<std::vector<IpAddr>>>> receiveOne(std::shared_ptr<OfferQueue> q) {
  co_await QuietCancellation();
  auto [ec, v] = co_await q->async_receive(use_result);
  if (ec) co_return std::unexpected(FromErrorCode(ec));
  co_return std::move(v);
}

}  // namespace

const Error& ErrNotResponding() {
  static const Error& e = *new Error(Error::New("DHCP not responding"));
  return e;
}

const Error& ErrDNSOptionNotFound() {
  static const Error& e = *new Error(Error::New("DNS option not found"));
  return e;
}

Task<Result<NetPacketConnPtr>> ListenDHCPClient(Context ctx, std::string ifaceName) {
  co_await QuietCancellation();
  std::vector<dialer::Option> opts;
  opts.push_back(dialer::WithInterface(ifaceName));
  // The system's own DHCP client may already hold port 68, and the port can only be shared with
  // address reuse.
  opts.push_back(dialer::WithAddrReuse(true));
  // The socket stays on the wildcard address (bound to the device instead): the OFFER comes to
  // the broadcast address, which Linux never delivers to a socket bound to a unicast address.
  auto conn = co_await dialer::ListenPacket(std::move(ctx), "udp4", "0.0.0.0:68", AddrPort(broadcastAddr(), kServerPort),
                                            std::move(opts));
  if (!conn) co_return std::unexpected(conn.error());
  // The options below need the raw descriptor, so the UDP socket is looked up behind the interface
  // the dialer returns.
  auto* udp = FindInChain<UdpConn>(conn->get());
  if (!udp) co_return Fail("dhcp: the socket is not a UDP socket");
  // The dialer leaves sockets on the wildcard address unbound from devices (they may serve
  // loopback peers); this one must only see its own link, and send its broadcast out of it.
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) {
    (void)(*conn)->Close();
    co_return std::unexpected(ifc.error());
  }
  const int fd = udp->NativeHandle();
  const int on = 1;
  const int index = (*ifc)->Index;
  // Linux refuses to send to a broadcast address unless SO_BROADCAST is set. If the first call
  // fails the second is skipped, so errno belongs to the call that failed.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    // Saved first because Close may overwrite errno.
    const int err = errno;
    (void)(*conn)->Close();
    co_return std::unexpected(SysError("setsockopt", err));
  }
  co_return std::move(*conn);
}

Task<void> receiveOffer(std::shared_ptr<NetPacketConn> conn, std::shared_ptr<OfferQueue> queue, uint32_t xid) {
  co_await QuietCancellation();
  std::optional<std::vector<IpAddr>> found;
  std::vector<std::byte> buf(kReceiveBuffer);
  for (;;) {
    auto got = co_await conn->ReadFrom(buf);
    // A read error ends the loop with found unset, which the caller reports as
    // ErrDNSOptionNotFound.
    if (!got) break;
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    auto m = ParseMessage({p, got->first});
    if (!m || m->Type() != MessageType::Offer || m->xid != xid) continue;
    std::vector<IpAddr> servers;
    for (const auto& a : m->DomainNameServers()) servers.push_back(IpAddr::FromSlice(a));
    // The loop ends even when the OFFER lists no servers; a later OFFER from another server is not
    // waited for.
    if (!servers.empty()) found = std::move(servers);
    break;
  }
  // Does not wait for a receiver: the queue has one slot and this is its only message, so there is
  // room even if the caller has gone.
  queue->try_send(error_code{}, std::move(found));
}

Task<Result<std::vector<IpAddr>>> ResolveDNSFromDHCP(Context ctx, std::string ifaceName) {
  co_await QuietCancellation();
  auto listened = co_await ListenDHCPClient(ctx, ifaceName);
  if (!listened) co_return std::unexpected(listened.error());
  std::shared_ptr<NetPacketConn> conn(std::move(*listened));
  // Closes the socket on every return from here on. The receiver holds a reference too, so
  // dropping this one would not be enough.
  struct Closer {
    std::shared_ptr<NetPacketConn> c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};

  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<OfferQueue>(ex, 1);
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) co_return std::unexpected(ifc.error());
  const uint32_t xid = randomXid();
  auto discover = BuildDiscover((*ifc)->HardwareAddr, xid);
  if (!discover) co_return std::unexpected(discover.error());

  // The coroutine gets its own references to conn and queue, which stay valid if this function
  // returns early, as after a failed send.
  asio::co_spawn(ex, receiveOffer(conn, queue, xid), logOnError);
  const auto* bytes = reinterpret_cast<const std::byte*>(discover->data());
  auto sent = co_await conn->WriteTo({bytes, discover->size()}, Addr::Udp(AddrPort(broadcastAddr(), kServerPort)));
  if (!sent) co_return std::unexpected(sent.error());

  auto wait = receiveOne(queue);
  auto got = co_await WithContext(ctx, std::move(wait));
  if (!got) {
    // An ended context means no OFFER came in time; other errors are passed on as they are.
    if (ctx.IsDone()) co_return std::unexpected(ErrNotResponding());
    co_return std::unexpected(got.error());
  }
  // An outcome did arrive, but without servers. The first star opens the Result, the second the
  // optional inside it.
  if (!*got) co_return std::unexpected(ErrDNSOptionNotFound());
  co_return std::move(**got);
}

}  // namespace lunvo::component::dhcp
