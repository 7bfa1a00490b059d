// DNS over HTTPS over HTTP/3 against our own DoH server on our HTTP/3 server, and the race
// between QUIC and TLS against servers that answer one of them, or both at different speeds.

#include <future>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "common/base/base64.h"
#include "common/base/socket_conn.h"
#include "dns/doh.h"
#include "dns/fake_client_test.h"
#include "dns/peers_test.h"
#include "dns/util.h"
#include "log/log.h"
#include "transport/quic/h3/session.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::dns {
namespace {

using namespace lunvo::dns::testing;
using namespace std::chrono_literals;
namespace quic = transport::quic;
namespace h3 = transport::quic::h3;
using Params = std::map<std::string, std::string>;

// What our DoH server saw.
struct DohSeen {
  // Handlers append under this lock while the test thread may be reading, so a test must take it
  // before walking the lists. The counters below are atomics and can be read without it.
  std::mutex mu;
  std::vector<std::string> methods, accepts, paths;  // guarded by mu
  std::atomic<int> queries{0};
  std::atomic<int> nonzeroIds{0};
  // Counts header fields, not queries, and is raised before the path is checked, so a request
  // answered with 404 adds to it too.
  std::atomic<int> userAgents{0};
};

// Sends head, body and end of stream in that order. If the head cannot be sent the rest is
// skipped; a failed body write is ignored and the write side is closed all the same.
Task<void> respond(h3::StreamPtr s, std::string status, std::string body) {
  h3::Headers head = {{":status", status}, {"content-type", "application/dns-message"}};
  auto r = co_await s->Respond(std::move(head));
  if (!r) co_return;
  // A view into body, which lives in the coroutine frame as a by-value parameter and so stays
  // valid while Write is suspended.
  auto bytes = std::as_bytes(std::span(body));
  (void)co_await s->Write(bytes);
  s->CloseWrite();
}

// GET /dns-query?dns=<base64url>: a.example A 1.2.3.4 and AAAA 2001:db8::1, b.example A
// 5.6.7.8, slow.example after 2 s; any other path is 404.
Task<void> dohHandler(std::shared_ptr<DohSeen> seen, h3::StreamPtr s) {
  co_await QuietCancellation();
  auto head = co_await s->Head();
  if (!head) co_return;
  const std::string path = h3::HeaderValue(*head, ":path");
  {
    // The block ends the lock before the next co_await: a std::mutex must be unlocked by the
    // thread that locked it, and a coroutine may resume on another one.
    std::lock_guard lk(seen->mu);
    seen->methods.push_back(h3::HeaderValue(*head, ":method"));
    seen->accepts.push_back(h3::HeaderValue(*head, "accept"));
    seen->paths.push_back(path);
  }
  for (auto& [k, v] : *head) seen->userAgents += k == "user-agent";
  if (!path.starts_with("/dns-query?dns=")) {
    co_await respond(s, "404", "");
    co_return;
  }
  // 15 is the length of "/dns-query?dns=", which the check above has already found, so the rest of
  // the path is the encoded message. Text that does not decode gets a 400.
  auto wire = DecodeBase64(path.substr(15), {Base64Alphabet::URL, Base64Padding::None});
  if (!wire) {
    co_await respond(s, "400", "");
    co_return;
  }
  auto q = Unpack({reinterpret_cast<const uint8_t*>(wire->data()), wire->size()});
  // The test for an empty question section also protects the question[0] accesses below.
  if (!q || q->question.empty()) {
    co_await respond(s, "400", "");
    co_return;
  }
  // Reached only by messages that unpacked and hold a question, so requests answered with 404 or
  // 400 are not counted.
  ++seen->queries;
  if (q->hdr.id != 0) ++seen->nonzeroIds;
  const auto& name = q->question[0].name;
  const uint16_t t = q->question[0].qtype;
  std::vector<RR> answer;
  // Names are compared in full, final dot and letter case included. A name or type that matches
  // nothing leaves answer empty and still gets status 200, which is what the "none.example" case
  // expects.
  if (name == "a.example." && t == type::A) answer.push_back(A(*q, "1.2.3.4"));
  if (name == "a.example." && t == type::AAAA) answer.push_back(AAAA(*q, "2001:db8::1"));
  if (name == "b.example." && t == type::A) answer.push_back(A(*q, "5.6.7.8"));
  // The wait ends in a reply without records. It is there to keep a query in flight long enough to
  // be cancelled.
  if (name == "slow.example.") co_await Sleep(2s);
  auto packed = Pack(Reply(*q, answer));
  if (!packed) co_return;
  // The string is built from pointer and length because a DNS message contains zero bytes, at
  // which a C-string constructor would stop.
  co_await respond(s, "200", std::string(reinterpret_cast<const char*>(packed->data()), packed->size()));
}

// Opens an IPv4 socket bound to loopback. Binding is tried only if opening worked, and either
// failure gives a null pointer; port 0 lets the system choose.
NetPacketConnPtr udpOn(uint16_t port) {
  asio::ip::udp::socket s(DefaultRuntime().io());
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) s.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return nullptr;
  return std::make_unique<UdpConn>(std::move(s));
}

