/*
 * Keeps the running inbound listeners and brings them in line with each configuration it is given.
 * Listeners live in function-local static slots, each with its own mutex; an apply locks the slot,
 * compares what runs with what is wanted, leaves a match alone and otherwise closes the old
 * listener and starts the new one. Start failures are logged, not returned. The five port-based
 * listeners also go through settleTopLevel once their slot is unlocked, which retries those that
 * lost a bind to another of the five. Locks nest in one order: the waiting table, then a slot,
 * then the settings.
 */
#include "listener/manager/manager.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <tuple>
#include <set>

#include "common/base/percent.h"
#include "listener/http/http.h"
#include "listener/inbound/local.h"
#include "listener/mixed/mixed.h"
#include "listener/redir/redir.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tunnel/tunnel.h"
#include "log/log.h"

namespace lunvo::listener {

namespace {

// Changing these values moves no listener by itself. They take effect when a port-based listener
// is next re-created, because currentAddr reads them then.
struct Settings {
  std::mutex mu;
  bool allowLan = false;
  std::string bindAddress = "*";
};
Settings& settings() {
  // A function-local static is built on first use and its initialisation is thread-safe, so no
  // order of global construction matters. The other accessors rely on the same rule.
  static Settings s;
  return s;
}

// A slot: the running listener pair and the address it was made with, under its own lock.
template <typename TCP, typename UDP = void>
struct Slot {
  std::mutex mu;
  std::shared_ptr<TCP> tcp;
  std::shared_ptr<UDP> udp;
};
// Leaving the udp member out, rather than declaring a shared_ptr<void>, lets the requires checks
// in slotHolds and StopListener tell a TCP-only slot apart at compile time.
template <typename TCP>
struct Slot<TCP, void> {
  std::mutex mu;
  std::shared_ptr<TCP> tcp;
};

Slot<http::Listener>& httpSlot() {
  static Slot<http::Listener> s;
  return s;
}
Slot<socks::Listener, socks::UDPListener>& socksSlot() {
  static Slot<socks::Listener, socks::UDPListener> s;
  return s;
}
Slot<mixed::Listener, socks::UDPListener>& mixedSlot() {
  static Slot<mixed::Listener, socks::UDPListener> s;
  return s;
}
Slot<redir::Listener, tproxy::UDPListener>& redirSlot() {
  static Slot<redir::Listener, tproxy::UDPListener> s;
  return s;
}
Slot<tproxy::Listener, tproxy::UDPListener>& tproxySlot() {
  static Slot<tproxy::Listener, tproxy::UDPListener> s;
  return s;
}

// Both maps are keyed by the addr/target/proxy text from keyOf. They are separate because one
// forward may run on TCP and UDP at once under the same key.
struct Forwarders {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<tunnel::Listener>> tcp;
  std::map<std::string, std::shared_ptr<tunnel::PacketConn>> udp;
};
Forwarders& forwarders() {
  static Forwarders f;
  return f;
}

// Holds only entries whose Listen succeeded. One that failed is absent, so the next patch that
// names it tries again.
struct Entries {
  std::mutex mu;
  std::map<std::string, constant::InboundListenerPtr> running;
};
Entries& entries() {
  static Entries e;
  return e;
}

// True when the address splits into a host and a port that is neither empty nor "0".
bool hasPort(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  return hp && !hp->port.empty() && hp->port != "0";
}

// Reads both settings under one lock, so the address never mixes an old host with a new LAN flag.
// Callers may hold a slot's lock but not the settings lock, which is not recursive.
std::string currentAddr(int port) {
  std::lock_guard lk(settings().mu);
  return genAddr(settings().bindAddress, port, settings().allowLan);
}

config::AuthServer topLevelServer(const std::string& addr) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = addr;
  s.AuthStore = auth::Default();
  return s;
}

// Accepts an empty pointer. The reset drops only this reference, so a holder of another copy, such
// as GetPorts, still has a live though closed object.
template <typename L>
void closeAndReset(std::shared_ptr<L>& l) {
  if (l) (void)l->Close();
  l.reset();
}

int portOf(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return 0;
  int p = 0;
  auto [ptr, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), p);
  if (ec != std::errc() || ptr != hp->port.data() + hp->port.size()) return 0;
  return p;
}

