/*
 * Runs a multi-port proxy server from a stored configuration. Store validates and keeps the
 * configuration, and Start opens its ports and spawns one accept loop per stream listener and one
 * serving coroutine per packet socket. A stream goes from its loop through handshake, which
 * authenticates it, into one bounded queue that UDP sessions also enter and Accept drains. The
 * coroutines own shared copies of the users, queue, stop flag and replay filter instead of a
 * pointer to the server, so Stop can swap the server's state out while they finish.
 */
#include "transport/mieru/server.h"

#include "transport/mieru/udp.h"


namespace lunvo::transport::mieru {

namespace {

// Once this many accepted requests wait for Accept, further handshakes suspend in enqueue, so a
// slow consumer holds new sessions back instead of growing memory.
constexpr size_t kQueueCapacity = 64;

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port: "::1" and 443 give "[::1]:443". The host must come without brackets, or they would be
// doubled.
std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

Task<void> AcceptLoop(std::shared_ptr<NetListener> ln, std::function<bool()> closed, std::function<void(NetConnPtr)> serve) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto conn = co_await ln->Accept();
    if (!conn) {
      // Stop sets the flag before it closes the listener, so the loop ends even when the close
      // surfaces as some other accept error.
      if (closed() || conn.error().Is(errors::NetClosed())) co_return;
      // Successive failures wait 5, 10, 20 and so on to 640 ms; the next doubling, 1280, is capped
      // at 1000.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      co_await Sleep(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    // Runs inline, so serve must return quickly or this port accepts nothing meanwhile.
    serve(std::move(*conn));
  }
}

std::shared_ptr<Server> Server::Make() { return std::shared_ptr<Server>(new Server()); }

// Everything is checked before the lock is taken and the old value replaced, so a refused
// configuration leaves the stored one intact. A running server is not affected: Start took what it
// needs, and the new values apply from the next Start.
Result<void> Server::Store(ServerConfig c) {
  if (c.users.empty()) return Fail("server config has no user");
  for (const auto& u : c.users) {
    if (u.name.empty()) return Fail("user name is empty");
    if (u.password.empty()) return Fail("password is empty");
  }
  if (c.port_bindings.empty()) return Fail("server config has no port binding");
  for (const auto& b : c.port_bindings) {
    if (b.protocol != TransportProtocol::TCP && b.protocol != TransportProtocol::UDP)
      return Fail("invalid transport protocol");
    // A range takes precedence: when one is given, port is neither checked here nor used by Start.
    if (!b.port_range.empty()) {
      if (auto r = ParsePortRange(b.port_range); !r) return Fail(r.error());
    } else if (!b.port || *b.port < 0 || *b.port > 65535) {
      // A missing port is reported as -1.
      return Failf("port {} is out of range", b.port.value_or(-1));
    }
  }
  std::lock_guard lk(mu_);
  config_ = std::move(c);
  return {};
}

Result<ServerConfig> Server::Load() const {
  std::lock_guard lk(mu_);
  if (!config_) return Fail("no server config is stored");
  return *config_;
}

bool Server::IsRunning() const {
  std::lock_guard lk(mu_);
  return !listeners_.empty() || !packetConns_.empty();
}

std::vector<std::string> Server::AddrList() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& l : listeners_) out.push_back(l->ListenAddr().String());
  for (const auto& p : packetConns_) out.push_back(p->LocalAddr().String());
  return out;
}

