/*
 * Checks a proxy's options, turns them into a client profile, and opens stream and UDP connections
 * through one mieru client per adapter. NewMieru validates the options and stores the profile
 * without starting anything. The first DialContext or ListenPacketContext passes through
 * ensureClientIsRunning, which loads that stored config, adds dialers and a resolver, stores it
 * again and starts the client. Starting and Close share one mutex, so they cannot interleave. The
 * profile must be stored before the first dial, because starting builds on what Load returns.
 */
#include "adapter/outbound/mieru/mieru.h"

#include <charconv>

#include "adapter/parser.h"
#include "common/net/packet/packet.h"
#include "component/resolver/resolver.h"
#include "transport/mieru/packet.h"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc) and its matching frame delete as
// a mismatched pair for some of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::adapter::outbound {

namespace mi = transport::mieru;

namespace {

// The order is part of the contract: BuildMieruClientConfig casts the index found here straight to
// the enum, so "MULTIPLEXING_HIGH" at index 4 becomes MultiplexingLevel(4). Reordering or
// inserting names changes what is sent to the client.
constexpr std::string_view kMultiplexingLevels[] = {"MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW",
                                                    "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"};
// Indexed in the same way, so each position must equal its HandshakeMode value.
constexpr std::string_view kHandshakeModes[] = {"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"};

// Exact, case-sensitive search. An empty string matches no entry and gives nullopt, which lets an
// omitted option stay unset in the profile.
template <size_t N>
std::optional<int32_t> indexOf(const std::string_view (&names)[N], std::string_view s) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == s) return int32_t(i);
  return std::nullopt;
}

// A text as a quoted literal (quotes and backslashes escaped, control bytes as \xNN).
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The cast keeps bytes from 0x80 up out of this branch where char is signed; a newline comes
      // out as \x0a.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A decimal number with an optional sign at the start of s, as a scanner's %d reads it.
std::optional<int64_t> scanInt(std::string_view& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t digits = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  // A lone sign or no digit at all is a failure. Past this point s is not empty, so reading s[0]
  // is valid.
  if (i == digits) return std::nullopt;
  int64_t v = 0;
  const bool neg = s[0] == '-';
  // The sign is skipped here and applied at the end, because from_chars does not accept a leading
  // '+'. A magnitude beyond int64_t fails instead of wrapping.
  auto [p, ec] = std::from_chars(s.data() + digits, s.data() + i, v);
  if (ec != std::errc{}) return std::nullopt;
  // s advances only on success, leaving the caller at the first character after the number.
  s.remove_prefix(i);
  return neg ? -v : v;
}

}  // namespace

// The first '-' after the begin number is the separator and a second one is a sign, so "10--20"
// gives 10 and -20. Range limits are left to ValidateMieruOption.
Result<std::pair<int64_t, int64_t>> BeginAndEndPortFromPortRange(std::string_view s) {
  auto begin = scanInt(s);
  if (!begin) return Fail("expected integer");
  if (s.empty() || s[0] != '-') return Fail("input does not match format");
  s.remove_prefix(1);
  auto end = scanInt(s);
  if (!end) return Fail("expected integer");
  return std::pair{*begin, *end};
}

Result<void> ValidateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Fail("name is empty");
  if (o.Server.empty()) return Fail("server is empty");
  // Port 0 counts as not set, so it is reported here and not as out of range.
  if (o.Port == 0 && o.PortRange.empty()) return Fail("either port or port-range must be set");
  if (o.Port != 0) {
    if (!o.PortRange.empty()) return Fail("port and port-range cannot be set at the same time");
    if (o.Port < 1 || o.Port > 65535) return Fail("port must be between 1 and 65535");
  } else {
    auto r = BeginAndEndPortFromPortRange(o.PortRange);
    if (!r) return Fail("invalid port-range format");
    // Both ends are bounded before they are compared; equal ends pass, so "2000-2000" is a range
    // of one port.
    if (r->first < 1 || r->first > 65535) return Fail("begin port must be between 1 and 65535");
    if (r->second < 1 || r->second > 65535) return Fail("end port must be between 1 and 65535");
    if (r->second < r->first) return Fail("begin port must be less than or equal to end port");
  }
  // Case-sensitive. BuildMieruClientConfig relies on this check, since it maps everything other
  // than "UDP" to TCP.
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail("transport must be TCP or UDP");
  if (o.UserName.empty()) return Fail("username is empty");
  if (o.Password.empty()) return Fail("password is empty");
  if (!o.Multiplexing.empty() && !indexOf(kMultiplexingLevels, o.Multiplexing))
    return Failf("invalid multiplexing level: {}", o.Multiplexing);
  if (!o.HandshakeMode.empty() && !indexOf(kHandshakeModes, o.HandshakeMode))
    return Failf("invalid handshake mode: {}", o.HandshakeMode);
  if (!o.TrafficPattern.empty()) {
    auto p = mi::DecodeTrafficPattern(o.TrafficPattern);
    // The wrapped error is passed first and fills %w, while the quoted pattern fills the braces.
    if (!p) return Fail(Errorf("failed to decode traffic pattern {}: %w", p.error(), quote(o.TrafficPattern)));
    if (auto v = mi::ValidateTrafficPattern(*p); !v)
      return Fail(Errorf("invalid traffic pattern {}: %w", v.error(), quote(o.TrafficPattern)));
  }
  return {};
}

