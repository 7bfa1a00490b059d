#include "adapter/outbound/base.h"

#include <charconv>
#include <regex>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/base/base64.h"
#include "common/base/socket_conn.h"
#include "common/net/forwarding_conn.h"
#include "common/net/helpers.h"
#include "common/net/packet/packet.h"
#include "common/net/deadline/packet_conn.h"
#include "component/proxydialer/proxydialer.h"
#include "component/resolver/resolver.h"
#include "constant/errors.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace lunvo::adapter::outbound {

using constant::AdapterType;
using constant::DNSPrefer;
namespace resolver = component::resolver;

// The opts are used by the last branch alone. With an API dialer or a named proxy dialer, the
// interface, routing mark and similar settings gathered by DialOptions are not passed on.
constant::DialerPtr BasicOption::NewDialer(std::vector<dialer::Option> opts) const {
  if (DialerForAPI) return DialerForAPI;
  if (!DialerProxy.empty()) return component::proxydialer::NewByName(DialerProxy);
  return std::make_shared<dialer::Dialer>(dialer::NewDialer(std::move(opts)));
}

// Leaves dialer_ null; a protocol constructor sets it through SetDialer before using GetDialer.
// The id is freshly generated for each object, so two adapters built from equal options still
// differ.
Base::Base(BaseOption o)
    : name_(std::move(o.Name)),
      addr_(std::move(o.Addr)),
      tp_(o.Type),
      pdName_(std::move(o.ProviderName)),
      udp_(o.UDP),
      xudp_(o.XUDP),
      tfo_(o.TFO),
      mpTcp_(o.MPTCP),
      iface_(std::move(o.Interface)),
      rmark_(o.RoutingMark),
      prefer_(o.Prefer),
      id_(common::utils::NewUUIDV4()) {}

Task<Result<constant::ConnPtr>> Base::DialContext(Context, constant::MetadataPtr) {
  co_return Fail(constant::ErrNoSupport());
}

Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(Context, constant::MetadataPtr) {
  co_return Fail(constant::ErrNoSupport());
}

// DialerProxy stays empty because Base does not keep that name. An adapter that has one fills it
// in its override, as AnyTLS does.
constant::ProxyInfo Base::ProxyInfo() const {
  return constant::ProxyInfo{.XUDP = xudp_,
                             .TFO = tfo_,
                             .MPTCP = mpTcp_,
                             .SMUX = false,
                             .Interface = iface_,
                             .RoutingMark = rmark_,
                             .ProviderName = pdName_,
                             .DialerProxy = {}};
}

Result<nlohmann::ordered_json> Base::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["id"] = id_.String();
  j["type"] = std::string(constant::String(tp_));
  return j;
}

Task<Result<void>> Base::ResolveUDP(Context ctx, constant::MetadataPtr metadata) {
  // An address that is already valid is kept, so calling this again costs no lookup. Otherwise the
  // result is stored in the metadata the caller shares, and the caller reads it from there.
  if (!metadata->DstIP.IsValid()) {
    auto ip = co_await ResolveIPWithResolver(ctx, metadata->Host, prefer_, resolver::DefaultResolver());
    if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
    metadata->DstIP = *ip;
  }
  co_return Result<void>{};
}