// Our DoH server over HTTP/3 on a UDP port (0: any).
struct DohH3Server {
  // A failed bind or listen returns early and leaves server null, so a test has to check server
  // before it uses the object. The restart test relies on this to retry until the port is free.
  explicit DohH3Server(uint16_t port = 0, bool allow0rtt = false, bool validateAddresses = false)
      : seen(std::make_shared<DohSeen>()) {
    auto pc = udpOn(port);
    if (!pc) return;
    quic::Config cfg;
    cfg.Allow0RTT = allow0rtt;
    cfg.RequireAddressValidation = validateAddresses;
    auto l = quic::Listen(std::move(pc), pki.ServerTls({"h3"}), cfg);
    if (!l) return;
    // Read back from the listener because the requested port may have been 0. The parameter hides
    // the member, hence this->.
    this->port = (*l)->ListenAddr().ToAddrPort().Port();
    // The handler gets its own shared_ptr instead of this, so a request still running keeps the
    // record alive whatever happens to the surrounding object.
    auto st = seen;
    server = std::make_unique<h3::Server>(std::move(*l), [st](h3::StreamPtr s) { return dohHandler(st, std::move(s)); });
  }
  std::string Url(std::string path = "/dns-query") const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  quic::quictest::Pki pki;
  std::shared_ptr<DohSeen> seen;
  uint16_t port = 0;
  // Declared last and therefore destroyed first, while the members above still exist.
  std::unique_ptr<h3::Server> server;
};

// A relay on a fixed loopback port that holds back what it forwards: every datagram (UDP) or
// every new connection before its first byte is passed on (TCP) waits delay first. Runs on its
// own io thread so that its sleeps never share a thread with the code under test.
class DelayRelay {
public:
  // Sockets are opened and the first loop is spawned before the thread starts, so nothing here
  // races with the io thread. Each step is skipped once ec is set, and Ok() reports the outcome.
  DelayRelay(bool udp, uint16_t port, uint16_t target, std::chrono::milliseconds delay)
      : udp_(udp), front_(io_), acceptor_(io_), target_(asio::ip::make_address("127.0.0.1"), target), delay_(delay) {
    boost::system::error_code ec;
    if (udp_) {
      front_.open(asio::ip::udp::v4(), ec);
      if (!ec) front_.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) asio::co_spawn(io_, udpLoop(), asio::detached);
    } else {
      acceptor_.open(asio::ip::tcp::v4(), ec);
      if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor_.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) acceptor_.listen(64, ec);
      if (!ec) asio::co_spawn(io_, tcpLoop(), asio::detached);
    }
    ok_ = !ec;
    // After a failed setup no loop was spawned, so run() finds no work and returns at once; the
    // thread can still be joined.
    th_ = std::thread([this] { io_.run(); });
  }
  // The loops would otherwise run on, so the context is stopped first. Joining then makes sure
  // that no handler is running when the sockets and the context are destroyed.
  ~DelayRelay() {
    io_.stop();
    th_.join();
  }
  bool Ok() const { return ok_; }

