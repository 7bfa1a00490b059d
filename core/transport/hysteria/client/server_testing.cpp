/*
 * Runs a Hysteria server on loopback for tests: Start binds the sockets, merges them into a
 * PortSet and puts a QUIC listener over the result. The portReader tasks fill the set's queue and
 * MultiPortConn drains it for the QUIC stack. acceptLoop starts a serveConn per connection, which
 * must finish the hello before it starts datagramLoop and a handleStream per request stream.
 * ConnState joins a connection's incoming datagrams to its UDP session sockets, while Shared keeps
 * what the accessors of Server report. The tasks hold these structures by shared_ptr, so a task
 * still running keeps them alive after the Server is gone.
 */
#include "transport/hysteria/client/server_testing.h"

#include <cstring>
#include <random>
#include <unordered_map>

#include "common/base/channel.h"
#include "common/net/relay.h"
#include "component/dialer/dialer.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::hysteria::hytest {

namespace {

namespace qt = quic::quictest;

// Several loopback UDP sockets read as one: the QUIC endpoint sees every datagram, and answers
// go out through the socket that last heard from that client address.
struct PortSet {
  explicit PortSet(asio::any_io_executor ex) : queue(ex, 4096) {}
  std::vector<std::shared_ptr<NetPacketConn>> socks;
  BasicChannel<std::shared_ptr<Bytes>, size_t, Addr> queue;
  // A plain array because atomics cannot be moved, which a growing vector needs. It must exist
  // before the first portReader runs.
  std::unique_ptr<std::atomic<uint64_t>[]> counts;
  std::mutex mu;
  std::unordered_map<std::string, size_t> lastPort;  // guarded by mu
  std::set<uint16_t> clientPorts;                    // guarded by mu
  std::atomic<bool> closed{false};
};

Task<void> portReader(std::shared_ptr<PortSet> p, size_t i) {
  auto sock = p->socks[i];
  for (;;) {
    // Each datagram needs its own buffer, since the queue keeps the pointer until MultiPortConn
    // copies the bytes out.
    auto b = std::make_shared<Bytes>(65535);
    auto r = co_await sock->ReadFrom(*b);
    if (!r) co_return;
    // Counted before queueing, so a datagram that finds the queue full is lost to QUIC but still
    // shows in DatagramsPerPort.
    p->counts[i]++;
    {
      std::lock_guard lk(p->mu);
      // The last arrival wins: a client address that sent to socket 0 and then to socket 2 is
      // answered from socket 2. A client that changes its source port gets a new entry.
      p->lastPort[r->second.String()] = i;
      p->clientPorts.insert(r->second.Port());
    }
    (void)p->queue.try_send(boost::system::error_code{}, b, r->first, r->second);
  }
}

class MultiPortConn final : public NetPacketConn {
public:
  explicit MultiPortConn(std::shared_ptr<PortSet> p) : p_(std::move(p)) {}
  ~MultiPortConn() override { (void)Close(); }
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    // The local copy keeps the set alive while the receive is suspended, even if this object is
    // destroyed meanwhile.
    auto p = p_;
    auto [ec, b, n, from] = co_await p->queue.async_receive(use_result);
    if (ec) co_return std::unexpected(errors::NetClosed());
    // As with UDP, what does not fit is cut off: 1500 bytes read into a 1200-byte buffer return
    // 1200 and the rest is gone.
    const size_t m = std::min(n, buf.size());
    std::memcpy(buf.data(), b->data(), m);
    co_return std::pair{m, from};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    // An address that has not been heard from yet is written to through the first socket.
    size_t i = 0;
    {
      std::lock_guard lk(p_->mu);
      auto it = p_->lastPort.find(to.String());
      if (it != p_->lastPort.end()) i = it->second;
    }
    auto sock = p_->socks[i];
    co_return co_await sock->WriteTo(buf, to);
  }
  Result<void> Close() override {
    // The destructor closes too, so only the first call does the work. Closing the sockets ends
    // the readers; closing the queue wakes a pending ReadFrom.
    if (p_->closed.exchange(true)) return {};
    for (auto& s : p_->socks) (void)s->Close();
    p_->queue.close();
    return {};
  }
  Addr LocalAddr() const override { return p_->socks[0]->LocalAddr(); }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return p_->socks[0]->GetExecutor(); }