// The port-based top-level listeners. An apply re-creates them one after another in a fixed
// order, so when two of them trade ports (socks-port and mixed-port swapped) the first finds its
// new address still held by the second. Such a listener waits, and is made as soon as the one
// holding its address moves away.
enum class TopLevel { HTTP, Socks, Redir, TProxy, Mixed };

// The tunnel is kept as a raw pointer, so it must outlive the wait. Nothing may lock this mutex
// while holding a slot's lock, because settleTopLevel takes them the other way round.
struct Waiting {
  std::mutex mu;
  std::map<TopLevel, std::pair<int, constant::Tunnel*>> ports;  // the port each one waits to bind
};
Waiting& waiting() {
  static Waiting w;
  return w;
}

// The addresses the listeners of a slot hold now.
template <typename SlotT>
bool slotHolds(SlotT& s, const std::string& addr) {
  std::lock_guard lk(s.mu);
  if (s.tcp && s.tcp->RawAddress() == addr) return true;
  if constexpr (requires { s.udp; }) {
    if (s.udp && s.udp->RawAddress() == addr) return true;
  }
  return false;
}

// Whether a top-level listener other than self holds addr; takes one slot's lock at a time.
bool heldByOther(TopLevel self, const std::string& addr) {
  return (self != TopLevel::HTTP && slotHolds(httpSlot(), addr)) ||
         (self != TopLevel::Socks && slotHolds(socksSlot(), addr)) ||
         (self != TopLevel::Redir && slotHolds(redirSlot(), addr)) ||
         (self != TopLevel::TProxy && slotHolds(tproxySlot(), addr)) ||
         (self != TopLevel::Mixed && slotHolds(mixedSlot(), addr));
}

// Called after each re-create, with no slot locked: a new port supersedes what self waited for;
// a failure on an address another top-level listener holds waits for it; whatever waits on an
// address that is free now is made.
void settleTopLevel(TopLevel self, int port, constant::Tunnel& tunnel, bool failed);

}  // namespace

void SetAllowLan(bool allow) {
  std::lock_guard lk(settings().mu);
  settings().allowLan = allow;
}
bool AllowLan() {
  std::lock_guard lk(settings().mu);
  return settings().allowLan;
}
void SetBindAddress(std::string host) {
  std::lock_guard lk(settings().mu);
  settings().bindAddress = std::move(host);
}
std::string BindAddress() {
  std::lock_guard lk(settings().mu);
  return settings().bindAddress;
}

std::string genAddr(const std::string& bindAddress, int port, bool allowLan) {
  if (allowLan) {
    if (bindAddress == "*") return fmt::format(":{}", port);
    return fmt::format("{}:{}", bindAddress, port);
  }
  return fmt::format("127.0.0.1:{}", port);
}

void ReCreateHTTP(int port, constant::Tunnel& tunnel) {
  auto& s = httpSlot();
  bool failed = false;
  {
    // This scope must end before settleTopLevel runs: that call locks slots itself and can come
    // back into this function for a waiting HTTP listener, which would deadlock on a mutex still
    // held.
    std::lock_guard lk(s.mu);
    const std::string addr = currentAddr(port);
    // Nothing moved, so no address was freed for a waiting listener and settling can be skipped.
    if (s.tcp && s.tcp->RawAddress() == addr) return;
    closeAndReset(s.tcp);
    // Port 0 is how a listener is turned off: the address no longer matches, the old listener is
    // closed above, and hasPort turns down ":0" here without counting it as a failure.
    if (hasPort(addr)) {
      if (auto l = http::NewWithConfig(topLevelServer(addr), tunnel)) {
        s.tcp = *l;
        log::Infoln("HTTP proxy listening at: {}", s.tcp->Address());
      } else {
        log::Errorln("Start HTTP server error: {}", l.error().message());
        failed = true;
      }
    }
  }
  settleTopLevel(TopLevel::HTTP, port, tunnel, failed);
}

