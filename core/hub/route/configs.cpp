// The /configs routes: the running general settings, a whole new configuration, single
// running settings changed in place, and the geo database refresh.

#include "component/updater/geo.h"
#include "config/parse.h"
#include "constant/path.h"
#include "hub/executor.h"
#include "hub/route/internal.h"
#include "log/log.h"

namespace lunvo::hub::route {
namespace {

using Json = nlohmann::ordered_json;
using ExPtr = std::shared_ptr<Exchange>;

// Answers each request with a coroutine that holds the current engine and works on copies of its
// state. Reads turn those copies into JSON. Writes go in two steps: the body is first checked in
// full into optionals or a parsed configuration, and only then does a job on the blocking pool
// change the engine. A PATCH lays its optionals over a snapshot of the listener state, so a key
// left out keeps its running value. Errors found before the second step leave the engine
// untouched, so new checks belong in the first step.
template <typename T>
Json strings(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(x.String());
  return a;
}

// Every TUN key in its order; from "mtu" on a zero or empty value is left out, except
// "file-descriptor", which is always written.
Json tunJSON(const listener::config::Tun& t) {
  // These six keys are written even when false or empty. The JSON type is an ordered one, so the
  // order of insertion here and in the calls below is the order the client sees.
  Json j{{"enable", t.Enable},
         {"device", t.Device},
         {"stack", constant::String(t.Stack)},
         {"dns-hijack", t.DNSHijack},
         {"auto-route", t.AutoRoute},
         {"auto-detect-interface", t.AutoDetectInterface}};
  // Picks the emptiness test from the value's type at compile time: false, 0, or an empty string
  // or list leaves the key out. An MTU of 1500 gives "mtu": 1500, while 0 gives no "mtu" key, so a
  // reader must take a missing key as zero or empty.
  auto put = [&j](const char* k, const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, bool>) {
      if (v) j[k] = v;
    } else if constexpr (std::is_arithmetic_v<V>) {
      if (v != 0) j[k] = v;
    } else {
      if (!v.empty()) j[k] = v;
    }
  };
  // Address and prefix types have no JSON form here, so they are turned into strings first. An
  // empty list stays empty and is then dropped by put.
  auto texts = [](const auto& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.String());
    return out;
  };
  put("mtu", t.MTU);
  put("gso", t.GSO);
  put("gso-max-size", t.GSOMaxSize);
  put("inet4-address", texts(t.Inet4Address));
  put("inet6-address", texts(t.Inet6Address));
  put("iproute2-table-index", t.IPRoute2TableIndex);
  put("iproute2-rule-index", t.IPRoute2RuleIndex);
  put("auto-redirect", t.AutoRedirect);
  put("auto-redirect-input-mark", t.AutoRedirectInputMark);
  put("auto-redirect-output-mark", t.AutoRedirectOutputMark);
  put("auto-redirect-iproute2-fallback-rule-index", t.AutoRedirectIPRoute2FallbackRuleIndex);
  put("loopback-address", texts(t.LoopbackAddress));
  put("strict-route", t.StrictRoute);
  put("route-address", texts(t.RouteAddress));
  put("route-address-set", t.RouteAddressSet);
  put("route-exclude-address", texts(t.RouteExcludeAddress));
  put("route-exclude-address-set", t.RouteExcludeAddressSet);
  put("include-interface", t.IncludeInterface);
  put("exclude-interface", t.ExcludeInterface);
  put("include-uid", t.IncludeUID);
  put("include-uid-range", t.IncludeUIDRange);
  put("exclude-uid", t.ExcludeUID);
  put("exclude-uid-range", t.ExcludeUIDRange);
  put("exclude-src-port", t.ExcludeSrcPort);
  put("exclude-src-port-range", t.ExcludeSrcPortRange);
  put("exclude-dst-port", t.ExcludeDstPort);
  put("exclude-dst-port-range", t.ExcludeDstPortRange);
  put("include-android-user", t.IncludeAndroidUser);
  put("include-package", t.IncludePackage);
  put("exclude-package", t.ExcludePackage);
  put("include-mac-address", t.IncludeMACAddress);
  put("exclude-mac-address", t.ExcludeMACAddress);
  put("endpoint-independent-nat", t.EndpointIndependentNat);
  put("udp-timeout", t.UDPTimeout);
  put("disable-icmp-forwarding", t.DisableICMPForwarding);
  // Assigned directly instead of through put, because 0 is a value the client has to be able to
  // see here.
  j["file-descriptor"] = t.FileDescriptor;
  put("inet4-route-address", texts(t.Inet4RouteAddress));
  put("inet6-route-address", texts(t.Inet6RouteAddress));
  put("inet4-route-exclude-address", texts(t.Inet4RouteExcludeAddress));
  put("inet6-route-exclude-address", texts(t.Inet6RouteExcludeAddress));
  put("recvmsgx", t.RecvMsgX);
  put("sendmsgx", t.SendMsgX);
  return j;
}

