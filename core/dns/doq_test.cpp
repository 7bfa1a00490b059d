/*
 * Runs the DNS-over-QUIC client against a small server in the same process and, in two tests,
 * against a quic-go peer. The server's accept loop starts a coroutine per connection, which starts
 * one per stream; they share a reference-counted state object, so they may outlive the server
 * object. Tests set the drop budget in that state before asking and read its counters afterwards.
 * Setting the client's dial count beside the server's accepted count shows whether a connection
 * was reused, replaced or retried.
 */
#include "dns/doq.h"

#include <cstring>
#include <future>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "common/base/socket_conn.h"
#include "dns/config.h"
#include "dns/fake_client_test.h"
#include "dns/util.h"
#include "common/base/testing/testing.h"
#include "transport/quic/go_peer_testing.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::dns {
namespace {

using namespace lunvo::dns::testing;
using namespace std::chrono_literals;
namespace quic = transport::quic;

// A DNS-over-QUIC server on our QUIC listener: one query per stream, 2-byte length framing,
// answers from a small table; "slow.example" is answered after a delay.
class DoQServer {
public:
  // Written by the server's coroutines and read by the test's thread, hence the atomics and the
  // mutex.
  struct State {
    std::atomic<int> accepted{0};
    // Goes up once a query has parsed, before it is answered, delayed or dropped. A retried query
    // therefore counts again, and a test can wait on this number to know that a query is pending
    // at the server.
    std::atomic<int> queries{0};
    std::atomic<int> nonzeroIds{0};
    std::chrono::milliseconds slowDelay{1000};
    // Queries for "drop.example" that make the server close their connection (code 0) unanswered.
    std::atomic<int> dropsLeft{0};
    std::mutex mu;
    // Holds a handle to each accepted connection so that Stop can close it explicitly.
    std::vector<quic::ConnectionPtr> conns;  // guarded by mu
  };

