#include "transport/hysteria2/client/client.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_map>

#include "common/base/channel.h"
#include "common/net/deadline/packet_conn.h"
#include "common/xsync/latch.h"
#include "log/log.h"
#include "transport/hysteria2/auth.h"
#include "transport/hysteria2/frame.h"
#include "transport/hysteria2/padding.h"
#include "transport/hysteria2/realm/stun.h"
#include "transport/hysteria2/salamander.h"
#include "transport/quic/congestion/brutal/brutal.h"
#include "transport/quic/congestion/controller/set_congestion.h"
#include "transport/quic/h3/session.h"

namespace lunvo::transport::hysteria2 {

const Error& ErrClientClosed() {
  static const Error e = Error::New("hysteria2: client closed");
  return e;
}
const Error& ErrUdpDisabled() {
  static const Error e = Error::New("hysteria2: UDP not enabled by the server");
  return e;
}

namespace {

// Messages that wait for a UDP session's reader; more are dropped, as a socket drops them.
inline constexpr size_t kUdpQueueCapacity = 1024;

using UdpQueue = BasicChannel<UdpMessage>;

uint32_t random32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return uint32_t(gen());
}

// Where a received message goes: its session's queue, after its fragments were joined. The
// defragmenter is touched only by the receive loop of the connection.
struct UdpSession {
  explicit UdpSession(asio::any_io_executor ex) : queue(ex, kUdpQueueCapacity) {}
  UdpQueue queue;
  Defragmenter defrag;
};

// One authenticated connection and what rides on it.
struct Link {
  quic::ConnectionPtr conn;
  // Kept for the connection's life: dropping it would close the connection.
  quic::h3::SessionPtr h3;
  bool udp = false;
  uint64_t brutalRate = 0;
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<UdpSession>> sessions;  // guarded by mu
  bool ended = false;                                                   // guarded by mu

  bool Alive() const { return !conn->CloseReason(); }
  // Closes the connection with code 0 and ends every session on it.
  void End(std::string reason) {
    (void)conn->CloseWithError(0, std::move(reason));
    if (h3) h3->Close();
    endSessions();
  }
  void endSessions() {
    std::unordered_map<uint32_t, std::shared_ptr<UdpSession>> all;
    {
      std::lock_guard lk(mu);
      ended = true;
      all.swap(sessions);
    }
    for (auto& [id, s] : all) s->queue.close();
  }
};
using LinkPtr = std::shared_ptr<Link>;

// A quic::PacketDialer over hysteria::PacketDialer's face, for the hopping connection's later
// sockets.
class HopDialer final : public hysteria::PacketDialer {
public:
  explicit HopDialer(std::shared_ptr<quic::PacketDialer> inner) : inner_(std::move(inner)) {}
  Context GetContext() const override { return Context::Background(); }
  Task<Result<AddrPort>> RemoteAddr(std::string address) override {
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return Failf("hysteria2: {} is not a resolved address", address);
    co_return *ap;
  }
  Task<Result<NetPacketConnPtr>> ListenPacket(AddrPort server) override {
    co_return co_await inner_->ListenPacket(Context::Background(), "udp", "", server);
  }

private:
  std::shared_ptr<quic::PacketDialer> inner_;
};

// The sockets the QUIC connection runs on: the outbound's, hopping over the server's ports when
// it has a list, Salamander outside when it has a key.
class ObfsPacketDialer final : public quic::PacketDialer {
public:
  ObfsPacketDialer(std::shared_ptr<quic::PacketDialer> inner, std::optional<Salamander> salamander,
                   std::vector<uint16_t> ports, std::chrono::seconds hopMin, std::chrono::seconds hopMax,
                   hysteria::HopTimers timers)
      : inner_(std::move(inner)),
        salamander_(std::move(salamander)),
        ports_(std::move(ports)),
        hopMin_(hopMin),
        hopMax_(hopMax),
        timers_(std::move(timers)) {}

  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                              AddrPort rAddrPort) override {
    NetPacketConnPtr pc;
    if (ports_.empty()) {
      auto r = co_await inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
      if (!r) co_return Fail(r.error());
      pc = std::move(*r);
    } else {
      auto r = co_await hysteria::ObfsUDPHopClientPacketConn::New(rAddrPort, ports_, hopMin_, hopMax_, nullptr,
                                                                   std::make_shared<HopDialer>(inner_), timers_);
      if (!r) co_return Fail(r.error());
      pc = std::move(*r);
    }
    if (salamander_) pc = std::make_unique<SalamanderPacketConn>(std::move(pc), *salamander_);
    co_return pc;
  }

private:
  std::shared_ptr<quic::PacketDialer> inner_;
  std::optional<Salamander> salamander_;
  std::vector<uint16_t> ports_;
  std::chrono::seconds hopMin_, hopMax_;
  hysteria::HopTimers timers_;
};