namespace {

// SOCKS and mixed: a TCP part and a SOCKS UDP part on the same address.
// Gives true when the pair was to be made and could not be.
template <typename SlotT, typename MakeTCP>
bool reCreatePair(SlotT& s, int port, constant::Tunnel& tunnel, MakeTCP makeTcp, const char* errText,
                  const char* okText) {
  std::lock_guard lk(s.mu);
  const std::string addr = currentAddr(port);
  const bool tcpSame = s.tcp && s.tcp->RawAddress() == addr;
  const bool udpSame = s.udp && s.udp->RawAddress() == addr;
  if (tcpSame && udpSame) return false;
  // A pair is made anew as a whole: a part still running on the address would hold it.
  closeAndReset(s.tcp);
  closeAndReset(s.udp);
  if (!hasPort(addr)) return false;
  // Neither half is stored until both exist, so a failure on either side leaves the slot empty
  // instead of holding half a pair.
  auto t = makeTcp(topLevelServer(addr), tunnel);
  if (!t) {
    // The format text is a parameter, so fmt::runtime skips the compile-time check. Callers must
    // pass a text with no more than one placeholder.
    log::Errorln(fmt::runtime(errText), t.error().message());
    return true;
  }
  auto u = socks::NewUDP(addr, tunnel);
  if (!u) {
    (void)(*t)->Close();
    log::Errorln(fmt::runtime(errText), u.error().message());
    return true;
  }
  s.tcp = *t;
  s.udp = *u;
  log::Infoln(fmt::runtime(okText), s.tcp->Address());
  return false;
}

}  // namespace

void ReCreateSocks(int port, constant::Tunnel& tunnel) {
  const bool failed = reCreatePair(
      socksSlot(), port, tunnel,
      [](const config::AuthServer& c, constant::Tunnel& t) { return socks::NewWithConfig(c, t); },
      "Start SOCKS server error: {}", "SOCKS proxy listening at: {}");
  settleTopLevel(TopLevel::Socks, port, tunnel, failed);
}

void ReCreateMixed(int port, constant::Tunnel& tunnel) {
  const bool failed = reCreatePair(
      mixedSlot(), port, tunnel,
      [](const config::AuthServer& c, constant::Tunnel& t) { return mixed::NewWithConfig(c, t); },
      "Start Mixed(http+socks) server error: {}", "Mixed(http+socks) proxy listening at: {}");
  settleTopLevel(TopLevel::Mixed, port, tunnel, failed);
}

namespace {

// Gives true when the TCP part was to be made and could not be.
template <typename SlotT, typename MakeTCP>
bool reCreateTransparent(SlotT& s, int port, constant::Tunnel& tunnel, MakeTCP makeTcp, const char* errText,
                         const char* udpWarn, const char* okText) {
  std::lock_guard lk(s.mu);
  const std::string addr = currentAddr(port);
  if (s.tcp && s.tcp->RawAddress() == addr) return false;
  closeAndReset(s.tcp);
  if (s.udp && s.udp->RawAddress() == addr) return false;
  closeAndReset(s.udp);
  if (!hasPort(addr)) return false;
  auto t = makeTcp(addr, tunnel);
  if (!t) {
    log::Errorln(fmt::runtime(errText), t.error().message());
    return true;
  }
  // Unlike the SOCKS pair, TCP is stored before UDP is tried. A UDP failure is logged but leaves
  // TCP serving, and the false result keeps settleTopLevel from queueing a retry.
  s.tcp = *t;
  auto u = tproxy::NewUDP(addr, tunnel);
  Error udpErr;
  if (!u) {
    udpErr = u.error();
    log::Warnln(fmt::runtime(udpWarn), udpErr.message());
  } else {
    s.udp = *u;
  }
  log::Infoln(fmt::runtime(okText), s.tcp->Address());
  if (udpErr) log::Errorln(fmt::runtime(errText), udpErr.message());
  return false;
}

}  // namespace

void ReCreateRedir(int port, constant::Tunnel& tunnel) {
  const bool failed = reCreateTransparent(
      redirSlot(), port, tunnel, [](const std::string& a, constant::Tunnel& t) { return redir::New(a, t); },
      "Start Redir server error: {}", "Failed to start Redir UDP Listener: {}", "Redirect proxy listening at: {}");
  settleTopLevel(TopLevel::Redir, port, tunnel, failed);
}