// An empty interface name and a zero routing mark mean unset and add nothing. A preference outside
// the four cases, such as DualStack, also adds nothing and leaves the dialer's own default in
// force.
std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> opts;
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  switch (prefer_) {
    case DNSPrefer::IPv4Only: opts.push_back(dialer::WithOnlySingleStack(true)); break;
    case DNSPrefer::IPv6Only: opts.push_back(dialer::WithOnlySingleStack(false)); break;
    case DNSPrefer::IPv4Prefer: opts.push_back(dialer::WithPreferIPv4()); break;
    case DNSPrefer::IPv6Prefer: opts.push_back(dialer::WithPreferIPv6()); break;
    default: break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mpTcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

namespace {

// Gives the host part of an address without its port: the name if there is one, else the IP text.
// An empty or unparsable address gives an empty string, not an error.
std::string hostOf(const std::string& addr) {
  if (addr.empty()) return {};
  constant::Metadata m;
  if (!m.SetRemoteAddress(addr)) return {};
  return m.Host.empty() ? (m.DstIP.IsValid() ? m.DstIP.String() : std::string()) : m.Host;
}

// Keeps adapter names and provider names in step, one entry in each list per append. NewConn and
// NewPacketConn append the dialling adapter first, so the front entry is the adapter that made the
// connection.
class ChainHolder {
public:
  void append(const constant::ProxyAdapter& a) {
    chain_.push_back(a.Name());
    pdChain_.push_back(a.ProxyInfo().ProviderName);
  }
  bool startsWith(std::string_view name) const { return !chain_.empty() && chain_.front() == name; }
  constant::Chain chain_;
  constant::Chain pdChain_;
};

class conn final : public common::net::BasicForwardingConn<constant::Conn, NetConn>, public RefAdder {
public:
  conn(NetConnPtr&& c, std::string adapterAddr)
      : BasicForwardingConn(std::move(c)), adapterAddr_(std::move(adapterAddr)) {}

  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.append(a); }
  constant::Chain Chains() const override { return chains_.chain_; }
  bool ChainStartsWith(std::string_view name) const override { return chains_.startsWith(name); }
  constant::Chain ProviderChains() const override { return chains_.pdChain_; }
  std::string RemoteDestination() const override {
    // The transport's actual peer is preferred. The adapter's configured address is the fallback
    // when the peer address is missing or cannot be turned into a destination.
    Addr ra = inner_->RemoteAddr();
    if (ra.IsValid()) {
      constant::Metadata m;
      if (m.SetRemoteAddr(ra) && m.Valid()) return m.Host.empty() ? m.DstIP.String() : m.Host;
    }
    return hostOf(adapterAddr_);
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AddRef(std::shared_ptr<const void> ref) override {
    // Replaces the inner connection with a layer that also holds ref, so ref is released together
    // with the connection. Repeated calls stack further layers.
    inner_ = common::net::NewRefConn(std::move(inner_), std::move(ref));
  }

private:
  ChainHolder chains_;
  std::string adapterAddr_;
};

// The packet counterpart of conn. It also carries the adapter's resolver, so that a later
// destination can be resolved under the same adapter's rules through ResolveUDP.
class packetConn final : public common::net::BasicForwardingPacketConn<constant::PacketConn, NetPacketConn>,
                         public RefAdder {
public:
  using ResolveFn = std::function<Task<Result<void>>(Context, constant::MetadataPtr)>;
  packetConn(NetPacketConnPtr&& pc, std::string adapterName, std::string adapterAddr, ResolveFn resolve)
      : BasicForwardingPacketConn(std::move(pc)),
        adapterName_(std::move(adapterName)),
        connID_(common::utils::NewUUIDV4().String()),
        adapterAddr_(std::move(adapterAddr)),
        resolve_(std::move(resolve)) {}

  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.append(a); }
  constant::Chain Chains() const override { return chains_.chain_; }
  bool ChainStartsWith(std::string_view name) const override { return chains_.startsWith(name); }
  constant::Chain ProviderChains() const override { return chains_.pdChain_; }
  std::string RemoteDestination() const override { return hostOf(adapterAddr_); }
  Addr LocalAddr() const override {
    // The connection id sets sockets of the same adapter apart, even if their underlying local
    // addresses are equal. The real address is kept inside the custom one.
    return common::net::NewCustomAddr(adapterName_, connID_, std::make_shared<const Addr>(inner_->LocalAddr()));
  }
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override {
    return resolve_(std::move(ctx), std::move(metadata));
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AddRef(std::shared_ptr<const void> ref) override {
    inner_ = common::net::packet::NewRefPacketConn(std::move(inner_), std::move(ref));
  }

private:
  ChainHolder chains_;
  std::string adapterName_;
  std::string connID_;
  std::string adapterAddr_;
  ResolveFn resolve_;
};

// True when the innermost layer a reader may reach is a kernel socket, whose deadlines work.
bool isSystemSocket(NetConn* c) {
  // A layer that is not replaceable for reading ends the walk with false, even if a kernel socket
  // lies below it. NewConn then adds its own deadline layer.
  for (; c; c = c->ReaderReplaceable() ? c->Upstream() : nullptr) {
    if (c->RawTcpSocket()) return true;
  }
  return false;
}

}  // namespace

constant::ConnPtr NewConn(NetConnPtr&& c, const constant::ProxyAdapter& adapter) {
  // Must wrap before the chain-carrying connection is built, since that one takes ownership of c.
  if (!isSystemSocket(c.get())) c = common::net::NewDeadlineConn(std::move(c));
  return NewConnKeepDeadlines(std::move(c), adapter);
}

constant::ConnPtr NewConnKeepDeadlines(NetConnPtr&& c, const constant::ProxyAdapter& adapter) {
  auto out = std::make_unique<conn>(std::move(c), adapter.Addr());
  out->AppendToChains(adapter);
  return out;
}

constant::PacketConnPtr NewPacketConn(NetPacketConnPtr&& pc, const ProxyAdapter& adapter) {
  // Asked before pc is moved into the wrappers below, while it is still the caller's socket.
  bool system = pc->RawUdpSocket() != nullptr;
  pc = common::net::packet::NewEnhancePacketConn(std::move(pc));
  if (!system) pc = common::net::deadline::NewEnhancePacketConn(std::move(pc));
  packetConn::ResolveFn fn;
  // The lock gives a strong reference, which the closure stores: the adapter then lives at least
  // as long as the packet connection. The const_cast is needed because ResolveUDP is not const.
  if (auto self = const_cast<ProxyAdapter&>(adapter).weak_from_this().lock()) {
    fn = [self](Context ctx, constant::MetadataPtr m) { return self->ResolveUDP(std::move(ctx), std::move(m)); };
  } else {
    // An adapter not owned by a shared pointer (a caller's own object) must outlive its sockets.
    ProxyAdapter* raw = const_cast<ProxyAdapter*>(&adapter);
    fn = [raw](Context ctx, constant::MetadataPtr m) { return raw->ResolveUDP(std::move(ctx), std::move(m)); };
  }
  auto out = std::make_unique<packetConn>(std::move(pc), adapter.Name(), adapter.Addr(), std::move(fn));
  out->AppendToChains(adapter);
  return out;
}

// ---- auto-closing wrapper ----

std::shared_ptr<AutoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter) {
  return std::make_shared<AutoCloseProxyAdapter>(std::move(adapter));
}