// Hands out one socket opened before the dial (the one the realm's STUN discovery used).
class PreparedPacketDialer final : public quic::PacketDialer {
public:
  PreparedPacketDialer(NetPacketConnPtr pc, std::optional<Salamander> salamander)
      : pc_(std::move(pc)), salamander_(std::move(salamander)) {}
  Task<Result<NetPacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort) override {
    NetPacketConnPtr pc;
    {
      std::lock_guard lk(mu_);
      pc = std::move(pc_);
    }
    if (!pc) co_return Fail("hysteria2: the realm's socket was used already");
    if (salamander_) pc = std::make_unique<SalamanderPacketConn>(std::move(pc), *salamander_);
    co_return pc;
  }

private:
  std::mutex mu_;
  NetPacketConnPtr pc_;  // guarded by mu_
  std::optional<Salamander> salamander_;
};

Addr sourceAddr(const std::string& text) {
  if (auto ap = AddrPort::Parse(text)) return Addr::Udp(*ap);
  auto hp = SplitHostPort(text);
  if (!hp) return Addr::Text("udp", text);
  unsigned port = 0;
  for (char c : hp->port) port = port * 10 + unsigned(c - '0');
  return Addr::Socks(hp->host, uint16_t(port), "udp");
}

std::string destinationText(const Addr& to) {
  if (to.IsIp()) return to.ToAddrPort().String();
  return JoinHostPort(to.Host(), to.Port());
}

}  // namespace

struct Client::State : std::enable_shared_from_this<Client::State> {
  ClientConfig cfg;
  std::shared_ptr<quic::PacketDialer> dialer;
  std::optional<Salamander> salamander;
  mutable std::mutex mu;
  LinkPtr link;                                           // guarded by mu
  std::shared_ptr<::lunvo::common::xsync::Latch> dialing;  // guarded by mu
  bool closed = false;                                    // guarded by mu
  std::atomic<uint64_t> connects{0};

  Task<Result<LinkPtr>> current(Context ctx);
  Task<Result<LinkPtr>> connect(Context ctx);
  // The realm's answer: the server's address, and the socket to dial it over.
  Task<Result<std::pair<std::string, NetPacketConnPtr>>> rendezvous(Context ctx);
  static Task<void> receiveLoop(std::shared_ptr<State> self, LinkPtr link);
};

namespace {

class UdpConn final : public NetPacketConn {
public:
  UdpConn(LinkPtr link, uint32_t id, std::shared_ptr<UdpSession> session, size_t mtu)
      : link_(std::move(link)), id_(id), session_(std::move(session)), mtu_(mtu) {}
  ~UdpConn() override { (void)Close(); }

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    co_await QuietCancellation();
    if (closed_) co_return Fail(errors::NetClosed());
    auto session = session_;
    auto [ec, m] = co_await session->queue.async_receive(use_result);
    if (closed_ || ec == asio::experimental::error::channel_closed) co_return Fail(errors::NetClosed());
    if (ec) co_return Fail(errors::Canceled());
    const size_t n = std::min(buf.size(), m.payload.size());
    if (n) std::memcpy(buf.data(), m.payload.data(), n);
    co_return std::pair<size_t, Addr>{n, sourceAddr(m.address)};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    if (closed_) co_return Fail(errors::NetClosed());
    UdpMessage m;
    m.session_id = id_;
    m.packet_id = uint16_t(nextPacket_.fetch_add(1));
    m.address = destinationText(to);
    m.payload.assign(buf.begin(), buf.end());
    // A message goes whole when it fits the path's datagram and our bound, else in fragments.
    size_t room = link_->conn->MaxDatagramPayload();
    if (room == 0) co_return Fail(quic::ErrNoDatagrams());
    room = std::min(room, mtu_);
    auto parts = FragmentUdpMessage(m, room);
    if (!parts) co_return Fail(parts.error());
    for (const auto& part : *parts) {
      auto wire = EncodeUdpMessage(part);
      if (!wire) co_return Fail(wire.error());
      if (auto r = link_->conn->SendDatagram(*wire); !r) co_return Fail(r.error());
    }
    co_return buf.size();
  }

  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    {
      std::lock_guard lk(link_->mu);
      link_->sessions.erase(id_);
    }
    session_->queue.close();
    return {};
  }
  Addr LocalAddr() const override { return link_->conn->LocalAddr(); }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return link_->conn->GetExecutor(); }