void ReCreateTProxy(int port, constant::Tunnel& tunnel) {
  const bool failed = reCreateTransparent(
      tproxySlot(), port, tunnel, [](const std::string& a, constant::Tunnel& t) { return tproxy::New(a, t); },
      "Start TProxy server error: {}", "Failed to start TProxy UDP Listener: {}", "TProxy server listening at: {}");
  settleTopLevel(TopLevel::TProxy, port, tunnel, failed);
}

namespace {

void reCreateTopLevel(TopLevel kind, int port, constant::Tunnel& tunnel) {
  switch (kind) {
    case TopLevel::HTTP: return ReCreateHTTP(port, tunnel);
    case TopLevel::Socks: return ReCreateSocks(port, tunnel);
    case TopLevel::Redir: return ReCreateRedir(port, tunnel);
    case TopLevel::TProxy: return ReCreateTProxy(port, tunnel);
    case TopLevel::Mixed: return ReCreateMixed(port, tunnel);
  }
}

// Say socks runs on 1 and mixed on 2, and the ports are swapped. ReCreateSocks(2) closes 1, fails
// because mixed still holds 2, and is queued here. ReCreateMixed(1) then closes 2 and binds 1; its
// own settle pass finds 2 free and makes socks there.
void settleTopLevel(TopLevel self, int port, constant::Tunnel& tunnel, bool failed) {
  auto& w = waiting();
  {
    std::lock_guard lk(w.mu);
    w.ports.erase(self);
  }
  // A start that failed for another reason, such as another process holding the port, is not
  // queued, since no move among these listeners would cure it.
  if (failed && heldByOther(self, currentAddr(port))) {
    std::lock_guard lk(w.mu);
    w.ports[self] = {port, &tunnel};
  }
  // A re-create made here settles again itself; each pass takes one waiting listener out first,
  // and one whose address is free cannot be put back, so this ends.
  for (;;) {
    std::optional<std::tuple<TopLevel, int, constant::Tunnel*>> ready;
    {
      // Slot locks are taken inside w.mu here, through heldByOther. Choosing and erasing under the
      // same lock keeps two threads from both picking the same waiting listener.
      std::lock_guard lk(w.mu);
      for (const auto& [kind, want] : w.ports) {
        // If two listeners wait for the same port, the earlier TopLevel value is found first. Once
        // it has bound the port, the other sees it held and stays queued.
        if (!heldByOther(kind, currentAddr(want.first))) {
          ready.emplace(kind, want.first, want.second);
          break;
        }
      }
      if (ready) w.ports.erase(std::get<0>(*ready));
    }
    if (!ready) return;
    // Runs with w.mu released, because the re-create calls settleTopLevel again and locks it
    // there.
    reCreateTopLevel(std::get<0>(*ready), std::get<1>(*ready), *std::get<2>(*ready));
  }
}

}  // namespace

// ---- port forwards ----

namespace {
// One forward on one network. The defaulted comparison covers all four fields, so changing any of
// them makes a different forward: the old one is closed and a new one opened.
struct addrProxy {
  std::string network, addr, target, proxy;
  auto operator<=>(const addrProxy&) const = default;
};
std::string keyOf(const addrProxy& a) { return fmt::format("{}/{}/{}", a.addr, a.target, a.proxy); }
addrProxy fromKey(std::string network, const std::string& key) {
  // addr/target/proxy: the address and target hold no "/".
  auto s1 = key.find('/');
  auto s2 = key.find('/', s1 + 1);
  return {std::move(network), key.substr(0, s1), key.substr(s1 + 1, s2 - s1 - 1), key.substr(s2 + 1)};
}
}  // namespace