// Builds the reply from two sources: most keys come from the general settings, while "tun" and
// "tuic-server" come from the listener state. Both arguments are only read, so the caller can pass
// temporaries.
Json generalJSON(const config::General& g, const ListenerState& l) {
  Json users = Json::array();
  // Keeps only the part before the first colon, so "alice:pw" is shown as "alice" and the password
  // stays out of the reply. Without a colon, find returns npos and substr keeps the whole entry.
  for (const auto& a : g.Authentication) users.push_back(a.substr(0, a.find(':')));
  return Json{{"port", g.Port},
              {"socks-port", g.SocksPort},
              {"redir-port", g.RedirPort},
              {"tproxy-port", g.TProxyPort},
              {"mixed-port", g.MixedPort},
              {"tun", tunJSON(l.Tun)},
              {"tuic-server", l.TuicServer.ToJSON()},
              {"ss-config", g.ShadowSocksConfig},
              {"vmess-config", g.VmessConfig},
              {"authentication", users},
              {"skip-auth-prefixes", strings(g.SkipAuthPrefixes)},
              {"lan-allowed-ips", strings(g.LanAllowedIPs)},
              {"lan-disallowed-ips", strings(g.LanDisAllowedIPs)},
              {"allow-lan", g.AllowLan},
              {"bind-address", g.BindAddress},
              {"inbound-tfo", g.InboundTfo},
              {"inbound-mptcp", g.InboundMPTCP},
              {"mode", tunnel::MarshalText(g.Mode)},
              {"unified-delay", g.UnifiedDelay},
              {"log-level", log::MarshalText(g.LogLevel)},
              {"ipv6", g.IPv6},
              {"interface-name", g.Interface},
              {"routing-mark", g.RoutingMark},
              {"geox-url",
               Json{{"geoip", g.GeoXUrl.GeoIp}, {"mmdb", g.GeoXUrl.Mmdb}, {"asn", g.GeoXUrl.ASN},
                    {"geosite", g.GeoXUrl.GeoSite}}},
              {"geo-auto-update", g.GeoAutoUpdate},
              {"geo-update-interval", g.GeoUpdateInterval},
              {"geodata-mode", g.GeodataMode},
              {"geodata-loader", g.GeodataLoader},
              {"geosite-matcher", g.GeositeMatcher},
              {"tcp-concurrent", g.TCPConcurrent},
              {"find-process-mode", component::process::MarshalText(g.FindProcessMode)},
              {"sniffing", g.Sniffing},
              {"global-client-fingerprint", g.GlobalClientFingerprint},
              {"global-ua", g.GlobalUA},
              {"etag-support", g.ETagSupport},
              {"keep-alive-idle", g.KeepAliveIdle},
              {"keep-alive-interval", g.KeepAliveInterval},
              {"disable-keep-alive", g.DisableKeepAlive}};
}

// Takes the engine once and keeps that pointer for both reads, so the general settings and the
// listener state come from the same engine. The pointer may be null, which is answered with a 500.
Task<void> getConfigs(ExPtr ex) {
  auto engine = CurrentEngine();
  if (!engine) {
    ex->Error(http::status::internal_server_error, "engine not ready");
    co_return;
  }
  ex->JSON(http::status::ok, generalJSON(executor::GetGeneral(*engine), engine->Listeners()));
}

