/*
 * Turns a WireGuard option record into the key=value text that configures an engine, and applies
 * that text at start and again when a peer's address moves. NewWireGuardConfig checks the options
 * and rewrites the keys, Attach supplies the engine, and Init runs Init0 followed by
 * UpdateServerAddr. Both get their text from GenIpcConf, which resolves peer hosts and compares
 * them with server_addr_map_, so a refresh names only peers whose address is new or changed. Two
 * one-token channels act as semaphores across co_awaits: starts queue on one, while a refresh that
 * finds the other empty gives up. Attach has to come before Init, because Init0 calls the engine.
 */
#include "adapter/outbound/wireguard/wireguard.h"

#include <fmt/format.h>

#include "common/base/base64.h"
#include "log/log.h"
#include "transport/wireguard/device.h"

namespace lunvo::adapter::outbound {
namespace {

// Standard Base64 to lowercase hexadecimal, as the configuration text takes keys.
Result<std::string> keyToHex(const std::string& b64, std::string_view what) {
  Base64Error err;
  auto raw = DecodeBase64(b64, Base64Mode{}, &err);
  if (!raw) return Fail(Error::New(fmt::format("{}: illegal base64 data at input byte {}", what, err.at)));
  static const char* d = "0123456789abcdef";
  std::string hex;
  // High nibble first, so byte 0x1f becomes "1f". The loop variable is unsigned because a negative
  // char would index before the digit table.
  for (unsigned char c : *raw) hex += d[c >> 4], hex += d[c & 15];
  return hex;
}

// A value that would add its own keys to the configuration text.
bool breaksLine(std::string_view v) { return v.find_first_of("\r\n=") != std::string_view::npos; }

// The first bad entry ends the check and is named in the error. breaksLine runs ahead of the
// parser, because accepted entries are later copied verbatim into allowed_ip lines.
Result<> checkAllowed(const std::vector<std::string>& ips, std::string_view where) {
  for (const auto& ip : ips) {
    auto p = breaksLine(ip) ? std::nullopt : Prefix::Parse(ip);
    if (!p || !p->IsValid()) return Failf("invalid allowed-ips entry {}: {}", where, ip);
  }
  return {};
}

// An IPv6 endpoint comes out bracketed, as in [2001:db8::7]:51820, which keeps the port apart from
// the address.
std::string endpointText(const AddrPort& ap) { return ap.String(); }

}  // namespace

WireGuardConfig::WireGuardConfig()
    : init_slot_(std::make_unique<Channel<int>>(DefaultRuntime().executor(), 1)),
      refresh_slot_(std::make_unique<Channel<int>>(DefaultRuntime().executor(), 1)) {
  // A token in the channel means the slot is free. Without these first sends, Init0 would wait for
  // a token that never comes and no refresh would ever run.
  init_slot_->try_send({}, 0);
  refresh_slot_->try_send({}, 0);
}

// Construction admits only zero or three reserved bytes, so nullopt here means the option was not
// set.
std::optional<std::array<uint8_t, 3>> WireGuardConfig::DefaultReserved() const {
  if (option_.Reserved.size() != 3) return std::nullopt;
  return std::array<uint8_t, 3>{option_.Reserved[0], option_.Reserved[1], option_.Reserved[2]};
}

// Works on a copy of the options and stores it only after the last check, so a caller gets either
// a complete configuration or an error.
Result<std::unique_ptr<WireGuardConfig>> NewWireGuardConfig(const WireGuardOption& in) {
  std::unique_ptr<WireGuardConfig> w(new WireGuardConfig());
  WireGuardOption o = in;
  if (!o.Reserved.empty() && o.Reserved.size() != 3)
    return Failf("invalid reserved value, required 3 bytes, got {}", o.Reserved.size());
  // With at most one listed peer there is a single remote address to remember, and a listed peer's
  // server wins over the top-level one. With two or more peers connect_host_ stays empty.
  if (o.Peers.size() < 2) {
    const std::string& host = o.Peers.empty() ? o.Server : o.Peers[0].Server;
    const int64_t port = o.Peers.empty() ? o.Port : o.Peers[0].Port;
    w->connect_host_ = host;
    w->connect_port_ = uint16_t(port);
  }
  // Local prefixes: an address without "/" is a host prefix.
  if (!o.Ip.empty()) {
    const std::string t = o.Ip.find('/') == std::string::npos ? o.Ip + "/32" : o.Ip;
    auto p = Prefix::Parse(t);
    if (!p || !p->IsValid() || !p->Addr().Is4())
      return Fail(Error::New(fmt::format("ip address parse error: netip.ParsePrefix(\"{}\"): bad prefix", t)));
    w->local_prefixes_.push_back(*p);
  }
  if (!o.Ipv6.empty()) {
    const std::string t = o.Ipv6.find('/') == std::string::npos ? o.Ipv6 + "/128" : o.Ipv6;
    auto p = Prefix::Parse(t);
    if (!p || !p->IsValid() || p->Addr().Is4())
      return Fail(Error::New(fmt::format("ipv6 address parse error: netip.ParsePrefix(\"{}\"): bad prefix", t)));
    w->local_prefixes_.push_back(*p);
  }
  auto priv = keyToHex(o.PrivateKey, "decode private key");
  if (!priv) return Fail(priv.error());
  o.PrivateKey = *priv;
  // A peer list replaces the top-level peer. The top-level peer keys then stay undecoded, and
  // GenIpcConf does not read them in that case.
  if (!o.Peers.empty()) {
    for (std::size_t i = 0; i < o.Peers.size(); ++i) {
      // Taken by reference so that the hexadecimal keys replace the Base64 ones inside o.
      auto& p = o.Peers[i];
      auto pub = keyToHex(p.PublicKey, fmt::format("decode public key for peer {}", i));
      if (!pub) return Fail(pub.error());
      p.PublicKey = *pub;
      if (!p.PreSharedKey.empty()) {
        auto psk = keyToHex(p.PreSharedKey, fmt::format("decode pre shared key for peer {}", i));
        if (!psk) return Fail(psk.error());
        p.PreSharedKey = *psk;
      }
      // Listed peers get no default here, unlike the top-level peer, for which GenIpcConf writes
      // catch-all prefixes.
      if (p.AllowedIPs.empty()) return Failf("missing allowed_ips for peer {}", i);
      if (!p.Reserved.empty() && p.Reserved.size() != 3)
        return Failf("invalid reserved value for peer {}, required 3 bytes, got {}", i, p.Reserved.size());
      if (auto r = checkAllowed(p.AllowedIPs, fmt::format("for peer {}", i)); !r) return Fail(r.error());
    }
  } else {
    auto pub = keyToHex(o.PublicKey, "decode peer public key");
    if (!pub) return Fail(pub.error());
    o.PublicKey = *pub;
    if (!o.PreSharedKey.empty()) {
      auto psk = keyToHex(o.PreSharedKey, "decode pre shared key");
      if (!psk) return Fail(psk.error());
      o.PreSharedKey = *psk;
    }
  }
  if (o.AmneziaWG) {
    const auto& a = *o.AmneziaWG;
    // These strings reach the configuration text verbatim, so each is checked. The numeric options
    // need no check, since std::to_string yields only digits and a sign.
    const std::pair<const char*, const std::string*> texts[] = {
        {"h1", &a.H1}, {"h2", &a.H2}, {"h3", &a.H3}, {"h4", &a.H4}, {"i1", &a.I1}, {"i2", &a.I2},
        {"i3", &a.I3}, {"i4", &a.I4}, {"i5", &a.I5}, {"j1", &a.J1}, {"j2", &a.J2}, {"j3", &a.J3}};
    for (const auto& [key, v] : texts)
      if (breaksLine(*v)) return Failf("invalid amnezia-wg-option {}: line break or '=' in the value", key);
  }
  // Reached with no prefix only when both address options were empty, because a malformed one has
  // already returned its own error.
  if (w->local_prefixes_.empty()) return Fail("missing local address");
  w->option_ = std::move(o);
  return w;
}

// Takes neither slot, so it must finish before the first Init. An empty start_stack is skipped at
// start, and an empty resolver selects ResolveUDPAddr.
void WireGuardConfig::Attach(std::shared_ptr<WireGuardEngine> engine, StartStack start_stack, Resolver resolver) {
  engine_ = std::move(engine);
  start_stack_ = std::move(start_stack);
  resolver_ = std::move(resolver);
}

Task<Result<AddrPort>> WireGuardConfig::Resolve(Context ctx, const std::string& host, uint16_t port) {
  if (auto ip = IpAddr::Parse(host)) co_return AddrPort(ip->Unmap(), port);
  if (resolver_) {
    auto r = co_await resolver_(ctx, host, port);
    if (!r) co_return Fail(r.error());
    co_return AddrPort(r->Addr().Unmap(), r->Port());
  }
  auto a = co_await ResolveUDPAddr(ctx, "udp", JoinHostPort(host, port), option_.IPVersion);
  if (!a) co_return Fail(a.error());
  co_return AddrPort(a->ToAddrPort().Addr().Unmap(), a->ToAddrPort().Port());
}

// Builds the full text, or with update_only just the endpoints that are new or differ from the
// remembered ones. It also has side effects: it records addresses in server_addr_map_ and sets the
// engine's bind settings while the text is still being built. The map has no lock; Init keeps its
// users apart by refreshing only after a successful start.
Task<Result<std::string>> WireGuardConfig::GenIpcConf(Context ctx, bool update_only) {
  std::string out;
  auto line = [&out](std::string_view k, std::string_view v) { out += fmt::format("{}={}\n", k, v); };
  // Device-wide keys must come before the first public_key line, because in WireGuard's
  // configuration protocol that line opens a peer's section.
  if (!update_only) {
    line("private_key", option_.PrivateKey);
    if (option_.AmneziaWG) {
      const auto& a = *option_.AmneziaWG;
      const std::pair<const char*, int64_t> nums[] = {{"jc", a.JC}, {"jmin", a.JMin}, {"jmax", a.JMax}, {"s1", a.S1},
                                                      {"s2", a.S2}, {"s3", a.S3},     {"s4", a.S4}};
      // Zero counts as unset and gets no line: S1 = 0 with S2 = 18 writes only "s2=18".
      for (const auto& [k, v] : nums)
        if (v != 0) line(k, std::to_string(v));
      const std::pair<const char*, const std::string*> texts[] = {
          {"h1", &a.H1}, {"h2", &a.H2}, {"h3", &a.H3}, {"h4", &a.H4}, {"i1", &a.I1}, {"i2", &a.I2},
          {"i3", &a.I3}, {"i4", &a.I4}, {"i5", &a.I5}, {"j1", &a.J1}, {"j2", &a.J2}, {"j3", &a.J3}};
      for (const auto& [k, v] : texts)
        if (!v->empty()) line(k, *v);
      if (a.Itime != 0) line("itime", std::to_string(a.Itime));
    }
  }
  if (!option_.Peers.empty()) {
    for (std::size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& p = option_.Peers[i];
      // The map key is the configured host and port, not the resolved address, so it stays the
      // same while the address behind it moves.
      const std::string key = JoinHostPort(p.Server, uint16_t(p.Port));
      auto r = co_await Resolve(ctx, p.Server, uint16_t(p.Port));
      if (!r) co_return Fail(r.error().wrap(fmt::format("resolve endpoint domain for peer {}", i)));
      auto it = server_addr_map_.find(key);
      if (it == server_addr_map_.end() || it->second != *r) server_addr_map_[key] = *r;
      else if (update_only) continue;
      // Only a sole peer can fix the bind to one address; with several peers it stays unconnected.
      if (option_.Peers.size() == 1 && engine_) engine_->SetConnectAddr(*r);
      line("public_key", p.PublicKey);
      // In WireGuard's protocol this restricts the section to a peer that already exists, so a
      // refresh cannot create one.
      if (update_only) line("update_only", "true");
      line("endpoint", endpointText(*r));
      // The bytes are registered under the resolved endpoint, so they have to be set again
      // whenever the address changes.
      if (p.Reserved.size() == 3 && engine_) engine_->SetReserved(*r, {p.Reserved[0], p.Reserved[1], p.Reserved[2]});
      if (update_only) continue;
      if (!p.PreSharedKey.empty()) line("preshared_key", p.PreSharedKey);
      for (const auto& ip : p.AllowedIPs) line("allowed_ip", ip);
      if (option_.PersistentKeepalive != 0) line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
    }
    co_return out;
  }
  const std::string key = JoinHostPort(connect_host_, connect_port_);
  auto r = co_await Resolve(ctx, connect_host_, connect_port_);
  if (!r) co_return Fail(r.error().wrap("resolve endpoint domain"));
  auto it = server_addr_map_.find(key);
  // An unchanged address ends a refresh with an empty text, which is a success and not an error.
  if (it == server_addr_map_.end() || it->second != *r) server_addr_map_[key] = *r;
  else if (update_only) co_return std::string();
  if (engine_) engine_->SetConnectAddr(*r);
  line("public_key", option_.PublicKey);
  if (update_only) line("update_only", "true");
  line("endpoint", endpointText(*r));
  if (update_only) co_return out;
  if (!option_.PreSharedKey.empty()) line("preshared_key", option_.PreSharedKey);
  const bool any4 = std::any_of(local_prefixes_.begin(), local_prefixes_.end(), [](const Prefix& p) { return p.Addr().Is4(); });
  const bool any6 = std::any_of(local_prefixes_.begin(), local_prefixes_.end(), [](const Prefix& p) { return !p.Addr().Is4(); });
  if (any4) line("allowed_ip", "0.0.0.0/0");
  if (any6) line("allowed_ip", "::/0");
  if (option_.PersistentKeepalive != 0) line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
  co_return out;
}

// Starts the engine and stack at most once. The flag is tested before waiting, for speed, and
// again with the token held, since another caller may have finished the start meanwhile.
Task<Result<>> WireGuardConfig::Init0(Context ctx) {
  if (init_ok_.load()) co_return Result<>{};
  auto [ec, token] = co_await init_slot_->async_receive(use_result);
  if (ec) co_return Fail(errors::Canceled());
  // Returns the token on every later exit. It is declared after the receive, so a failed wait does
  // not put back a token it never took.
  struct Release {
    Channel<int>* c;
    ~Release() { c->try_send({}, 0); }
  } release{init_slot_.get()};
  if (init_ok_.load()) co_return Result<>{};
  // A refusal by the engine or the stack is kept and returned to every later caller without
  // another attempt.
  if (init_err_) co_return Fail(init_err_);
  // An earlier attempt may have failed halfway, with peer 0 resolved and peer 1 not, so its
  // leftovers are dropped first.
  if (engine_) engine_->ClearReserved();
  server_addr_map_.clear();
  auto text = co_await GenIpcConf(ctx, false);
  if (!text) co_return Fail(text.error());  // not remembered: the next dial tries again
  if (auto r = engine_->IpcSet(*text); !r) {
    init_err_ = r.error().wrap("setup wireguard");
    co_return Fail(init_err_);
  }
  // Counting from here keeps the refresh that Init runs next from repeating the lookup just made.
  server_addr_time_.store(now().time_since_epoch().count());
  if (start_stack_)
    if (auto r = start_stack_(); !r) {
      init_err_ = r.error();
      co_return Fail(init_err_);
    }
  // Set last, so the unlocked test at the top succeeds only once both engine and stack are up.
  init_ok_.store(true);
  co_return Result<>{};
}

// Failures are only logged, so a dial goes on with the engine's present settings. They also leave
// the time stamp alone, so the next Init tries again.
Task<void> WireGuardConfig::UpdateServerAddr(Context ctx) {
  const int64_t interval = option_.RefreshServerIPInterval;
  if (interval == 0) co_return;
  const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(server_addr_time_.load()));
  // With an interval of 30 seconds, a call 10 seconds after the last applied text returns here and
  // one after 31 seconds goes on.
  if (now() - last <= std::chrono::seconds(interval)) co_return;
  bool taken = false;
  // The handler runs only if a token is there at once; otherwise taken stays false and this caller
  // does not wait.
  refresh_slot_->try_receive([&taken](auto...) { taken = true; });
  if (!taken) co_return;  // another refresh runs
  struct Release {
    Channel<int>* c;
    ~Release() { c->try_send({}, 0); }
  } release{refresh_slot_.get()};
  auto text = co_await GenIpcConf(ctx, true);
  if (!text) {
    log::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}", option_.Name, text.error().message());
    co_return;
  }
  if (auto r = engine_->IpcSet(*text); !r) {
    log::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", option_.Name, r.error().message());
    co_return;
  }
  // Also reached after an empty text, so an unchanged address still postpones the next lookup by a
  // full interval.
  server_addr_time_.store(now().time_since_epoch().count());
}

