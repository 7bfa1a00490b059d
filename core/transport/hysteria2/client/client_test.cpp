// The client against a small server of the test's own: the HTTP/3 authentication (status, headers,
// rates and the congestion choice they lead to), UDP sessions through a socat echo (fragmented
// too), the loss of the connection, Salamander and port hopping across three server ports.
#include "transport/hysteria2/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>

#include "common/base/testing/testing.h"
#include "testing/peers.h"
#include "transport/hysteria2/auth.h"
#include "transport/hysteria2/frame.h"
#include "transport/hysteria2/padding.h"
#include "transport/hysteria2/salamander.h"
#include "transport/hysteria2/server/server.h"
#include "listener/hysteria2_realm/hysteria2_realm.h"
#include "listener/testing/listener_testing.h"
#include "common/net/relay.h"
#include "component/dialer/dialer.h"
#include "transport/quic/h3/session.h"
#include "transport/quic/quic_testing.h"
#include "transport/quic/varint/varint.h"

namespace lunvo::transport::hysteria2 {
namespace {

using namespace std::chrono_literals;
using common::base::testing::CountingClock;
using common::base::testing::Eventually;
namespace qt = quic::quictest;
namespace h3 = quic::h3;

// Both ends have to enable DATAGRAM frames before either may send one, and every UDP session of
// the client lives in them. The idle time-out equals the one loopbackConfig gives the client, and
// QUIC holds a connection to the smaller of the two.
quic::Config serverQuic() {
  quic::Config c;
  c.EnableDatagrams = true;
  c.MaxIdleTimeout = 10s;
  return c;
}

// Our stand-in for a Hysteria 2 server: authentication by HTTP/3 and the UDP relay over
// datagrams, each session with a socket of its own.
struct StandIn {
  // auth compares this with the password of the request; it equals the one loopbackConfig puts in,
  // so a case fails authentication only by changing the client's side.
  std::string password = "secret";

  // The serving coroutines write the lists below while the test's thread reads them, so both sides
  // take this lock and hold it only for a copy or an append, never across a co_await.
  std::mutex mu;
  AuthResponse answer{.udp = true, .rx = 0, .rx_auto = false};  // guarded by mu
  // The bound of the server's reply datagrams (0: the connection's); guarded by mu.
  size_t replyRoom = 0;
  // Takes effect at two moments: auth copies the answer when a request comes in, and serve copies
  // the room when a session sends its first datagram. Call it before the client connects; a
  // connection already authenticated keeps the answer it got.
  void Set(AuthResponse a, size_t room = 0) {
    std::lock_guard lk(mu);
    answer = a;
    replyRoom = room;
  }
  std::vector<AuthRequest> requests;       // guarded by mu
  std::vector<std::string> authorities;     // guarded by mu
  std::vector<quic::ConnectionPtr> conns;   // guarded by mu
  std::vector<h3::SessionPtr> sessions;     // guarded by mu
  std::vector<AddrPort> peers;              // guarded by mu: client addresses of datagrams
  std::vector<std::string> tcpTargets;      // guarded by mu
  std::vector<size_t> tcpPaddings;          // guarded by mu
  std::atomic<int> fragmentsSeen{0};
  std::atomic<int> messagesSeen{0};

  // One UDP session of one connection. serve and replies share it: serve feeds the defragmenter
  // and writes to the socket, replies reads the socket and numbers the packets, so neither plain
  // field is touched by both.
  struct Relay {
    NetPacketConnPtr sock;
    Defragmenter defrag;
    uint16_t nextPacket = 0;
  };

  // Answers one HTTP/3 request. What arrived is recorded before it is judged, so a test can look
  // at the password of a request that was refused; the authority is kept even when the request
  // does not parse.
  static Task<void> auth(std::shared_ptr<StandIn> self, h3::StreamPtr st) {
    auto head = co_await st->Head();
    if (!head) co_return;
    auto req = ParseAuthRequest(*head);
    AuthResponse answer;
    {
      // The answer is copied out so the lock is gone before the first co_await that follows. A
      // std::mutex must be released by the thread that took it, and a coroutine may resume on
      // another one.
      std::lock_guard lk(self->mu);
      self->authorities.push_back(h3::HeaderValue(*head, ":authority"));
      if (req) self->requests.push_back(*req);
      answer = self->answer;
    }
    // An unparsable request and a wrong password get the same bare 404, which the client reports
    // as "authentication failed, status 404".
    if (!req || req->auth != self->password) {
      h3::Headers notFound;
      notFound.emplace_back(":status", "404");
      (void)co_await st->Respond(std::move(notFound));
      st->CloseWrite();
      co_return;
    }
    (void)co_await st->Respond(BuildAuthResponse(answer, RandomPaddingText(kAuthResponsePadding)));
    st->CloseWrite();
  }

  // A proxied stream once its request ID was read: "echo:7" is served by an echo, every other
  // target refused with a message.
  static Task<void> tcp(std::shared_ptr<StandIn> self, std::unique_ptr<quic::Stream> st) {
    // Reads one length-prefixed field: a varint, then that many bytes. The length is checked
    // against the limit before the string is allocated, so the sender's number alone can't size
    // the buffer. A length of zero skips the loop and gives an empty string.
    auto readField = [&](size_t limit) -> Task<Result<std::string>> {
      auto n = co_await quic::ReadVarint(*st);
      if (!n) co_return Fail(n.error());
      if (*n > limit) co_return Fail("too long");
      std::string out(*n, '\0');
      size_t got = 0;
      while (got < out.size()) {
        // A stream read may give fewer bytes than asked for, so each round continues at the offset
        // reached until the field is full.
        auto r = co_await st->Read(std::as_writable_bytes(std::span(out.data() + got, out.size() - got)));
        if (!r) co_return Fail(r.error());
        got += *r;
      }
      co_return out;
    };
    // The fields have to be consumed in this order, address then padding. Whatever follows the
    // padding is payload, so padding left unread would come back to the client as echoed data.
    auto address = co_await readField(kMaxAddressLength);
    if (!address) co_return;
    auto padding = co_await readField(kMaxPaddingLength);
    if (!padding) co_return;
    {
      std::lock_guard lk(self->mu);
      self->tcpTargets.push_back(*address);
      self->tcpPaddings.push_back(padding->size());
    }
    // The decision goes out as a response ahead of any payload. For a refusal its message carries
    // the target, which is how the client's error ends in "no route to [2001:db8::1]:443".
    const bool ok = *address == "echo:7";
    auto resp = EncodeTcpResponse({.ok = ok, .message = ok ? "" : "no route to " + *address},
                                  RandomPaddingBytes(kTcpResponsePadding));
    if (!resp || !co_await st->Write(*resp)) co_return;
    if (!ok) {
      (void)st->Close();
      co_return;
    }
    std::vector<std::byte> buf(32768);
    // Echoes until reading fails, then ends only its own sending direction, so what was already
    // written can still be delivered. A failed write leaves at once, as there is nobody to finish
    // for.
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) break;
      auto w = co_await st->Write(std::span(buf.data(), *n));
      if (!w) co_return;
    }
    (void)st->CloseWrite();
  }