private:
  std::shared_ptr<PortSet> p_;
};

struct UdpSession {
  uint32_t id = 0;
  std::shared_ptr<NetPacketConn> sock;
};

// The UDP sessions of one connection, shared by its datagramLoop, its handleStream tasks and the
// cleanup in serveConn.
struct ConnState {
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<UdpSession>> sessions;  // guarded by mu
};

// Draws from 1 to 65535, so zero is never given to a fragmented message. The generator is per
// thread and needs no lock.
uint16_t randomId() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return uint16_t(std::uniform_int_distribution<unsigned>(1, 65535)(gen));
}

}  // namespace

// Start fills the options, listener and ports before it spawns acceptLoop, and they are read
// without a lock from then on. Only the two lists change later, under mu.
struct Server::Shared {
  ServerOptions o;
  std::shared_ptr<quic::Listener> listener;
  std::shared_ptr<PortSet> ports;
  std::vector<uint16_t> portNumbers;
  // One counter for the whole server, so sessions of different connections do not share an id
  // until it wraps.
  std::atomic<uint32_t> nextSession{100};
  mutable std::mutex mu;
  // Both lists are appended to under one lock, so the same index in each means the same client.
  std::vector<quic::ConnectionPtr> conns;  // guarded by mu
  std::vector<ClientHello> hellos;         // guarded by mu
};

namespace {

using Shared = Server::Shared;

// Sends one payload from the session's socket back as one message, or as fragments when it
// does not fit a datagram.
void sendBack(const quic::ConnectionPtr& c, uint32_t id, const Addr& from, std::span<const std::byte> data) {
  UdpMessage m;
  m.SessionID = id;
  m.Host = from.ToAddrPort().Addr().String();
  m.Port = from.Port();
  m.Data = data;
  const size_t limit = c->MaxDatagramPayload();
  if (limit == 0 || m.Size() <= limit) {
    if (auto d = Pack(m)) (void)c->SendDatagram(*d);
    return;
  }
  // Set before the split, because FragUDPMessage has only this message to take the id from.
  m.MsgID = randomId();
  auto frags = FragUDPMessage(limit, m);
  if (!frags) return;
  for (const auto& f : *frags) {
    if (auto d = Pack(f)) (void)c->SendDatagram(*d);
  }
}

// Ends when the session socket is closed, by handleStream when the request stream ends or by
// serveConn when the connection does.
Task<void> sessionReader(quic::ConnectionPtr c, std::shared_ptr<UdpSession> u) {
  std::vector<std::byte> buf(65535);
  for (;;) {
    auto r = co_await u->sock->ReadFrom(buf);
    if (!r) co_return;
    sendBack(c, u->id, r->second, std::span(buf).first(r->first));
  }
}

Task<void> datagramLoop(quic::ConnectionPtr c, std::shared_ptr<ConnState> cs) {
  Defragger defrag;
  for (;;) {
    auto d = co_await c->ReceiveDatagram();
    if (!d) co_return;
    // The message shares ownership of the datagram it was unpacked from, so the bytes last as long
    // as the message, also when the Defragger holds it beyond this pass.
    auto keep = std::make_shared<const Bytes>(std::move(*d));
    auto m = Unpack(*keep);
    if (!m) continue;
    m->keep = keep;
    auto full = defrag.Feed(std::move(*m));
    if (!full) continue;
    // The pointer is copied under the lock and used after it, so the write can suspend without
    // blocking other tasks, and the session object survives being erased meanwhile.
    std::shared_ptr<UdpSession> u;
    {
      std::lock_guard lk(cs->mu);
      auto it = cs->sessions.find(full->SessionID);
      if (it != cs->sessions.end()) u = it->second;
    }
    // The host has to be an IP literal. Names are not looked up here; their messages are dropped,
    // as are those for an unknown session.
    auto ip = IpAddr::Parse(full->Host);
    if (!u || !ip) continue;
    auto w = co_await u->sock->WriteTo(full->Data, Addr::Udp(AddrPort(*ip, full->Port)));
    (void)w;
  }
}

Task<void> writeResponse(NetConn& st, bool ok, uint32_t id, std::string msg) {
  const ServerResponse r{ok, id, std::move(msg)};
  auto w = co_await WriteServerResponse(st, r);
  (void)w;
}

Task<void> handleStream(std::shared_ptr<Shared> s, quic::ConnectionPtr c, std::shared_ptr<ConnState> cs,
                        std::unique_ptr<quic::Stream> st) {
  auto req = co_await ReadClientRequest(*st);
  if (!req) co_return;
  if (req->UDP) {
    auto u = std::make_shared<UdpSession>();
    u->id = s->nextSession++;
    u->sock = qt::NewLoopbackSocket();
    {
      // Registered before the answer is written, so the client's first datagram with the new id
      // already finds its session.
      std::lock_guard lk(cs->mu);
      cs->sessions[u->id] = u;
    }
    std::string none;
    co_await writeResponse(*st, true, u->id, std::move(none));
    asio::co_spawn(u->sock->GetExecutor(), sessionReader(c, u), logOnError);
    // The bytes read are discarded. The stream only marks the session's lifetime: its end or an
    // error ends the session.
    std::array<std::byte, 256> buf{};
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n || *n == 0) break;
    }
    {
      // Erased before the socket is closed, so datagramLoop stops finding the session first; the
      // close then ends sessionReader.
      std::lock_guard lk(cs->mu);
      cs->sessions.erase(u->id);
    }
    (void)u->sock->Close();
    (void)st->Close();
    co_return;
  }
  // Matched as exact text whatever the port, and only for TCP, since the UDP branch has already
  // returned.
  if (s->o.RefusedHosts.contains(req->Host)) {
    std::string blocked = "blocked";
    co_await writeResponse(*st, false, 0, std::move(blocked));
    (void)st->Close();
    co_return;
  }
  std::string address = JoinHostPort(req->Host, req->Port);
  Context bg = Context::Background();
  std::string network = "tcp";
  auto target = co_await component::dialer::DialContext(std::move(bg), std::move(network), std::move(address));
  if (!target) {
    std::string why = target.error().message();
    co_await writeResponse(*st, false, 0, std::move(why));
    (void)st->Close();
    co_return;
  }
  std::string none;
  // The answer must go out before the relay starts, or target bytes could reach the client ahead
  // of it.
  co_await writeResponse(*st, true, 0, std::move(none));
  NetConnPtr side = std::move(st);
  co_await common::net::Relay(std::move(side), std::move(*target));
}

