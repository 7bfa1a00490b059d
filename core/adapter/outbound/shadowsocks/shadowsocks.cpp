/*
 * Dials proxied TCP streams and UDP sockets through one Shadowsocks server, and builds the adapter
 * for that from its configuration. NewShadowSocks turns the plug-in name and options into a mode
 * string plus at most one settings object or kcptun client, and the constructor stores them for
 * later calls. For a stream, dialStream opens the path to the server, and StreamConnContext then
 * adds the disguise layer and, above it, the cipher with the destination request. UDP either uses
 * a datagram socket of its own, wrapped by DialPacketConn, or is framed on such a stream when
 * udpOverTCP_ is set. ShadowsocksMethod hides the choice between classic and 2022 ciphers from
 * both paths.
 */
#include "adapter/outbound/shadowsocks/shadowsocks.h"

#include <cstring>

#include "adapter/outbound/socks5/codec.h"
#include "adapter/parser.h"
#include "common/base/strings.h"
#include "common/net/forwarding_conn.h"
#include "common/net/helpers.h"
#include "component/ca/config.h"
#include "ntp/clock.h"
#include "transport/simpleobfs/http.h"
#include "transport/simpleobfs/tls.h"
#include "transport/uot/uot.h"

namespace lunvo::adapter::outbound {

namespace {

// Shadowsocks datagrams: the destination as a SOCKS address, then the payload; every datagram
// goes to the server.
class ssPacketConn final : public common::net::ForwardingPacketConn {
public:
  // inner is the packet socket that cipher_ has already wrapped, so this class handles plain bytes
  // and the sealing happens below it.
  ssPacketConn(NetPacketConnPtr&& inner, Addr server) : BasicForwardingPacketConn(std::move(inner)), server_(std::move(server)) {}

  // Builds address and payload in one buffer because they must travel in a single datagram. The
  // result counts payload only: an IPv4 destination takes 7 bytes (type, 4 address, 2 port), so a
  // 100-byte payload is written as 107 bytes and reported as 100.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) co_return Fail("address is invalid");
    std::vector<std::byte> pkt(addr.size() + b.size());
    std::memcpy(pkt.data(), addr.data(), addr.size());
    if (!b.empty()) std::memcpy(pkt.data() + addr.size(), b.data(), b.size());
    auto w = co_await inner_->WriteTo(pkt, server_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  // Reads straight into the caller's buffer, which therefore needs room for the address header as
  // well as the payload. The sender reported by inner_ is dropped, and the address found in the
  // header is returned in its place.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    auto r = co_await inner_->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    auto a = socks5::ReadSocksAddr(b.first(r->first));
    if (!a) co_return Fail(a.error());
    auto from = socks5::ToUDPAddr(a->first);
    if (!from) co_return Fail("parse udp addr error");
    const size_t n = r->first - a->second;
    // The payload slides down over the header, and the two ranges can overlap, hence memmove. With
    // 107 bytes read and a 7-byte header, 100 bytes move from offset 7 to offset 0.
    std::memmove(b.data(), b.data() + a->second, n);
    co_return std::pair{n, *from};
  }
  // This and the next two overrides pick NetPacketConn's own versions over those of the forwarding
  // base, so that calls do not go straight to inner_ and miss the address header.
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return NetPacketConn::ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override {
    return NetPacketConn::WritePacket(std::move(b), to);
  }
  Task<Result<PacketRead>> WaitReadFrom() override { return NetPacketConn::WaitReadFrom(); }

private:
  Addr server_;
};

// Datagrams of the 2022 methods: each carries session and packet ids and its destination inside
// the sealed body; replies must name our session.
class ss2022PacketConn final : public common::net::ForwardingPacketConn {
public:
  ss2022PacketConn(NetPacketConnPtr&& inner, Addr server,
                   std::unique_ptr<transport::shadowsocks::shadowaead2022::UDPSession> session)
      : BasicForwardingPacketConn(std::move(inner)), server_(std::move(server)), session_(std::move(session)) {}