  // Carries what the session's socket receives back to the client. Each datagram gets the next
  // packet number, which keeps fragments of different replies apart, and its sender goes into the
  // address field, which the client's ReadFrom returns as the source.
  static Task<void> replies(quic::ConnectionPtr conn, std::shared_ptr<Relay> r, uint32_t sid, size_t room) {
    std::vector<std::byte> buf(65535);
    for (;;) {
      // serve closes this socket when the connection is gone; the failed read is what ends this
      // coroutine.
      auto got = co_await r->sock->ReadFrom(buf);
      if (!got) co_return;
      UdpMessage m;
      m.session_id = sid;
      m.packet_id = r->nextPacket++;
      m.address = got->second.ToAddrPort().String();
      m.payload.assign(buf.begin(), buf.begin() + std::ptrdiff_t(got->first));
      // The limit is asked for again with every reply, since a connection's datagram size can
      // change. A non-zero room only lowers it: with 300, a reply of 1000 bytes must be split
      // whatever the connection would allow.
      size_t max = conn->MaxDatagramPayload();
      if (room) max = std::min(max, room);
      auto parts = FragmentUdpMessage(m, max);
      // A reply that can't be split to fit is dropped and the session goes on, as a lost UDP
      // packet would be.
      if (!parts) continue;
      for (auto& p : *parts) {
        auto wire = EncodeUdpMessage(p);
        if (wire) (void)conn->SendDatagram(*wire);
      }
    }
  }

  // Runs one client connection: sets up the HTTP/3 session, whose requests go to auth and whose
  // claimed streams go to tcp, then relays datagrams until the connection ends. The connection is
  // recorded only after the session stands, so an entry in conns implies a finished handshake.
  static Task<void> serve(std::shared_ptr<StandIn> self, quic::ConnectionPtr conn) {
    h3::Session::Handler handler = [self](h3::StreamPtr st) { return auth(self, st); };
    h3::SessionOptions opts;
    // Proxied TCP streams open with this type instead of an HTTP/3 frame. Claiming it takes the
    // stream away from the HTTP/3 layer, which would otherwise try to read it as a request.
    opts.Hijacker.Claims = [](uint64_t type) { return type == kTcpRequestId; };
    opts.Hijacker.Take = [self, conn](uint64_t, std::unique_ptr<quic::Stream> st) {
      // Each stream gets a coroutine of its own, so a long echo holds up neither the session nor
      // the other streams.
      asio::co_spawn(conn->GetExecutor(), tcp(self, std::move(st)), logOnError);
    };
    auto session = co_await h3::Session::Server(conn, std::move(handler), std::move(opts));
    if (!session) co_return;
    {
      std::lock_guard lk(self->mu);
      self->conns.push_back(conn);
      self->sessions.push_back(*session);
    }
    // Only this coroutine uses the map, so it needs no lock. Session numbers are the client's
    // choice and count per connection, hence a map for each call of serve.
    std::map<uint32_t, std::shared_ptr<Relay>> relays;
    for (;;) {
      auto d = co_await conn->ReceiveDatagram();
      if (!d) break;
      auto m = DecodeUdpMessage(*d);
      // A datagram that does not decode is skipped; it must not end the loop, which serves every
      // session of the connection.
      if (!m) continue;
      ++self->messagesSeen;
      // Counts fragments, not messages: a payload sent in three parts adds three here and three to
      // messagesSeen.
      if (m->frag_count > 1) ++self->fragmentsSeen;
      {
        std::lock_guard lk(self->mu);
        self->peers.push_back(conn->RemoteAddr().ToAddrPort());
      }
      // The lookup inserts an empty pointer for an unknown session, so its first datagram, even a
      // mere fragment, opens the socket. References into a std::map stay valid while others are
      // inserted, so r holds across the co_await below.
      auto& r = relays[m->session_id];
      if (!r) {
        r = std::make_shared<Relay>();
        r->sock = qt::NewLoopbackSocket();
        size_t room = 0;
        {
          std::lock_guard lk(self->mu);
          room = self->replyRoom;
        }
        // Started before the payload is forwarded, so a reader is on its way before the echo can
        // answer. The session number is read here because the message is moved from just below.
        asio::co_spawn(r->sock->GetExecutor(), replies(conn, r, m->session_id, room), logOnError);
      }
      // Gives nothing until the last missing fragment is in; an unfragmented message comes out at
      // once. Only a whole message is written to the socket, so the target sees one datagram
      // however many carried it.
      auto whole = r->defrag.Feed(std::move(*m));
      if (!whole) continue;
      auto to = AddrPort::Parse(whole->address);
      if (!to) continue;
      (void)co_await r->sock->WriteTo(whole->payload, Addr::Udp(*to));
    }
    // Each replies coroutine still waits in a read on its socket; closing the sockets lets them
    // all end.
    for (auto& [id, r] : relays) (void)r->sock->Close();
  }

  // Returns a copy, so a test can walk the list without the lock while new connections are still
  // being added.
  std::vector<quic::ConnectionPtr> Conns() {
    std::lock_guard lk(mu);
    return conns;
  }
  std::vector<AuthRequest> Requests() {
    std::lock_guard lk(mu);
    return requests;
  }
};

// A client of a server on loopback: QUIC dialled over fresh loopback sockets.
ClientConfig loopbackConfig(AddrPort addr, component::tls::Config tls) {
  ClientConfig c;
  // The address must be an IP literal with a port, as no name is resolved here. Both failures come
  // back as errors of the dial, which the client passes on to whoever asked for the connection.
  c.QuicDial = [](Context ctx, std::string address, std::shared_ptr<quic::PacketDialer> pd,
                  component::tls::Config tls, quic::Config qc, bool early) -> Task<Result<quic::ConnectionPtr>> {
    auto remote = AddrPort::Parse(address);
    if (!remote) co_return Fail("bad address " + address);
    auto r = co_await quic::DialOver(ctx, pd, *remote, std::move(tls), std::move(qc), early);
    if (!r) co_return Fail(r.error().error);
    co_return r->Conn;
  };
  // Every call binds a new socket. Port hopping depends on that: each hop asks for a socket and so
  // shows the server a new source address.
  c.PacketDialer = quic::PacketDialerOf([](Context, AddrPort) -> Task<Result<NetPacketConnPtr>> {
    co_return qt::NewLoopbackSocket();
  });
  c.ServerAddress = addr.String();
  c.Password = "secret";
  c.Tls = std::move(tls);
  c.Quic.MaxIdleTimeout = 10s;
  // Bounds a dial that gets no usable answer; the tests that expect a failed handshake lower it
  // further to end sooner.
  c.Quic.HandshakeIdleTimeout = 3s;
  return c;
}

// A running test server and what a client needs to reach it. It must outlive its clients, because
// the BBR hook from config() points back into it; tests therefore declare the fixture first and
// the client after it.
struct Fixture {
  qt::Pki pki;
  std::shared_ptr<StandIn> standIn = std::make_shared<StandIn>();
  std::unique_ptr<qt::TestServer> srv;
  AddrPort addr;
  std::atomic<int> bbrCalls{0};