// Reads, parses and applies the configuration; runs on the blocking pool (it takes the
// executor lock and reads files).
std::pair<http::status, std::string> putConfig(std::shared_ptr<Engine> engine, std::string payload,
                                              std::string path, bool force) {
  (void)force;  // the apply has no forced mode: the flag is read and changes nothing
  std::unique_ptr<config::Config> cfg;
  // A payload wins over a path: when both are sent, the path is neither checked nor read.
  if (!payload.empty()) {
    auto r = config::Parse(payload);
    if (!r) return {http::status::bad_request, r.error().message()};
    cfg = std::move(*r);
  } else {
    // With neither payload nor path, the configuration file from the path settings is loaded
    // again. The two path checks below apply only to a path that the client sent.
    if (path.empty()) {
      path = constant::Path().ConfigFile();
    } else {
      // The test for empty above makes front() valid here. A relative path such as "conf/a.yaml"
      // is refused before the safe path check sees it.
      if (path.front() != '/') return {http::status::bad_request, "path is not a absolute path"};
      if (!constant::Path().IsSafePath(path))
        return {http::status::bad_request, constant::Path().ErrNotSafePath(path).message()};
    }
    auto r = executor::ParseWithPath(path);
    if (!r) return {http::status::bad_request, r.error().message()};
    cfg = std::move(*r);
  }
  // Reached only with a fully parsed configuration, so a parse error returns earlier and leaves
  // the running one in place. The engine is dereferenced without a test; the caller must have
  // ruled out null.
  executor::ApplyConfig(*engine, *cfg);
  // The caller takes this status as the sign of success and sends any other one as an error with
  // its message.
  return {http::status::no_content, ""};
}

Task<void> updateConfigs(ExPtr ex) {
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw. An
  // empty body is a syntax error too and gets a 400, whereas "{}" or "null" passes and leads to
  // the default configuration file.
  auto body = Json::parse(ex->req.body(), nullptr, false);
  if (body.is_discarded() || !(body.is_object() || body.is_null())) {
    ex->Error(http::status::bad_request, "Body invalid");
    co_return;
  }
  std::string payload, path;
  try {
    if (body.is_object()) {
      // A null counts as a missing key. Any other type than a string makes get throw, which the
      // handler below turns into a 400.
      if (auto it = body.find("payload"); it != body.end() && !it->is_null()) payload = it->get<std::string>();
      if (auto it = body.find("path"); it != body.end() && !it->is_null()) path = it->get<std::string>();
    }
  } catch (const Json::exception&) {
    ex->Error(http::status::bad_request, "Body invalid");
    co_return;
  }
  const bool force = ex->Query("force") == "true";
  auto engine = CurrentEngine();
  if (!engine) {
    ex->Error(http::status::internal_server_error, "engine not ready");
    co_return;
  }
  // Captures by value, so the job owns its strings and its shared pointer keeps the engine alive
  // while it runs on another thread.
  auto work = [engine, payload, path, force] { return putConfig(engine, payload, path, force); };
  auto [status, msg] = co_await RunBlocking(std::move(work));
  if (status == http::status::no_content)
    ex->NoContent();
  else
    ex->Error(status, msg);
}

// ---- PATCH ----

// Reads an optional key of type T; false when present with another type.
template <typename T>
bool opt(const Json& j, const char* key, std::optional<T>& out) {
  // The result tells only whether the body is acceptable, not whether the key was there: a missing
  // or null key returns true and leaves out untouched. Callers look at the optional itself to tell
  // the two cases apart.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    // The bool case has to come first, since bool is also an integral type and would otherwise be
    // required to be a number. The explicit tests are needed because the library converts between
    // numbers and booleans on its own: without them true would pass as port 1, and 80.5 as 80.
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return false;
    } else if constexpr (std::is_integral_v<T>) {
      if (!it->is_number_integer()) return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return false;
    }
    // Lists and maps have no test above; for them get throws when the JSON is not an array or
    // object, and the catch reports that as a wrong type.
    out = it->get<T>();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// Reads a list of prefixes through opt, so a missing or null key is again no error. One text that