private:
  // Every datagram has a timer of its own, so the delay is added latency and not spacing: ten
  // datagrams that arrive together leave together, one delay later. The data is a copy because
  // udpLoop reuses its buffer meanwhile.
  Task<void> later(std::shared_ptr<asio::ip::udp::socket> to, asio::ip::udp::endpoint dst, std::string data) {
    asio::steady_timer t(io_, delay_);
    (void)co_await t.async_wait(use_result);
    (void)co_await to->async_send_to(asio::buffer(data), dst, use_result);
  }
  // Carries the server's replies to one client without delay. They leave through front_, so the
  // client sees them come from the address it sent to.
  Task<void> backLoop(std::shared_ptr<asio::ip::udp::socket> back, asio::ip::udp::endpoint client) {
    std::array<char, 65536> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await back->async_receive_from(asio::buffer(buf), from, use_result);
      if (ec) co_return;
      (void)co_await front_.async_send_to(asio::buffer(buf.data(), n), client, use_result);
    }
  }
  Task<void> udpLoop() {
    std::array<char, 65536> buf;
    // One outgoing socket per client endpoint. Replies carry no hint of the client they are for,
    // so the socket they arrive on tells: clients on ports 5001 and 5002 get two sockets and two
    // backLoops.
    std::map<asio::ip::udp::endpoint, std::shared_ptr<asio::ip::udp::socket>> backs;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from, use_result);
      if (ec) co_return;
      // operator[] inserts a null pointer for an endpoint not seen before, which marks the client
      // as new.
      auto& back = backs[from];
      if (!back) {
        back = std::make_shared<asio::ip::udp::socket>(io_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        asio::co_spawn(io_, backLoop(back, from), asio::detached);
      }
      // Spawned and not awaited, so that the loop goes on receiving while this datagram waits out
      // its delay.
      asio::co_spawn(io_, later(back, asio::ip::udp::endpoint(target_.address(), target_.port()), std::string(buf.data(), n)),
                     asio::detached);
    }
  }
  // Copies one direction; each connection runs two of these. When either read or write fails or
  // the stream ends, both sockets are shut down in both directions, which also ends the opposite
  // pipe. The shared pointers keep the sockets until both have finished.
  static Task<void> pipe(std::shared_ptr<asio::ip::tcp::socket> from, std::shared_ptr<asio::ip::tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), use_result);
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), use_result);
      if (wec) break;
    }
    boost::system::error_code ignored;
    from->shutdown(asio::socket_base::shutdown_both, ignored);
    to->shutdown(asio::socket_base::shutdown_both, ignored);
  }
  // The client's TCP connect has already succeeded when the delay begins; its first bytes wait in
  // the socket until the target is connected. So it is the TLS handshake that is held back, not
  // the connect.
  Task<void> tcpConn(asio::ip::tcp::socket sock) {
    auto down = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
    asio::steady_timer t(io_, delay_);
    (void)co_await t.async_wait(use_result);
    auto up = std::make_shared<asio::ip::tcp::socket>(io_);
    auto [ec] = co_await up->async_connect(target_, use_result);
    // Returning drops the last reference to down, which closes the client's connection.
    if (ec) co_return;
    asio::co_spawn(io_, pipe(down, up), asio::detached);
    asio::co_spawn(io_, pipe(up, down), asio::detached);
  }
  Task<void> tcpLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(use_result);
      if (ec) co_return;
      // Each connection waits in a coroutine of its own, so one delay does not hold up the next
      // accept.
      asio::co_spawn(io_, tcpConn(std::move(sock)), asio::detached);
    }
  }

  bool udp_;
  // Must stay ahead of the socket and the acceptor, which are constructed on it and have to be
  // destroyed before it.
  asio::io_context io_;
  asio::ip::udp::socket front_;
  asio::ip::tcp::acceptor acceptor_;
  // A TCP endpoint serves both modes; udpLoop builds a UDP one from its address and port.
  asio::ip::tcp::endpoint target_;
  std::chrono::milliseconds delay_;
  bool ok_ = false;
  std::thread th_;
};