  // The socket can be replaced to change the path under QUIC without touching the server: one test
  // wraps it in Salamander, another spreads it over three ports.
  explicit Fixture(NetPacketConnPtr sock = qt::NewLoopbackSocket()) {
    // The callback holds its own reference rather than the fixture's this, so a connection still
    // being served keeps the state it writes to alive.
    auto si = standIn;
    srv = qt::StartServerOn(std::move(sock), pki.ServerTls({"h3"}), serverQuic(),
                            [si](quic::ConnectionPtr c) { return StandIn::serve(si, c); });
    addr = srv->addr;
  }

  ClientConfig config() {
    // The TLS settings name no ALPN, so the client has to offer "h3" by itself, and the server
    // accepts nothing else.
    ClientConfig c = loopbackConfig(addr, pki.ClientTls({}));
    // Installs no controller, only counts, so a test can tell that the client chose BBR and how
    // often it asked for it.
    c.Bbr = [this](quic::ConnectionPtr) -> Task<void> {
      ++bbrCalls;
      co_return;
    };
    return c;
  }
};

// A UDP round trip through the client to addr: the reply and its source.
Task<Result<std::pair<std::string, Addr>>> roundTrip(NetPacketConn& pc, AddrPort to, std::string payload) {
  // Larger than the biggest UDP payload, so a reply is never cut short by the buffer.
  std::vector<std::byte> buf(70000);
  // The echo may not be bound yet when the first datagram comes.
  for (int i = 0; i < 20; ++i) {
    // Every try sends the payload again, as either direction may lose it. A failed write ends the
    // call at once, while a read that fails, by time-out or otherwise, leads to the next try;
    // twenty tries of 500 ms give up after about ten seconds.
    auto w = co_await pc.WriteTo(std::as_bytes(std::span(payload)), Addr::Udp(to));
    if (!w) co_return Fail(w.error());
    (void)pc.SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
    auto r = co_await pc.ReadFrom(buf);
    if (!r) continue;
    co_return std::pair<std::string, Addr>{std::string(reinterpret_cast<const char*>(buf.data()), r->first), r->second};
  }
  co_return Fail("no reply");
}

