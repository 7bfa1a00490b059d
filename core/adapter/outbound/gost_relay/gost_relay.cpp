/*
 * Carries TCP connections and UDP sessions through a relay dialer that is built once, in the
 * constructor, and shared by both kinds of dial. NewGostRelay checks the server and port before
 * anything is built, and the registered factory goes through it too. The relay's errors are
 * wrapped with the server address, so a message names the relay rather than the destination.
 */
#include "adapter/outbound/gost_relay/gost_relay.h"

#include "adapter/outbound/frame.h"
#include "adapter/parser.h"

namespace lunvo::adapter::outbound {

GostRelay::GostRelay(BaseOption base, const GostRelayOption& o)
    : Base(std::move(base)), dialerProxy_(o.DialerProxy), mux_(o.Mux) {
  // The dialer must be set before relay_ is made, because GetDialer() is handed to the relay
  // dialer right below.
  SetDialer(o.NewDialer(DialOptions()));
  relay_ = std::make_shared<transport::gost::RelayDialer>(
      GetDialer(), transport::gost::RelayOption{.Server = o.Server,
                                                .Port = o.Port,
                                                .Forward = o.Forward,
                                                .TLS = o.TLS,
                                                .Mux = o.Mux,
                                                .SNI = o.SNI,
                                                .Username = o.Username,
                                                .Password = o.Password,
                                                .SkipCertVerify = o.SkipCertVerify,
                                                .Fingerprint = o.Fingerprint,
                                                .Certificate = o.Certificate,
                                                .PrivateKey = o.PrivateKey,
                                                .ClientFingerprint = o.ClientFingerprint});
}

constant::ProxyInfo GostRelay::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.SMUX = mux_;
  info.DialerProxy = dialerProxy_;
  return info;
}

Task<Result<constant::ConnPtr>> GostRelay::DialContext(Context ctx, constant::MetadataPtr metadata) {
  // The destination is passed as text, so a host name can travel to the relay without being
  // resolved here.
  auto c = co_await relay_->DialContext(ctx, "tcp", metadata->RemoteAddress());
  if (!c) co_return Fail(ConnectError(addr_, c.error()));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> GostRelay::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // The relay binds the session to one IP target.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  const AddrPort target(metadata->DstIP.Unmap(), metadata->DstPort);
  auto pc = co_await relay_->ListenPacket(ctx, "udp", "", target);
  // The extra "udp" tells this failure apart from that of a TCP dial to the same server.
  if (!pc) co_return Fail(Errorf("{} udp connect error: %w", pc.error(), addr_));
  co_return NewPacketConn(std::move(*pc), *this);
}

Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option) {
  // Port is 64 bits wide, so a configured 70000 arrives unchanged and is refused instead of
  // wrapping. Ports 1 and 65535 are the outermost accepted values. The server is required in
  // forward mode as well.
  if (option.Server.empty() || option.Port < 1 || option.Port > 65535) {
    return Failf("gost-relay {} requires a valid server and port", option.Name);
  }
  auto addr = JoinHostPort(option.Server, option.Port);
  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::GostRelay, option.UDP);
  return std::make_shared<GostRelay>(std::move(base), option);
}

void RegisterGostRelay() {
  RegisterProxyKind("gost-relay", MakeProxyKind<GostRelayOption>([](const GostRelayOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewGostRelay(o);
                      // The two Result types differ, so the error and the pointer are each
                      // repacked for the factory.
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