private:
  LinkPtr link_;
  uint32_t id_;
  std::shared_ptr<UdpSession> session_;
  size_t mtu_;
  std::atomic<uint32_t> nextPacket_{random32()};
  std::atomic<bool> closed_{false};
};

}  // namespace

Task<Result<LinkPtr>> Client::State::current(Context ctx) {
  for (;;) {
    std::shared_ptr<::lunvo::common::xsync::Latch> wait;
    {
      std::lock_guard lk(mu);
      if (closed) co_return Fail(ErrClientClosed());
      if (link && link->Alive()) co_return link;
      if (dialing) {
        wait = dialing;
      } else {
        dialing = std::make_shared<::lunvo::common::xsync::Latch>();
      }
    }
    if (wait) {
      // Callers wait for the dial in progress, then look again.
      auto opened = co_await wait->AsyncWait();
      if (!opened) co_return Fail(errors::Canceled());
      continue;
    }
    auto r = co_await connect(ctx);
    std::shared_ptr<::lunvo::common::xsync::Latch> done;
    LinkPtr replaced;
    bool lateClose = false;
    {
      std::lock_guard lk(mu);
      done = std::move(dialing);
      if (r) {
        if (closed) {
          lateClose = true;
        } else {
          replaced = std::exchange(link, *r);
        }
      }
    }
    done->Open();
    if (!r) co_return Fail(r.error());
    if (lateClose) {
      (*r)->End(ErrClientClosed().message());
      co_return Fail(ErrClientClosed());
    }
    // The new connection is in place first; the one it replaces never runs on beside it.
    if (replaced) replaced->End("");
    ++connects;
    asio::co_spawn((*r)->conn->GetExecutor(), receiveLoop(shared_from_this(), *r), logOnError);
    co_return *r;
  }
}

Task<Result<LinkPtr>> Client::State::connect(Context ctx) {
  auto tls = cfg.Tls;
  if (tls.NextProtos.empty()) tls.NextProtos = {"h3"};
  auto qc = cfg.Quic;
  qc.EnableDatagrams = true;
  std::string address = cfg.ServerAddress;
  std::shared_ptr<quic::PacketDialer> pd = dialer;
  if (cfg.Realm) {
    auto met = co_await rendezvous(ctx);
    if (!met) co_return Fail(met.error());
    address = std::move(met->first);
    pd = std::make_shared<PreparedPacketDialer>(std::move(met->second), salamander);
  }
  auto dialed = co_await cfg.QuicDial(ctx, address, pd, std::move(tls), std::move(qc), false);
  if (!dialed) co_return Fail(dialed.error());
  auto link = std::make_shared<Link>();
  link->conn = *dialed;
  auto fail = [&](Error e) -> Result<LinkPtr> {
    link->End(e.message());
    return Fail(std::move(e));
  };
  auto session = co_await WithContext(ctx, quic::h3::Session::Client(link->conn));
  if (!session) co_return fail(session.error());
  link->h3 = *session;
  auto headers = BuildAuthRequest({.auth = cfg.Password, .rx = cfg.ReceiveBps}, RandomPaddingText(kAuthRequestPadding));
  auto stream = co_await WithContext(ctx, link->h3->Open(std::move(headers), false));
  if (!stream) co_return fail(stream.error());
  auto head = co_await WithContext(ctx, (*stream)->Head());
  if (!head) co_return fail(head.error());
  auto resp = ParseAuthResponse(*head);
  if (!resp) co_return fail(resp.error());
  link->udp = resp->udp && cfg.Udp;
  // Brutal holds the rate both ends agreed on; without one to hold (the server gives none, or
  // we do not know our own) a congestion controller paces the sending.
  if (!resp->rx_auto && cfg.SendBps > 0) {
    const uint64_t rate = resp->rx == 0 ? cfg.SendBps : std::min(cfg.SendBps, resp->rx);
    auto set = co_await quic::congestion::controller::SetCongestionController(
        link->conn, std::make_unique<quic::congestion::brutal::BrutalSender>(quic::ByteCount(rate)));
    if (!set) {
      log::Warnln("hysteria2: Brutal at {} B/s not installed: {}", rate, set.error().message());
    } else {
      link->brutalRate = rate;
    }
  } else if (cfg.Bbr) {
    co_await cfg.Bbr(link->conn);
  }
  co_return link;
}