// Letters that repeat every 26 bytes, moved on by one every 251, so that fragments swapped or lost
// on the way give a different text. Byte 0 is 'a', byte 1 is 'h' (7), and byte 251 is 'q' (1757 +
// 1 = 1758, which leaves 16) where the plain cycle would give 'p'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The rate expected is the smaller of the client's send rate and the server's rx, with an rx of 0
// setting no bound: 10,000,000 against 4,000,000 gives 4,000,000. It is 0, meaning BBR, when the
// server answers auto or the client has no send rate.
TEST(Hysteria2ClientTest, AuthenticationAndTheCongestionItChooses) {
  struct Case {
    const char* name;
    uint64_t send, receive;
    AuthResponse answer;
    std::string password;
    uint64_t brutal;  // the rate Brutal holds, 0: BBR
    const char* error;
  };
  const Case cases[] = {
      {"server_unlimited_brutal_at_ours", 10'000'000, 5'000'000, {true, 0, false}, "secret", 10'000'000, nullptr},
      {"server_slower_brutal_at_its", 10'000'000, 0, {true, 4'000'000, false}, "secret", 4'000'000, nullptr},
      {"server_faster_brutal_at_ours", 3'000'000, 0, {true, 9'000'000, false}, "secret", 3'000'000, nullptr},
      {"server_auto_bbr", 10'000'000, 0, {true, 0, true}, "secret", 0, nullptr},
      {"no_send_rate_bbr", 0, 7, {true, 4'000'000, false}, "secret", 0, nullptr},
      {"wrong_password", 10'000'000, 0, {true, 0, false}, "guess", 0, "hysteria2: authentication failed, status 404"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the request list and the hook's counter start empty and exact
    // counts can be expected.
    Fixture f;
    f.standIn->Set(c.answer);
    auto cfg = f.config();
    cfg.SendBps = c.send;
    cfg.ReceiveBps = c.receive;
    cfg.Password = c.password;
    auto cl = Client::New(std::move(cfg));
    ASSERT_TRUE(cl) << c.name;
    // Asking for a UDP session is enough to make the client connect and authenticate; no datagram
    // needs to be sent.
    auto pc = qt::RunBounded(20s, [&]() -> Task<Result<NetPacketConnPtr>> {
      co_return co_await (*cl)->ListenUDP(Context::Background());
    });
    auto reqs = f.standIn->Requests();
    // Exactly one also in the refused case: the client does not try a rejected password again.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].auth, c.password) << c.name;
    EXPECT_EQ(reqs[0].rx, c.receive) << c.name;
    {
      std::lock_guard lk(f.standIn->mu);
      // The request names a fixed host, not the address that was dialled.
      EXPECT_EQ(f.standIn->authorities.at(0), "hysteria") << c.name;
    }
    if (c.error) {
      ASSERT_FALSE(pc) << c.name;
      EXPECT_EQ(pc.error().message(), c.error) << c.name;
      // A connection counts as the one in use only once authenticated, so the refused one never
      // shows up here.
      EXPECT_EQ((*cl)->Connection(), nullptr) << c.name;
      // The refused connection is not left open: the server sees it end.
      EXPECT_TRUE(Eventually([&] {
        for (auto& sc : f.standIn->Conns()) if (!sc->CloseReason()) return false;
        return true;
      })) << c.name;
      continue;
    }
    ASSERT_TRUE(pc) << c.name << ": " << pc.error().message();
    EXPECT_EQ((*cl)->BrutalRate(), c.brutal) << c.name;
    // The hook runs once when no rate is held and not at all under Brutal; both on one connection
    // would mean two controllers competing for it.
    EXPECT_EQ(f.bbrCalls.load(), c.brutal == 0 ? 1 : 0) << c.name;
    EXPECT_EQ((*cl)->Connection()->State().NegotiatedProtocol, "h3") << c.name;
    (void)(*pc)->Close();
  }
}

// Each payload must come back unchanged, with the echo as its source, whether or not it was split
// on the way. The two bounds are set separately, so each direction can be made to fragment by
// itself.
TEST(Hysteria2ClientTest, UdpThroughASocatEchoWholeAndInFragments) {
  auto echo = lunvo::testing::UdpEcho::Start();
  if (!echo.port) GTEST_SKIP() << "no UDP echo";
  const AddrPort to(*IpAddr::Parse("127.0.0.1"), echo.port);
  struct Case {
    const char* name;
    size_t size;
    size_t mtu;        // the client's bound
    size_t replyRoom;  // the server's
    bool fragmented;
  };
  const Case cases[] = {
      {"small", 20, 0, 0, false},
      {"just_fits_the_mtu", 1197 - 8 - 1 - 15, 0, 0, false},
      {"over_the_mtu", 3000, 0, 0, true},
      {"small_mtu", 1000, 300, 300, true},
      {"large", 20000, 0, 1200, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.standIn->Set({.udp = true, .rx = 0, .rx_auto = false}, c.replyRoom);
    auto cfg = f.config();
    cfg.UdpMtu = c.mtu;
    auto cl = *Client::New(std::move(cfg));
    const std::string payload = pattern(c.size);
    auto got = qt::RunBounded(30s, [&]() -> Task<Result<std::pair<std::string, Addr>>> {
      auto pc = co_await cl->ListenUDP(Context::Background());
      if (!pc) co_return Fail(pc.error());
      auto r = co_await roundTrip(**pc, to, payload);
      (void)(*pc)->Close();
      co_return r;
    });
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->first, payload) << c.name;
    EXPECT_EQ(got->second.ToAddrPort(), to) << c.name;
    // The counter covers what the client sent; fragments of the reply show only through the
    // payload comparison above.
    EXPECT_EQ(f.standIn->fragmentsSeen.load() > 0, c.fragmented) << c.name;
  }
}

// Sends data and collects the same number of bytes back, both at once. Writing it all first could
// stall: the echo stops reading when its own writes are blocked, and flow control would then block
// ours. data is taken by value because both halves refer to it in this frame.
Task<Result<std::vector<std::byte>>> echoThrough(NetConn& c, std::vector<std::byte> data) {
  using namespace asio::experimental::awaitable_operators;
  auto writer = [&]() -> Task<Result<void>> {
    size_t off = 0;
    while (off < data.size()) {
      const size_t n = std::min<size_t>(50000, data.size() - off);
      auto w = co_await c.Write(std::span(data.data() + off, n));
      if (!w) co_return Fail(w.error());
      // A write may take less than it was offered, so the offset moves by what was accepted.
      off += *w;
    }
    co_return Result<void>{};
  };
  auto reader = [&]() -> Task<Result<std::vector<std::byte>>> {
    std::vector<std::byte> got;
    std::vector<std::byte> buf(65536);
    // Stops by count, not at the end of the stream, so the sending side need not be closed first.
    // Should the last read bring too much, the surplus stays in the result and the comparison
    // fails.
    while (got.size() < data.size()) {
      auto n = co_await c.Read(buf);
      if (!n) co_return Fail(n.error());
      got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    }
    co_return got;
  };
  auto [w, r] = co_await OnStrand(writer() && reader());
  if (!w) co_return Fail(w.error());
  co_return r;
}

TEST(Hysteria2ClientTest, TcpStreamsCarryAMebibyteAndRefusalsFail) {
  Fixture f;
  auto cfg = f.config();
  cfg.SendBps = 50'000'000;
  auto cl = *Client::New(std::move(cfg));
  const auto data = qt::RandomBytes(1 << 20);
  auto got = qt::RunBounded(60s, [&]() -> Task<Result<std::vector<std::byte>>> {
    auto c = co_await cl->DialTCP(Context::Background(), "echo:7");
    // DialTCP returns only after the server's response was read, so a refused target already fails
    // here and not at the first read.
    if (!c) co_return Fail(c.error());
    auto r = co_await echoThrough(**c, data);
    (void)(*c)->Close();
    co_return r;
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(qt::Sha256(*got), qt::Sha256(data));
  auto refused = qt::RunBounded(20s, [&]() -> Task<Result<NetConnPtr>> {
    co_return co_await cl->DialTCP(Context::Background(), "[2001:db8::1]:443");
  });
  ASSERT_FALSE(refused);
  // The client's own prefix with the target, followed by the server's message word for word.
  EXPECT_EQ(refused.error().message(),
            "hysteria2: [2001:db8::1]:443 refused by the server: no route to [2001:db8::1]:443");
  {
    std::lock_guard lk(f.standIn->mu);
    EXPECT_EQ(f.standIn->tcpTargets, (std::vector<std::string>{"echo:7", "[2001:db8::1]:443"}));
    for (size_t p : f.standIn->tcpPaddings) {
      // The bounds are half-open: min may occur, max may not.
      EXPECT_GE(p, kTcpRequestPadding.min);
      EXPECT_LT(p, kTcpRequestPadding.max);
    }
  }
  // Both streams went over the one authenticated connection.
  EXPECT_EQ(cl->Connects(), 1u);
  // The refusal ended one stream only; had it cost the connection, the server would have seen a
  // second one.
  EXPECT_EQ(f.standIn->Conns().size(), 1u);
}

// Authentication succeeds here, but the answer says the server does not relay UDP. The client has
// to refuse the session itself rather than send datagrams that nobody would forward.
TEST(Hysteria2ClientTest, UdpRefusedWhenTheServerDoesNotRelayIt) {
  Fixture f;
  f.standIn->Set({.udp = false, .rx = 0, .rx_auto = false});
  auto cl = *Client::New(f.config());
  auto pc = qt::RunBounded(20s, [&]() -> Task<Result<NetPacketConnPtr>> {
    co_return co_await cl->ListenUDP(Context::Background());
  });
  ASSERT_FALSE(pc);
  EXPECT_TRUE(pc.error().Is(ErrUdpDisabled()));
}

TEST(Hysteria2ClientTest, ALostConnectionIsReplacedAndItsSessionsEnd) {
  auto echo = lunvo::testing::UdpEcho::Start();
  if (!echo.port) GTEST_SKIP() << "no UDP echo";
  const AddrPort to(*IpAddr::Parse("127.0.0.1"), echo.port);
  Fixture f;
  auto cl = *Client::New(f.config());
  auto first = qt::RunBounded(20s, [&]() -> Task<Result<NetPacketConnPtr>> {
    auto pc = co_await cl->ListenUDP(Context::Background());
    if (!pc) co_return Fail(pc.error());
    auto r = co_await roundTrip(**pc, to, "one");
    if (!r) co_return Fail(r.error());
    co_return std::move(*pc);
  });
  ASSERT_TRUE(first) << first.error().message();
  // Holding the pointer keeps the old object alive, so the later comparison can't be fooled by a
  // new connection placed at the same address.
  auto old = cl->Connection();
  ASSERT_TRUE(old);
  auto serverSide = f.standIn->Conns();
  ASSERT_EQ(serverSide.size(), 1u);
  (void)serverSide[0]->CloseWithError(0, "going away");
  // The close has to travel to the client first. Without this wait the next ListenUDP could still
  // find the old connection in use.
  ASSERT_TRUE(Eventually([&] { return bool(old->CloseReason()); }));
  // The session of the lost connection ends rather than waiting for ever.
  auto ended = qt::RunBounded(10s, [&]() -> Task<Result<bool>> {
    // roundTrip left a deadline of 500 ms on this session. It is lifted so that only the end of
    // the connection can finish the read; a time-out would be a different error from NetClosed.
    std::vector<std::byte> buf(64);
    (void)(*first)->SetReadDeadline(kNoDeadline);
    auto r = co_await (*first)->ReadFrom(buf);
    co_return !r && r.error().Is(errors::NetClosed());
  });
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  auto again = qt::RunBounded(20s, [&]() -> Task<Result<std::pair<std::string, Addr>>> {
    auto pc = co_await cl->ListenUDP(Context::Background());
    if (!pc) co_return Fail(pc.error());
    auto r = co_await roundTrip(**pc, to, "two");
    (void)(*pc)->Close();
    co_return r;
  });
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->first, "two");
  // One for the first session and one for the replacement: the loss alone makes no connection, the
  // next request does.
  EXPECT_EQ(cl->Connects(), 2u);
  EXPECT_NE(cl->Connection(), old);
  EXPECT_EQ(f.standIn->Conns().size(), 2u);
  EXPECT_TRUE(old->CloseReason());
}

// Close has to work in three places: the client's connection ends, the server is told, and a later
// call fails instead of connecting again.
TEST(Hysteria2ClientTest, CloseEndsTheConnectionAndLaterCalls) {
  Fixture f;
  auto cl = *Client::New(f.config());
  auto pc = qt::RunBounded(20s, [&]() -> Task<Result<NetPacketConnPtr>> {
    co_return co_await cl->ListenUDP(Context::Background());
  });
  ASSERT_TRUE(pc) << pc.error().message();
  auto conn = cl->Connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(cl->Close(Error::New("proxy removed")));
  EXPECT_TRUE(Eventually([&] { return bool(conn->CloseReason()); }));
  auto serverSide = f.standIn->Conns();
  ASSERT_EQ(serverSide.size(), 1u);
  ASSERT_TRUE(Eventually([&] { return bool(serverSide[0]->CloseReason()); }));
  // ErrPeerClosed tells a close that was announced from one the server would only have inferred
  // from its idle time-out.
  EXPECT_TRUE(serverSide[0]->CloseReason()->Is(quic::ErrPeerClosed())) << serverSide[0]->CloseReason()->message();
  auto later = qt::RunBounded(10s, [&]() -> Task<Result<NetPacketConnPtr>> {
    co_return co_await cl->ListenUDP(Context::Background());
  });
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrClientClosed()));
}