AutoCloseProxyAdapter::~AutoCloseProxyAdapter() { (void)Close(); }

// call_once makes concurrent callers wait for the first close to finish, so closeResult_ is set
// before anyone reads it. The destructor uses the same path and therefore does nothing more after
// an explicit Close.
Result<void> AutoCloseProxyAdapter::Close() {
  std::call_once(once_, [this] {
    log::Debugln("Closing outdated proxy [{}]", adapter_->Name());
    closeResult_ = adapter_->Close();
  });
  return closeResult_;
}

// The caller must keep the wrapper alive until this task ends, because the object is used again
// after the await.
Task<Result<constant::ConnPtr>> AutoCloseProxyAdapter::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto c = co_await adapter_->DialContext(std::move(ctx), std::move(metadata));
  if (c) {
    // The returned interface does not declare AddRef, so the cast looks for it on the concrete
    // object. One without it is returned unchanged and does not hold the wrapper. shared_from_this
    // needs the wrapper to be owned by a shared pointer, which NewAutoCloseProxyAdapter provides.
    if (auto* r = dynamic_cast<RefAdder*>(c->get())) r->AddRef(shared_from_this());
  }
  co_return c;
}

Task<Result<constant::PacketConnPtr>> AutoCloseProxyAdapter::ListenPacketContext(Context ctx,
                                                                                 constant::MetadataPtr metadata) {
  auto c = co_await adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (c) {
    if (auto* r = dynamic_cast<RefAdder*>(c->get())) r->AddRef(shared_from_this());
  }
  co_return c;
}