// Collects the debug log while it lives (the log keeps the last 200 events for a subscriber).
struct LogCapture {
  // The old level is saved before it is changed and put back by the destructor. If the
  // subscription fails, sub stays empty and Has finds nothing.
  LogCapture() : prev(log::Level()) {
    log::SetLevel(log::LogLevel::Debug);
    auto s = log::Subscribe();
    if (s) sub = *s;
  }
  ~LogCapture() {
    if (sub) log::UnSubscribe(*sub);
    log::SetLevel(prev);
  }
  // Takes whatever events are queued without waiting for more and appends them to lines, so text
  // drained by an earlier call can still be found by a later one.
  bool Has(std::string_view s) {
    while (sub && (*sub)->try_receive([&](error_code, log::Event e) { lines += e.Payload + "\n"; })) {
    }
    return lines.find(s) != std::string::npos;
  }
  log::LogLevel prev;
  std::optional<log::Subscription> sub;
  std::string lines;
};

// On the process's runtime: a session closes on its connection's executor, from a posted step,
// and a runtime of the test's own could go before that step ran.
class DoH3Test : public ::testing::Test {
protected:
  template <typename T>
  T run(Task<T> t) {
    return RunSync(DefaultRuntime().executor(), std::move(t));
  }
  std::shared_ptr<DnsOverHTTPS> client(const std::string& url, Params p, bool preferH3 = false) {
    // The test servers present certificates made for the test, which ordinary verification would
    // not accept.
    p["skip-cert-verify"] = "true";
    auto c = NewDoHClient(url, nullptr, preferH3, p, nullptr, "");
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  // Blocks until the exchange ends and passes an error on unchanged. The id is nonzero on purpose:
  // with 0 the checks could not tell a restored id from the one used on the wire. A reply without
  // records gives an empty list, not an error.
  Result<std::vector<IpAddr>> ask(DnsOverHTTPS& c, const char* name, uint16_t t = type::A) {
    auto q = Query(name, t);
    q->hdr.id = 0x2345;
    auto r = run(c.ExchangeContext({}, q));
    if (!r) return std::unexpected(r.error());
    EXPECT_EQ((*r)->hdr.id, 0x2345) << "the caller's id comes back";
    EXPECT_EQ(q->hdr.id, 0x2345) << "the caller's query is untouched";
    return MsgToIP(**r);
  }
};

TEST_F(DoH3Test, HttpThreeAloneResolvesWithTheRequestShapeOfDoH) {
  DohH3Server srv;
  ASSERT_TRUE(srv.server);
  auto doh = client(srv.Url(), {{"h3", "true"}});
  EXPECT_EQ(doh->HTTPVersions(), (std::vector<std::string>{"h3"}));
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<std::string> ips;
  };
  for (const auto& tc : std::vector<Case>{{"a.example", type::A, {"1.2.3.4"}},
                                          {"a.example", type::AAAA, {"2001:db8::1"}},
                                          {"b.example", type::A, {"5.6.7.8"}},
                                          {"none.example", type::A, {}}}) {
    SCOPED_TRACE(tc.name);
    auto r = ask(*doh, tc.name, tc.type);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<IpAddr> want;
    for (auto& ip : tc.ips) want.push_back(*IpAddr::Parse(ip));
    EXPECT_EQ(*r, want);
  }
  EXPECT_TRUE(doh->UsesH3ForTest());
  EXPECT_EQ(doh->ClientsMadeForTest(), 1) << "one client serves every query";
  EXPECT_EQ(srv.server->SessionsMadeForTest(), 1u) << "over one connection";
  EXPECT_EQ(srv.seen->queries.load(), 4);
  EXPECT_EQ(srv.seen->nonzeroIds.load(), 0) << "id 0 on the wire";
  EXPECT_EQ(srv.seen->userAgents.load(), 0) << "no user agent is sent";
  std::lock_guard lk(srv.seen->mu);
  for (auto& m : srv.seen->methods) EXPECT_EQ(m, "GET");
  for (auto& a : srv.seen->accepts) EXPECT_EQ(a, "application/dns-message");
  for (auto& p : srv.seen->paths) EXPECT_TRUE(p.starts_with("/dns-query?dns=")) << p;
  // The two searches agree only if "=" occurs once, after "dns". For "/dns-query?dns=AAA=" they
  // would give 14 and 18, and the check would fail.
  for (auto& p : srv.seen->paths) EXPECT_EQ(p.find('='), p.rfind('=')) << "no padding: " << p;
}