// Salamander on both ends carries the connection; an end without the key, or with another, never
// gets through the handshake.
TEST(Hysteria2ClientTest, SalamanderBothEnds) {
  auto echo = lunvo::testing::UdpEcho::Start();
  if (!echo.port) GTEST_SKIP() << "no UDP echo";
  const AddrPort to(*IpAddr::Parse("127.0.0.1"), echo.port);
  struct Case {
    const char* name;
    std::string clientKey;
    bool works;
  };
  const Case cases[] = {{"same_key", "obfs-password", true}, {"no_key", "", false}, {"other_key", "other", false}};
  for (const auto& c : cases) {
    auto plain = qt::NewLoopbackSocket();
    // The server's socket always has the key. A client without it, or with another, sends packets
    // that QUIC on this side can't make sense of and drops, so such a client sees silence and not
    // a refusal.
    NetPacketConnPtr sock = std::make_unique<SalamanderPacketConn>(std::move(plain), *Salamander::New("obfs-password"));
    Fixture f(std::move(sock));
    auto cfg = f.config();
    cfg.SalamanderPassword = c.clientKey;
    // The failing cases end only by this time-out, so it is kept short.
    cfg.Quic.HandshakeIdleTimeout = 1500ms;
    auto cl = *Client::New(std::move(cfg));
    auto got = qt::RunBounded(20s, [&]() -> Task<Result<std::pair<std::string, Addr>>> {
      auto pc = co_await cl->ListenUDP(Context::Background());
      if (!pc) co_return Fail(pc.error());
      auto r = co_await roundTrip(**pc, to, "salted");
      (void)(*pc)->Close();
      co_return r;
    });
    EXPECT_EQ(bool(got), c.works) << c.name << (got ? "" : ": " + got.error().message());
    if (c.works && got) EXPECT_EQ(got->first, "salted");
    if (!c.works) EXPECT_TRUE(f.standIn->Conns().empty()) << c.name;
  }
}

// The server end of port hopping: one packet connection over three loopback UDP sockets. A
// datagram is read from whichever socket it reached; an answer leaves through the socket that
// last heard from its destination, as a NAT that redirects a port range to one server would.
class ThreePortSocket final : public NetPacketConn {
public:
  // Opens the sockets and starts one reader for each, all feeding one queue. The index given to a
  // reader is the socket's position in socks_, which WriteTo later uses to find the way back.
  ThreePortSocket() : queue_(DefaultRuntime().io().get_executor(), 1024) {
    for (int i = 0; i < 3; ++i) {
      std::shared_ptr<NetPacketConn> sock = qt::NewLoopbackSocket();
      ports_.push_back(sock->LocalAddr().Port());
      socks_.push_back(sock);
      asio::co_spawn(sock->GetExecutor(), reader(sock, queue_, i), logOnError);
    }
  }
  ~ThreePortSocket() override { (void)Close(); }

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    co_await QuietCancellation();
    auto [ec, data, from, index] = co_await queue_.async_receive(use_result);
    // The queue fails only by being closed or cancelled, and QUIC is told the same as by any
    // closed socket.
    if (ec) co_return Fail(errors::NetClosed());
    {
      std::lock_guard lk(mu_);
      // Overwritten with every datagram, so an answer follows the client to the port it used last.
      // After a hop the client has a new address and gets an entry of its own.
      via_[from.String()] = index;
      ++hits_[index];
      sources_.insert(from.String());
    }
    // A datagram longer than the buffer is cut and the rest lost, as with a UDP socket.
    const size_t n = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), n);
    co_return std::pair<size_t, Addr>{n, from};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    // A destination not heard from yet is served by the first socket.
    size_t index = 0;
    {
      std::lock_guard lk(mu_);
      if (auto it = via_.find(to.String()); it != via_.end()) index = it->second;
    }
    co_return co_await socks_[index]->WriteTo(buf, to);
  }
  Result<void> Close() override {
    queue_.close();
    for (auto& s : socks_) (void)s->Close();
    return {};
  }
  // Callers see the first port only, so the fixture's address names that one; the others reach the
  // client through Ports().
  Addr LocalAddr() const override { return socks_[0]->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return socks_[0]->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline t) override {
    for (auto& s : socks_) (void)s->SetWriteDeadline(t);
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return socks_[0]->GetExecutor(); }

  std::vector<uint16_t> Ports() const { return ports_; }
  // Ports that received datagrams, and the client addresses they came from.
  size_t PortsUsed() const {
    std::lock_guard lk(mu_);
    // hits_ gets a key when a socket first receives something, so its size is the number of ports
    // used, not of datagrams.
    return hits_.size();
  }
  size_t Sources() const {
    std::lock_guard lk(mu_);
    return sources_.size();
  }

private:
  using Queue = BasicChannel<std::vector<std::byte>, Addr, size_t>;
  // Moves datagrams from one socket to the queue until the socket fails or the queue is closed.
  // The bytes are copied because buf is used again for the next read, and a full queue drops the
  // datagram instead of waiting, as a full UDP buffer would.
  static Task<void> reader(std::shared_ptr<NetPacketConn> sock, Queue& q, size_t index) {
    std::vector<std::byte> buf(65535);
    for (;;) {
      auto r = co_await sock->ReadFrom(buf);
      if (!r) co_return;
      if (!q.is_open()) co_return;
      (void)q.try_send({}, std::vector<std::byte>(buf.begin(), buf.begin() + std::ptrdiff_t(r->first)), r->second,
                       index);
    }
  }
  Queue queue_;
  std::vector<std::shared_ptr<NetPacketConn>> socks_;
  std::vector<uint16_t> ports_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> via_;  // guarded by mu_
  std::map<size_t, int> hits_;         // guarded by mu_
  std::set<std::string> sources_;      // guarded by mu_
};

