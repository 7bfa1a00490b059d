// The TUN inbound as the engine runs it, for the network-namespace test: the real dispatcher
// (every connection DIRECT), the engine's DNS service in fake-IP mode over one upstream, and
// the TUN inbound with auto-route and auto-detect-interface. Started inside the client
// namespace; prints "ready <address text>" once up, one "[track] ..." line per stream or
// datagram handed to the dispatcher, and "closed" after SIGTERM has closed the inbound.
//
//   lunvo_tun_netns_runner <upstream ip:port> <mtu> [disable-icmp-forwarding] [gso]
//                          [stack=system|gvisor|mixed] [entry] [no-inet6] [strict-route]
//                          [endpoint-independent-nat] [loopback=<ip>] [route-address=<prefix>]
//                          [udp-timeout=<seconds>] [route-exclude=<prefix>] [exclude-uid-range=<a:b>] [exclude-dst-port-range=<a:b>]
//                          [no-auto-detect-interface] [interface-name=<name>] [include-uid=<uid>]

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "component/dialer/dialer.h"
#include "component/fakeip/pool.h"
#include "component/resolver/resolver.h"
#include "dns/config.h"
#include "dns/enhancer.h"
#include "dns/service.h"
#include "listener/testing/listener_testing.h"
#include "listener/manager/manager.h"
#include "listener/tun/listener.h"
#include "listener/tun/slot.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

using namespace lunvo;

namespace {

std::mutex outMu;
// Text and newline go out in one call under the lock, since main and the dispatcher calls can run
// on different threads and their lines must not mix. The flush matters when stdout is a pipe,
// where stdio would otherwise hold lines back from a reader waiting for "ready".
void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Lets the enhancer use a component pool through the dns interface by forwarding lookups and
// address questions to the shared pool. StoreState and CloneFrom do nothing, so no mapping is
// saved or taken over from another pool by way of this class.
class PoolAdapter final : public dns::FakeIPPool {
public:
  explicit PoolAdapter(std::shared_ptr<component::fakeip::Pool> p) : p_(std::move(p)) {}
  IpAddr Lookup(std::string_view host) override { return p_->Lookup(host); }
  std::optional<std::string> LookBack(const IpAddr& ip) override { return p_->LookBack(ip); }
  IpAddr Gateway() const override { return p_->Gateway(); }
  IpAddr Broadcast() const override { return p_->Broadcast(); }
  Prefix IPNet() const override { return p_->IPNet(); }
  Result<void> FlushFakeIP() override { return p_->FlushFakeIP(); }
  void StoreState() override {}
  void CloneFrom(dns::FakeIPPool&) override {}

private:
  std::shared_ptr<component::fakeip::Pool> p_;
};

// Reports what reaches the dispatcher, then hands it on.
class Tracking final : public constant::Tunnel {
public:
  explicit Tracking(std::shared_ptr<constant::Tunnel> inner) : inner_(std::move(inner)) {}
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr m) override {
    // The line is built before m is moved on, as m must not be read after the hand-over.
    say(fmt::format("[track] tcp {} {}:{} host={}", m->InName, m->DstIP.String(), m->DstPort, m->Host));
    inner_->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    say(fmt::format("[track] udp {} {}:{} host={}", m->InName, m->DstIP.String(), m->DstPort, m->Host));
    inner_->HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTable& NatTable() override { return inner_->NatTable(); }

private:
  std::shared_ptr<constant::Tunnel> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <upstream ip:port> <mtu> [disable-icmp-forwarding] [gso]\n", argv[0]);
    return 64;
  }
  // SIGTERM is taken with sigwait below; every thread started from here inherits the mask.
  sigset_t set;
  // Both signals are blocked before anything else runs: one that reached a thread without the mask
  // would end the process by its default action, and "closed" would not be printed.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Only the presence of the variable counts; set to an empty value it still turns debug output
  // on.
  log::SetLevel(std::getenv("LUNVO_RUNNER_DEBUG") ? log::LogLevel::Debug : log::LogLevel::Info);
  listener::testing::ScopedDirect direct;

  dns::Config dc;
  dns::NameServer upstream;
  upstream.Addr = argv[1];
  dc.Main = {upstream};
  dc.IPv6 = true;
  component::resolver::SetDisableIPv6(false);
  auto resolver = dns::NewResolver(dc).Main;
  component::fakeip::Options po;
  po.IPNet = *Prefix::Parse("198.18.0.1/16");
  po.Size = 1000;
  auto pool = component::fakeip::Pool::New(po);
  if (!pool) {
    say("error: " + pool.error().message());
    return 1;
  }
  auto enhancer = dns::NewEnhancer(false, constant::DNSMode::FakeIP, std::make_shared<PoolAdapter>(*pool), nullptr,
                                   nullptr, 1, false);
  // One resolver fills all three roles, so direct and proxy-server lookups use the same single
  // upstream. These process-wide settings are in place before the inbound is made, because
  // hijacked queries are answered through them.
  component::resolver::SetDefaultResolver(resolver);
  component::resolver::SetDirectResolver(resolver);
  component::resolver::SetProxyServerResolver(resolver);
  component::resolver::SetDefaultEnhancer(enhancer);
  component::resolver::SetDefaultService(dns::NewService(dns::NewHandler(resolver, enhancer)));