void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::Tunnel& tunnel) {
  auto& f = forwarders();
  std::lock_guard lk(f.mu);
  // The running set is rebuilt from the map keys, so there is no second list to keep in step with
  // the maps.
  std::set<addrProxy> running;
  for (const auto& [k, v] : f.tcp) running.insert(fromKey("tcp", k));
  for (const auto& [k, v] : f.udp) running.insert(fromKey("udp", k));
  std::vector<addrProxy> wanted;
  for (const auto& t : tunnels) {
    // A tunnel that lists two networks becomes two independent records, so one can fail or be
    // removed while the other keeps running.
    for (const auto& n : t.Network) wanted.push_back({n, t.Address, t.Target, t.Proxy});
  }
  // The set serves the lookups below, while the vector keeps the configured order for starting.
  std::set<addrProxy> wantedSet(wanted.begin(), wanted.end());
  // Unwanted forwards are closed before new ones open, so a forward whose target or proxy changed
  // can take over the same local address.
  for (const auto& r : running) {
    if (wantedSet.contains(r)) continue;
    const std::string key = keyOf(r);
    if (r.network == "tcp") {
      if (auto it = f.tcp.find(key); it != f.tcp.end()) {
        (void)it->second->Close();
        f.tcp.erase(it);
      }
    } else if (auto it = f.udp.find(key); it != f.udp.end()) {
      (void)it->second->Close();
      f.udp.erase(it);
    }
  }
  for (const auto& w : wanted) {
    // The set dates from before the closes but still answers correctly here: whatever was closed
    // is not in wanted.
    if (running.contains(w)) continue;
    const std::string key = keyOf(w);
    if (w.network == "tcp") {
      auto l = tunnel::New(w.addr, w.target, w.proxy, tunnel);
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", w.target, l.error().message());
        // The failed forward stays out of the map, so the next patch sees it as not running and
        // tries again. The rest are still started.
        continue;
      }
      if (auto old = f.tcp.find(key); old != f.tcp.end()) (void)old->second->Close();
      f.tcp[key] = *l;
      log::Infoln("Tunnel(tcp/{}) proxy {} listening at: {}", w.target, w.proxy, (*l)->Address());
    } else {
      auto l = tunnel::NewUDP(w.addr, w.target, w.proxy, tunnel);
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", w.target, l.error().message());
        continue;
      }
      if (auto old = f.udp.find(key); old != f.udp.end()) (void)old->second->Close();
      f.udp[key] = *l;
      log::Infoln("Tunnel(udp/{}) proxy {} listening at: {}", w.target, w.proxy, (*l)->Address());
    }
  }
}

// ---- named entries ----

void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           constant::Tunnel& tunnel, bool dropOld) {
  auto& e = entries();
  std::lock_guard lk(e.mu);
  // Everything that goes away is closed before anything new listens: an entry renamed, or two
  // entries that trade ports, would otherwise find its address still held by the old entry and
  // fail, leaving the port served by nobody.
  std::vector<std::pair<std::string, constant::InboundListenerPtr>> toStart;
  for (const auto& [name, entry] : listeners) {
    if (auto it = e.running.find(name); it != e.running.end()) {
      const auto& oldCfg = it->second->Config();
      const auto& newCfg = entry->Config();
      // The kind is part of an entry's identity: a socks entry turned mixed is restarted.
      auto* oldKind = dynamic_cast<const inbound::Kinded*>(it->second.get());
      auto* newKind = dynamic_cast<const inbound::Kinded*>(entry.get());
      // An entry that is not Kinded, or that has no config, never counts as unchanged and is
      // restarted on each patch.
      const bool sameKind = oldKind && newKind && oldKind->Kind() == newKind->Kind();
      // The running object stays in the map and the newly given one is not started, so an
      // unchanged entry sees no interruption.
      if (sameKind && oldCfg && newCfg && oldCfg->Equal(*newCfg)) continue;
      (void)it->second->Close();
      e.running.erase(it);
    }
    toStart.emplace_back(name, entry);
  }
  // Without dropOld, running entries that the given map does not name are left alone, so a caller
  // can add or replace some without listing all. The iterator returned by erase keeps the loop
  // valid.
  if (dropOld) {
    for (auto it = e.running.begin(); it != e.running.end();) {
      if (listeners.contains(it->first)) {
        ++it;
        continue;
      }
      (void)it->second->Close();
      it = e.running.erase(it);
    }
  }
  for (const auto& [name, entry] : toStart) {
    if (auto r = entry->Listen(tunnel); !r) {
      log::Errorln("Listener {} listen err: {}", name, r.error().message());
      // Whatever this entry started before failing must not keep accepting without an owner.
      (void)entry->Close();
      continue;
    }
    e.running[name] = entry;
  }
}

// Copies the map under the lock, but the pointers are shared, so the caller sees the live entries
// themselves.
std::map<std::string, constant::InboundListenerPtr> RunningEntriesForTest() {
  std::lock_guard lk(entries().mu);
  return entries().running;
}