Result<mi::ClientProfile> BuildMieruClientConfig(const MieruOption& o) {
  // Validation comes first because the steps below depend on it: exactly one of Port and PortRange
  // is set, and the traffic pattern has already decoded once.
  if (auto v = ValidateMieruOption(o); !v) return Fail(Errorf("failed to validate mieru option: %w", v.error()));
  mi::ClientProfile p;
  p.profile_name = o.Name;
  p.user_name = o.UserName;
  p.password = o.Password;
  mi::ServerEndpoint ep;
  // A server that parses as an IP address is stored in its String() form; anything else is taken
  // as a domain name.
  if (auto ip = IpAddr::Parse(o.Server)) {
    ep.ip_address = ip->String();
  } else {
    ep.domain_name = o.Server;
  }
  mi::PortBinding b;
  if (!o.PortRange.empty()) {
    b.port_range = o.PortRange;
  } else {
    b.port = int32_t(o.Port);
  }
  b.protocol = o.Transport == "UDP" ? mi::TransportProtocol::UDP : mi::TransportProtocol::TCP;
  ep.port_bindings.push_back(std::move(b));
  p.servers.push_back(std::move(ep));
  // An empty option finds no index and leaves the field unset, which differs from naming
  // MULTIPLEXING_DEFAULT, which sets it to value 0.
  if (auto m = indexOf(kMultiplexingLevels, o.Multiplexing)) p.multiplexing = mi::MultiplexingLevel(*m);
  if (auto h = indexOf(kHandshakeModes, o.HandshakeMode)) p.handshake_mode = mi::HandshakeMode(*h);
  if (!o.TrafficPattern.empty()) p.traffic_pattern = *mi::DecodeTrafficPattern(o.TrafficPattern);
  return p;
}

mi::NetAddrSpec MetadataToMieruNetAddrSpec(const constant::Metadata& m) {
  mi::NetAddrSpec s;
  // The host name wins over DstIP when both are present. With neither, fqdn and ip both stay
  // empty.
  if (!m.Host.empty()) {
    s.fqdn = m.Host;
  } else if (m.DstIP.IsValid()) {
    auto b = m.DstIP.Bytes();
    s.ip.assign(b.begin(), b.end());
  }
  s.port = m.DstPort;
  switch (m.NetWork) {
    case constant::NetWork::TCP: s.network = "tcp"; break;
    case constant::NetWork::UDP: s.network = "udp"; break;
    case constant::NetWork::All: s.network = "all"; break;
    default: s.network = "invalid";
  }
  return s;
}

Mieru::Mieru(BaseOption base, const MieruOption& option) : Base(std::move(base)), option_(option) {
  SetDialer(option.NewDialer(DialOptions()));
}

// A destructor has no way to return the stop error, so it is dropped; call Close directly to see
// it.
Mieru::~Mieru() { (void)Close(); }

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