  // Pack receives the address and the payload separately and yields the finished packet, so inner_
  // is the bare socket here and no cipher wraps it. As in the classic class, the returned count
  // covers the payload alone.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) co_return Fail("address is invalid");
    auto pkt = session_->Pack(addr, b);
    if (!pkt) co_return Fail(pkt.error());
    auto w = co_await inner_->WriteTo(*pkt, server_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    // The sealed packet is longer than its payload, so it is received into a scratch buffer and
    // not into b. UDP's length field is 16 bits wide, so 65536 bytes hold a datagram of the
    // largest size without cutting it, which would make it impossible to open.
    std::vector<std::byte> d(65536);
    auto r = co_await inner_->ReadFrom(d);
    if (!r) co_return Fail(r.error());
    auto u = session_->Unpack(std::span(d).first(r->first));
    if (!u) co_return Fail(u.error());
    auto a = socks5::ReadSocksAddr(u->address);
    if (!a) co_return Fail(a.error());
    auto from = socks5::ToUDPAddr(a->first);
    if (!from) co_return Fail("parse udp addr error");
    // A payload larger than the caller's buffer is cut and the rest is lost, as on a plain
    // datagram socket: with 1500 bytes of room and a 2000-byte payload, n is 1500.
    const size_t n = std::min(b.size(), u->payload.size());
    std::memcpy(b.data(), u->payload.data(), n);
    co_return std::pair{n, *from};
  }
  // Same choice as in the classic class: these three must pass through the packing and unpacking
  // above, not go directly to the socket.
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return NetPacketConn::ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override {
    return NetPacketConn::WritePacket(std::move(b), to);
  }
  Task<Result<PacketRead>> WaitReadFrom() override { return NetPacketConn::WaitReadFrom(); }

private:
  Addr server_;
  std::unique_ptr<transport::shadowsocks::shadowaead2022::UDPSession> session_;
};

// A classic stream whose request (the destination) goes out with the first data written.
class earlyRequestConn final : public common::net::ForwardingConn {
public:
  // request is the serialized destination in plain form, and inner is the cipher's stream, which
  // encrypts it together with the data.
  earlyRequestConn(NetConnPtr&& inner, std::vector<uint8_t> request)
      : BasicForwardingConn(std::move(inner)), request_(std::move(request)) {}
  // A non-empty request_ means that the destination has not gone out yet. The first call joins it
  // with the data in one write: a 7-byte request and 10 bytes of data become 17 bytes below, and
  // 10 is returned. An empty b still sends the request. Writes must not overlap, since a second
  // one started during the await would find request_ still filled and send it again.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (request_.empty()) co_return co_await inner_->Write(b);
    std::vector<std::byte> first(request_.size() + b.size());
    std::memcpy(first.data(), request_.data(), request_.size());
    if (!b.empty()) std::memcpy(first.data() + request_.size(), b.data(), b.size());
    auto w = co_await inner_->Write(first);
    if (!w) co_return Fail(w.error());
    // Cleared only after the write succeeded, so after a failure the stream still counts as one
    // whose request is pending.
    request_.clear();
    co_return b.size();
  }
  // The buffer calls use NetConn's versions, so that a first write made through WriteBuffer does
  // not reach inner_ without the request.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  // Callers may write directly to the inner stream only once the request is out. Before that, the
  // server would take the first payload bytes for the destination.
  bool WriterReplaceable() const override { return request_.empty(); }

private:
  std::vector<uint8_t> request_;
};

// Takes what follows the last colon, so "[::1]:8388" gives "8388" despite the colons in the
// address. Without a colon, npos + 1 wraps to 0 and the whole string comes back.
std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// Moves an optional setting to the heap, or gives a null pointer when it is absent. The adapter
// then carries one pointer for each plug-in that is not in use.
template <typename T>
std::unique_ptr<const T> boxed(std::optional<T>&& o) {
  return o ? std::make_unique<const T>(std::move(*o)) : nullptr;
}

}  // namespace