TEST_F(DoH3Test, StatusErrorNamesThePrintedURLAndResetsTheClient) {
  DohH3Server srv;
  ASSERT_TRUE(srv.server);
  const std::string url = srv.Url("/other");
  auto doh = client(url, {{"h3", "true"}});
  auto r = run(doh->ExchangeContext({}, Query("a.example", type::A)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expected status 200, got 404 from " + url + " (resErr:<nil>)");
  // One client was made for the query and the other by the failing exchange itself, before it
  // returned its error.
  EXPECT_EQ(doh->ClientsMadeForTest(), 2) << "the failed client was replaced";
}

TEST_F(DoH3Test, ServerGoingAwayIsFollowedOnANewConnection) {
  for (bool goaway : {false, true}) {
    SCOPED_TRACE(goaway ? "GOAWAY" : "close");
    DohH3Server srv;
    ASSERT_TRUE(srv.server);
    auto doh = client(srv.Url(), {{"h3", "true"}});
    ASSERT_TRUE(ask(*doh, "a.example"));
    if (goaway) {
      srv.server->Shutdown();
    } else {
      srv.server->CloseSessions();
    }
    // Gives the close or the GOAWAY time to reach the client, so that the next query meets a
    // connection known to be gone.
    std::this_thread::sleep_for(100ms);
    auto again = ask(*doh, "b.example");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (std::vector<IpAddr>{*IpAddr::Parse("5.6.7.8")}));
    // Two dials by one client show that the transport redialled by itself; a client reset would
    // have started the dial count anew.
    EXPECT_EQ(doh->H3DialsForTest(), 2) << "the query went on a new connection";
    EXPECT_EQ(doh->ClientsMadeForTest(), 1) << "of the same client";
  }
}

TEST_F(DoH3Test, SecondClientSendsItsQueryAsZeroRtt) {
  DohH3Server srv(0, true);
  ASSERT_TRUE(srv.server);
  auto doh = client(srv.Url(), {{"h3", "true"}});
  ASSERT_TRUE(ask(*doh, "a.example"));
  EXPECT_EQ(doh->EarlyRequestsForTest(), 0) << "the first connection has no ticket yet";
  std::this_thread::sleep_for(100ms);  // the ticket arrives after the handshake
  doh->ResetConnection();
  auto r = ask(*doh, "b.example");
  ASSERT_TRUE(r) << r.error().message();
  // The count belongs to the current client, which was made after the reset, so the 1 can only be
  // the second query. It also shows that the ticket outlives the client that received it.
  EXPECT_EQ(doh->EarlyRequestsForTest(), 1) << "the ticket of the first client let the query go early";
}

TEST_F(DoH3Test, QuicConfigurationKeepsTokensOfOneOriginAndResetGivesAnEmptyStore) {
  // No query is sent in this test, so it does not matter whether anything listens at this address;
  // the client inside is made on first use.
  auto doh = client("https://127.0.0.1:1/dns-query", {{"h3", "true"}});
  auto cfg = doh->QUICConfigForTest();
  ASSERT_TRUE(cfg.Tokens);
  EXPECT_EQ(cfg.KeepAlivePeriod, std::chrono::milliseconds(20'000));
  // Twelve tokens go into a store bounded at ten, so two of them have to give way.
  for (int i = 0; i < 12; ++i) cfg.Tokens->Put("old.example", "t" + std::to_string(i));
  EXPECT_EQ(cfg.Tokens->Tokens("old.example"), 10u) << "ten tokens at most";
  cfg.Tokens->Put("new.example", "n");
  EXPECT_EQ(cfg.Tokens->Origins(), 1u) << "one origin at most";
  EXPECT_EQ(doh->QUICConfigForTest().Tokens, cfg.Tokens) << "every connection shares the store";

  doh->ResetQUICConfigForTest();
  auto fresh = doh->QUICConfigForTest();
  ASSERT_TRUE(fresh.Tokens);
  EXPECT_NE(fresh.Tokens, cfg.Tokens);
  EXPECT_EQ(fresh.Tokens->Origins(), 0u) << "the new store is empty";
  fresh.Tokens->Put("a.example", "1");
  fresh.Tokens->Put("b.example", "1");
  EXPECT_EQ(fresh.Tokens->Origins(), 1u) << "with the same bounds";
  EXPECT_EQ(fresh.KeepAlivePeriod, cfg.KeepAlivePeriod) << "the rest is kept";
  // A reset puts a new store in place and does not empty the old one, so a configuration copied
  // earlier keeps working with its tokens.
  EXPECT_EQ(cfg.Tokens->Tokens("new.example"), 1u) << "the configuration of before is left as it was";
}

TEST_F(DoH3Test, ServerTokenLandsInTheStoreAndAValidatingServerAnswers) {
  DohH3Server srv(0, false, true);
  ASSERT_TRUE(srv.server);
  auto doh = client(srv.Url(), {{"h3", "true"}});
  // The token may arrive after the answer to the query, so the store is polled and not read once.
  auto waitToken = [&](const quic::TokenStorePtr& store) {
    (void)Eventually([&] { return store->Origins() > 0; });
    return store->Origins();
  };
  ASSERT_TRUE(ask(*doh, "a.example"));
  auto store = doh->QUICConfigForTest().Tokens;
  EXPECT_EQ(waitToken(store), 1u) << "the server's NEW_TOKEN is kept";
  // The configuration is renewed before the client is dropped, so the next client dials with the
  // empty store. A token found there later must come from the new connection.
  doh->ResetQUICConfigForTest();
  doh->ResetConnection();
  auto r = ask(*doh, "b.example");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<IpAddr>{*IpAddr::Parse("5.6.7.8")}));
  EXPECT_EQ(waitToken(doh->QUICConfigForTest().Tokens), 1u) << "the new connection fills the new store";
}

TEST_F(DoH3Test, ZeroRttRefusedByARestartedServer) {
  // The port is fixed in advance because the second server has to appear at the URL the client
  // already holds.
  const uint16_t port = FreePorts(1)[0];
  ASSERT_NE(port, 0);
  auto first = std::make_unique<DohH3Server>(port, true);
  ASSERT_TRUE(first->server);
  auto doh = client(first->Url(), {{"h3", "true"}});
  ASSERT_TRUE(ask(*doh, "a.example"));
  std::this_thread::sleep_for(100ms);  // the ticket arrives after the handshake
  first.reset();
  // A new server on the port: its ticket keys are not the old one's, so the early data is refused
  // (whether the query left before the refusal arrived depends on timing: it is answered either way).
  std::unique_ptr<DohH3Server> second;
  // The port is free again once the first server's socket has gone.
  (void)Eventually([&] {
    // Each attempt replaces the one before; a null server means that the port could not be bound
    // yet.
    second = std::make_unique<DohH3Server>(port, false);
    return bool(second->server);
  });
  ASSERT_TRUE(second->server);
  doh->ResetConnection();
  auto r = ask(*doh, "b.example");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<IpAddr>{*IpAddr::Parse("5.6.7.8")}));
  // The first query and the explicit reset account for one client each. A failed exchange would
  // have made a third.
  EXPECT_EQ(doh->ClientsMadeForTest(), 2) << "no failure, no reset";
}