std::vector<std::string> RunningForwardersForTest() {
  std::lock_guard lk(forwarders().mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : forwarders().tcp) out.push_back("tcp:" + k);
  for (const auto& [k, v] : forwarders().udp) out.push_back("udp:" + k);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- TUN ----

namespace {
// runningSettings belongs to the live inbound and is cleared with it. lastApplied survives a close
// and records the latest request, even one that was disabled or failed to start.
struct TunSlot {
  std::mutex mu;
  std::shared_ptr<TunInbound> running;
  TunSettingsPtr runningSettings;
  TunSettingsPtr lastApplied;
  TunFactory factory;
};
TunSlot& tunSlot() {
  static TunSlot s;
  return s;
}
// The caller must hold s.mu. lastApplied is kept, but ReCreateTun also asks for a running inbound
// before its shortcut, so applying equal settings after a close starts it again.
void closeTun(TunSlot& s) {
  if (s.running) (void)s.running->Close();
  s.running.reset();
  s.runningSettings.reset();
}
}  // namespace

void SetTunFactory(TunFactory factory) {
  std::lock_guard lk(tunSlot().mu);
  tunSlot().factory = std::move(factory);
}

void ReCreateTun(const TunSettings& given, constant::Tunnel& tunnel) {
  // Sorting a clone leaves the caller's settings as they were, and gives Equal the same normal
  // order that lastApplied was stored in.
  auto settings = given.Clone();
  settings->Sort();
  auto& s = tunSlot();
  std::lock_guard lk(s.mu);
  // Equal settings on a live inbound lead to OnReload instead of a close and a restart, so the
  // adapter stays up across a configuration reload.
  if (s.running && s.lastApplied && settings->Equal(*s.lastApplied)) {
    s.running->OnReload();
  } else {
    closeTun(s);
    if (settings->Enabled()) {
      Result<std::shared_ptr<TunInbound>> made =
          s.factory ? s.factory(*settings, tunnel) : Fail("TUN inbound is not available in this build");
      if (!made) {
        log::Errorln("Start TUN listening error: {}", made.error().message());
        // A failed start is recorded as disabled, so lastApplied does not claim an inbound that is
        // not there. The next apply is not held back by it.
        settings->SetEnabled(false);
      } else {
        s.running = *made;
        s.runningSettings = settings;
        log::Infoln("[TUN] Tun adapter listening at: {}", s.running->Address());
      }
    }
  }
  s.lastApplied = settings;
}

// ---- protocol-server slots ----

namespace {

template <typename Record>
struct ServerSlot {
  std::mutex mu;
  ProtocolServerPtr running;
  Record runningConf;  // the record the running server was made with
  ServerFactory<Record> factory;
};
ServerSlot<config::ShadowsocksServer>& ssSlot() {
  static ServerSlot<config::ShadowsocksServer> s;
  return s;
}
ServerSlot<config::VmessServer>& vmessSlot() {
  static ServerSlot<config::VmessServer> s;
  return s;
}
ServerSlot<config::TuicServer>& tuicSlot() {
  static ServerSlot<config::TuicServer> s;
  return s;
}
std::mutex& lastTuicMu() {
  static std::mutex mu;
  return mu;
}
config::TuicServer& lastTuic() {
  static config::TuicServer t;
  return t;
}

// Follows the URL scheme rule: a letter first, then letters, digits, "+", "-" or ".". The casts
// matter because the cctype functions have undefined behaviour for negative char values.
bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

Result<std::string> unescape(std::string_view in) {
  // The user information is a credential: the bad escape is described by its length only.
  PercentError err;
  auto out = PercentDecode(in, {}, &err);
  if (!out) return Failf("invalid URL escape (length {})", err.length);
  return std::move(*out);
}

Result<ServerURL> parseServerURL(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Failf("parse \"{}\": missing protocol scheme", text);
  for (size_t i = 0; i < sep; ++i) {
    if (!schemeChar(text[i], i == 0)) return Failf("parse \"{}\": first path segment in URL cannot contain colon", text);
  }
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  ServerURL u;
  std::string_view host = authority;
  // The last "@" ends the user information and the first ":" inside it ends the name, so a
  // password may hold both unescaped: "m:a:b@c@host:1" gives user "m" and password "a:b@c".
  // Without a colon the password is empty.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host = authority.substr(at + 1);
    std::string_view user = info, pass;
    if (size_t c = info.find(':'); c != std::string_view::npos) {
      user = info.substr(0, c);
      pass = info.substr(c + 1);
    }
    auto du = unescape(user);
    if (!du) return Fail(du.error());
    // Decoding comes after the split, so an escaped colon or "@" cannot shift the boundaries.
    auto dp = unescape(pass);
    if (!dp) return Fail(dp.error());
    u.Username = std::move(*du);
    u.Password = std::move(*dp);
  }
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Failf("parse \"{}\": invalid character in host name", text);
  }
  // A port, when written, is digits only.
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  // A colon starts a port only after any closing bracket. In "[::1]" the last colon lies inside
  // the brackets, so nothing is checked; in "[::1]:443" the digits are. An empty port passes.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    for (char c : host.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return Failf("parse \"{}\": invalid port", text);
    }
  }
  u.Host = std::string(host);
  return u;
}