// Sets exactly one of cipher_ and ss2022_. The dial methods rely on this: they test ss2022_ and
// otherwise dereference cipher_ unchecked. Names are matched in lower case, so "NONE" and "none"
// are the same.
Result<ShadowsocksMethod> ShadowsocksMethod::New(const std::string& name, const std::string& password,
                                                 transport::shadowsocks::shadowaead2022::Clock clock) {
  const std::string lower = AsciiLower(name);
  ShadowsocksMethod m;
  // The password is ignored here; the cipher table knows this method as "dummy".
  if (lower == "none") {
    auto c = transport::shadowsocks::core::PickCipher("dummy", {}, "");
    m.cipher_ = *c;
    return m;
  }
  // Methods with this prefix have their own implementation, so they are taken out before the
  // lookup in the classic table. Only this branch uses the clock.
  if (lower.starts_with("2022-")) {
    auto m2 = transport::shadowsocks::shadowaead2022::Method::New(lower, password, std::move(clock));
    if (!m2) return Fail(m2.error());
    m.ss2022_ = std::move(*m2);
    return m;
  }
  auto c = transport::shadowsocks::core::PickCipher(lower, {}, password);
  if (!c) return Fail(c.error());
  m.cipher_ = std::move(*c);
  return m;
}

// The destination is serialized before the connection is touched, so one that cannot be encoded
// fails with nothing sent. On the classic path the request is the first write on the encrypted
// stream, and success means that it was written, not that the server accepted it.
Task<Result<NetConnPtr>> ShadowsocksMethod::DialConn(NetConnPtr conn, const constant::Metadata& destination) const {
  auto addr = SerializesSocksAddr(destination);
  if (!addr) co_return Fail(addr.error());
  if (ss2022_) co_return co_await ss2022_->DialConn(std::move(conn), std::move(*addr));
  NetConnPtr c = cipher_->StreamConn(std::move(conn));
  if (auto w = co_await c->Write(std::as_bytes(std::span(*addr))); !w) co_return Fail(w.error());
  co_return std::move(c);
}

// Performs no I/O on the classic path, which is why it is not a coroutine there: the wrapper keeps
// the request until the first Write, and a write error shows up in that call instead of here.
Result<NetConnPtr> ShadowsocksMethod::DialEarlyConn(NetConnPtr conn, const constant::Metadata& destination) const {
  auto addr = SerializesSocksAddr(destination);
  if (!addr) return Fail(addr.error());
  if (ss2022_) return ss2022_->DialEarlyConn(std::move(conn), std::move(*addr));
  return NetConnPtr(std::make_unique<earlyRequestConn>(cipher_->StreamConn(std::move(conn)), std::move(*addr)));
}

// Each 2022 packet socket gets a new UDP session, owned by its wrapper. For classic methods the
// cipher wraps the socket first and the address framing sits on top, so the destination is
// encrypted too.
NetPacketConnPtr ShadowsocksMethod::DialPacketConn(NetPacketConnPtr conn, Addr server) const {
  if (ss2022_) return std::make_unique<ss2022PacketConn>(std::move(conn), std::move(server), ss2022_->NewUDPSession());
  return std::make_unique<ssPacketConn>(cipher_->PacketConn(std::move(conn)), std::move(server));
}