// does not parse fails the whole list, and out is set only once all have parsed. An empty array
// sets an empty list, which clears the setting, while null keeps it.
bool prefixes(const Json& j, const char* key, std::optional<std::vector<Prefix>>& out) {
  std::optional<std::vector<std::string>> texts;
  if (!opt(j, key, texts)) return false;
  if (!texts) return true;
  std::vector<Prefix> v;
  for (const auto& t : *texts) {
    auto p = Prefix::Parse(t);
    if (!p) return false;
    v.push_back(*p);
  }
  out = std::move(v);
  return true;
}

// The PATCH body after type checking. An empty optional means that the client did not send the
// key, which differs from a sent 0, false or empty string: those are applied as given.
struct Patch {
  std::optional<int64_t> port, socks, redir, tproxy, mixed;
  std::optional<std::string> ss, vmess, bind, mode, logLevel, findProcess, iface;
  std::optional<bool> allowLan, ipv6, sniffing, tcpConcurrent;
  std::optional<std::vector<Prefix>> skipAuth, lanAllowed, lanDisallowed;
  std::optional<Json> tun, tuic;
};

// Merges a "tun" object over the last applied settings: "enable" always replaces (absent
// means off); other keys replace only when present.
std::optional<listener::config::Tun> mergeTun(const Json& j, listener::config::Tun t) {
  if (!j.is_object()) return std::nullopt;
  std::optional<bool> b;
  if (!opt(j, "enable", b)) return std::nullopt;
  t.Enable = b.value_or(false);
  // This helper and the four after it share one contract: false means a wrong type, and the field
  // is overwritten only when the key carries a value. They write straight into t, which is a
  // by-value copy, so a failure halfway leaves the caller's settings as they were.
  auto flag = [&](const char* k, bool& f) {
    std::optional<bool> v;
    if (!opt(j, k, v)) return false;
    if (v) f = *v;
    return true;
  };
  auto u32 = [&](const char* k, uint32_t& f) {
    std::optional<uint32_t> v;
    if (!opt(j, k, v)) return false;
    if (v) f = *v;
    return true;
  };
  auto i64 = [&](const char* k, int64_t& f) {
    std::optional<int64_t> v;
    if (!opt(j, k, v)) return false;
    if (v) f = *v;
    return true;
  };
  auto strs = [&](const char* k, std::vector<std::string>& f) {
    std::optional<std::vector<std::string>> v;
    if (!opt(j, k, v)) return false;
    if (v) f = *v;
    return true;
  };
  auto pfx = [&](const char* k, std::vector<Prefix>& f) {
    std::optional<std::vector<Prefix>> v;
    if (!prefixes(j, k, v)) return false;
    if (v) f = *v;
    return true;
  };
  std::optional<std::string> device, stack;
  if (!opt(j, "device", device) || !opt(j, "stack", stack)) return std::nullopt;
  if (device) t.Device = *device;
  // The stack is sent as text and has to name a known value; an unknown name rejects the whole
  // object.
  if (stack && !constant::UnmarshalText(t.Stack, *stack)) return std::nullopt;
  // These lists have element types that the helpers above do not cover, so they are read into
  // optionals and copied over after the chain has succeeded.
  std::optional<std::vector<uint32_t>> includeUID, excludeUID;
  std::optional<std::vector<int64_t>> androidUsers;
  std::optional<std::vector<std::string>> loopback;
  // The chain stops at the first key of a wrong type, when t may already hold some new values.
  // That is harmless only because t is then dropped, so nothing may use it before ok is tested.
  bool ok = strs("dns-hijack", t.DNSHijack) && flag("auto-route", t.AutoRoute) &&
            flag("auto-detect-interface", t.AutoDetectInterface) && u32("mtu", t.MTU) && flag("gso", t.GSO) &&
            u32("gso-max-size", t.GSOMaxSize) && pfx("inet6-address", t.Inet6Address) &&
            i64("iproute2-table-index", t.IPRoute2TableIndex) && i64("iproute2-rule-index", t.IPRoute2RuleIndex) &&
            flag("auto-redirect", t.AutoRedirect) && u32("auto-redirect-input-mark", t.AutoRedirectInputMark) &&
            u32("auto-redirect-output-mark", t.AutoRedirectOutputMark) &&
            i64("auto-redirect-iproute2-fallback-rule-index", t.AutoRedirectIPRoute2FallbackRuleIndex) &&
            flag("strict-route", t.StrictRoute) && pfx("route-address", t.RouteAddress) &&
            strs("route-address-set", t.RouteAddressSet) && pfx("route-exclude-address", t.RouteExcludeAddress) &&
            strs("route-exclude-address-set", t.RouteExcludeAddressSet) &&
            strs("include-interface", t.IncludeInterface) && strs("exclude-interface", t.ExcludeInterface) &&
            opt(j, "include-uid", includeUID) && strs("include-uid-range", t.IncludeUIDRange) &&
            opt(j, "exclude-uid", excludeUID) && strs("exclude-uid-range", t.ExcludeUIDRange) &&
            opt(j, "include-android-user", androidUsers) && strs("include-package", t.IncludePackage) &&
            strs("exclude-package", t.ExcludePackage) && strs("include-mac-address", t.IncludeMACAddress) &&
            strs("exclude-mac-address", t.ExcludeMACAddress) &&
            flag("endpoint-independent-nat", t.EndpointIndependentNat) && i64("udp-timeout", t.UDPTimeout) &&
            i64("file-descriptor", t.FileDescriptor) && pfx("inet4-route-address", t.Inet4RouteAddress) &&
            pfx("inet6-route-address", t.Inet6RouteAddress) &&
            pfx("inet4-route-exclude-address", t.Inet4RouteExcludeAddress) &&
            pfx("inet6-route-exclude-address", t.Inet6RouteExcludeAddress) && flag("recvmsgx", t.RecvMsgX) &&
            flag("sendmsgx", t.SendMsgX) && opt(j, "loopback-address", loopback);
  if (!ok) return std::nullopt;
  if (includeUID) t.IncludeUID = *includeUID;
  if (excludeUID) t.ExcludeUID = *excludeUID;
  if (androidUsers) t.IncludeAndroidUser = *androidUsers;
  // The addresses are collected in a separate list, and one that does not parse rejects the whole
  // object. An empty array replaces the list with an empty one.
  if (loopback) {
    std::vector<IpAddr> v;
    for (const auto& s : *loopback) {
      auto ip = IpAddr::Parse(s);
      if (!ip) return std::nullopt;
      v.push_back(*ip);
    }
    t.LoopbackAddress = std::move(v);
  }
  return t;
}

