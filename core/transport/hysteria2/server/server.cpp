#include "transport/hysteria2/server/server.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/utils/uuid.h"
#include "transport/hysteria2/auth.h"
#include "transport/hysteria2/frame.h"
#include "transport/hysteria2/padding.h"
#include "transport/hysteria2/salamander.h"
#include "transport/quic/congestion/brutal/brutal.h"

namespace lunvo::transport::hysteria2 {

using namespace asio::experimental::awaitable_operators;
namespace h3 = quic::h3;

Negotiation Negotiate(uint64_t clientRx, const ServiceOptions& opt) {
  Negotiation n;
  n.udp = opt.UDP;
  n.rx = opt.RecvBps;
  n.rxAuto = opt.IgnoreClientBandwidth;
  if (!opt.IgnoreClientBandwidth && clientRx > 0) {
    n.brutalBps = opt.SendBps > 0 ? std::min(clientRx, opt.SendBps) : clientRx;
  }
  return n;
}

Task<void> NotFound(quic::h3::StreamPtr s) {
  h3::Headers head{{":status", "404"}, {"content-type", "text/plain; charset=utf-8"}};
  auto r = co_await s->Respond(std::move(head));
  if (!r) co_return;
  static constexpr std::string_view kBody = "404 page not found\n";
  auto w = co_await s->Write(std::as_bytes(std::span(kBody.data(), kBody.size())));
  (void)w;
  s->CloseWrite();
}

Task<void> ServeTcpStream(NetConnPtr stream, std::string user, TcpHandler handler) {
  auto address = co_await ReadTcpRequestAfterId(*stream);
  if (!address || !handler) {
    (void)stream->Close();
    co_return;
  }
  // The answer goes first, so no relayed byte can precede it; where the target cannot be reached
  // the stream closes, as it would when the target closed at once.
  auto padding = RandomPaddingBytes(kTcpResponsePadding);
  auto response = EncodeTcpResponse(TcpResponse{.ok = true, .message = ""}, padding);
  if (!response) {
    (void)stream->Close();
    co_return;
  }
  auto w = co_await stream->Write(*response);
  if (!w) {
    (void)stream->Close();
    co_return;
  }
  co_await handler(std::move(stream), std::move(*address), std::move(user));
}

using UserTable = std::map<std::string, std::string>;

struct Service::State {
  ServiceOptions opt;
  std::optional<Salamander> salamander;
  mutable std::mutex mu;
  std::shared_ptr<const UserTable> users = std::make_shared<const UserTable>();  // guarded by mu

  std::shared_ptr<const UserTable> Users() const {
    std::lock_guard lk(mu);
    return users;
  }
};

namespace {

using StatePtr = std::shared_ptr<const Service::State>;

// The user of a password, compared with every entry in time that does not depend on where the
// texts differ (only on their lengths).
std::optional<std::string> findUser(const UserTable& users, const std::string& password) {
  std::optional<std::string> found;
  for (const auto& [pw, name] : users) {
    if (pw.size() != password.size()) continue;
    if (sodium_memcmp(pw.data(), password.data(), pw.size()) == 0 && !found) found = name;
  }
  return found;
}

struct UdpSession {
  Defragmenter defrag;
  std::chrono::steady_clock::time_point lastActive;
  uint16_t nextPacketId = 0;
  bool forgotten = false;
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  StatePtr svc;
  quic::ConnectionPtr conn;
  std::string uuid;
  std::shared_ptr<quic::h3::Session> session;

  std::mutex mu;
  bool authenticated = false;  // guarded by mu
  std::string user;            // guarded by mu; set once with authenticated
  std::unordered_map<uint32_t, std::shared_ptr<UdpSession>> udp;  // guarded by mu

  std::optional<std::string> authUser() {
    std::lock_guard lk(mu);
    if (!authenticated) return std::nullopt;
    return user;
  }