TEST_F(DoH3Test, CancelledQueryLeavesTheClientAndItsConnection) {
  DohH3Server srv;
  ASSERT_TRUE(srv.server);
  auto doh = client(srv.Url(), {{"h3", "true"}});
  ASSERT_TRUE(ask(*doh, "a.example"));
  auto [ctx, cancel] = Context::WithCancel(Context{});
  // Spawned with a future because run() would block this thread, which still has to call cancel().
  auto pending = asio::co_spawn(DefaultRuntime().executor(), doh->ExchangeContext(ctx, Query("slow.example", type::A)), asio::use_future);
  std::this_thread::sleep_for(100ms);
  cancel();
  // The server sleeps for 2 s and about 100 ms have passed, so a result within the next second
  // comes from the cancellation and not from the reply.
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready) << "the cancellation did not end the query";
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::Canceled())) << r.error().message();
  ASSERT_TRUE(ask(*doh, "b.example"));
  EXPECT_EQ(doh->ClientsMadeForTest(), 1) << "a cancellation resets nothing";
  EXPECT_EQ(doh->H3DialsForTest(), 1) << "and the connection stays";
}

TEST_F(DoH3Test, ClosedTransportFailsItsRoundTrips) {
  DohH3Server srv;
  ASSERT_TRUE(srv.server);
  auto doh = client(srv.Url(), {{"h3", "true"}});
  ASSERT_TRUE(ask(*doh, "a.example"));
  // Close leaves the client in place, unlike ResetConnection, so the next exchange runs into the
  // closed transport.
  ASSERT_TRUE(doh->Close());
  auto r = run(doh->ExchangeContext({}, Query("a.example", type::A)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::NetClosed())) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("requesting " + srv.Url() + ": use of closed network connection"))
      << r.error().message();
}