namespace {

// Parameters are taken by value so that the coroutine frame owns them; the lambda that calls this
// returns the task before it has finished. The remote must already be in address and port form, as
// no name is looked up here.
Task<Result<NetPacketConnPtr>> listenPacket(constant::DialerPtr d, Context ctx, std::string network, std::string local,
                                            std::string remote) {
  auto ap = AddrPort::Parse(remote);
  if (!ap) co_return Fail(Errorf("invalid address {}: %w", Error::New("unable to parse address and port"), remote));
  co_return co_await d->ListenPacket(std::move(ctx), std::move(network), std::move(local), *ap);
}

// Wraps the single resolved address in a list, so a successful lookup yields exactly one entry.
Task<Result<std::vector<IpAddr>>> lookupIP(constant::DNSPrefer prefer, Context ctx, std::string host) {
  auto ip = co_await ResolveIPWithResolver(std::move(ctx), std::move(host), prefer,
                                           component::resolver::ProxyServerResolver());
  if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
  co_return std::vector<IpAddr>{*ip};
}

}  // namespace

Result<void> Mieru::ensureClientIsRunning() {
  std::lock_guard lk(mu_);
  // Checked under the lock, so when two first dials race, the second waits and then finds the
  // client already running.
  if (client_.IsRunning()) return {};
  auto cfg = client_.Load();
  if (!cfg) return Fail(cfg.error());
  auto d = GetDialer();
  const auto prefer = Prefer();
  // The callbacks capture the dialer and the preference by value and not the adapter, so the
  // stored config holds no pointer back to it.
  cfg->dialer = [d](Context ctx, std::string network, std::string address) {
    return d->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  cfg->packet_dialer = [d](Context ctx, std::string network, std::string local, std::string remote) {
    return listenPacket(d, std::move(ctx), std::move(network), std::move(local), std::move(remote));
  };
  cfg->resolver = [prefer](Context ctx, std::string, std::string host) { return lookupIP(prefer, std::move(ctx), std::move(host)); };
  cfg->bypass_dialer_dns = true;
  // The completed config has to be stored before Start, or the client would start without the
  // dialers and resolver set above.
  if (auto s = client_.Store(std::move(*cfg)); !s) return Fail(s.error());
  if (auto s = client_.Start(); !s) return Fail(Errorf("failed to start mieru client: %w", s.error()));
  return {};
}

Task<Result<constant::ConnPtr>> Mieru::DialContext(Context ctx, constant::MetadataPtr metadata) {
  if (auto r = ensureClientIsRunning(); !r) co_return Fail(r.error());
  // A host name in the metadata is handed to the client as it is, without a lookup here.
  const auto dst = MetadataToMieruNetAddrSpec(*metadata);
  auto c = co_await client_.DialContext(ctx, dst);
  if (!c) co_return Fail(Errorf("dial to {} failed: %w", c.error(), dst.String()));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  // Resolution goes first because the destination below is built from DstIP alone and never from
  // Host.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  if (auto r = ensureClientIsRunning(); !r) co_return Fail(r.error());
  mi::NetAddrSpec dst;
  const IpAddr ip = metadata->DstIP.Unmap();
  auto b = ip.Bytes();
  dst.ip.assign(b.begin(), b.end());
  dst.port = metadata->DstPort;
  dst.network = "udp";
  auto c = co_await client_.DialContext(ctx, dst);
  if (!c) co_return Fail(Errorf("dial to {} failed: %w", c.error(), dst.String()));
  NetPacketConnPtr pc = std::make_unique<mi::UDPAssociateConn>(std::move(*c));
  co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(pc)), *this);
}

Result<void> Mieru::Close() {
  std::lock_guard lk(mu_);
  if (client_.IsRunning()) return client_.Stop();
  return {};
}

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& o) {
  auto profile = BuildMieruClientConfig(o);
  if (!profile) return Fail(Errorf("failed to build mieru client config: %w", profile.error()));
  // The range can be dereferenced because building the profile already validated it. Only the
  // adapter's address uses the begin port, 2000 for "2000-3000"; the profile keeps the whole
  // range.
  const int64_t port = o.Port != 0 ? o.Port : BeginAndEndPortFromPortRange(o.PortRange)->first;
  auto base = NewBaseOption(o, o.Name, JoinHostPort(o.Server, port), constant::AdapterType::Mieru, o.UDP);
  auto a = std::make_shared<Mieru>(std::move(base), o);
  mi::ClientConfig cfg;
  cfg.profile = std::move(*profile);
  if (auto s = a->LibraryClient().Store(std::move(cfg)); !s)
    return Fail(Errorf("failed to store mieru client config: %w", s.error()));
  return a;
}

// Must run before a proxy map with type "mieru" is parsed.
void RegisterMieru() {
  RegisterProxyKind("mieru", MakeProxyKind<MieruOption>([](const MieruOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewMieru(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
