/*
 * Turns proxy options into a Snell outbound and opens its TCP and UDP traffic over connections to
 * the server. Dialled connections pass through layer(), which adds the optional obfs wrapper and
 * then the Snell stream; a header follows to say what the stream carries. Version 2 streams come
 * from a lazily built pool whose connections are layered but have no header yet, so DialContext
 * writes it per request. Other versions use the base class's dial path, with StreamConnContext
 * doing the layering and the header. NewSnell checks the mode and version beforehand, and the
 * later code relies on that.
 */
#include "adapter/outbound/snell/snell.h"

#include "adapter/parser.h"
#include "transport/simpleobfs/http.h"
#include "transport/simpleobfs/tls.h"
#include "transport/snell/snell.h"

namespace lunvo::adapter::outbound {

namespace {

// Decoded from obfs-opts. Without that block Mode stays empty, which layer() treats as no obfs.
struct snellObfsOption {
  std::string Mode;
  std::string Host = "bing.com";
};
LUNVO_DESCRIBE(snellObfsOption, "obfs", LUNVO_FIELD(Mode, "mode,omitempty"), LUNVO_FIELD(Host, "host,omitempty"))

}  // namespace

Snell::Snell(BaseOption base, const SnellOption& option, int version, std::string obfsMode, std::string obfsHost)
    : StreamAdapter(std::move(base), option),
      psk_(option.Psk.begin(), option.Psk.end()),
      version_(version),
      obfsMode_(std::move(obfsMode)),
      obfsHost_(std::move(obfsHost)) {}

// Static and given a weak pointer because the adapter owns the pool that calls it: a strong one in
// the pool's callback would form a cycle and keep both alive. Once locked, self holds the adapter
// through the awaited dial; if it is already gone, the dial fails as closed.
Task<Result<std::unique_ptr<transport::snell::Snell>>> Snell::dialPooled(std::weak_ptr<Snell> weak, Context ctx) {
  auto self = weak.lock();
  if (!self) co_return Fail(errors::NetClosed());
  auto c = co_await self->GetDialer()->DialContext(ctx, "tcp", self->addr_);
  if (!c) co_return Fail(ConnectError(self->addr_, c.error()));
  NetConnPtr layered = self->layer(std::move(*c));
  // The downcast holds because layer() always finishes with transport::snell::StreamConn.
  // Ownership passes straight from the released pointer to the new one.
  co_return std::unique_ptr<transport::snell::Snell>(static_cast<transport::snell::Snell*>(layered.release()));
}

Task<Result<constant::ConnPtr>> Snell::DialContext(Context ctx, constant::MetadataPtr metadata) {
  if (version_ != 2) co_return co_await StreamAdapter::DialContext(ctx, metadata);
  std::shared_ptr<transport::snell::Pool> pool;
  {
    // The lock covers only creating and copying the pointer. It is dropped before the co_await
    // below, since a coroutine may resume on another thread and a mutex must be unlocked by the
    // thread that locked it.
    std::lock_guard lk(poolMu_);
    if (!pool_) {
      // shared_from_this() needs an adapter already owned by a shared_ptr, as NewSnell makes it,
      // so the pool can't be built in the constructor.
      std::weak_ptr<Snell> weak = std::static_pointer_cast<Snell>(shared_from_this());
      pool_ = transport::snell::Pool::New([weak](const Context& c) { return dialPooled(weak, c); });
    }
    pool = pool_;
  }
  auto c = co_await pool->GetContext(Context::Background());  // the pool uses no deadline of the caller
  if (!c) co_return Fail(c.error());
  const std::string host = metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host;
  auto header = transport::snell::WriteHeader(**c, host, metadata->DstPort, version_);
  // The caller's ctx applies from here on, to the header write; getting the connection ran under
  // the background context.
  if (auto r = co_await WithContext(ctx, std::move(header)); !r) {
    (void)(*c)->Close();
    co_return Fail(r.error());
  }
  co_return NewConn(std::move(*c), *this);
}

// The order matters: obfs wraps the raw connection and Snell goes on top, so Snell's output is
// what gets disguised. Any mode other than "tls" or "http" adds nothing.
NetConnPtr Snell::layer(NetConnPtr conn) const {
  if (obfsMode_ == "tls") {
    conn = transport::simpleobfs::NewTLSObfs(std::move(conn), obfsHost_);
  } else if (obfsMode_ == "http") {
    // The HTTP obfs also takes the server port, cut after the last colon: "[::1]:8443" gives
    // "8443", where the first colon would land inside the IPv6 address.
    conn = transport::simpleobfs::NewHTTPObfs(std::move(conn), obfsHost_, addr_.substr(addr_.rfind(':') + 1));
  }
  return transport::snell::StreamConn(std::move(conn), psk_, version_);
}

Task<Result<NetConnPtr>> Snell::StreamConnContext(Context, NetConnPtr conn, constant::MetadataPtr metadata) {
  NetConnPtr s = layer(std::move(conn));
  // The UDP header names no destination, unlike the TCP one, which carries host and port.
  if (metadata->NetWork == constant::NetWork::UDP) {
    if (auto r = co_await transport::snell::WriteUDPHeader(*s, version_); !r) co_return Fail(r.error());
  } else {
    const std::string host = metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host;
    if (auto r = co_await transport::snell::WriteHeader(*s, host, metadata->DstPort, version_); !r)
      co_return Fail(r.error());
  }
  co_return std::move(s);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // Resolving comes before dialling, so a failed lookup opens no connection to the server.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  auto c = co_await GetDialer()->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Fail(c.error());
  auto s = co_await Handshake(ctx, std::move(*c), metadata);
  if (!s) co_return Fail(s.error());
  // The handshake hands back the Snell connection that layer() made.
  std::unique_ptr<transport::snell::Snell> snell(static_cast<transport::snell::Snell*>(s->release()));
  co_return NewPacketConn(transport::snell::NewPacketConn(std::move(snell)), *this);
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option) {
  auto addr = JoinHostPort(option.Server, option.Port);
  snellObfsOption obfs;
  if (option.ObfsOpts) {
    common::structure::Decoder decoder(common::structure::DecoderOption{.Tag = "obfs", .WeakTyping = true});
    if (auto r = decoder.Decode(option.ObfsOpts, &obfs); !r)
      return Fail(Errorf("snell {} initialize obfs error: %w", r.error(), addr));
  }
  // An empty mode is valid and means no obfs. Rejecting unknown modes here matters because layer()
  // would silently skip them.
  if (!obfs.Mode.empty() && obfs.Mode != "http" && obfs.Mode != "tls")
    return Failf("snell {} obfs mode error: {}", addr, obfs.Mode);
  // An unset version (0) becomes 1 before the checks, so udp: true with no version is refused as
  // version 1, while 4 or -1 fails the range check.
  int64_t version = option.Version == 0 ? 1 : option.Version;
  if (version < 1 || version > 3) return Failf("snell version error: {}", version);
  if (option.UDP && version < 3) return Failf("snell version {} not support UDP", version);
  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::Snell, option.UDP);
  return std::make_shared<Snell>(std::move(base), option, int(version), obfs.Mode, obfs.Host);
}

void RegisterSnell() {
  RegisterProxyKind("snell", MakeProxyKind<SnellOption>([](const SnellOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewSnell(o);
                      if (!a) return Fail(a.error());
                      // Rewrapped because NewSnell's result holds a shared_ptr<Snell>, while the
                      // registry callback returns the base adapter pointer.
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
