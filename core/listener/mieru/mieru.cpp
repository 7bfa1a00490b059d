#include "listener/mieru/mieru.h"

#include "adapter/inbound/listen.h"
#include "common/utils/ranges.h"
#include "listener/kit/drain.h"
#include "listener/kit/kit.h"
#include "listener/mieru/handle.h"
#include "log/log.h"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc) and its matching frame delete as
// a mismatched pair for some of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::listener::mieru {

namespace mi = transport::mieru;

namespace {

// The shared state of the accept task: the tunnel outlives every listener.
Task<void> acceptRequests(std::shared_ptr<mi::Server> server, constant::Tunnel* tunnel,
                          adapter::inbound::Additions additions) {
  kit::ErrorBackoff backoff;
  for (;;) {
    auto a = co_await server->Accept();
    if (!a) {
      // A failed Accept on a stopped server is the normal end. On a running one the task waits and
      // tries again, so an error that repeats does not spin the loop.
      if (!server->IsRunning()) co_return;
      co_await Sleep(backoff.Next());
      continue;
    }
    backoff.Reset();
    // Fetched first, because the order in which call arguments are evaluated is unspecified and
    // a->conn is moved from in the call below. That call copies additions, as later requests need
    // them too.
    auto ex = a->conn->GetExecutor();
    asio::co_spawn(ex, Handle(std::move(a->conn), *tunnel, std::move(a->request), additions), logOnError);
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(mi::ServerConfig cfg, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  if (!cfg.listen) {
    cfg.listen = [](std::string network, std::string address) {
      return adapter::inbound::Listen(DefaultRuntime().executor(), Context::Background(), network, address);
    };
  }
  if (!cfg.listen_packet) {
    cfg.listen_packet = [](std::string network, std::string address) -> Result<NetPacketConnPtr> {
      auto pc = adapter::inbound::ListenPacket(DefaultRuntime().executor(), Context::Background(), network, address);
      if (!pc) return Fail(pc.error());
      return NetPacketConnPtr(std::move(*pc));
    };
  }
  // Set over whatever cfg held, unlike the hooks around it, which are filled in only when empty.
  cfg.handshake_timeout = kit::HandshakeTimeout();
  if (!cfg.refused) cfg.refused = [](NetConnPtr c) { return kit::DrainAfterFailedAuth(std::move(c)); };
  auto server = mi::Server::Make();
  if (auto s = server->Store(std::move(cfg)); !s) return Fail(Errorf("failed to store mieru server config: %w", s.error()));
  // Start closes every socket it opened when one port fails, so a failed New holds none.
  if (auto s = server->Start(); !s) return Fail(Errorf("failed to start mieru server: %w", s.error()));
  // The constructor is private, so make_shared cannot reach it.
  auto self = std::shared_ptr<Listener>(new Listener());
  self->server_ = server;
  // Started only once the server runs; any earlier, a failed Accept could find it not running and
  // end the task for good.
  asio::co_spawn(DefaultRuntime().executor(), acceptRequests(server, &tunnel, std::move(additions)), logOnError);
  return self;
}

Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  // A second Close, such as the destructor's after an explicit one, finds the server stopped and
  // succeeds.
  if (!server_ || !server_->IsRunning()) return {};
  return server_->Stop();
}

Result<mi::ServerConfig> ServerConfigOf(const inbound::MieruOption& o) {
  mi::ServerConfig c;
  auto ports = common::utils::NewUnsignedRanges<uint16_t>(o.Port);
  if (!ports) return Fail(ports.error());
  if (ports->empty()) return Fail("port is not set");
  // Any text but exactly UDP means TCP here.
  const auto protocol = o.Transport == "UDP" ? mi::TransportProtocol::UDP : mi::TransportProtocol::TCP;
  for (const auto& r : *ports) {
    mi::PortBinding b;
    b.protocol = protocol;
    // The port list 8000,8010-8020 gives two bindings: port 8000 alone, then port_range
    // "8010-8020" with port left unset.
    if (r.Start() == r.End()) {
      b.port = r.Start();
    } else {
      b.port_range = fmt::format("{}-{}", r.Start(), r.End());
    }
    c.port_bindings.push_back(std::move(b));
  }
  for (const auto& [name, password] : o.Users) c.users.push_back({name, password});
  if (!o.TrafficPattern.empty()) {
    auto p = mi::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Fail(p.error());
    c.traffic_pattern = std::move(*p);
  }
  if (o.UserHintIsMandatory) c.user_hint_is_mandatory = true;
  // Every port binds the entry's listen address (all IPv4 addresses when it has none).
  c.bind_host = o.Listen;
  return c;
}

namespace {

Result<inbound::RunningServerPtr> runMieru(const inbound::ServerStart& start) {
  const auto* o = inbound::OptionOf<inbound::MieruOption>(start);
  if (!o) return Fail("mieru: wrong option record");
  auto cfg = ServerConfigOf(*o);
  if (!cfg) return Fail(Errorf("failed to build mieru server config: %w", cfg.error()));
  auto l = Listener::New(std::move(*cfg), start.tunnel, start.additions);
  if (!l) return Fail(l.error());
  // The Base made here serves only the log line: the server already runs, so a failure leaves the
  // logged address blank and nothing more.
  inbound::MieruOption copy = *o;
  auto base = inbound::Base::New(copy);
  log::Infoln("Mieru[{}] proxy listening at: {}", start.name, base ? base->RawAddress() : std::string());
  return inbound::RunningServerPtr(std::move(*l));
}

}  // namespace

inbound::ServerRegistration Server() { return {.kind = "mieru", .run = &runMieru}; }
void Register() { (void)inbound::RegisterServer(Server()); }

}  // namespace lunvo::listener::mieru