  listener::config::Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::System;
  t.AutoRoute = true;
  t.AutoDetectInterface = true;
  t.Inet4Address = {*Prefix::Parse("198.18.0.1/30")};
  t.Inet6Address = {*Prefix::Parse("fdfe:dcba:9876::1/126")};
  t.DNSHijack = {"0.0.0.0:53"};
  t.MTU = static_cast<uint32_t>(std::stoul(argv[2]));
  // Flags may come in any order, and an unknown one passes through without effect. Repeated list
  // flags such as route-exclude= add up, while for a single value such as udp-timeout= the last
  // one wins.
  for (int i = 3; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "disable-icmp-forwarding") t.DisableICMPForwarding = true;
    if (flag == "gso") t.GSO = true;
    // Gives what follows the key: "udp-timeout=30" with key "udp-timeout=" yields "30". A flag
    // that ends at the equals sign yields an empty string, which still counts as present.
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (flag.starts_with(key)) return flag.substr(key.size());
      return std::nullopt;
    };
    if (auto v = value("stack=")) {
      t.Stack = *v == "gvisor" ? constant::TUNStack::GVisor
                : *v == "mixed" ? constant::TUNStack::Mixed
                                : constant::TUNStack::System;
    }
    if (auto v = value("route-exclude=")) t.RouteExcludeAddress.push_back(*Prefix::Parse(*v));
    if (auto v = value("route-address=")) t.RouteAddress.push_back(*Prefix::Parse(*v));
    if (auto v = value("loopback=")) t.LoopbackAddress.push_back(*IpAddr::Parse(*v));
    if (auto v = value("udp-timeout=")) t.UDPTimeout = std::stoll(*v);
    if (flag == "no-inet6") t.Inet6Address.clear();
    if (flag == "strict-route") t.StrictRoute = true;
    if (flag == "endpoint-independent-nat") t.EndpointIndependentNat = true;
    if (auto v = value("exclude-uid-range=")) t.ExcludeUIDRange.push_back(*v);
    if (auto v = value("exclude-dst-port-range=")) t.ExcludeDstPortRange.push_back(*v);
    if (auto v = value("include-uid=")) t.IncludeUID.push_back(static_cast<uint32_t>(std::stoul(*v)));
    if (flag == "no-auto-detect-interface") t.AutoDetectInterface = false;
    // The engine-wide outgoing interface, as the "interface-name" setting sets it.
    if (auto v = value("interface-name=")) component::dialer::GlobalInterfaceName().Store(*v);
  }
  // The inbound gets this object by reference, so it has to outlive the inbound; once "ready" is
  // printed it does, as main then ends with _Exit and not with a return.
  Tracking tracking(tunnel::DefaultTunnel());
  bool asEntry = false;
  for (int i = 3; i < argc; ++i) asEntry = asEntry || std::string_view(argv[i]) == "entry";
  if (asEntry) {
    // The same inbound as a "tun" entry of the listeners list.
    listener::tun::RegisterTun();
    // Doubled braces are fmt's escape for literal ones. Only the stack and the MTU are carried
    // over from t; the other entry options are fixed in the text, though interface-name= still
    // applies since it was stored globally above.
    const std::string yaml = fmt::format(
        "{{name: tun-entry, type: tun, stack: {}, auto-route: true, auto-detect-interface: true, mtu: {},"
        " inet4-address: [198.18.0.1/30], inet6-address: ['fdfe:dcba:9876::1/126'], dns-hijack: ['any:53']}}",
        constant::MarshalText(t.Stack), t.MTU);
    auto entry = listener::ParseListener(YAML::Load(yaml));
    if (!entry) {
      say("error: " + entry.error().message());
      return 1;
    }
    if (auto r = (*entry)->Listen(tracking); !r) {
      say("error: " + r.error().message());
      return 1;
    }
    say("ready " + (*entry)->Address());
    int sig = 0;
    // A signal that arrived during start-up is still pending, so sigwait then returns at once and
    // the inbound is closed in the normal way.
    sigwait(&set, &sig);
    auto closed = (*entry)->Close();
    say(closed ? "closed" : "close error: " + closed.error().message());
    // _Exit runs no destructors and flushes no stdio buffer, so output has to be written out
    // first. The exit status tells the cases apart: 0 closed, 2 failed to close, 1 failed to
    // start, 64 wrong usage.
    std::fflush(stdout);
    std::_Exit(closed ? 0 : 2);
  }
  auto l = listener::tun::New(t, tracking);
  if (!l) {
    say("error: " + l.error().message());
    return 1;
  }
  say("ready " + (*l)->Address());

  int sig = 0;
  sigwait(&set, &sig);
  auto closed = (*l)->Close();
  say(closed ? "closed" : "close error: " + closed.error().message());
  std::fflush(stdout);
  // The runtime's threads are left to the exit.
  std::_Exit(closed ? 0 : 2);
}
