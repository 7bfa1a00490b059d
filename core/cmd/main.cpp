// LunvoCore: dials back to the application and serves its commands over that one connection.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <functional>
#include <memory>

#include "cmd/channel.h"
#include "cmd/ending.h"
#include "cmd/fd_limit.h"
#include "cmd/server.h"
#include "adapter/outbound/layer3/layer3.h"
#include "adapter/outbound/protocols/protocols.h"
#include "adapter/outbound/tailscale/tailscale.h"
#include "component/geodata/geodata.h"
#include "config/dns_section.h"
#include "dns/config.h"
#include "dns/nameserver_parser.h"
#include "dns/resolver.h"
#include "dns/upstreams.h"
#include "hub/executor.h"
#include "hub/route/route.h"
#include "listener/servers/servers.h"
#include "listener/tun/slot.h"

namespace {

using namespace std::chrono_literals;

// The uid the control socket's peer must run as; the helper sets it when it starts the core.
constexpr const char* kPeerUidVariable = "LUNVO_CONTROL_PEER_UID";
// How long the end of the process waits for the TUN inbound to take back its routes and rules.
constexpr auto kCleanUpLimit = 3s;

// A tailscale proxy's DNS transport as an upstream of the DNS layer.
class TailnetDnsClient final : public lunvo::dns::DnsClient {
public:
  explicit TailnetDnsClient(lunvo::adapter::outbound::tailscale::DnsTransport t) : t_(std::move(t)) {}
  lunvo::Task<lunvo::Result<lunvo::dns::MsgPtr>> ExchangeContext(lunvo::Context ctx, lunvo::dns::MsgPtr query) override {
    return t_.Exchange(std::move(ctx), std::move(query));
  }
  std::string Address() const override { return t_.Address; }
  void ResetConnection() override {}

private:
  lunvo::adapter::outbound::tailscale::DnsTransport t_;
};

// Serves the channel on the awaiting coroutine's executor (the control executor) until the
// application closes it (0) or a termination signal comes (its number).
lunvo::Task<int> serveUntilEnd(int fd, std::shared_ptr<lunvo::cmd::CommandServer> server, boost::asio::signal_set* signals) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::function<lunvo::Task<bool>(std::string)> onLine = [server](std::string line) {
    return server->HandleLineAsync(std::move(line));
  };
  auto channel = lunvo::cmd::ReadLinesAsync(fd, std::move(onLine));
  if (!signals) {
    co_await std::move(channel);
    co_return 0;
  }
  auto signal = lunvo::cmd::NextTerminationSignal(*signals);
  auto first = co_await (std::move(channel) || std::move(signal));
  if (first.index() == 0) co_return 0;
  co_return std::get<1>(first);
}

[[noreturn]] void refuse(const std::string& message) {
  std::cerr << message << std::endl;
  std::fflush(nullptr);
  ::_exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lunvo;
  if (argc < 2) {
    std::cout << "Arguments error" << std::endl;
    return 1;
  }
  // A reply written after the application closed its end must fail, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto lim = cmd::RaiseOpenFileLimit(); !lim) std::cerr << "raise the open-file limit: " << lim.error().message() << std::endl;
  const std::string target = argv[1];
  std::optional<uid_t> peerUid;
  if (const char* want = std::getenv(kPeerUidVariable)) {
    auto uid = cmd::ParseUid(want);
    if (!uid) refuse(std::string(kPeerUidVariable) + ": " + uid.error().message());
    if (cmd::IsDecimalInteger(target)) {
      refuse(std::string("dial ") + target + ": with " + kPeerUidVariable + " set, only a Unix socket path is accepted");
    }
    peerUid = *uid;
  }
  auto engine = hub::NewRealEngine();
  config::SetGeneralControl(hub::executor::NewGeneralControl(engine));
  hub::route::Install(engine);
  adapter::outbound::RegisterProtocols();
  listener::tun::RegisterTun();
  listener::servers::RegisterServers();
  config::RegisterNameServerParser();
  // Layer-3 adapters with DNS through their tunnel read their "dns" list with the profile's
  // nameserver grammar, and every nameserver of it goes out through the adapter.
  adapter::outbound::layer3::SetOwnResolverBuilder(
      [](const std::vector<std::string>& servers, constant::ProxyAdapterPtr via,
         bool ipv6) -> Result<component::resolver::ResolverPtr> {
        auto list = dns::ParseNameServers(servers);
        if (!list) return Fail(list.error());
        for (auto& ns : *list) ns.ProxyAdapter = via;
        dns::Config cfg;
        cfg.Main = std::move(*list);
        cfg.IPv6 = ipv6;
        return component::resolver::ResolverPtr(dns::NewResolver(cfg).Main);
      });
  // A tailscale proxy resolves through its tailnet (a resolver with that one upstream, IPv6
  // answers on, the default cache), and nameservers written tailscale://<name> reach it.
  adapter::outbound::tailscale::SetDnsBinder([](const adapter::outbound::tailscale::DnsTransport& t) {
    auto client = std::make_shared<TailnetDnsClient>(t);
    dns::Resolver::Options o;
    o.ipv6 = true;
    o.main = {client};
    o.cache = dns::NewCache("", 0);
    return adapter::outbound::tailscale::DnsBinding{std::make_shared<dns::Resolver>(std::move(o)),
                                                     dns::RegisterTailscaleDnsClient(t.Name, client)};
  });
  component::geodata::InstallGeoData();
  auto& runtime = DefaultRuntime();
  auto server = std::make_shared<cmd::CommandServer>(engine, runtime.executor());
  server->InstallHooks();

  // However the process ends, the TUN inbound first takes back what it added to the machine
  // (routes, rules, the adapter); a clean-up that hangs does not keep the process alive. Only
  // this thread ends the process; the signals caught meanwhile are ignored.
  auto end = [&](int signal) {
    // Requests still at work are not waited for.
    server->SetWriter(nullptr);
    cmd::RunWithin(runtime.blocking(), [engine] { engine->StopListener(); }, kCleanUpLimit);
    std::fflush(nullptr);
    if (signal != 0) cmd::DieOf(signal);
    ::_exit(0);
  };
  auto signals = cmd::CatchTerminationSignals(runtime.control());
  if (!signals) std::cerr << signals.error().message() << std::endl;

  auto fd = cmd::Dial(target);
  if (!fd) refuse(fd.error().message());
  if (peerUid) {
    if (auto r = cmd::CheckPeerUid(*fd, *peerUid); !r) refuse("dial unix " + target + ": " + r.error().message());
  }
  const int writeFd = ::dup(*fd);
  auto sink = std::make_shared<cmd::LineSink>(runtime.executor(), writeFd);
  server->SetWriter([sink](std::string line, cmd::LineKind kind) { sink->Write(std::move(line), kind); });

  const int signal = RunSync(runtime.control(), serveUntilEnd(*fd, server, signals ? signals->get() : nullptr));
  if (signal == 0) {
    ::shutdown(*fd, SHUT_RDWR);
    ::close(*fd);
  }
  end(signal);
}