  std::shared_ptr<UdpSession> udpSession(uint32_t id, std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(mu);
    auto it = udp.find(id);
    if (it != udp.end()) {
      it->second->lastActive = now;
      return it->second;
    }
    if (udp.size() >= kMaxUdpSessions) {
      auto oldest = std::min_element(udp.begin(), udp.end(), [](const auto& a, const auto& b) {
        return a.second->lastActive < b.second->lastActive;
      });
      oldest->second->forgotten = true;
      udp.erase(oldest);
    }
    auto s = std::make_shared<UdpSession>();
    s->lastActive = now;
    udp.emplace(id, s);
    return s;
  }

  void sweep(std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(mu);
    std::erase_if(udp, [&](auto& kv) {
      if (now - kv.second->lastActive < svc->opt.UdpIdleTimeout) return false;
      kv.second->forgotten = true;
      return true;
    });
  }

  size_t udpSessions() {
    std::lock_guard lk(mu);
    return udp.size();
  }

  void forgetAll() {
    std::lock_guard lk(mu);
    for (auto& [id, s] : udp) s->forgotten = true;
    udp.clear();
  }
};
using ConnPtr = std::shared_ptr<ConnState>;

class ServerUdpPacket final : public UdpPacket {
public:
  ServerUdpPacket(ConnPtr c, std::shared_ptr<UdpSession> s, uint32_t id, std::vector<std::byte> data)
      : c_(std::move(c)), s_(std::move(s)), id_(id), data_(std::move(data)) {}

  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override { data_.clear(); }
  Addr LocalAddr() const override {
    auto remote = std::make_shared<const Addr>(c_->conn->RemoteAddr());
    return Addr::Text("hysteria2", fmt::format("hysteria2-{}-{}", c_->uuid, id_)).WithRaw(remote);
  }
  Addr InAddr() const override { return c_->conn->LocalAddr(); }