TEST_F(DoH3Test, BlockedQuicFailsWithTheRequestErrorWhenOnlyHttpThreeIsAllowed) {
  // Nothing is started on this port, so the QUIC dial has no peer to answer it.
  const uint16_t port = FreePorts(1)[0];
  ASSERT_NE(port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/dns-query";
  auto doh = client(url, {{"h3", "true"}});
  auto r = run(doh->ExchangeContext({}, Query("a.example", type::A)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("requesting " + url + ": ")) << r.error().message();
  EXPECT_FALSE(doh->UsedH2ForTest());
}

// The race: the upstream URL names one port, on which UDP carries our HTTP/3 server and TCP
// unbound's HTTP/2 one, either of them held back by a relay or missing. A held-back side waits
// long enough that the other still wins where handshakes are slow (a sanitizer build on a
// loaded machine).
struct RaceCase {
  const char* name;
  bool quic;                     // something answers QUIC
  bool tls;                      // something answers TLS
  // A QUIC delay of zero means no relay at all, while TLS passes through a relay even with a zero
  // delay.
  std::chrono::milliseconds quicDelay, tlsDelay;
  bool wantH3;
  // Text that must occur somewhere in the debug log; it shows why a side was chosen, beyond which
  // one it was.
  const char* wantLog;
};

class DoH3RaceTest : public DoH3Test, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(DoH3RaceTest, TheFirstHandshakeDecides) {
  const RaceCase& c = GetParam();
  const uint16_t port = FreePorts(1)[0];
  ASSERT_NE(port, 0);
  auto u = StartUnbound();
  ASSERT_NE(u.https_port, 0) << "unbound did not start";
  std::unique_ptr<DohH3Server> h3srv;
  std::unique_ptr<DelayRelay> udp, tcp;
  // Without a delay the server binds the URL's port itself. With one, it takes any free port and
  // the relay occupies the URL's port in front of it.
  if (c.quic && c.quicDelay.count() == 0) h3srv = std::make_unique<DohH3Server>(port);
  if (c.quic && c.quicDelay.count() > 0) {
    h3srv = std::make_unique<DohH3Server>();
    udp = std::make_unique<DelayRelay>(true, port, h3srv->port, c.quicDelay);
    ASSERT_TRUE(udp->Ok());
  }
  if (h3srv) {
    ASSERT_TRUE(h3srv->server);
  }
  if (c.tls) {
    // Unbound listens on a port of its own, so the relay is needed to make it reachable on the
    // port in the URL.
    tcp = std::make_unique<DelayRelay>(false, port, u.https_port, c.tlsDelay);
    ASSERT_TRUE(tcp->Ok());
  }
  // Created before the client so that the messages of the probe, which runs during the first
  // query, are captured.
  LogCapture logs;
  auto doh = client("https://127.0.0.1:" + std::to_string(port) + "/dns-query", {}, true);
  EXPECT_EQ(doh->HTTPVersions(), (std::vector<std::string>{"http/1.1", "h2", "h3"}));
  auto r = ask(*doh, "a.example");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<IpAddr>{*IpAddr::Parse("1.2.3.4")}));
  EXPECT_EQ(doh->UsesH3ForTest(), c.wantH3);
  EXPECT_EQ(doh->UsedH2ForTest(), !c.wantH3);
  EXPECT_TRUE(logs.Has(c.wantLog)) << logs.lines;
}