// ---- ECH and REALITY ----

namespace {

// Standard base64 with padding (url false), or URL-safe base64 without padding (url true); the
// unused bits of the last group must be zero (canonical encoding).
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view s, bool url) {
  const Base64Mode mode = url ? Base64Mode{.alphabet = Base64Alphabet::URL,
                                           .padding = Base64Padding::None,
                                           .canonical = true}
                              : Base64Mode{.canonical = true};
  auto bytes = DecodeBase64(s, mode);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

Task<Result<std::vector<uint8_t>>> echLookup(Context ctx, std::string name) {
  co_return co_await resolver::ResolveECHWithResolver(std::move(ctx), std::move(name), resolver::ProxyServerResolver());
}

// Takes the pointer by value so that the coroutine frame owns a share of the list while it runs.
// Each call returns a copy, leaving the shared list untouched.
Task<Result<std::vector<uint8_t>>> echFixed(std::shared_ptr<const std::vector<uint8_t>> list) { co_return *list; }

}  // namespace

Result<std::shared_ptr<const component::ech::Config>> ECHOptions::Parse() const {
  // Disabled is a success with a null pointer, which callers can tell apart from a parse error.
  if (!Enable) return std::shared_ptr<const component::ech::Config>();
  auto cfg = std::make_shared<component::ech::Config>();
  if (!Config.empty()) {
    // Decoded now and not at the first handshake, so a malformed list fails when the adapter is
    // built.
    auto list = decodeBase64(Config, false);
    if (!list) return Failf("base64 decode ech config string failed: {}", "illegal base64 data");
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*list));
    cfg->GetEncryptedClientHelloConfigList = [shared](const Context&, std::string) { return echFixed(shared); };
  } else {
    std::string query = QueryServerName;
    // A configured query name replaces the server name for the lookup; with none, the name given
    // by the caller is asked. The lambda is no coroutine itself: it passes values to echLookup, so
    // no suspended task refers to its captures.
    cfg->GetEncryptedClientHelloConfigList = [query](const Context& ctx, std::string serverName) {
      return echLookup(ctx, query.empty() ? std::move(serverName) : query);
    };
  }
  return std::shared_ptr<const component::ech::Config>(std::move(cfg));
}

Result<std::optional<RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::optional<RealityConfig>();
  auto key = decodeBase64(PublicKey, true);
  // 32 key bytes take 43 characters in unpadded URL-safe base64. Any other decoded length is
  // refused, which also keeps the copy into the fixed array below in bounds.
  if (!key || key->size() != 32) return Fail("invalid REALITY public key");
  // Built only to let the crypto library accept or reject the key, then freed at once. The config
  // keeps the raw bytes.
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key->data(), key->size());
  if (!pk) return Fail(Errorf("fail to create REALITY public key: %w", Error::New("invalid X25519 key")));
  EVP_PKEY_free(pk);
  RealityConfig cfg;
  std::copy(key->begin(), key->end(), cfg.PublicKey.begin());
  // At most 16 hex digits fit the 8-byte array. 18 digits give 9 and fail here, while 17 give 8 by
  // integer division and are caught by the odd-length check that follows.
  if (ShortID.size() / 2 > 8) return Fail("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return Fail("invalid REALITY short ID");
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    unsigned v = 0;
    // Both digits must be consumed: for "1g" the parse stops after one character and the id is
    // refused. "01ab" fills bytes 0x01 and 0xab and leaves the other six zero.
    auto [p, ec] = std::from_chars(ShortID.data() + i, ShortID.data() + i + 2, v, 16);
    if (ec != std::errc() || p != ShortID.data() + i + 2) return Fail("invalid REALITY short ID");
    cfg.ShortID[i / 2] = uint8_t(v);
  }
  cfg.SupportX25519MLKEM768 = SupportX25519MLKEM768;
  return std::optional<RealityConfig>(cfg);
}