  Result<size_t> WriteBack(std::span<const std::byte> data, const Addr& from) override {
    UdpMessage m;
    m.session_id = id_;
    m.address = from.String();
    m.payload.assign(data.begin(), data.end());
    {
      std::lock_guard lk(c_->mu);
      if (s_->forgotten) return Fail(errors::NetClosed());
      s_->lastActive = std::chrono::steady_clock::now();
      m.packet_id = s_->nextPacketId++;
    }
    size_t max = c_->svc->opt.UdpMTU == 0 ? kDefaultUdpMTU : c_->svc->opt.UdpMTU;
    const size_t peerMax = c_->conn->MaxDatagramPayload();
    if (peerMax == 0) return Fail(quic::ErrNoDatagrams());
    max = std::min(max, peerMax);
    auto parts = FragmentUdpMessage(m, max);
    if (!parts) return Fail(parts.error());
    for (const auto& p : *parts) {
      auto bytes = EncodeUdpMessage(p);
      if (!bytes) return Fail(bytes.error());
      auto r = c_->conn->SendDatagram(*bytes);
      if (!r) return Fail(r.error());
    }
    return data.size();
  }

private:
  ConnPtr c_;
  std::shared_ptr<UdpSession> s_;
  uint32_t id_;
  std::vector<std::byte> data_;
};

Task<void> handleDatagram(ConnPtr c, std::vector<std::byte> d) {
  auto user = c->authUser();
  if (!user || !c->svc->opt.UDP || !c->svc->opt.HandleUdp) co_return;  // dropped unseen
  auto m = DecodeUdpMessage(d);
  if (!m) co_return;
  const uint32_t id = m->session_id;
  auto s = c->udpSession(id, std::chrono::steady_clock::now());
  std::optional<UdpMessage> whole;
  {
    std::lock_guard lk(c->mu);
    whole = s->defrag.Feed(std::move(*m));
  }
  if (!whole) co_return;
  auto pkt = std::make_shared<ServerUdpPacket>(c, s, id, std::move(whole->payload));
  c->svc->opt.HandleUdp(std::move(whole->address), std::move(pkt), std::move(*user));
}

Task<void> datagramLoop(ConnPtr c) {
  for (;;) {
    auto d = co_await c->conn->ReceiveDatagram();
    if (!d) co_return;
    co_await handleDatagram(c, std::move(*d));
  }
}

// Forgets UDP sessions idle for the time-out, looking at a quarter of it at a time.
Task<void> udpSweeper(std::weak_ptr<ConnState> weak, quic::ConnectionPtr conn,
                      std::chrono::steady_clock::duration every) {
  for (;;) {
    auto r = co_await (Sleep(every) || conn->Done());
    if (r.index() == 1) co_return;
    auto c = weak.lock();
    if (!c) co_return;
    c->sweep(std::chrono::steady_clock::now());
  }
}

Task<void> authenticate(ConnPtr c, quic::h3::StreamPtr s, std::string user, uint64_t clientRx) {
  const Negotiation n = Negotiate(clientRx, c->svc->opt);
  bool first = false;
  {
    std::lock_guard lk(c->mu);
    if (!c->authenticated) {
      c->authenticated = true;
      c->user = user;
      first = true;
    }
  }
  if (first) {
    if (n.brutalBps > 0) {
      auto cc = std::make_unique<quic::congestion::brutal::BrutalSender>(n.brutalBps);
      auto r = co_await c->conn->SetCongestionControl(std::move(cc));
      (void)r;  // a failed install keeps the stack's own controller
    } else if (c->svc->opt.BBR) {
      co_await c->svc->opt.BBR(c->conn);
    }
  }
  AuthResponse resp{.udp = n.udp, .rx = n.rx, .rx_auto = n.rxAuto};
  auto headers = BuildAuthResponse(resp, RandomPaddingText(kAuthResponsePadding));
  auto r = co_await s->Respond(std::move(headers));
  if (!r) co_return;
  s->CloseWrite();
}

Task<void> handleRequest(std::weak_ptr<ConnState> weak, quic::h3::StreamPtr s) {
  auto head = co_await s->Head();
  if (!head) co_return;
  auto c = weak.lock();
  if (!c) co_return;
  if (auto req = ParseAuthRequest(*head)) {
    auto users = c->svc->Users();
    if (auto user = findUser(*users, req->auth)) {
      co_await authenticate(c, s, std::move(*user), req->rx);
      co_return;
    }
  }
  // A probe, a browser or a wrong password: the web site we pretend to be answers.
  MasqueradeHandler h = c->svc->opt.Masquerade;
  c.reset();
  if (h) {
    co_await h(std::move(s));
  } else {
    co_await NotFound(std::move(s));
  }
}

// The connections a server has open, for the count of their UDP sessions.
struct ConnList {
  std::mutex mu;
  std::vector<std::weak_ptr<ConnState>> conns;  // guarded by mu

  void add(const std::shared_ptr<ConnState>& c) {
    std::lock_guard lk(mu);
    std::erase_if(conns, [](const auto& w) { return w.expired(); });
    conns.push_back(c);
  }
  size_t udpSessions() {
    std::vector<std::shared_ptr<ConnState>> live;
    {
      std::lock_guard lk(mu);
      for (auto& w : conns) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    size_t n = 0;
    for (auto& c : live) n += c->udpSessions();
    return n;
  }
};

// A stream that began with the TCP request ID: a proxied connection of an authenticated client.
// One that comes before the authentication is refused (its client has not waited for the 233).
Task<void> proxiedStream(std::weak_ptr<ConnState> weak, std::unique_ptr<quic::Stream> stream) {
  auto c = weak.lock();
  std::optional<std::string> user = c ? c->authUser() : std::nullopt;
  if (!user) {
    stream->CancelRead(0);
    stream->CancelWrite(0);
    co_return;
  }
  TcpHandler h = c->svc->opt.HandleTcp;
  c.reset();
  co_await ServeTcpStream(NetConnPtr(std::move(stream)), std::move(*user), std::move(h));
}

Task<void> serveConn(StatePtr svc, std::shared_ptr<ConnList> list, quic::ConnectionPtr conn) {
  auto c = std::make_shared<ConnState>();
  list->add(c);
  c->svc = svc;
  c->conn = conn;
  c->uuid = ::lunvo::common::utils::NewUUIDV4().String();
  std::weak_ptr<ConnState> weak = c;
  quic::h3::Session::Handler handler = [weak](quic::h3::StreamPtr s) { return handleRequest(weak, std::move(s)); };
  quic::h3::SessionOptions sessionOpts;
  sessionOpts.Hijacker.Claims = [](uint64_t type) { return type == kTcpRequestId; };
  sessionOpts.Hijacker.Take = [weak, ex = conn->GetExecutor()](uint64_t, std::unique_ptr<quic::Stream> stream) {
    asio::co_spawn(ex, proxiedStream(weak, std::move(stream)), logOnError);
  };
  auto session = co_await quic::h3::Session::Server(conn, std::move(handler), std::move(sessionOpts));
  if (!session) {
    (void)conn->CloseWithError(0x102, "");  // H3_INTERNAL_ERROR
    co_return;
  }
  c->session = *session;
  auto ex = conn->GetExecutor();
  if (svc->opt.UDP) {
    asio::co_spawn(ex, datagramLoop(c), logOnError);
    auto every = std::max<std::chrono::steady_clock::duration>(svc->opt.UdpIdleTimeout / 4, std::chrono::milliseconds(1));
    asio::co_spawn(ex, udpSweeper(weak, conn, every), logOnError);
  }
  auto why = co_await conn->Done();
  (void)why;
  c->forgetAll();
  c->session.reset();
}

class ServerImpl final : public Server {
public:
  ServerImpl(StatePtr st, std::shared_ptr<quic::Listener> l) : st_(std::move(st)), l_(std::move(l)) {}
  ~ServerImpl() override { (void)l_->Close(); }