// Hops on the fake clock move the client to a fresh socket and another of the three server ports
// while the one QUIC connection carries on.
TEST(Hysteria2ClientTest, PortHoppingAcrossThreeServerPortsKeepsTheConnection) {
  auto echo = lunvo::testing::UdpEcho::Start();
  if (!echo.port) GTEST_SKIP() << "no UDP echo";
  const AddrPort to(*IpAddr::Parse("127.0.0.1"), echo.port);
  auto owned = std::make_unique<ThreePortSocket>();
  // The fixture takes over the socket; this pointer only reads its counters and is good for as
  // long as the fixture lives.
  ThreePortSocket* three = owned.get();
  const auto ports = three->Ports();
  Fixture f(std::move(owned));
  auto clock = std::make_shared<CountingClock>();
  auto cfg = f.config();
  cfg.ServerPorts = ports;
  // Equal bounds leave nothing to chance: an interval drawn between 10s and 10s is 10s, so each
  // Advance(10s) below makes the next hop due.
  cfg.HopIntervalMin = 10s;
  cfg.HopIntervalMax = 10s;
  cfg.HopTimers = hysteria::HopTimers{clock, 2ms};
  auto cl = *Client::New(std::move(cfg));
  auto pc = qt::RunBounded(20s, [&]() -> Task<Result<NetPacketConnPtr>> {
    co_return co_await cl->ListenUDP(Context::Background());
  });
  ASSERT_TRUE(pc) << pc.error().message();
  constexpr int kHops = 12;
  for (int hop = 0; hop <= kHops; ++hop) {
    if (hop > 0) {
      clock->Advance(10s);
      // The hop task has to notice the new time before the round trip starts, or the payload could
      // still leave through the old socket.
      ASSERT_TRUE(clock->LooksPassed());
    }
    const std::string payload = "hop " + std::to_string(hop);
    auto got = qt::RunBounded(20s, [&]() -> Task<Result<std::pair<std::string, Addr>>> {
      co_return co_await roundTrip(**pc, to, payload);
    });
    // The session opened before the first hop is used throughout, so its state must survive every
    // change of socket.
    ASSERT_TRUE(got) << "after " << hop << " hops: " << got.error().message();
    EXPECT_EQ(got->first, payload);
  }
  EXPECT_EQ(cl->Connects(), 1u);
  EXPECT_EQ(f.standIn->Conns().size(), 1u);
  // Every hop came from a socket of its own, and more than one server port was used.
  EXPECT_GE(three->Sources(), size_t(kHops + 1));
  // The client picks the port, so the test asks for more than one and not for all three.
  EXPECT_GE(three->PortsUsed(), 2u);
  (void)(*pc)->Close();
}


// Against our server: streams go to a socat TCP echo, UDP to a socat UDP echo.
struct OurServer {
  qt::Pki pki;
  ServicePtr service;
  ServerPtr server;
  AddrPort addr;
  std::atomic<int> bbrCalls{0};
  // Shared rather than a plain member because the handler given to the service holds it too and
  // does not refer to this struct.
  std::shared_ptr<std::atomic<int>> tcpSeen = std::make_shared<std::atomic<int>>(0);

  explicit OurServer(ServiceOptions o = {}, NetPacketConnPtr sock = qt::NewLoopbackSocket()) {
    o.Tls = pki.ServerTls({"h3"});
    auto seen = tcpSeen;
    // Connects to the target for real and passes bytes both ways. When the dial fails the stream
    // is closed, so the client is not left waiting.
    o.HandleTcp = [seen](NetConnPtr c, std::string target, std::string) -> Task<void> {
      ++*seen;
      auto out = co_await component::dialer::DialContext(Context::Background(), "tcp", target);
      if (!out) {
        (void)c->Close();
        co_return;
      }
      co_await common::net::Relay(std::move(c), std::move(*out));
    };
    // The callback returns at once and leaves the wait for a reply to a coroutine, so one slow
    // target does not hold up other packets.
    o.HandleUdp = [](std::string target, UdpPacketPtr p, std::string) {
      asio::co_spawn(DefaultRuntime().ConnIo(), relayUdp(std::move(p), std::move(target)), logOnError);
    };
    service = *Service::New(std::move(o));
    // The password is the one loopbackConfig gives every client.
    service->UpdateUsers({{"secret", "alice"}});
    Listen(std::move(sock));
  }
  ~OurServer() {
    if (server) (void)server->Close();
  }
  // Can be called again after the server was closed: the service with its users and handlers
  // stays, only the listener and the address are replaced. The reconnect test brings the server
  // back this way.
  void Listen(NetPacketConnPtr sock) {
    server = *service->Listen(std::move(sock));
    addr = *AddrPort::Parse(server->ListenAddr().String());
    asio::co_spawn(DefaultRuntime().ConnIo(), server->Serve(), [](std::exception_ptr, Error) {});
  }
  // Handles one packet by itself: a fresh socket, one write, at most one reply within five
  // seconds. That is enough for an echo; further replies to the same packet would not be seen.
  static Task<void> relayUdp(UdpPacketPtr p, std::string target) {
    // The payload is copied out before the packet is dropped, as Data() is only a view. The packet
    // object itself stays, since WriteBack needs it for the reply.
    std::vector<std::byte> d(p->Data().begin(), p->Data().end());
    p->Drop();
    auto to = AddrPort::Parse(target);
    if (!to) co_return;
    auto pc = qt::NewLoopbackSocket();
    if (!co_await pc->WriteTo(d, Addr::Udp(*to))) co_return;
    (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    std::vector<std::byte> buf(70000);
    auto r = co_await pc->ReadFrom(buf);
    if (r) (void)p->WriteBack(std::span(buf).first(r->first), r->second);
    (void)pc->Close();
  }
  ClientConfig config() {
    ClientConfig c = loopbackConfig(addr, pki.ClientTls({}));
    c.Bbr = [this](quic::ConnectionPtr) -> Task<void> {
      ++bbrCalls;
      co_return;
    };
    return c;
  }
};

// Sends data through one new stream and returns the hash of what came back. The client and data
// are taken by reference, so both must live until the task has finished.
Task<Result<std::string>> tcpEchoSha(Client& cl, uint16_t echoPort, const std::vector<std::byte>& data) {
  auto c = co_await cl.DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(echoPort));
  if (!c) co_return Fail(c.error());
  auto r = co_await echoThrough(**c, data);
  (void)(*c)->Close();
  if (!r) co_return Fail(r.error());
  co_return qt::Sha256(*r);
}