// Lays a "tuic-server" object over a copy of the running settings. Every key is read before the
// first field is written, and one of a wrong type gives nullopt.
std::optional<listener::config::TuicServer> mergeTuic(const Json& j, listener::config::TuicServer t) {
  if (!j.is_object()) return std::nullopt;
  std::optional<bool> enable;
  std::optional<std::string> listen, cert, key, cc, bbr;
  std::optional<std::vector<std::string>> token, alpn;
  std::optional<std::map<std::string, std::string>> users;
  std::optional<int64_t> idle, authTimeout, maxUdp, cwnd;
  if (!opt(j, "enable", enable) || !opt(j, "listen", listen) || !opt(j, "token", token) || !opt(j, "users", users) ||
      !opt(j, "certificate", cert) || !opt(j, "private-key", key) || !opt(j, "congestion-controller", cc) ||
      !opt(j, "max-idle-time", idle) || !opt(j, "authentication-timeout", authTimeout) || !opt(j, "alpn", alpn) ||
      !opt(j, "max-udp-relay-packet-size", maxUdp) || !opt(j, "cwnd", cwnd) || !opt(j, "bbr-profile", bbr))
    return std::nullopt;
  t.Enable = enable.value_or(false);
  if (listen) t.Listen = *listen;
  // Lists and the user map are replaced as a whole, not merged entry by entry, so a client adding
  // one user has to send all of them.
  if (token) t.Token = *token;
  if (users) t.Users = *users;
  if (cert) t.Certificate = *cert;
  if (key) t.PrivateKey = *key;
  if (cc) t.CongestionController = *cc;
  if (idle) t.MaxIdleTime = *idle;
  if (authTimeout) t.AuthenticationTimeout = *authTimeout;
  if (alpn) t.ALPN = *alpn;
  if (maxUdp) t.MaxUdpRelayPacketSize = *maxUdp;
  if (cwnd) t.CWND = *cwnd;
  if (bbr) t.BBRProfile = *bbr;
  return t;
}