  // With port 0 the system picks a free port. A failed bind is tried up to 100 times, 20 ms apart,
  // so about two seconds; a failed Listen is not retried. Either failure leaves listener_ null,
  // which tests must check through Running().
  explicit DoQServer(std::vector<std::string> alpn = {"doq"}, uint16_t port = 0) : st_(std::make_shared<State>()) {
    using asio::ip::udp;
    // A restarted server takes the port of the one before, which may still be releasing it.
    for (int i = 0; i < 100; ++i) {
      udp::socket s(DefaultRuntime().io());
      boost::system::error_code ec;
      s.open(udp::v4(), ec);
      if (!ec) s.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) {
        auto pc = std::make_unique<UdpConn>(std::move(s));
        // Taken before pc is moved into the listener, as is the port below; the port is read back
        // from the socket because the requested one may be 0.
        auto ex = pc->GetExecutor();
        port_ = pc->LocalAddr().ToAddrPort().Port();
        // Moving alpn inside the loop is sound because both outcomes of Listen leave the
        // constructor, so no later pass sees the emptied vector.
        auto l = quic::Listen(std::move(pc), pki_.ServerTls(std::move(alpn)), quic::Config{});
        if (!l) return;
        listener_ = std::move(*l);
        asio::co_spawn(ex, acceptLoop(listener_, st_), asio::detached);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~DoQServer() { Stop(); }
  // Shuts down as a server going away does: its connections are closed (code 0) first.
  void Stop() {
    // Makes a second call do nothing, and covers a server that never got its listener.
    if (!listener_ || stopped_) return;
    stopped_ = true;
    std::vector<quic::ConnectionPtr> conns;
    {
      // The list is swapped out so that the closes below run without mu, which the accept loop
      // also takes.
      std::lock_guard lk(st_->mu);
      conns.swap(st_->conns);
    }
    for (auto& c : conns) (void)c->CloseWithError(0, "");
    if (!conns.empty()) std::this_thread::sleep_for(100ms);  // the closes leave before the socket goes
    (void)listener_->Close();
  }
  // Tells whether the constructor succeeded; it stays true after Stop, which closes the listener
  // but keeps the pointer.
  bool Running() const { return listener_ != nullptr; }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  State& state() { return *st_; }

private:
  // The loop shares the listener: it may still be waking after the server is dropped.
  static Task<void> acceptLoop(std::shared_ptr<quic::Listener> l, std::shared_ptr<State> st) {
    co_await QuietCancellation();
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ++st->accepted;
      {
        std::lock_guard lk(st->mu);
        st->conns.push_back(*c);
      }
      auto ex = co_await asio::this_coro::executor;
      // A coroutine of its own, so that serving this connection does not hold up the next Accept.
      asio::co_spawn(ex, serveConn(*c, st), asio::detached);
    }
  }
  static Task<void> serveConn(quic::ConnectionPtr c, std::shared_ptr<State> st) {
    co_await QuietCancellation();
    for (;;) {
      auto s = co_await c->AcceptStream();
      if (!s) co_return;
      auto ex = co_await asio::this_coro::executor;
      // The stream's coroutine gets the connection too: it may have to close it for
      // "drop.example", and its copy keeps it alive meanwhile.
      asio::co_spawn(ex, serveStream(c, std::move(*s), st), asio::detached);
    }
  }
  static Task<void> serveStream(quic::ConnectionPtr c, std::unique_ptr<quic::Stream> s, std::shared_ptr<State> st) {
    co_await QuietCancellation();
    // Nothing is parsed until the whole request is in, so the client must end its sending side
    // before it can get an answer.
    auto all = co_await quic::quictest::ReadAll(*s);
    if (!all || all->size() < 2) co_return;
    // Big-endian length: bytes 0x01 0x2c give 256 + 44 = 300.
    size_t len = (static_cast<uint8_t>((*all)[0]) << 8) | static_cast<uint8_t>((*all)[1]);
    // The length must match exactly. A short message, or bytes after the first one, ends the
    // stream's coroutine without a reply and without counting a query.
    if (len != all->size() - 2) co_return;
    auto q = Unpack(std::span(reinterpret_cast<const uint8_t*>(all->data()) + 2, len));
    if (!q || q->question.empty()) co_return;
    ++st->queries;
    if (q->hdr.id != 0) ++st->nonzeroIds;
    const auto& name = q->question[0].name;
    uint16_t t = q->question[0].qtype;
    std::vector<RR> answer;
    if (name == "a.example." && t == type::A) answer.push_back(A(*q, "1.2.3.4"));
    if (name == "a.example." && t == type::AAAA) answer.push_back(AAAA(*q, "2001:db8::1"));
    if (name == "b.example." && t == type::A) answer.push_back(A(*q, "5.6.7.8"));
    if (name == "split.example." && t == type::A) answer.push_back(A(*q, "3.3.3.3"));
    // fetch_sub returns the value before the decrement. With dropsLeft at 1 the first query sees 1
    // and is dropped, the second sees 0 and is answered, leaving -1; tests therefore store a new
    // budget before each round. The name is compared first, so other queries do not use up the
    // budget.
    if (name == "drop.example." && st->dropsLeft.fetch_sub(1) > 0) {
      (void)c->CloseWithError(0, "");
      co_return;
    }
    if (name == "drop.example.") answer.push_back(A(*q, "7.7.7.7"));
    if (name == "slow.example.") {
      // Suspends this stream alone; other streams and connections are served meanwhile.
      co_await Sleep(st->slowDelay);
      answer.push_back(A(*q, "9.9.9.9"));
    }
    // A name or type missing from the table still gets a reply, with no answer records in it.
    auto packed = Pack(Reply(*q, answer));
    if (!packed) co_return;
    std::vector<std::byte> framed(packed->size() + 2);
    // High byte first, the reverse of the decoding above: a 300-byte reply is framed with 0x01
    // 0x2c.
    framed[0] = std::byte(packed->size() >> 8);
    framed[1] = std::byte(packed->size() & 0xff);
    std::memcpy(framed.data() + 2, packed->data(), packed->size());
    if (name == "split.example.") {
      // The reply in two parts, the second well after the first.
      auto head = std::span(framed).first(7);
      // Seven bytes are the 2-byte length and 5 bytes of the message, less than the 12-byte DNS
      // header. The client thus knows the full length but cannot parse anything yet. head points
      // into framed, so the erase has to wait until this write is done.
      auto w1 = co_await s->Write(head);
      if (!w1) co_return;
      co_await Sleep(200ms);
      framed.erase(framed.begin(), framed.begin() + 7);
    }
    auto w = co_await s->Write(framed);
    if (!w) co_return;
    (void)s->CloseWrite();
    // Keeps the stream object until the client sends more, ends its side or fails, instead of
    // destroying it right after the write.
    std::vector<std::byte> rest(16);
    (void)co_await s->Read(rest);
  }

  quic::quictest::Pki pki_;
  std::shared_ptr<State> st_;
  std::shared_ptr<quic::Listener> listener_;
  uint16_t port_ = 0;
  // Needed because Stop may be called by a test and is called again by the destructor.
  bool stopped_ = false;
};

// Client coroutines run on the four threads of rt while the server's run on the default runtime.
// The test's own thread only starts work and blocks for results.
class DoQTest : public ::testing::Test {
protected:
  Runtime rt{4};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  // Verification is skipped by default because the server's certificate comes from a test
  // authority that the client does not accept otherwise, as the certificate test shows.
  std::shared_ptr<DnsOverQUIC> client(const std::string& addr, Params p = {{"skip-cert-verify", "true"}}) {
    auto c = NewDoQClient(addr, nullptr, p, nullptr, "");
    EXPECT_TRUE(c);
    return *c;
  }
  // Success means that a reply arrived, even one without addresses, which gives an empty list.
  // Tests that care about the answer must compare the addresses as well.
  Result<std::vector<IpAddr>> ask(DnsClient& c, const char* name, uint16_t t = type::A) {
    auto r = run(c.ExchangeContext({}, Query(name, t)));
    if (!r) return std::unexpected(r.error());
    return MsgToIP(**r);
  }
  // Returns how many of n queries got the right address, and reports each other one as a test
  // failure with its reason.
  static Task<int> concurrentQueries(std::shared_ptr<DnsOverQUIC> c, int n) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<Result<MsgPtr>>> all;
    for (int i = 0; i < n; ++i) {
      // All exchanges are started before any is waited for, so on a new client they compete for
      // the first connection.
      all.push_back(asio::co_spawn(ex, c->ExchangeContext({}, Query("a.example", type::A)), asio::use_future));
    }
    int ok = 0;
    // Polls with a short sleep because this coroutine shares its executor with the queries:
    // blocking in get() would take a thread away from them.
    for (auto& f : all) {
      while (f.wait_for(0s) != std::future_status::ready) co_await Sleep(5ms);
      auto r = f.get();
      if (r && MsgToIP(**r) == std::vector<IpAddr>{*IpAddr::Parse("1.2.3.4")}) ++ok;
      else ADD_FAILURE() << "query failed: " << (r ? "wrong answer" : r.error().message());
    }
    co_return ok;
  }
};

TEST_F(DoQTest, ResolvesWithZeroIdOnTheWireAndTheCallersIdBack) {
  DoQServer srv;
  ASSERT_TRUE(srv.Running());
  auto c = client(srv.Addr());
  EXPECT_EQ(c->Address(), srv.Addr());
  struct Case {
    const char* name;
    uint16_t type;
    const char* ip;
  };
  for (const auto& tc : std::vector<Case>{{"a.example", type::A, "1.2.3.4"},
                                          {"a.example", type::AAAA, "2001:db8::1"},
                                          {"b.example", type::A, "5.6.7.8"}}) {
    auto q = Query(tc.name, tc.type);
    // A nonzero id makes both sides visible: the server counts ids other than 0, and the caller
    // must find this one in the reply.
    q->hdr.id = 0x4a5b;
    auto r = run(c->ExchangeContext({}, q));
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
    EXPECT_EQ((*r)->hdr.id, 0x4a5b) << "the caller's id is restored";
    // The query is passed by shared pointer, so a client that zeroed the id in place would be
    // caught here.
    EXPECT_EQ(q->hdr.id, 0x4a5b) << "the caller's query is left alone";
    EXPECT_EQ(MsgToIP(**r), (std::vector<IpAddr>{*IpAddr::Parse(tc.ip)})) << tc.name;
  }
  // Three queries over one accepted connection and one dial: later queries used new streams, not
  // new connections.
  EXPECT_EQ(srv.state().queries.load(), 3);
  EXPECT_EQ(srv.state().nonzeroIds.load(), 0) << "a query went out with its own id";
  EXPECT_EQ(srv.state().accepted.load(), 1) << "the queries shared one connection";
  EXPECT_EQ(c->DialsForTest(), 1);

  // A reset drops the connection; the next query makes a new one.
  c->ResetConnection();
  ASSERT_TRUE(ask(*c, "a.example"));
  EXPECT_EQ(c->DialsForTest(), 2);
  EXPECT_TRUE(Eventually([&] { return srv.state().accepted.load() == 2; }));
}

// Sixteen exchanges start with no connection open. One makes the handshake and the others must
// wait and then use its connection; without that wait the dial count could reach 16.
TEST_F(DoQTest, ConcurrentFirstQueriesWaitForOneHandshake) {
  DoQServer srv;
  ASSERT_TRUE(srv.Running());
  auto c = client(srv.Addr());
  EXPECT_EQ(run(concurrentQueries(c, 16)), 16);
  EXPECT_EQ(c->DialsForTest(), 1);
  EXPECT_EQ(srv.state().accepted.load(), 1);
  EXPECT_EQ(srv.state().queries.load(), 16);
}

TEST_F(DoQTest, ServerRestartIsRetriedOnANewConnection) {
  auto first = std::make_unique<DoQServer>();
  ASSERT_TRUE(first->Running());
  // Read before the first server is destroyed, since the second must listen where the client
  // already points.
  uint16_t port = first->Port();
  auto c = client(first->Addr());
  ASSERT_TRUE(ask(*c, "a.example"));
  first.reset();  // closes its connections: the client's connection ends by the peer's close
  DoQServer second({"doq"}, port);
  ASSERT_TRUE(second.Running()) << "the port was not free again";
  auto r = ask(*c, "b.example");
  ASSERT_TRUE(r) << "the caller saw the restart: " << r.error().message();
  EXPECT_EQ(*r, (std::vector<IpAddr>{*IpAddr::Parse("5.6.7.8")}));
  // One dial for each server: the dead connection is replaced within the second query, and the
  // caller sees only the answer.
  EXPECT_EQ(c->DialsForTest(), 2);
  EXPECT_EQ(second.state().accepted.load(), 1);
}

// The rule under test: a clean close is retried, at most twice, if the exchange began on an
// existing connection. A failure on a connection opened for that very exchange goes to the caller.
TEST_F(DoQTest, ConnectionClosedUnderAQueryIsRetriedOnlyWhenItWasThereBefore) {
  DoQServer srv;
  ASSERT_TRUE(srv.Running());
  // An established connection the server closes cleanly under a query: a new one answers it.
  auto c = client(srv.Addr());
  ASSERT_TRUE(ask(*c, "a.example"));
  // The first attempt uses up the one drop on the old connection; the retry dials the second
  // connection and is answered there.
  srv.state().dropsLeft = 1;
  auto r = ask(*c, "drop.example");
  ASSERT_TRUE(r) << "the caller saw the close: " << r.error().message();
  EXPECT_EQ(*r, (std::vector<IpAddr>{*IpAddr::Parse("7.7.7.7")}));
  EXPECT_EQ(c->DialsForTest(), 2);

  // The same on the very first connection of a client is an error, not retried.
  auto fresh = client(srv.Addr());
  srv.state().dropsLeft = 1;
  auto first = ask(*fresh, "drop.example");
  ASSERT_FALSE(first) << "a failure on a fresh connection was retried";
  EXPECT_EQ(fresh->DialsForTest(), 1);
  // The failed first connection must not stay in use: this query dials the second.
  ASSERT_TRUE(ask(*fresh, "a.example"));
  EXPECT_EQ(fresh->DialsForTest(), 2);
  // Twice in a row on a connection that existed: each of the two retries has a new connection.
  srv.state().dropsLeft = 2;
  auto twice = ask(*fresh, "drop.example");
  ASSERT_TRUE(twice) << twice.error().message();
  // Two dials were made before. The query is dropped on connection 2, retried and dropped on 3,
  // then answered on 4.
  EXPECT_EQ(fresh->DialsForTest(), 4);
  // A third close is past the retries: the caller sees it.
  srv.state().dropsLeft = 3;
  EXPECT_FALSE(ask(*fresh, "drop.example"));
  // Starts on connection 4, is dropped there and again on 5 and 6. Both retries are then spent, so
  // the total is 4 + 2 = 6 dials.
  EXPECT_EQ(fresh->DialsForTest(), 6);
}

// Checks the classification alone, without a network. A wrapped error must still be recognised,
// while the last case only resembles the peer-close text and must not match, so comparing messages
// would not do. A handshake time-out differs from an idle one: no established connection ended.
TEST(DoQRetry, ErrorsThatReplaceTheConnection) {
  struct Case {
    const char* what;
    Error err;
    bool retry;
  };
  for (const auto& tc : std::vector<Case>{
           {"no error", Error{}, false},
           {"peer closed", quic::ErrPeerClosed(), true},
           {"closed here", quic::ErrClosedLocally(), true},
           {"idle time-out", quic::ErrIdleTimeout(), true},
           {"wrapped peer close", Errorf("reading response from x: %w", quic::ErrPeerClosed()), true},
           {"handshake time-out", quic::ErrHandshakeTimeout(), false},
           {"stream reset", quic::ErrStreamReset(), false},
           {"other", Error::New("quic: connection closed by peer, not really"), false},
       }) {
    EXPECT_EQ(isQUICRetryError(tc.err), tc.retry) << tc.what;
  }
}

TEST_F(DoQTest, CertificateIsVerifiedUnlessSkipped) {
  DoQServer srv;
  ASSERT_TRUE(srv.Running());
  struct Case {
    Params params;
    bool ok;
  };
  // Only the exact lower-case "true" turns verification off; a missing key, "false" and "TRUE" all
  // leave it on.
  for (const auto& tc : std::vector<Case>{
           {{{"skip-cert-verify", "true"}}, true},
           {{}, false},
           {{{"skip-cert-verify", "false"}}, false},
           {{{"skip-cert-verify", "TRUE"}}, false},
       }) {
    auto c = client(srv.Addr(), tc.params);
    auto r = ask(*c, "a.example");
    EXPECT_EQ(r.has_value(), tc.ok) << (tc.params.empty() ? "(none)" : tc.params.begin()->second)
                                    << (r ? "" : ": " + r.error().message());
    if (!tc.ok && !r) {
      // The text shows that the failure came from opening the connection and names the upstream,
      // so a query that failed later would not pass for a rejected certificate.
      EXPECT_NE(r.error().message().find("opening quic connection to " + srv.Addr()), std::string::npos)
          << r.error().message();
      EXPECT_EQ(c->DialsForTest(), 1) << "a failure on the first connection is not retried";
    }
  }
}

// The server offers only "h3" while the client asks for "doq", so the handshake finds no common
// protocol. The query count of 0 shows that nothing was sent before the refusal.
TEST_F(DoQTest, ServerWithoutDoqProtocolIsRefused) {
  DoQServer srv({"h3"});
  ASSERT_TRUE(srv.Running());
  auto c = client(srv.Addr());
  auto r = ask(*c, "a.example");
  ASSERT_FALSE(r) << "a server that does not speak doq answered";
  EXPECT_NE(r.error().message().find("opening quic connection to"), std::string::npos) << r.error().message();
  EXPECT_EQ(srv.state().queries.load(), 0);
  EXPECT_EQ(c->DialsForTest(), 1);
}

// A caller that gives up fails its exchange like any other failure: the shared connection is
// closed (code 1) and the next queries go on a new one.
TEST_F(DoQTest, CancelledQueryEndsAndClosesTheSharedConnection) {
  DoQServer srv;
  ASSERT_TRUE(srv.Running());
  auto c = client(srv.Addr());
  // Opens the shared connection first, so that the slow query below runs on an existing one.
  ASSERT_TRUE(ask(*c, "a.example"));
  auto [ctx, cancel] = Context::WithCancel(Context{});
  // Started without waiting, because this thread has to cancel while the query is pending.
  auto pending =
      asio::co_spawn(rt.executor(), c->ExchangeContext(ctx, Query("slow.example", type::A)), asio::use_future);
  // The count of 2 is "a.example" plus the slow query. Cancelling earlier could hit the exchange
  // before its query reached the server.
  ASSERT_TRUE(::lunvo::common::base::testing::Eventually([&] { return srv.state().queries.load() == 2; }));
  cancel();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "the cancellation did not end the query";
  auto r = pending.get();
  ASSERT_FALSE(r);
  // The wait above outlasts the server's one-second delay, so it is this error, not the timing,
  // that tells a cancelled query from an answered one.
  EXPECT_TRUE(r.error().Is(errors::Canceled())) << r.error().message();
  EXPECT_EQ(run(concurrentQueries(c, 4)), 4);
  // Four queries after the cancellation share one new connection: two accepted and two dialed in
  // all.
  EXPECT_EQ(srv.state().accepted.load(), 2) << "the cancelled exchange left its connection open";
  EXPECT_EQ(c->DialsForTest(), 2);
}

// Against quic-go's DoQ peer, which sends a Retry to every client without a valid token: the
// token the first connection got (NEW_TOKEN) spares the second one its Retry.
TEST_F(DoQTest, TokenOfTheFirstConnectionSparesTheSecondItsRetryAgainstQuicGo) {
  quic::quictest::Pki pki;
  quic::quictest::QuicGoPeer peer("doq", pki.pki, {"-alpn", "doq", "-retry"});
  // A peer that cannot be built is a failure, but one that does not become ready skips the test.
  if (peer.BuildFailed()) FAIL() << peer.Why();
  if (!peer.Ready()) GTEST_SKIP() << peer.Why();
  auto c = client("127.0.0.1:" + std::to_string(peer.Port()));
  // The peer may need several attempts before it answers, so the dial and Retry counts are taken
  // afterwards as a baseline instead of being assumed to be 1.
  ASSERT_TRUE(::lunvo::common::base::testing::Eventually([&] { return ask(*c, "a.example").has_value(); }));
  const size_t retries = peer.Count("retry");
  const int dials = c->DialsForTest();
  ASSERT_GE(retries, 1u) << ::testing::PrintToString(peer.Lines());
  c->ResetConnection();
  ASSERT_TRUE(ask(*c, "a.example"));
  EXPECT_EQ(c->DialsForTest(), dials + 1);
  EXPECT_TRUE(peer.WaitFor("closed code=0")) << ::testing::PrintToString(peer.Lines());
  // The count must stay at the baseline although a new connection was dialed, which requires the
  // client to keep the token across ResetConnection.
  EXPECT_EQ(peer.Count("retry"), retries) << "the second connection was sent a Retry: "
                                          << ::testing::PrintToString(peer.Lines());
}

// Against quic-go's DoQ peer: a cancelled query closes the shared connection with application
// error code 1, at once, and the next query dials a new one.
TEST_F(DoQTest, CancelledQueryClosesWithCodeOneAgainstQuicGo) {
  quic::quictest::Pki pki;
  quic::quictest::QuicGoPeer peer("doq", pki.pki, {"-alpn", "doq"});
  if (peer.BuildFailed()) FAIL() << peer.Why();
  if (!peer.Ready()) GTEST_SKIP() << peer.Why();
  auto c = client("127.0.0.1:" + std::to_string(peer.Port()));
  ASSERT_TRUE(::lunvo::common::base::testing::Eventually([&] { return ask(*c, "a.example").has_value(); }));
  const int dials = c->DialsForTest();
  auto [ctx, cancel] = Context::WithCancel(Context{});
  auto pending =
      asio::co_spawn(rt.executor(), c->ExchangeContext(ctx, Query("slow.example", type::A)), asio::use_future);
  // Waits for a second query line, the first being from "a.example", so that the cancellation
  // meets a query the peer already has.
  ASSERT_TRUE(peer.WaitFor("query", 2)) << ::testing::PrintToString(peer.Lines());
  cancel();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "the cancellation did not end the query";
  EXPECT_FALSE(pending.get());
  // The peer's log shows the code as received on the wire, which the client's own result cannot
  // show.
  EXPECT_TRUE(peer.WaitFor("closed code=1", 1, 2s)) << ::testing::PrintToString(peer.Lines());
  ASSERT_TRUE(ask(*c, "a.example"));
  EXPECT_EQ(c->DialsForTest(), dials + 1);
}

// A reply that reaches us in two parts, 200 ms apart, is read whole: the length prefix says how
// much to wait for.
TEST_F(DoQTest, ReplyCutAcrossReadsIsReadWhole) {
  // A client that took its first read for the whole message would have only 5 of its bytes here
  // and fail to parse them.
  DoQServer srv;
  ASSERT_TRUE(srv.Running());
  auto c = client(srv.Addr());
  auto r = ask(*c, "split.example");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<IpAddr>{*IpAddr::Parse("3.3.3.3")}));
}

// Goes through the configuration path instead of the factory: type "quic" must yield this client,
// with its parameters passed on. If "skip-cert-verify" were lost on the way, the query would fail
// on the certificate.
TEST_F(DoQTest, QuicNameserverIsBuiltByTransform) {
  DoQServer srv;
  ASSERT_TRUE(srv.Running());
  NameServer ns{"quic", srv.Addr(), nullptr, "", {{"skip-cert-verify", "true"}}, false};
  auto clients = transform({ns}, nullptr);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]->Address(), srv.Addr());
  auto r = ask(*clients[0], "a.example", type::AAAA);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<IpAddr>{*IpAddr::Parse("2001:db8::1")}));
}

}  // namespace
}  // namespace lunvo::dns