// udpOverTCP_ is computed from the member kcptun_, since the parameter has been moved from by
// then. This works because kcptun_ is declared before udpOverTCP_ and is thus initialized first;
// keep that order in the class. A kcptun client forces UDP onto streams even when the option is
// off. Version 0 means unset and becomes 1.
ShadowSocks::ShadowSocks(BaseOption base, const ShadowSocksOption& option, ShadowsocksMethod method,
                         std::string obfsMode, SimpleObfsOption obfs,
                         std::optional<transport::v2rayplugin::Option> v2ray,
                         std::optional<transport::shadowtls::ShadowTLSOption> shadowTLS,
                         std::optional<transport::gost::Option> gost,
                         std::shared_ptr<transport::kcptun::Client> kcptun)
    : StreamAdapter(std::move(base), option), method_(std::move(method)), obfsMode_(std::move(obfsMode)),
      obfs_(std::move(obfs)), v2ray_(boxed(std::move(v2ray))), shadowTLS_(boxed(std::move(shadowTLS))),
      gost_(boxed(std::move(gost))),
      kcptun_(std::move(kcptun)), udpOverTCP_(option.UDPOverTCP || kcptun_ != nullptr), uotVersion_(option.UDPOverTCPVersion == 0 ? 1 : option.UDPOverTCPVersion) {}

// Layers are added from the outside in: the disguise goes around the raw stream first, then the
// cipher on top of it, so encrypted bytes are what the disguise carries. An empty mode adds no
// disguise, and neither does "kcptun", whose stream already comes from dialStream.
Task<Result<NetConnPtr>> ShadowSocks::StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) {
  const constant::MetadataPtr destination = streamDestination(*metadata);
  if (obfsMode_ == "tls") {
    conn = transport::simpleobfs::NewTLSObfs(std::move(conn), obfs_.Host);
  } else if (obfsMode_ == "http") {
    // The HTTP disguise also takes the server's port, cut from the adapter's address.
    conn = transport::simpleobfs::NewHTTPObfs(std::move(conn), obfs_.Host, portOf(addr_));
  } else if (obfsMode_ == "websocket" && v2ray_) {
    auto c = co_await transport::v2rayplugin::NewV2rayObfs(std::move(conn), *v2ray_, ctx);
    if (!c) co_return Fail(ConnectError(addr_, c.error()));
    conn = std::move(*c);
  } else if (obfsMode_ == "websocket") {
    auto c = co_await transport::gost::NewGostWebsocket(std::move(conn), *gost_, ctx);
    if (!c) co_return Fail(ConnectError(addr_, c.error()));
    conn = std::move(*c);
  } else if (obfsMode_ == "shadow-tls") {
    auto c = co_await transport::shadowtls::NewShadowTLS(ctx, std::move(conn), *shadowTLS_);
    if (!c) co_return Fail(c.error());
    // The request waits for the first data, so the first record carries both.
    co_return method_.DialEarlyConn(std::move(*c), *destination);
  }
  co_return co_await method_.DialConn(std::move(conn), *destination);
}

constant::MetadataPtr ShadowSocks::streamDestination(const constant::Metadata& metadata) const {
  // Works on a copy, because the caller's metadata still holds the real destination, which
  // listenPacketOnStream needs afterwards.
  auto m = std::make_shared<constant::Metadata>(metadata);
  if (udpOverTCP_ && metadata.NetWork == constant::NetWork::UDP) {
    // The server learns from this reserved name that datagrams follow on the stream.
    m->Host = std::string(transport::uot::RequestDestination(uint8_t(uotVersion_)));
    // Address and port are cleared so that the reserved name alone remains as the destination. The
    // narrowing of the version above loses nothing for adapters from NewShadowSocks, which accepts
    // only 1 and 2.
    m->DstIP = IpAddr();
    m->DstPort = 0;
  }
  return m;
}

namespace {

// Opens a datagram socket of the adapter's dialer towards the server's UDP address.
Task<Result<std::pair<NetPacketConnPtr, lunvo::Addr>>> kcptunDial(constant::DialerPtr dialer,
                                                                  std::string addr, constant::DNSPrefer prefer,
                                                                  Context ctx) {
  // The server name is resolved on each dial, so a later kcptun connection follows a changed
  // address.
  auto server = co_await ResolveUDPAddr(ctx, "udp", addr, prefer);
  if (!server) co_return Fail(server.error());
  auto pc = co_await dialer->ListenPacket(ctx, "udp", "", server->ToAddrPort());
  if (!pc) co_return Fail(pc.error());
  co_return std::pair{std::move(*pc), *server};
}

}  // namespace