Task<void> serveConn(std::shared_ptr<Shared> s, quic::ConnectionPtr c) {
  auto control = co_await c->AcceptStream();
  if (!control) co_return;
  auto h = co_await ReadClientHello(**control);
  if (!h) {
    (void)c->CloseWithError(1, "protocol error");
    co_return;
  }
  // The hello is recorded, then the task waits for the connection to end, which also keeps the
  // control stream object alive.
  if (s->o.SilentHello) {
    {
      std::lock_guard lk(s->mu);
      s->conns.push_back(c);
      s->hellos.push_back(*h);
    }
    auto done = co_await c->Done();
    (void)done;
    co_return;
  }
  const bool ok = std::string(reinterpret_cast<const char*>(h->Auth.data()), h->Auth.size()) == s->o.Auth;
  {
    // Recorded before the answer is written, so a test whose client has received the hello already
    // finds the entry here.
    std::lock_guard lk(s->mu);
    s->conns.push_back(c);
    s->hellos.push_back(*h);
  }
  auto enc = EncodeServerHello(ServerHello{ok, s->o.SendBPS, s->o.RecvBPS, ok ? s->o.Welcome : s->o.RefuseMessage});
  if (!enc) co_return;
  // The first encoded byte is the OK flag. A RefuseByte of 2 puts 2 there in place of the encoded
  // refusal.
  if (!ok) (*enc)[0] = std::byte{s->o.RefuseByte};
  if (auto w = co_await (*control)->Write(*enc); !w) co_return;
  if (!ok) {
    // The client closes the connection.
    auto done = co_await c->Done();
    (void)done;
    co_return;
  }
  auto cs = std::make_shared<ConnState>();
  asio::co_spawn(c->GetExecutor(), datagramLoop(c, cs), logOnError);
  for (;;) {
    auto st = co_await c->AcceptStream();
    if (!st) break;
    asio::co_spawn(c->GetExecutor(), handleStream(s, c, cs, std::move(*st)), logOnError);
  }
  // Closing the sockets ends the sessionReader tasks. The entries stay in the map, since each
  // handleStream erases its own.
  std::lock_guard lk(cs->mu);
  for (auto& [id, u] : cs->sessions) (void)u->sock->Close();
}

