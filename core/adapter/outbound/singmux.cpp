/*
 * Wraps an outbound adapter so that its connections travel as streams of a multiplexing client.
 * NewSingMux binds the wrapped adapter's dialer into the client options, and the client calls it
 * back through dialCarrier for a carrier. Dials then go to the client rather than the adapter,
 * except for packet sessions under only-tcp. The adapter still resolves UDP destinations and
 * outlives the client's sessions in Close.
 */
#include "adapter/outbound/singmux.h"

#include "common/net/packet/packet.h"
#include "component/proxydialer/proxydialer.h"

namespace lunvo::adapter::outbound {

namespace {

// One carrier through the wrapped adapter to the multiplex service (address: its host:port).
Task<Result<NetConnPtr>> dialCarrier(constant::DialerPtr d, std::string address, Context ctx) {
  // Both arguments are taken by value, so the coroutine frame keeps the dialer and address alive
  // while the dial is suspended.
  co_return co_await d->DialContext(ctx, "tcp", address);
}

}  // namespace

constant::ProxyInfo SingMux::ProxyInfo() const {
  auto info = adapter_->ProxyInfo();
  // Set on a local copy, so the wrapped adapter's own info stays unchanged.
  info.SMUX = true;
  return info;
}

Task<Result<constant::ConnPtr>> SingMux::DialContext(Context ctx, constant::MetadataPtr metadata) {
  // A host name is passed on as it is, with no lookup here; DstIP counts only when Host is empty.
  const lunvo::Addr dest = metadata->Host.empty() ? lunvo::Addr::FromIp("tcp", metadata->DstIP, metadata->DstPort)
                                                  : lunvo::Addr::Socks(metadata->Host, metadata->DstPort, "tcp");
  auto stream = co_await client_->DialContext(ctx, dest);
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  if (onlyTcp_) co_return co_await adapter_->ListenPacketContext(ctx, metadata);
  // Must run before dest is built, because dest is read from metadata->DstIP.
  if (auto r = co_await adapter_->ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  const lunvo::Addr dest = lunvo::Addr::FromIp("udp", metadata->DstIP, metadata->DstPort);
  auto pc = co_await client_->ListenPacket(ctx, dest);
  if (!pc) co_return Fail(pc.error());
  // A successful result can still hold a null pointer, which must not reach the wrapper below.
  if (!*pc) co_return Fail("packetConn is nil");
  co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

Result<void> SingMux::Close() {
  // Sessions end first, while the adapter that carries them is still open.
  if (client_) client_->Reset();
  return adapter_->Close();
}

Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr adapter) {
  auto d = component::proxydialer::New(adapter, option.Statistic);
  transport::mux::ClientOptions o;
  std::string address = fmt::format("{}:{}", transport::mux::kDestination, transport::mux::kDestinationPort);
  // The placeholder leaves the context as the one argument the client supplies per dial.
  o.Dialer = std::bind(&dialCarrier, d, std::move(address), std::placeholders::_1);
  o.Protocol = option.Protocol;
  o.MaxConnections = option.MaxConnections;
  o.MinStreams = option.MinStreams;
  o.MaxStreams = option.MaxStreams;
  o.Padding = option.Padding;
  o.StreamTimeout = kSingMuxStreamTimeout;
  o.Brutal = transport::mux::BrutalOptions{option.BrutalOpts.Enabled, StringToBps(option.BrutalOpts.Up),
                                           StringToBps(option.BrutalOpts.Down)};
  auto client = transport::mux::Client::New(std::move(o));
  if (!client) return Fail(client.error());
  return std::make_shared<SingMux>(std::move(adapter), std::move(*client), option.OnlyTcp);
}

}  // namespace lunvo::adapter::outbound