// Reports only the outcome of the start; a failed refresh still returns success.
Task<Result<>> WireGuardConfig::Init(Context ctx) {
  auto r = co_await Init0(ctx);
  if (!r) co_return r;
  co_await UpdateServerAddr(ctx);
  co_return Result<>{};
}

namespace {
// Forwards the engine interface to a device and shares its ownership, so the device lives at least
// as long as this object.
class DeviceEngine final : public WireGuardEngine {
public:
  explicit DeviceEngine(std::shared_ptr<lunvo::transport::wireguard::Device> d) : d_(std::move(d)) {}
  Result<> IpcSet(std::string_view text) override { return d_->IpcSet(text); }
  void Close() override { d_->Close(); }
  void SetConnectAddr(const AddrPort& ap) override { d_->SetConnectAddr(ap); }
  void SetReserved(const AddrPort& ap, std::array<uint8_t, 3> b) override { d_->SetReserved(ap, b); }
  void ClearReserved() override { d_->ClearReserved(); }

private:
  std::shared_ptr<lunvo::transport::wireguard::Device> d_;
};
}  // namespace

std::shared_ptr<WireGuardEngine> EngineOf(std::shared_ptr<lunvo::transport::wireguard::Device> device) {
  return std::make_shared<DeviceEngine>(std::move(device));
}

// May be called before Attach. init_ok_ is left as it is, so a later Init does not configure the
// engine again.
void WireGuardConfig::Close() {
  if (engine_) engine_->Close();
}

}  // namespace lunvo::adapter::outbound