Task<void> patchConfigs(ExPtr ex) {
  auto j = Json::parse(ex->req.body(), nullptr, false);
  Patch p;
  // Unlike PUT, a PATCH needs an object, so a body of null is refused. Testing this first also
  // matters for the chain below, where each lookup runs only while ok is still true.
  bool ok = !j.is_discarded() && j.is_object();
  ok = ok && opt(j, "port", p.port) && opt(j, "socks-port", p.socks) && opt(j, "redir-port", p.redir) &&
       opt(j, "tproxy-port", p.tproxy) && opt(j, "mixed-port", p.mixed) && opt(j, "ss-config", p.ss) &&
       opt(j, "vmess-config", p.vmess) && opt(j, "allow-lan", p.allowLan) &&
       prefixes(j, "skip-auth-prefixes", p.skipAuth) && prefixes(j, "lan-allowed-ips", p.lanAllowed) &&
       prefixes(j, "lan-disallowed-ips", p.lanDisallowed) && opt(j, "bind-address", p.bind) &&
       opt(j, "mode", p.mode) && opt(j, "log-level", p.logLevel) && opt(j, "ipv6", p.ipv6) &&
       opt(j, "sniffing", p.sniffing) && opt(j, "tcp-concurrent", p.tcpConcurrent) &&
       opt(j, "find-process-mode", p.findProcess) && opt(j, "interface-name", p.iface);
  // Enumerations are checked before anything changes, so a bad body changes nothing.
  tunnel::TunnelMode mode{};
  log::LogLevel level{};
  component::process::FindProcessMode fpm{};
  // An absent key skips the conversion and leaves the variable at its zero value, which is not a
  // request for that value. This is why apply tests the optional again before it uses the
  // variable.
  if (ok && p.mode) ok = static_cast<bool>(tunnel::UnmarshalText(mode, *p.mode));
  if (ok && p.logLevel) ok = static_cast<bool>(log::UnmarshalText(*p.logLevel, level));
  if (ok && p.findProcess) ok = static_cast<bool>(component::process::UnmarshalText(fpm, *p.findProcess));
  auto engine = CurrentEngine();
  std::optional<listener::config::Tun> tun;
  std::optional<listener::config::TuicServer> tuic;
  ListenerState running;
  // The merges need running settings as their base, so they are done only with an engine. Without
  // one, a body that failed the earlier checks still gets a 400, and any other gets a 500.
  if (ok && engine) {
    running = engine->Listeners();
    // Both start as the running settings, so that apply can dereference them when the body has
    // neither key.
    tun = running.Tun;
    tuic = running.TuicServer;
    // A null "tun" counts as absent and keeps the running settings, whereas an empty object goes
    // through the merge and switches TUN off.
    if (auto it = j.find("tun"); it != j.end() && !it->is_null()) {
      tun = mergeTun(*it, running.Tun);
      ok = tun.has_value();
    }
    // The test of ok keeps a failed TUN merge from being overwritten by a good TUIC one, which
    // would let the bad body through to apply.
    if (auto it = j.find("tuic-server"); ok && it != j.end() && !it->is_null()) {
      tuic = mergeTuic(*it, running.TuicServer);
      ok = tuic.has_value();
    }
  }
  if (!ok) {
    ex->Error(http::status::bad_request, "Body invalid");
    co_return;
  }
  if (!engine) {
    ex->Error(http::status::internal_server_error, "engine not ready");
    co_return;
  }
  // Captures the handler's locals by reference. They live in the coroutine frame, which stays in
  // place while the co_await below waits; starting this job without waiting for it would leave the
  // references dangling.
  auto apply = [&] {
    config::GeneralConfig inbound;
    // The five inbound options are handed over as one struct, so each one missing from the body is
    // filled from the snapshot. A default left here would reset a setting that the client never
    // mentioned.
    inbound.AllowLan = p.allowLan.value_or(running.AllowLan);
    inbound.SkipAuthPrefixes = p.skipAuth.value_or(running.SkipAuthPrefixes);
    inbound.LanAllowedIPs = p.lanAllowed.value_or(running.LanAllowedIPs);
    inbound.LanDisAllowedIPs = p.lanDisallowed.value_or(running.LanDisAllowedIPs);
    inbound.BindAddress = p.bind.value_or(running.BindAddress);
    engine->SetInboundOptions(inbound);
    if (p.sniffing) engine->SetSniffing(*p.sniffing);
    if (p.tcpConcurrent) engine->SetTCPConcurrent(*p.tcpConcurrent);
    if (p.iface) engine->SetInterface(*p.iface);
    // The recreate calls are made on every PATCH, even one that only changes the mode, with the
    // running value standing in for an absent key. A port sent as 0 is passed on as 0 and does not
    // fall back to the running one.
    engine->ReCreateHTTP(p.port.value_or(running.Port));
    engine->ReCreateSocks(p.socks.value_or(running.SocksPort));
    engine->ReCreateRedir(p.redir.value_or(running.RedirPort));
    engine->ReCreateTProxy(p.tproxy.value_or(running.TProxyPort));
    engine->ReCreateMixed(p.mixed.value_or(running.MixedPort));
    engine->ReCreateTun(*tun);
    engine->ReCreateShadowSocks(p.ss.value_or(running.ShadowSocksConfig));
    engine->ReCreateVmess(p.vmess.value_or(running.VmessConfig));
    engine->ReCreateTuic(*tuic);
    if (p.mode) engine->SetMode(mode);
    if (p.findProcess) engine->SetFindProcessMode(fpm);
    if (p.logLevel) engine->SetLogLevel(level);
    // The engine's switch is the inverse of the key: "ipv6": true calls SetDisableIPv6(false).
    if (p.ipv6) engine->SetDisableIPv6(!*p.ipv6);
  };
  co_await RunBlocking(std::move(apply));
  ex->NoContent();
}