// ---- helpers ----

Result<std::vector<uint8_t>> SerializesSocksAddr(const constant::Metadata& m) {
  if (!m.Host.empty()) {
    auto a = transport::socks5::AddrFromDomain(m.Host, m.DstPort);
    if (!a) return Failf("host name too long for a SOCKS address: {} bytes", m.Host.size());
    return std::move(*a);
  }
  if (m.DstIP.IsValid()) return transport::socks5::AddrFromIp(m.DstIP, m.DstPort);
  // Neither a name nor an IP: an empty name, which the far end refuses.
  return *transport::socks5::AddrFromDomain("", m.DstPort);
}

Task<Result<IpAddr>> ResolveIPWithResolver(Context ctx, std::string host, DNSPrefer prefer,
                                           resolver::ResolverPtr r) {
  switch (prefer) {
    case DNSPrefer::IPv4Only: co_return co_await resolver::ResolveIPv4WithResolver(ctx, std::move(host), r);
    case DNSPrefer::IPv6Only: co_return co_await resolver::ResolveIPv6WithResolver(ctx, std::move(host), r);
    case DNSPrefer::IPv6Prefer: co_return co_await resolver::ResolveIPPrefer6WithResolver(ctx, std::move(host), r);
    // IPv4Prefer and DualStack both land here and get the same lookup.
    default: co_return co_await resolver::ResolveIPWithResolver(ctx, std::move(host), r);
  }
}

Task<Result<lunvo::Addr>> ResolveUDPAddr(Context ctx, std::string, std::string address, DNSPrefer prefer) {
  constant::Metadata split;
  // The last colon separates the port, because an IPv6 host contains colons too:
  // "[2001:db8::1]:443" splits into "[2001:db8::1]" and "443", and the brackets are then removed.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return Failf("address {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = co_await ResolveIPWithResolver(ctx, host, prefer, resolver::ProxyServerResolver());
  if (!ip) co_return Fail(ip.error());
  // May change both address and port, so the port is parsed only afterwards.
  auto [ip2, port2] = resolver::LookupIP4P(*ip, port);
  uint16_t p = 0;
  auto [end, ec] = std::from_chars(port2.data(), port2.data() + port2.size(), p, 10);
  // Rejects an empty port, trailing characters and values above 65535, which do not fit p.
  if (ec != std::errc() || end != port2.data() + port2.size()) co_return Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", port2);
  co_return lunvo::Addr::Udp(AddrPort(ip2, p));
}

uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
    // A bare integer is read as megabits. The recursion goes one level deep, since the text with
    // its unit no longer parses as a whole number. "-5" becomes "-5 Mbps", which the pattern
    // refuses, giving 0.
    if (ec == std::errc() && p == s.data() + s.size()) return StringToBps(fmt::format("{} Mbps", n));
  }
  static const std::regex re(R"(^(\d+)\s*([KMGT]?)([Bb])ps$)");
  std::string text(s);
  std::smatch m;
  if (!std::regex_match(text, m, re)) return 0;
  uint64_t n = 0;
  std::string digits = m[1].str();
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  // Reached when the digits alone exceed 64 bits.
  if (ec != std::errc()) return 0;
  switch (m[2].str().empty() ? ' ' : m[2].str()[0]) {
    case 'K': n *= 1000ull; break;
    case 'M': n *= 1000000ull; break;
    case 'G': n *= 1000000000ull; break;
    case 'T': n *= 1000000000000ull; break;
    default: break;
  }
  // A small b means bits: "100 Mbps" is 100000000 / 8 = 12500000 bytes per second, while "100
  // MBps" stays 100000000. The division drops fractions, so "10 bps" gives 1.
  if (m[3].str() == "b") n /= 8;
  return n;
}

}  // namespace lunvo::adapter::outbound