  // The loop holds the listener, not the server: the owner may drop the server while Accept is
  // still waking, and dropping it closes the listener, which ends the loop.
  Task<Error> Serve() override { return serveLoop(l_, st_, conns_); }
  Result<void> Close() override { return l_->Close(); }
  Addr ListenAddr() const override { return l_->ListenAddr(); }
  size_t UdpSessionsForTest() const override { return conns_->udpSessions(); }

private:
  static Task<Error> serveLoop(std::shared_ptr<quic::Listener> l, StatePtr st, std::shared_ptr<ConnList> list) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) {
        Error e = c.error();
        co_return e;
      }
      auto ex = (*c)->GetExecutor();
      asio::co_spawn(ex, serveConn(st, list, std::move(*c)), logOnError);
    }
  }

  StatePtr st_;
  std::shared_ptr<quic::Listener> l_;
  std::shared_ptr<ConnList> conns_ = std::make_shared<ConnList>();
};

}  // namespace

Result<std::shared_ptr<Service>> Service::New(ServiceOptions opt) {
  if (opt.Tls.Certificates.empty() && !opt.Tls.GetCertificate) return Fail("hysteria2: the server needs a certificate");
  auto st = std::make_shared<State>();
  if (!opt.SalamanderPassword.empty()) {
    auto s = Salamander::New(opt.SalamanderPassword);
    if (!s) return Fail(s.error());
    st->salamander = std::move(*s);
  }
  if (opt.Tls.NextProtos.empty()) opt.Tls.NextProtos = {"h3"};
  if (opt.UdpMTU == 0) opt.UdpMTU = kDefaultUdpMTU;
  if (opt.UDP) opt.Quic.EnableDatagrams = true;
  st->opt = std::move(opt);
  return std::make_shared<Service>(std::move(st));
}

void Service::UpdateUsers(std::map<std::string, std::string> passwordToUser) {
  auto table = std::make_shared<const UserTable>(std::move(passwordToUser));
  std::lock_guard lk(st_->mu);
  st_->users = std::move(table);
}

Result<ServerPtr> Service::Listen(NetPacketConnPtr pc) {
  if (st_->salamander) pc = std::make_unique<SalamanderPacketConn>(std::move(pc), *st_->salamander);
  auto l = quic::Listen(std::move(pc), st_->opt.Tls, st_->opt.Quic);
  if (!l) return Fail(l.error());
  std::shared_ptr<quic::Listener> shared = std::move(*l);
  return ServerPtr(std::make_shared<ServerImpl>(st_, std::move(shared)));
}

}  // namespace lunvo::transport::hysteria2