Task<Result<NetConnPtr>> ShadowSocks::dialStream(Context ctx) {
  if (!kcptun_) co_return co_await DialServer(ctx);
  // Captures copies and not this, so the function does not depend on the adapter staying alive.
  // The lambda is no coroutine itself: it passes its captures by value to kcptunDial, whose frame
  // then owns them even if the lambda is destroyed while the task is suspended.
  transport::kcptun::DialFunc dial = [dialer = GetDialer(), addr = addr_, prefer = prefer_](Context c) {
    return kcptunDial(dialer, addr, prefer, std::move(c));
  };
  auto s = co_await kcptun_->OpenStream(ctx, std::move(dial));
  if (!s) co_return Fail(ConnectError(addr_, s.error()));
  co_return std::move(*s);
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto c = co_await dialStream(ctx);
  if (!c) co_return Fail(c.error());
  // metadata can be moved here because nothing below reads it; listenPacketOnStream has to keep
  // its own.
  auto s = co_await Handshake(ctx, std::move(*c), std::move(metadata));
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

// The client's result is discarded, and without a client there is nothing to do.
Result<void> ShadowSocks::Close() {
  if (kcptun_) (void)kcptun_->Close();
  return {};
}

// The stream is opened and its handshake done before the datagram destination is resolved, so a
// failed lookup has an open stream to close.
Task<Result<constant::PacketConnPtr>> ShadowSocks::listenPacketOnStream(Context ctx, constant::MetadataPtr metadata) {
  auto server = co_await dialStream(ctx);
  if (!server) co_return Fail(server.error());
  auto stream = co_await Handshake(ctx, std::move(*server), metadata);
  if (!stream) co_return Fail(stream.error());
  NetConnPtr conn = std::move(*stream);
  auto resolved = co_await ResolveUDP(ctx, metadata);
  std::optional<lunvo::Addr> destination;
  // The address is read only after ResolveUDP succeeded. An empty destination thus has two causes,
  // a failed lookup or a lookup that left no address, and the error below tells them apart.
  if (resolved) destination = metadata->UDPAddr();
  if (!destination) {
    (void)conn->Close();
    co_return Fail(resolved ? Error::New("can't resolve ip: no address") : resolved.error());
  }
  std::optional<transport::uot::Request> request;
  // A request with the first destination is handed over only for the version equal to kVersion.
  // With the other accepted version it stays empty, and the packet connection works without one.
  if (uotVersion_ == transport::uot::kVersion) request = transport::uot::Request{.IsConnect = false, .Destination = *destination};
  NetPacketConnPtr pc = std::make_unique<transport::uot::PacketConn>(std::move(conn), std::move(request));
  co_return NewPacketConn(std::move(pc), *this);
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  if (udpOverTCP_) co_return co_await listenPacketOnStream(std::move(ctx), std::move(metadata));
  // The target is resolved first, so an unresolvable one fails before a socket is opened. Its
  // result is checked here but not passed on, as each later WriteTo brings its own destination.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  auto server = co_await ResolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!server) co_return Fail(server.error());
  // The server's address is given to the dialer when the socket is made and again to the wrapper,
  // which sends each datagram there.
  auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", server->ToAddrPort());
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(method_.DialPacketConn(std::move(*pc), *server), *this);
}

// Fails on the first bad setting, so an adapter exists only with a working method and decoded
// plug-in options. In the Errorf calls the wrapped error comes first and fills %w, while the
// remaining arguments fill the braces in order.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  auto addr = JoinHostPort(option.Server, option.Port);
  // 2022 timestamps are on the engine clock, which the time-sync service corrects: with the
  // machine's own clock off by more than the servers' window, every request would be dropped by
  // the server and every reply refused here.
  transport::shadowsocks::shadowaead2022::Clock clock = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
  };
  auto method = ShadowsocksMethod::New(option.Cipher, option.Password, std::move(clock));
  if (!method) return Fail(Errorf("ss {} cipher: {} initialize error: %w", method.error(), addr, option.Cipher));

  std::string obfsMode;
  SimpleObfsOption obfs;
  std::optional<transport::v2rayplugin::Option> v2ray;
  std::optional<transport::shadowtls::ShadowTLSOption> shadowTLS;
  std::optional<transport::gost::Option> gost;
  std::shared_ptr<transport::kcptun::Client> kcptun;
  common::structure::Decoder decoder(common::structure::DecoderOption{.Tag = "obfs", .WeakTyping = true});
  // Absent options become an empty map, so decoding still runs and the defaults of the option
  // structs stay. Mode has no default: "obfs" without options leaves it empty and is refused by
  // the mode check.
  const YAML::Node opts = option.PluginOpts ? option.PluginOpts : YAML::Node(YAML::NodeType::Map);
  if (option.Plugin == "obfs") {
    if (auto r = decoder.Decode(opts, &obfs); !r) return Fail(Errorf("ss {} initialize obfs error: %w", r.error(), addr));
    if (obfs.Mode != "tls" && obfs.Mode != "http") return Failf("ss {} obfs mode error: {}", addr, obfs.Mode);
    obfsMode = obfs.Mode;
  } else if (option.Plugin == "shadow-tls") {
    ShadowTLSPluginOption st;
    if (auto r = decoder.Decode(opts, &st); !r)
      return Fail(Errorf("ss {} initialize shadow-tls-plugin error: %w", r.error(), addr));
    // ClientFingerprint comes from the proxy's own options; the other fields come from the
    // plug-in's.
    shadowTLS = transport::shadowtls::ShadowTLSOption{.Password = st.Password,
                                                      .Host = st.Host,
                                                      .Fingerprint = st.Fingerprint,
                                                      .Certificate = st.Certificate,
                                                      .PrivateKey = st.PrivateKey,
                                                      .ClientFingerprint = option.ClientFingerprint,
                                                      .SkipCertVerify = st.SkipCertVerify,
                                                      .Version = st.Version,
                                                      .ALPN = st.ALPN};
    obfsMode = "shadow-tls";
  } else if (option.Plugin == "restls") {
    // Refused by name, because a configuration that passes this chain without a match gets no
    // plug-in layer.
    return Failf("ss {} plugin {}: not available in this build", addr, option.Plugin);
  } else if (option.Plugin == "v2ray-plugin") {
    V2rayObfsOption v;
    if (auto r = decoder.Decode(opts, &v); !r) return Fail(Errorf("ss {} initialize v2ray-plugin error: %w", r.error(), addr));
    if (v.Mode != "websocket") return Failf("ss {} obfs mode error: {}", addr, v.Mode);
    // The port is the server's own, as text. TLS stays unset here, and that is how a plain
    // websocket is configured.
    transport::v2rayplugin::Option o{.Host = v.Host,
                                     .Port = std::to_string(option.Port),
                                     .Path = v.Path,
                                     .Headers = v.Headers,
                                     .TLS = std::nullopt,
                                     .ECHConfig = nullptr,
                                     .Mux = v.Mux,
                                     .V2rayHttpUpgrade = v.V2rayHttpUpgrade,
                                     .V2rayHttpUpgradeFastOpen = v.V2rayHttpUpgradeFastOpen};
    // ECH options are parsed only with TLS on, so mistakes in them go unnoticed otherwise.
    // BaseTLSConfig receives o, so the fields it draws on must be filled before this call.
    if (v.TLS) {
      auto ech = v.ECHOpts.Parse();
      if (!ech) return Fail(Errorf("ss {} initialize v2ray-plugin error: %w", ech.error(), addr));
      o.ECHConfig = std::move(*ech);
      auto cfg = component::ca::GetTLSConfig({.TLSConfig = transport::v2rayplugin::BaseTLSConfig(o, v.SkipCertVerify),
                                              .Fingerprint = v.Fingerprint,
                                              .ZeroTrust = false,
                                              .Certificate = v.Certificate,
                                              .PrivateKey = v.PrivateKey});
      if (!cfg) return Fail(Errorf("ss {} initialize v2ray-plugin error: %w", cfg.error(), addr));
      o.TLS = std::move(*cfg);
    }
    v2ray = std::move(o);
    obfsMode = "websocket";
  } else if (option.Plugin == "gost-plugin") {
    GostObfsOption g;
    if (auto r = decoder.Decode(opts, &g); !r) return Fail(Errorf("ss {} initialize gost-plugin error: %w", r.error(), addr));
    if (g.Mode != "websocket") return Failf("ss {} obfs mode error: {}", addr, g.Mode);
    transport::gost::Option o{.Host = g.Host,
                              .Port = "",
                              .Path = g.Path,
                              .Headers = g.Headers,
                              .TLS = std::nullopt,
                              .ECHConfig = nullptr,
                              .Mux = g.Mux};
    if (g.TLS) {
      auto ech = g.ECHOpts.Parse();
      if (!ech) return Fail(Errorf("ss {} initialize gost-plugin error: %w", ech.error(), addr));
      o.ECHConfig = std::move(*ech);
      auto cfg = component::ca::GetTLSConfig({.TLSConfig = transport::gost::BaseTLSConfig(o, g.SkipCertVerify),
                                              .Fingerprint = g.Fingerprint,
                                              .ZeroTrust = false,
                                              .Certificate = g.Certificate,
                                              .PrivateKey = g.PrivateKey});
      if (!cfg) return Fail(Errorf("ss {} initialize gost-plugin error: %w", cfg.error(), addr));
      o.TLS = std::move(*cfg);
    }
    gost = std::move(o);
    // The same mode as for v2ray-plugin; StreamConnContext reaches the gost branch because v2ray
    // stays empty here.
    obfsMode = "websocket";
  } else if (option.Plugin == "kcptun") {
    KcpTunOption k;
    if (auto r = decoder.Decode(opts, &k); !r) return Fail(Errorf("ss {} initialize kcptun-plugin error: %w", r.error(), addr));
    // One client is made per adapter and shared by its streams: each dialStream opens a stream on
    // it, and Close stops it.
    auto client = transport::kcptun::NewClient(std::move(k));
    if (!client) return Fail(Errorf("ss {} initialize kcptun-plugin error: %w", client.error(), addr));
    kcptun = std::move(*client);
    obfsMode = "kcptun";
  }
  // Applies the same rule as the constructor, 0 meaning 1, so that the check sees the version that
  // will be used. A value of 3 is refused even when UDP over TCP is off.
  int64_t uot = option.UDPOverTCPVersion == 0 ? 1 : option.UDPOverTCPVersion;
  if (uot != 1 && uot != 2) return Failf("ss {} unknown udp over tcp protocol version: {}", addr, option.UDPOverTCPVersion);

  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::Shadowsocks, option.UDP);
  return std::make_shared<ShadowSocks>(std::move(base), option, std::move(*method), std::move(obfsMode),
                                       std::move(obfs), std::move(v2ray), std::move(shadowTLS), std::move(gost),
                                       std::move(kcptun));
}

void RegisterShadowSocks() {
  // The factory works with the general adapter pointer, so the concrete shared pointer is
  // converted on success and errors pass through unchanged.
  RegisterProxyKind("ss", MakeProxyKind<ShadowSocksOption>([](const ShadowSocksOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewShadowSocks(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