TEST(Hysteria2ClientServerTest, StreamsAndUdpThroughOurServer) {
  auto tcpEcho = lunvo::testing::SocatTcpEcho::Start();
  auto udpEcho = lunvo::testing::UdpEcho::Start();
  if (!tcpEcho.port || !udpEcho.port) GTEST_SKIP() << "socat is not available";
  const AddrPort udpTo(*IpAddr::Parse("127.0.0.1"), udpEcho.port);
  struct Case {
    const char* name;
    std::string salamander;
    uint64_t clientUp, serverDown;
    size_t clientMtu, serverMtu;
    uint64_t brutal;  // 0: BBR
  };
  const Case cases[] = {
      {"plain_bbr", "", 0, 0, 0, 0, 0},
      {"brutal_at_the_servers_rate", "", 40'000'000, 20'000'000, 0, 0, 20'000'000},
      {"brutal_at_ours", "", 30'000'000, 0, 0, 0, 30'000'000},
      {"salamander", "obfs-password", 0, 0, 0, 0, 0},
      {"small_mtu_both_ends", "", 0, 0, 400, 400, 0},
  };
  for (const auto& c : cases) {
    ServiceOptions o;
    o.SalamanderPassword = c.salamander;
    o.RecvBps = c.serverDown;
    o.UdpMTU = c.serverMtu;
    OurServer srv(std::move(o));
    auto cfg = srv.config();
    cfg.SalamanderPassword = c.salamander;
    cfg.SendBps = c.clientUp;
    cfg.UdpMtu = c.clientMtu;
    auto cl = *Client::New(std::move(cfg));
    const auto data = qt::RandomBytes(1 << 20);
    // This first stream makes the connection; the checks of the rate and the hook that follow need
    // it to exist.
    auto sha = qt::RunBounded(60s, [&] { return tcpEchoSha(*cl, tcpEcho.port, data); });
    ASSERT_TRUE(sha) << c.name << ": " << sha.error().message();
    EXPECT_EQ(*sha, qt::Sha256(data)) << c.name;
    EXPECT_EQ(cl->BrutalRate(), c.brutal) << c.name;
    EXPECT_EQ(srv.bbrCalls.load(), c.brutal ? 0 : 1) << c.name;
    // Four streams at once over the one connection.
    std::vector<std::future<Result<std::string>>> many;
    std::vector<std::vector<std::byte>> sent;
    // All payloads are made before a thread starts, because the threads refer to elements of the
    // vector and growing it would move them. The lengths differ by one byte each, so streams mixed
    // up with one another would show.
    for (int i = 0; i < 4; ++i) sent.push_back(qt::RandomBytes(100'000 + size_t(i)));
    for (int i = 0; i < 4; ++i) {
      // RunBounded blocks its caller, so streams that are to overlap each need a thread of their
      // own.
      many.push_back(std::async(std::launch::async, [&, i] {
        return qt::RunBounded(60s, [&] { return tcpEchoSha(*cl, tcpEcho.port, sent[size_t(i)]); });
      }));
    }
    for (int i = 0; i < 4; ++i) {
      auto got = many[size_t(i)].get();
      ASSERT_TRUE(got) << c.name << " stream " << i << ": " << got.error().message();
      EXPECT_EQ(*got, qt::Sha256(sent[size_t(i)])) << c.name << " stream " << i;
    }
    // Under the bound of 400 a message holds 376 bytes of payload next to its 24 of header, so 64
    // bytes go whole and 1000 need three parts; 3000 has to be split under the usual bound as
    // well.
    for (size_t size : {size_t{64}, size_t{1000}, size_t{3000}}) {
      const std::string payload = pattern(size);
      auto got = qt::RunBounded(30s, [&]() -> Task<Result<std::pair<std::string, Addr>>> {
        auto pc = co_await cl->ListenUDP(Context::Background());
        if (!pc) co_return Fail(pc.error());
        auto r = co_await roundTrip(**pc, udpTo, payload);
        (void)(*pc)->Close();
        co_return r;
      });
      ASSERT_TRUE(got) << c.name << " udp " << size << ": " << got.error().message();
      EXPECT_EQ(got->first, payload) << c.name << " udp " << size;
      EXPECT_EQ(got->second.ToAddrPort(), udpTo) << c.name;
    }
    EXPECT_EQ(cl->Connects(), 1u) << c.name;
    // The first stream and the four parallel ones; UDP goes to the other handler and is not
    // counted.
    EXPECT_EQ(srv.tcpSeen->load(), 5) << c.name;
  }
}

// The server goes away and comes back on the same port: the next dial finds the lost connection,
// makes a new one and the old one is closed, its UDP session ended. (Our listener drops its
// connections without a word when it closes, so the client learns it from its idle time-out.)
TEST(Hysteria2ClientServerTest, ReconnectsAfterTheServerClosedTheConnection) {
  auto tcpEcho = lunvo::testing::SocatTcpEcho::Start();
  if (!tcpEcho.port) GTEST_SKIP() << "socat is not available";
  OurServer srv;
  auto cfg = srv.config();
  // Nothing announces the loss, so the client notices it after this silence; two seconds fit well
  // into the ten allowed below.
  cfg.Quic.MaxIdleTimeout = 2s;
  auto cl = *Client::New(std::move(cfg));
  const auto data = qt::RandomBytes(200'000);
  auto first = qt::RunBounded(30s, [&] { return tcpEchoSha(*cl, tcpEcho.port, data); });
  ASSERT_TRUE(first) << first.error().message();
  auto udp = qt::RunBounded(20s, [&]() -> Task<Result<NetPacketConnPtr>> {
    co_return co_await cl->ListenUDP(Context::Background());
  });
  ASSERT_TRUE(udp) << udp.error().message();
  auto old = cl->Connection();
  ASSERT_TRUE(old);
  const uint16_t port = srv.addr.Port();
  (void)srv.server->Close();
  ASSERT_TRUE(Eventually([&] { return bool(old->CloseReason()); }, 10s));
  auto ended = qt::RunBounded(10s, [&]() -> Task<Result<bool>> {
    std::vector<std::byte> buf(64);
    // No deadline was ever set on this session, so the read can end only through the loss of the
    // connection.
    auto r = co_await (*udp)->ReadFrom(buf);
    co_return !r && r.error().Is(errors::NetClosed());
  });
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended) << "the old connection's UDP session still waits";
  using asio::ip::udp;
  // The same port is needed because the client keeps dialling the address it was configured with.
  srv.Listen(std::make_unique<UdpConn>(
      udp::socket(DefaultRuntime().io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), port))));
  auto again = qt::RunBounded(30s, [&] { return tcpEchoSha(*cl, tcpEcho.port, data); });
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, qt::Sha256(data));
  EXPECT_EQ(cl->Connects(), 2u);
  EXPECT_NE(cl->Connection(), old);
  EXPECT_TRUE(old->CloseReason());
}