Task<void> acceptLoop(std::shared_ptr<Shared> s) {
  auto l = s->listener;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn((*c)->GetExecutor(), serveConn(s, *c), logOnError);
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(component::tls::Config tls, ServerOptions o) {
  auto s = std::make_shared<Shared>();
  // Zero or a negative count still gives one port.
  const int n = std::max(o.Ports, 1);
  std::vector<NetPacketConnPtr> socks;
  for (int i = 0; i < n; ++i) socks.push_back(qt::NewLoopbackSocket());
  auto p = std::make_shared<PortSet>(socks[0]->GetExecutor());
  p->counts = std::make_unique<std::atomic<uint64_t>[]>(size_t(n));
  for (auto& sock : socks) {
    s->portNumbers.push_back(sock->LocalAddr().Port());
    // The port number must be read first, because the move leaves sock empty.
    p->socks.push_back(std::shared_ptr<NetPacketConn>(std::move(sock)));
  }
  for (size_t i = 0; i < p->socks.size(); ++i) asio::co_spawn(p->socks[i]->GetExecutor(), portReader(p, i), logOnError);
  NetPacketConnPtr pc = std::make_unique<MultiPortConn>(p);
  // The wrapper goes round the merged connection, so one layer serves all the ports. The WeChat
  // header is added even when Obfs is null.
  if (o.WeChat) {
    pc = std::make_unique<ObfsWeChatUDPConn>(std::move(pc), o.Obfs);
  } else if (o.Obfs) {
    pc = std::make_unique<ObfsUDPConn>(std::move(pc), o.Obfs);
  }
  auto cfg = o.QUIC;
  // Forced on whatever the caller passed, because UDP sessions carry their payload in QUIC
  // datagrams.
  cfg.EnableDatagrams = true;
  auto l = quic::Listen(std::move(pc), std::move(tls), cfg);
  if (!l) return std::unexpected(l.error());
  s->listener = std::move(*l);
  s->ports = p;
  // Moved only after the last use of o, and before acceptLoop starts, since serveConn reads the
  // options from here.
  s->o = std::move(o);
  asio::co_spawn(DefaultRuntime().ConnIo(), acceptLoop(s), logOnError);
  return std::unique_ptr<Server>(new Server(s));
}

Server::Server(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

Server::~Server() {
  CloseConnections(0, "");
  (void)s_->listener->Close();
}

std::vector<uint16_t> Server::Ports() const { return s_->portNumbers; }
AddrPort Server::Addr() const { return AddrPort(*IpAddr::Parse("127.0.0.1"), s_->portNumbers[0]); }

std::vector<quic::ConnectionPtr> Server::Connections() const {
  std::lock_guard lk(s_->mu);
  return s_->conns;
}
std::vector<ClientHello> Server::Hellos() const {
  std::lock_guard lk(s_->mu);
  return s_->hellos;
}
// Each counter is loaded on its own, so under traffic the values need not belong to one instant.
std::vector<uint64_t> Server::DatagramsPerPort() const {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < s_->portNumbers.size(); ++i) out.push_back(s_->ports->counts[i].load());
  return out;
}
std::set<uint16_t> Server::ClientPorts() const {
  std::lock_guard lk(s_->ports->mu);
  return s_->ports->clientPorts;
}
void Server::CloseConnections(uint64_t code, const std::string& reason) {
  // Works on a copy of the list, so mu is not held while closing. Entries are never removed, so a
  // later call closes the earlier connections again.
  for (auto& c : Connections()) (void)c->CloseWithError(code, reason);
}

}  // namespace lunvo::transport::hysteria::hytest