// Holds the lock throughout, so a concurrent Stop or Start sees either no port or the whole set.
// Coroutines are spawned and members set after the last port has opened, which leaves closing the
// local sockets as the whole rollback.
Result<void> Server::Start() {
  std::lock_guard lk(mu_);
  if (!listeners_.empty() || !packetConns_.empty()) return Fail("server is already running");
  if (!config_) return Fail("no server config is stored");
  if (!config_->listen) return Fail("no listener factory");
  if (!config_->listen_packet) return Fail("no packet listener factory");
  // Passwords are hashed once here. The list is shared because a handshake may still be reading it
  // after Stop or a later Start.
  auto users = std::make_shared<std::vector<ServerUser>>();
  for (const auto& u : config_->users) users->push_back({u.name, HashPassword(u.name, u.password)});
  const bool hintMandatory = config_->user_hint_is_mandatory.value_or(false);
  const auto timeout = config_->handshake_timeout;
  const std::string host = config_->bind_host.empty() ? "0.0.0.0" : config_->bind_host;
  std::vector<std::shared_ptr<NetListener>> opened;
  std::vector<std::shared_ptr<NetPacketConn>> openedPackets;
  auto closeOpened = [&] {
    for (auto& l : opened) (void)l->Close();
    for (auto& p : openedPackets) (void)p->Close();
  };
  for (const auto& b : config_->port_bindings) {
    int first = b.port.value_or(0), last = first;
    if (!b.port_range.empty()) {
      auto r = ParsePortRange(b.port_range);
      if (!r) {
        closeOpened();
        return Fail(r.error());
      }
      std::tie(first, last) = *r;
    }
    // Both ends are included: first 2000 and last 2002 open three sockets. A single port has first
    // equal to last and runs once.
    for (int p = first; p <= last; ++p) {
      if (b.protocol == TransportProtocol::UDP) {
        auto pc = config_->listen_packet("udp", joinHostPort(host, p));
        if (!pc) {
          closeOpened();
          return Fail(pc.error());
        }
        openedPackets.push_back(std::shared_ptr<NetPacketConn>(std::move(*pc)));
        continue;
      }
      auto l = config_->listen("tcp", joinHostPort(host, p));
      if (!l) {
        closeOpened();
        return Fail(l.error());
      }
      opened.push_back(std::shared_ptr<NetListener>(std::move(*l)));
    }
  }
  auto q = std::make_shared<Queue>(DefaultRuntime().executor(), kQueueCapacity);
  // Each run gets its own flag and queue, so a loop left from an earlier run still sees its flag
  // set after a restart.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  for (const auto& l : opened) {
    auto closed = [stopped] { return stopped->load(); };
    auto serve = [users, hintMandatory, timeout, q, seen = seen_, refused = config_->refused](NetConnPtr c) {
      // Taken before the call below moves c away, since argument evaluation order is not fixed.
      auto ex = c->GetExecutor();
      asio::co_spawn(ex, handshake(std::move(c), users, hintMandatory, timeout, q, seen, refused), logOnError);
    };
    asio::co_spawn(l->GetExecutor(), AcceptLoop(l, closed, serve), logOnError);
  }
  for (const auto& pc : openedPackets) {
    std::function<Task<void>(Incoming)> accepted = [q](Incoming in) { return enqueue(q, std::move(in)); };
    asio::co_spawn(pc->GetExecutor(), ServeUdpPort(pc, users, hintMandatory, accepted, seen_), logOnError);
  }
  listeners_ = std::move(opened);
  packetConns_ = std::move(openedPackets);
  queue_ = std::move(q);
  stopped_ = std::move(stopped);
  return {};
}

Task<void> Server::handshake(NetConnPtr c, std::shared_ptr<const std::vector<ServerUser>> users, bool hintMandatory,
                             std::chrono::steady_clock::duration timeout, std::shared_ptr<Queue> q,
                             std::shared_ptr<common::replay::WindowFilter> seen,
                             std::function<Task<void>(NetConnPtr)> refused) {
  // Kept because c is moved into AcceptSession while the deadline still has to be changed. The
  // deadline is one absolute time for the whole exchange, so sending a byte now and then does not
  // extend it; it is lifted on success so that the session's later reads are not cut off.
  NetConn* raw = c.get();
  (void)raw->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  NetConnPtr back;
  auto a = co_await AcceptSession(std::move(c), *users, hintMandatory, seen.get(), refused ? &back : nullptr);
  if (!a) {
    // A stranger, a replay or a broken client: its stream is closed, or handed to refused.
    if (back) co_await refused(std::move(back));
    co_return;
  }
  (void)a->conn->SetReadDeadline(kNoDeadline);
  Incoming in{NetConnPtr(std::move(a->conn)), std::move(a->request)};
  co_await enqueue(std::move(q), std::move(in));
}

Task<void> Server::enqueue(std::shared_ptr<Queue> q, Incoming in) {
  auto item = std::make_shared<Incoming>(std::move(in));
  auto [ec] = co_await q->async_send(boost::system::error_code{}, item, use_result);
  // The send fails when the queue was closed by Stop; nobody will receive the request then, so its
  // stream is closed here.
  if (ec && item->conn) (void)item->conn->Close();
}

Result<void> Server::Stop() {
  std::vector<std::shared_ptr<NetListener>> ls;
  std::vector<std::shared_ptr<NetPacketConn>> ps;
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lk(mu_);
    ls = std::move(listeners_);
    // A moved-from vector is only promised to be valid, not empty, and IsRunning and Start decide
    // by emptiness.
    listeners_.clear();
    ps = std::move(packetConns_);
    packetConns_.clear();
    q = std::move(queue_);
    if (stopped_) stopped_->store(true);
  }
  Result<void> last;
  for (auto& l : ls)
    if (auto r = l->Close(); !r) last = r;
  for (auto& p : ps)
    if (auto r = p->Close(); !r) last = r;
  // Wakes handshakes waiting to send and callers waiting in Accept.
  if (q) q->close();
  return last;
}

Task<Result<Incoming>> Server::Accept() {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lk(mu_);
    // The copy lets the wait run without the lock. A call already waiting when the server is
    // restarted stays with the old queue and fails instead of moving to the new one.
    q = queue_;
  }
  if (!q) co_return Fail("mieru: server is stopped");
  auto [ec, item] = co_await q->async_receive(use_result);
  if (ec || !item) co_return Fail("mieru: server is stopped");
  co_return std::move(*item);
}

}  // namespace lunvo::transport::mieru