template <typename Record>
Result<ProtocolServerPtr> startServer(ServerSlot<Record>& s, const char* kind, const Record& r, constant::Tunnel& t) {
  if (!s.factory) return Failf("{} inbound server is not available in this build", kind);
  auto made = s.factory(r, t);
  if (!made) return Fail(made.error());
  // A factory may report success and still give a null pointer. That is treated like a missing
  // factory, so a successful result here always holds a server.
  if (!*made) return Failf("{} inbound server is not available in this build", kind);
  return *made;
}

// Keeps a running server whose record has the same text, else replaces it; a record without
// Enable stops there.
template <typename Record>
void reCreateServer(ServerSlot<Record>& s, const Record& want, constant::Tunnel& tunnel, const char* kind,
                    const char* errText, const char* okText) {
  std::lock_guard lk(s.mu);
  if (s.running) {
    // Only a running server takes this shortcut, so a record whose start failed is tried again
    // when it is applied a second time.
    if (s.runningConf.String() == want.String()) return;
    closeAndReset(s.running);
    s.runningConf = Record{};
  }
  if (!want.Enable) return;
  auto made = startServer(s, kind, want, tunnel);
  if (!made) {
    log::Errorln(fmt::runtime(errText), made.error().message());
    return;
  }
  // The record is stored only once the server exists, so runningConf never describes one that
  // failed to start.
  s.running = std::move(*made);
  s.runningConf = want;
  for (const auto& a : s.running->AddrList()) log::Infoln(fmt::runtime(okText), a);
}

}  // namespace

// Takes effect at the next start; a server already running is kept. The same holds for the two
// setters below.
void SetShadowsocksServerFactory(ServerFactory<config::ShadowsocksServer> f) {
  std::lock_guard lk(ssSlot().mu);
  ssSlot().factory = std::move(f);
}
void SetVmessServerFactory(ServerFactory<config::VmessServer> f) {
  std::lock_guard lk(vmessSlot().mu);
  vmessSlot().factory = std::move(f);
}
void SetTuicServerFactory(ServerFactory<config::TuicServer> f) {
  std::lock_guard lk(tuicSlot().mu);
  tuicSlot().factory = std::move(f);
}

Result<ServerURL> ParseSSURL(std::string_view text) { return parseServerURL(text); }
Result<ServerURL> ParseVmessURL(std::string_view text) { return parseServerURL(text); }

void ReCreateShadowSocks(const std::string& shadowSocksConfig, constant::Tunnel& tunnel) {
  config::ShadowsocksServer want;
  // An empty text has no "://" and does not parse, so want keeps its default values and is still
  // passed to reCreateServer.
  if (auto u = ParseSSURL(shadowSocksConfig)) {
    want.Enable = !shadowSocksConfig.empty();
    want.Listen = u->Host;
    want.Password = u->Password;
    want.Cipher = u->Username;
    want.Udp = true;
  }
  reCreateServer(ssSlot(), want, tunnel, "shadowsocks", "Start ShadowSocks server error: {}",
                 "ShadowSocks proxy listening at: {}");
}

