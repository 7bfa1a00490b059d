/*
 * Turns stream dials and packet listens into calls on a layer-3 adapter's network stack device.
 * Both paths run Start first, then load the device and fail as closed if there is none. Names are
 * resolved on the way, with the adapter's own resolver when it has one. The device and that
 * resolver are held in atomic pointers, because dials read them while they may be replaced.
 */
#include "adapter/outbound/layer3/layer3.h"

#include <mutex>

#include "component/resolver/resolver.h"

namespace lunvo::adapter::outbound::layer3 {
namespace {

std::mutex gBuilderMu;
OwnResolverBuilder gBuilder;  // gBuilderMu

}  // namespace

void SetOwnResolverBuilder(OwnResolverBuilder builder) {
  std::lock_guard lock(gBuilderMu);
  gBuilder = std::move(builder);
}

Result<std::vector<Prefix>> LocalPrefixes(std::string_view ip, std::string_view ipv6,
                                          const std::function<Error(const std::string&)>& parse4,
                                          const std::function<Error(const std::string&)>& parse6) {
  std::vector<Prefix> out;
  auto one = [&](std::string_view text, std::string_view host,
                 const std::function<Error(const std::string&)>& fail) -> Result<void> {
    std::string t(text);
    if (t.find('/') == std::string::npos) t += host;
    auto p = Prefix::Parse(t);
    if (!p) return Fail(fail(t));
    out.push_back(*p);
    return {};
  };
  if (!ip.empty()) {
    if (auto r = one(ip, "/32", parse4); !r) return Fail(r.error());
  }
  if (!ipv6.empty()) {
    if (auto r = one(ipv6, "/128", parse6); !r) return Fail(r.error());
  }
  if (out.empty()) return Fail("missing local address");
  return out;
}

bool HasIPv6(const std::vector<Prefix>& prefixes) {
  for (const auto& p : prefixes) {
    if (!p.Addr().Unmap().Is4()) return true;
  }
  return false;
}

Task<Result<NetConnPtr>> StackNetDialer::DialContext(const Context& ctx, std::string network,
                                                     std::string address) const {
  co_await QuietCancellation();
  auto ap = AddrPort::Parse(address);
  if (!ap) co_return Fail("dial " + network + " " + address + ": not an IP address and port");
  AddrPort to(ap->Addr().Unmap(), ap->Port());
  co_return co_await WithContext(ctx, device_->DialContext(network, to));
}

Result<void> Layer3Adapter::SetOwnDNS(bool remoteDnsResolve, const std::vector<std::string>& dns, bool ipv6) {
  // Cleared first, so an early return or a failed build leaves no resolver from an earlier call.
  ownResolver_.store(nullptr);
  if (!remoteDnsResolve || dns.empty()) return {};
  OwnResolverBuilder build;
  {
    // Copied under the lock and called outside it, so a builder may take its time or install
    // another one without deadlock.
    std::lock_guard lock(gBuilderMu);
    build = gBuilder;
  }
  if (!build) return Fail("nameserver resolver builder is not installed");
  // Every query of these nameservers travels through this tunnel.
  auto r = build(dns, shared_from_this(), ipv6);
  if (!r) return Fail(r.error());
  ownResolver_.store(std::move(*r));
  return {};
}

component::resolver::ResolverPtr Layer3Adapter::resolverForDial() const {
  auto own = ownResolver_.load();
  return own ? own : component::resolver::DefaultResolver();
}

Task<Result<constant::ConnPtr>> Layer3Adapter::DialContext(Context ctx, constant::MetadataPtr metadata) {
  co_await QuietCancellation();
  if (auto r = co_await Start(ctx); !r) co_return Fail(r.error());
  // Loaded after Start, which may have set it. The local pointer keeps this device alive for the
  // whole dial even if SetDevice swaps in another.
  auto device = device_.load();
  if (!device) co_return Fail(errors::NetClosed());
  Result<NetConnPtr> conn;
  // An own resolver sends even a destination with an IP through the engine dialer, which resolves
  // names and then reaches the stack through StackNetDialer. Otherwise the IP goes straight to the
  // device.
  if (!metadata->DstIP.IsValid() || ownResolver_.load()) {
    auto opts = DialOptions();
    opts.push_back(dialer::WithResolver(resolverForDial()));
    opts.push_back(dialer::WithNetDialer(std::make_shared<StackNetDialer>(device)));
    auto d = dialer::NewDialer(std::move(opts));
    conn = co_await d.DialContext(ctx, "tcp", metadata->RemoteAddress());
  } else {
    conn = co_await WithContext(ctx, device->DialContext("tcp", AddrPort(metadata->DstIP.Unmap(), metadata->DstPort)));
  }
  if (!conn) co_return Fail(conn.error());
  if (*conn == nullptr) co_return Fail("conn is nil");
  co_return NewConn(std::move(*conn), *this);
}

Task<Result<constant::PacketConnPtr>> Layer3Adapter::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  co_await QuietCancellation();
  if (auto r = co_await Start(ctx); !r) co_return Fail(r.error());
  // Has to come before the listen address is built, because it writes the resolved IP into
  // metadata.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  auto device = device_.load();
  if (!device) co_return Fail(errors::NetClosed());
  auto pc = co_await WithContext(ctx, device->ListenPacket(AddrPort(metadata->DstIP.Unmap(), metadata->DstPort)));
  if (!pc) co_return Fail(pc.error());
  if (*pc == nullptr) co_return Fail("packetConn is nil");
  co_return NewPacketConn(std::move(*pc), *this);
}

Task<Result<void>> Layer3Adapter::ResolveUDP(Context ctx, constant::MetadataPtr metadata) {
  co_await QuietCancellation();
  // With an empty host this succeeds and changes nothing, even when DstIP is invalid. A failed
  // lookup leaves DstIP as it was too.
  if ((!metadata->DstIP.IsValid() || ownResolver_.load()) && !metadata->Host.empty()) {
    auto ip = co_await ResolveIPWithResolver(ctx, metadata->Host, Prefer(), resolverForDial());
    if (!ip) co_return Fail(Error::Wrap("can't resolve ip: " + ip.error().message(), ip.error()));
    metadata->DstIP = *ip;
  }
  co_return Result<void>{};
}

Result<void> Layer3Adapter::Close() {
  // Breaks an ownership cycle: the adapter holds the resolver, whose nameservers hold the adapter,
  // so neither would be freed.
  ownResolver_.store(nullptr);
  if (auto device = device_.load()) device->Close();
  return {};
}

}  // namespace lunvo::adapter::outbound::layer3