Task<Result<std::pair<std::string, NetPacketConnPtr>>> Client::State::rendezvous(Context ctx) {
  const auto& rc = *cfg.Realm;
  std::vector<AddrPort> stun;
  for (const auto& configured : rc.StunServers) {
    auto hp = SplitHostPort(realm::STUNServerAddress(configured));
    if (!hp) continue;
    auto port = AddrPort::Parse("0.0.0.0:" + std::string(hp->port));
    if (!port) continue;
    std::optional<IpAddr> ip;
    if (auto literal = IpAddr::Parse(hp->host)) {
      ip = *literal;
    } else if (rc.Resolve) {
      auto r = co_await rc.Resolve(ctx, std::string(hp->host));
      if (r) ip = *r;
    }
    if (ip) stun.emplace_back(*ip, port->Port());
  }
  // The socket is asked for towards the first STUN server (or any IPv4 address), so the dialer
  // binds it where the public side is.
  const AddrPort towards = stun.empty() ? AddrPort(IpAddr::V4(0u), 0) : stun.front();
  auto sock = co_await cfg.PacketDialer->ListenPacket(ctx, "udp", "", towards);
  if (!sock) co_return Fail(sock.error());
  realm::Addresses mine;
  for (const auto& server : stun) {
    auto mapped = co_await WithContext(ctx, realm::Discover(**sock, server));
    if (mapped) {
      const std::string text = mapped->String();
      if (std::find(mine.begin(), mine.end(), text) == mine.end()) mine.push_back(text);
    } else {
      log::Debugln("hysteria2: STUN {} failed: {}", server.String(), mapped.error().message());
    }
  }
  // Without a STUN answer the socket's own address is all there is to tell.
  if (mine.empty()) mine.push_back((*sock)->LocalAddr().ToAddrPort().String());
  realm::Punch punch;
  punch.addresses = std::move(mine);
  punch.nonce = realm::NewNonce();
  punch.obfs = realm::NewObfsKey();
  auto answer = co_await rc.Client->Connect(ctx, std::move(punch));
  if (!answer) {
    (void)(*sock)->Close();
    co_return Fail(answer.error());
  }
  for (const auto& a : answer->addresses) {
    if (AddrPort::Parse(a)) co_return std::pair<std::string, NetPacketConnPtr>{a, std::move(*sock)};
  }
  (void)(*sock)->Close();
  co_return Failf("hysteria2: realm {} gave no server address", rc.Client->Options().RealmID);
}

Task<void> Client::State::receiveLoop(std::shared_ptr<State> self, LinkPtr link) {
  (void)self;
  for (;;) {
    auto d = co_await link->conn->ReceiveDatagram();
    if (!d) break;
    auto m = DecodeUdpMessage(*d);
    if (!m) continue;
    std::shared_ptr<UdpSession> s;
    {
      std::lock_guard lk(link->mu);
      auto it = link->sessions.find(m->session_id);
      if (it != link->sessions.end()) s = it->second;
    }
    if (!s) continue;
    auto whole = s->defrag.Feed(std::move(*m));
    if (!whole) continue;
    (void)s->queue.try_send({}, std::move(*whole));
  }
  // The sessions of a lost connection end with it; new ones go on the next connection.
  link->endSessions();
}