void ReCreateVmess(const std::string& vmessConfig, constant::Tunnel& tunnel) {
  config::VmessServer want;
  if (auto u = ParseVmessURL(vmessConfig)) {
    want.Enable = !vmessConfig.empty();
    want.Listen = u->Host;
    want.Users = {config::VmessUser{u->Username, u->Password, 1}};
  }
  reCreateServer(vmessSlot(), want, tunnel, "vmess", "Start Vmess server error: {}", "Vmess proxy listening at: {}");
}

void ReCreateTuic(config::TuicServer tuicConf, constant::Tunnel& tunnel) {
  reCreateServer(tuicSlot(), tuicConf, tunnel, "tuic", "Start Tuic server error: {}", "Tuic proxy listening at: {}");
  // The slot's lock was released when reCreateServer returned, so the two are not nested. The
  // request is remembered even if it was disabled or its start failed.
  std::lock_guard lk(lastTuicMu());
  lastTuic() = std::move(tuicConf);
}

config::TuicServer LastTuicConf() {
  std::lock_guard lk(lastTuicMu());
  return lastTuic();
}

config::TuicServer GetTuicConf() {
  auto& s = tuicSlot();
  return s.running ? s.runningConf : config::TuicServer{};
}

TunSettingsPtr GetTunConf() {
  auto& s = tunSlot();
  return s.running ? s.runningSettings : s.lastApplied;
}

// Under the slot's lock: the end of the process closes the TUN inbound while a "shutdown" may
// be closing it too.
void Cleanup() {
  std::lock_guard lk(tunSlot().mu);
  closeTun(tunSlot());
}

void StopListener() {
  {
    // The queue is emptied before the slots are closed; otherwise a settle pass on another thread
    // could give a freed address to a waiting listener.
    std::lock_guard lk(waiting().mu);
    waiting().ports.clear();
  }
  // Each slot under its own lock: an apply or a read of the ports may run on another thread.
  auto closePair = [](auto& slot) {
    std::lock_guard lk(slot.mu);
    closeAndReset(slot.tcp);
    if constexpr (requires { slot.udp; }) closeAndReset(slot.udp);
  };
  closePair(socksSlot());
  closePair(httpSlot());
  closePair(redirSlot());
  closePair(tproxySlot());
  closePair(mixedSlot());
  {
    std::lock_guard lk(tunSlot().mu);
    closeTun(tunSlot());
  }
  auto closeServer = [](auto& slot) {
    std::lock_guard lk(slot.mu);
    closeAndReset(slot.running);
    // The factory stays in place, so a later re-create can start the server again.
    slot.runningConf = {};
  };
  closeServer(ssSlot());
  closeServer(vmessSlot());
  closeServer(tuicSlot());
}

nlohmann::ordered_json Ports::ToJSON() const {
  // ordered_json keeps the keys in the order written here.
  return {{"port", Port},           {"socks-port", SocksPort},         {"redir-port", RedirPort},
          {"tproxy-port", TProxyPort}, {"mixed-port", MixedPort},      {"ss-config", ShadowSocksConfig},
          {"vmess-config", VmessConfig}};
}

// Each slot is locked separately, so during an apply the result can mix ports from before and
// after it.
Ports GetPorts() {
  // The running listener of a slot, read under the slot's lock: a re-create may replace it.
  auto portIn = [](auto& slot) {
    // The pointer is copied under the lock and used after it is released. The copy keeps the
    // listener alive if a re-create replaces it meanwhile.
    auto l = [&slot] {
      std::lock_guard lk(slot.mu);
      return slot.tcp;
    }();
    return l ? portOf(l->Address()) : 0;
  };
  // The text is built while the lock is held, because reCreateServer overwrites runningConf in
  // place.
  auto confIn = [](auto& slot) {
    std::lock_guard lk(slot.mu);
    return slot.running ? slot.runningConf.String() : std::string();
  };
  Ports p;
  p.Port = portIn(httpSlot());
  p.SocksPort = portIn(socksSlot());
  p.RedirPort = portIn(redirSlot());
  p.TProxyPort = portIn(tproxySlot());
  p.MixedPort = portIn(mixedSlot());
  p.ShadowSocksConfig = confIn(ssSlot());
  p.VmessConfig = confIn(vmessSlot());
  return p;
}

}  // namespace lunvo::listener