Task<void> updateGeoDatabases(ExPtr ex) {
  // The update is control-plane work: its kinds run as tasks on the runtime's control executor.
  auto here = co_await asio::this_coro::executor;
  Runtime* runtime = Runtime::Of(here);
  auto control = runtime ? runtime->control() : DefaultRuntime().control();
  auto update = component::updater::UpdateGeoDatabasesTask();  // named: no temporary inside the co_await (g++ 12)
  auto r = co_await AwaitOn(control, std::move(update));
  if (!r) {
    log::Errorln("[GEO] update GEO databases failed: {}", r.error().message());
    ex->Error(http::status::internal_server_error, r.error().message());
    co_return;
  }
  ex->NoContent();
}

}  // namespace

// Appends to the caller's table and leaves the entries already there alone. The two geo paths
// share one handler, so a change to it shows on both.
void AddConfigRoutes(std::vector<RouteEntry>& r) {
  r.push_back({"GET", "/configs", getConfigs});
  r.push_back({"PUT", "/configs", updateConfigs});
  r.push_back({"PATCH", "/configs", patchConfigs});
  r.push_back({"POST", "/configs/geo", updateGeoDatabases});
  r.push_back({"POST", "/upgrade/geo", updateGeoDatabases});
}

}  // namespace lunvo::hub::route