// In "QuicOnly" nothing listens on TCP, so the expected text is the failure of the TLS probe. The
// 2000 ms in the last two cases hold back the side that should lose. The lambda supplies test
// names, which GoogleTest requires to be unique.
INSTANTIATE_TEST_SUITE_P(
    DoH3, DoH3RaceTest,
    ::testing::Values(
        RaceCase{"QuicOnly", true, false, 0ms, 0ms, true, "probing TLS: opening TLS connection: "},
        RaceCase{"TlsOnly", false, true, 0ms, 0ms, false, "TLS was faster than QUIC, prefer it"},
        RaceCase{"QuicHeldBack", true, true, 2000ms, 0ms, false, "TLS was faster than QUIC, prefer it"},
        RaceCase{"TlsHeldBack", true, true, 0ms, 2000ms, true, "using HTTP/3 for this upstream: QUIC was faster"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DoH3Test, ResetAfterAnErrorProbesAgain) {
  const uint16_t port = FreePorts(1)[0];
  ASSERT_NE(port, 0);
  auto u = StartUnbound();
  ASSERT_NE(u.https_port, 0) << "unbound did not start";
  auto h3srv = std::make_unique<DohH3Server>(port);
  ASSERT_TRUE(h3srv->server);
  // TLS answers late: QUIC wins the first race.
  DelayRelay tcp(false, port, u.https_port, 300ms);
  ASSERT_TRUE(tcp.Ok());
  auto doh = client("https://127.0.0.1:" + std::to_string(port) + "/dns-query", {}, true);
  ASSERT_TRUE(ask(*doh, "a.example"));
  ASSERT_TRUE(doh->UsesH3ForTest());
  // The HTTP/3 server goes away: the query on the old connection fails, the client is made
  // anew, and its probe finds TLS alone.
  h3srv->server->CloseSessions();
  // Also frees the UDP port, so the new probe gets no QUIC answer. The TCP relay is still up, and
  // TLS is taken despite its 300 ms delay.
  h3srv.reset();
  std::this_thread::sleep_for(100ms);
  // This one call covers both the failure on the old connection and the answer over the new
  // client, so the caller sees no error.
  auto r = ask(*doh, "b.example");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<IpAddr>{*IpAddr::Parse("5.6.7.8")}));
  EXPECT_FALSE(doh->UsesH3ForTest());
  EXPECT_TRUE(doh->UsedH2ForTest());
  EXPECT_EQ(doh->ClientsMadeForTest(), 2);
}

}  // namespace
}  // namespace lunvo::dns