// Our server on three loopback ports (as one listener behind a port-range redirect): the client
// hops between them and between fresh sockets on the one connection.
TEST(Hysteria2ClientServerTest, PortHoppingAcrossThreePortsOfOurServer) {
  auto tcpEcho = lunvo::testing::SocatTcpEcho::Start();
  if (!tcpEcho.port) GTEST_SKIP() << "socat is not available";
  auto owned = std::make_unique<ThreePortSocket>();
  ThreePortSocket* three = owned.get();
  const auto ports = three->Ports();
  ServiceOptions o;
  o.SalamanderPassword = "hop-key";
  OurServer srv(std::move(o), std::move(owned));
  auto clock = std::make_shared<CountingClock>();
  auto cfg = srv.config();
  cfg.SalamanderPassword = "hop-key";
  cfg.ServerPorts = ports;
  cfg.HopIntervalMin = 10s;
  cfg.HopIntervalMax = 10s;
  cfg.HopTimers = hysteria::HopTimers{clock, 2ms};
  auto cl = *Client::New(std::move(cfg));
  const auto data = qt::RandomBytes(64'000);
  // Ten rounds with nine hops between them, the first on the original socket; that is where the
  // ten sources expected at the end come from. Each round opens a new stream on the one
  // connection.
  for (int hop = 0; hop <= 9; ++hop) {
    if (hop > 0) {
      clock->Advance(10s);
      ASSERT_TRUE(clock->LooksPassed());
    }
    auto sha = qt::RunBounded(30s, [&] { return tcpEchoSha(*cl, tcpEcho.port, data); });
    ASSERT_TRUE(sha) << "after " << hop << " hops: " << sha.error().message();
    EXPECT_EQ(*sha, qt::Sha256(data));
  }
  EXPECT_EQ(cl->Connects(), 1u);
  EXPECT_GE(three->Sources(), 10u);
  EXPECT_GE(three->PortsUsed(), 2u);
}


// The server's side of the realm, as plain coroutines (their arguments live in their frames).
Task<Result<realm::Addresses>> fixedAddresses(realm::Addresses a) { co_return a; }
// Answers with the same addresses whatever the punch contains and counts the call, so the test can
// tell how often a client asked to connect.
Task<realm::Addresses> answerPunch(realm::Addresses a, std::atomic<int>* counter) {
  ++*counter;
  co_return a;
}

// Our server registered in our realm service: the client finds it by the realm's name, and a
// realm nobody registered is the service's refusal.
TEST(Hysteria2ClientServerTest, FindsTheServerThroughTheRealm) {
  auto tcpEcho = lunvo::testing::SocatTcpEcho::Start();
  if (!tcpEcho.port) GTEST_SKIP() << "socat is not available";
  OurServer srv;
  listener::testing::FirstDatagram tunnel;
  listener::hysteria2_realm::Hysteria2RealmServer rs;
  // Port 0 lets the system choose; the real one is read from AddrList() for the URL.
  rs.Listen = "127.0.0.1:0";
  rs.Token = "realm-token";
  auto service = listener::hysteria2_realm::Listener::New(rs, tunnel, {});
  ASSERT_TRUE(service) << service.error().message();
  const std::string url = "http://" + (*service)->AddrList().at(0);
  // Makes a client for a given realm. Server and dialler use the same URL and token and differ
  // only in the name, so the refusal of "nobody" is due to the name alone.
  auto realmClient = [&](std::string id) {
    realm::ClientOptions o;
    o.ServerURL = url;
    o.Token = "realm-token";
    o.RealmID = std::move(id);
    o.Dial = [](Context ctx, std::string network, std::string address) -> Task<Result<NetConnPtr>> {
      co_return co_await component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
    };
    return *realm::Client::New(std::move(o));
  };
  // The server's side: registered with its loopback address, answering every punch with it.
  const realm::Addresses serverAddrs = {srv.addr.String()};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> punches{0};
  asio::co_spawn(
      DefaultRuntime().ConnIo(),
      realm::Serve(
          ctx, realmClient("home"),
          [serverAddrs](Context) { return fixedAddresses(serverAddrs); },
          [serverAddrs, counter = &punches](realm::Punch) { return answerPunch(serverAddrs, counter); }),
      [](std::exception_ptr, Result<void>) {});
  // Registration runs in the background. A client that asked earlier would get the same refusal as
  // for a realm that does not exist.
  ASSERT_TRUE(Eventually([&] { return (*service)->ServiceForTest()->RealmsForTest() == 1; }));

  auto cfg = srv.config();
  // Without an address of its own the client can reach the server only through the rendezvous; New
  // accepts the empty address because a realm is set.
  cfg.ServerAddress.clear();
  cfg.Realm = RealmConfig{.Client = realmClient("home"), .StunServers = {}, .Resolve = {}};
  auto cl = *Client::New(std::move(cfg));
  const auto data = qt::RandomBytes(1 << 20);
  auto sha = qt::RunBounded(30s, [&] { return tcpEchoSha(*cl, tcpEcho.port, data); });
  ASSERT_TRUE(sha) << sha.error().message();
  EXPECT_EQ(*sha, qt::Sha256(data));
  // The rendezvous is used once for each dial, and the one stream needs one connection.
  EXPECT_EQ(punches.load(), 1);
  EXPECT_EQ(cl->Connection()->RemoteAddr().ToAddrPort(), srv.addr);

  // This configuration keeps the address of a server that is running. The dial must fail all the
  // same, which shows that the client does not fall back to it.
  auto lostCfg = srv.config();
  lostCfg.Realm = RealmConfig{.Client = realmClient("nobody"), .StunServers = {}, .Resolve = {}};
  auto lost = *Client::New(std::move(lostCfg));
  auto refused = qt::RunBounded(30s, [&] { return tcpEchoSha(*lost, tcpEcho.port, data); });
  ASSERT_FALSE(refused);
  // Finds the service's own answer inside the error the dial returned, so status and code can be
  // checked apart from the message text.
  const auto* api = realm::APIErrorOf(refused.error());
  ASSERT_NE(api, nullptr) << refused.error().message();
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, "realm_not_found");
  cancel();
  (void)(*service)->Close();
}

// Each case spoils one setting of a configuration that is otherwise valid. New has to refuse it
// straight away, before any dial, and name the reason.
TEST(Hysteria2ClientTest, ConfigurationChecks) {
  Fixture f;
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"no_dial", [](ClientConfig& c) { c.QuicDial = nullptr; }, "hysteria2: no QUIC dial function"},
      {"no_server", [](ClientConfig& c) { c.ServerAddress.clear(); }, "hysteria2: no server address"},
      {"hop_zero",
       [](ClientConfig& c) {
         // A port list turns hopping on, which gives the interval its meaning. Only the lower
         // bound is changed, so the upper one keeps its default and the message reads 0s-30s.
         c.ServerPorts = {1, 2};
         c.HopIntervalMin = 0s;
       },
       "hysteria2: invalid hop interval 0s-30s"},
      {"hop_reversed",
       [](ClientConfig& c) {
         c.ServerPorts = {1, 2};
         c.HopIntervalMin = 20s;
         c.HopIntervalMax = 10s;
       },
       "hysteria2: invalid hop interval 20s-10s"},
  };
  for (const auto& c : cases) {
    auto cfg = f.config();
    c.edit(cfg);
    auto cl = Client::New(std::move(cfg));
    ASSERT_FALSE(cl) << c.name;
    EXPECT_EQ(cl.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace lunvo::transport::hysteria2