Result<std::shared_ptr<Client>> Client::New(ClientConfig cfg) {
  if (!cfg.QuicDial) return Fail("hysteria2: no QUIC dial function");
  if (!cfg.PacketDialer) return Fail("hysteria2: no packet dialer");
  if (cfg.ServerAddress.empty() && !cfg.Realm) return Fail("hysteria2: no server address");
  std::optional<Salamander> salamander;
  if (!cfg.SalamanderPassword.empty()) {
    auto s = Salamander::New(cfg.SalamanderPassword);
    if (!s) return Fail(s.error());
    salamander = std::move(*s);
  }
  if (cfg.Realm && !cfg.Realm->Client) return Fail("hysteria2: realm without its client");
  if (!cfg.ServerPorts.empty() && (cfg.HopIntervalMin.count() <= 0 || cfg.HopIntervalMax < cfg.HopIntervalMin)) {
    return Failf("hysteria2: invalid hop interval {}s-{}s", cfg.HopIntervalMin.count(), cfg.HopIntervalMax.count());
  }
  if (cfg.UdpMtu == 0) cfg.UdpMtu = kDefaultUdpMtu;
  auto s = std::make_shared<State>();
  s->salamander = salamander;
  s->dialer = std::make_shared<ObfsPacketDialer>(cfg.PacketDialer, std::move(salamander), cfg.ServerPorts,
                                                 cfg.HopIntervalMin, cfg.HopIntervalMax, cfg.HopTimers);
  s->cfg = std::move(cfg);
  return std::make_shared<Client>(std::move(s));
}

Client::Client(std::shared_ptr<State> s) : s_(std::move(s)) {}

Client::~Client() { (void)Close(ErrClientClosed()); }

Task<Result<NetConnPtr>> Client::DialTCP(Context ctx, std::string address) {
  auto s = s_;
  auto link = co_await s->current(ctx);
  if (!link) co_return Fail(link.error());
  auto st = co_await WithContext(ctx, (*link)->conn->OpenStream());
  if (!st) co_return Fail(st.error());
  auto request = EncodeTcpRequest(address, RandomPaddingBytes(kTcpRequestPadding));
  if (!request) co_return Fail(request.error());
  auto w = co_await WithContext(ctx, (*st)->Write(*request));
  if (!w) {
    (void)(*st)->Close();
    co_return Fail(w.error());
  }
  auto resp = co_await WithContext(ctx, ReadTcpResponse(**st));
  if (!resp) {
    (*st)->CancelRead(0);
    (void)(*st)->Close();
    co_return Fail(resp.error());
  }
  if (!resp->ok) {
    (*st)->CancelRead(0);
    (void)(*st)->Close();
    co_return Failf("hysteria2: {} refused by the server: {}", address, resp->message);
  }
  co_return NetConnPtr(std::move(*st));
}

Task<Result<NetPacketConnPtr>> Client::ListenUDP(Context ctx) {
  auto s = s_;
  auto link = co_await s->current(ctx);
  if (!link) co_return Fail(link.error());
  if (!(*link)->udp) co_return Fail(ErrUdpDisabled());
  auto session = std::make_shared<UdpSession>((*link)->conn->GetExecutor());
  uint32_t id = 0;
  {
    std::lock_guard lk((*link)->mu);
    if ((*link)->ended) co_return Fail(quic::ErrClosedLocally());
    do {
      id = random32();
    } while (!(*link)->sessions.emplace(id, session).second);
  }
  NetPacketConnPtr pc = std::make_unique<UdpConn>(*link, id, session, s->cfg.UdpMtu);
  co_return ::lunvo::common::net::deadline::NewNetPacketConn(std::move(pc));
}

Result<void> Client::Close(Error reason) {
  LinkPtr link;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return {};
    s_->closed = true;
    link = std::move(s_->link);
  }
  if (link) link->End(reason ? reason.message() : std::string());
  return {};
}

quic::ConnectionPtr Client::Connection() const {
  std::lock_guard lk(s_->mu);
  return s_->link ? s_->link->conn : nullptr;
}

uint64_t Client::Connects() const { return s_->connects.load(); }

uint64_t Client::BrutalRate() const {
  std::lock_guard lk(s_->mu);
  return s_->link ? s_->link->brutalRate : 0;
}

}  // namespace lunvo::transport::hysteria2
