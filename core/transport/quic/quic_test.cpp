// Our QUIC client against our QUIC server on loopback.

#include <openssl/sha.h>

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base/socket_conn.h"
#include "component/tls/key_pair.h"
#include "component/tls/tls_testing.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace quictest;

// Server side of KeyingMaterialIsEqualOnBothSides. The label, the context bytes and the length
// must stay the same as in that test's own export, or the two secrets differ. Waiting on Done
// keeps this ConnectionPtr until the connection ends.
Task<void> ExportAndReport(ConnectionPtr c, std::shared_ptr<Channel<std::vector<std::byte>>> seen) {
  std::vector<std::byte> ctx{std::byte{1}, std::byte{2}};
  auto k = co_await c->ExportKeyingMaterial("EXPORTER-test", ctx, 32);
  // A failed export is sent as an empty vector, so the client's receive still completes and the
  // comparison with its 32 bytes fails, instead of the test running into its time limit.
  seen->try_send(error_code{}, k ? *k : std::vector<std::byte>{});
  (void)co_await c->Done();
}

// Reports the accept (so that the client closes a connection the server holds), then the end.
Task<void> ReportEnd(ConnectionPtr c, std::shared_ptr<Channel<Error>> ended) {
  // try_send does not wait for room, so the channel has to hold both messages: the test creates it
  // with capacity 2.
  ended->try_send(error_code{}, Error::New("accepted"));
  auto why = co_await c->Done();
  ended->try_send(error_code{}, why);
}

// Reads the first unidirectional stream to its end and reports its digest.
Task<void> DigestUniStream(ConnectionPtr c, std::shared_ptr<Channel<std::string>> out) {
  auto s = co_await c->AcceptUniStream();
  if (!s) {
    // Every path sends exactly one report, so the waiting client always gets an answer. The error
    // texts cannot be mistaken for a digest, and they show in the failed comparison.
    out->try_send(error_code{}, "accept: " + s.error().message());
    co_return;
  }
  auto all = co_await ReadAll(**s);
  std::string report = "read: error";
  if (all) {
    // ReadAll hands back characters while Sha256 is given bytes, hence the copy into a byte
    // vector.
    std::vector<std::byte> v(reinterpret_cast<const std::byte*>(all->data()),
                             reinterpret_cast<const std::byte*>(all->data()) + all->size());
    report = Sha256(v);
  }
  out->try_send(error_code{}, report);
  (void)co_await c->Done();
}

// Reads the first stream until it fails and reports how.
Task<void> ReportReadEnd(ConnectionPtr c, std::shared_ptr<Channel<Error>> out) {
  auto s = co_await c->AcceptStream();
  if (!s) {
    out->try_send(error_code{}, s.error());
    co_return;
  }
  auto all = co_await ReadAll(**s);
  // A clean end is turned into an error of its own, so a caller that expects ErrStreamReset fails
  // with a readable reason when the stream simply finished.
  out->try_send(error_code{}, all ? Error::New("read to the end") : all.error());
  (void)co_await c->Done();
}

// Takes the first stream and never reads it.
Task<void> HoldStream(ConnectionPtr c) {
  // The accepted stream stays in the coroutine frame until the connection ends. Nothing is read
  // from it, so the receive window is not freed by a reader.
  auto s = co_await c->AcceptStream();
  (void)co_await c->Done();
}

TEST(QuicTest, HandshakeCarriesOneMebibyteWithItsDigest) {
  // The digest is compared rather than the data, so a mismatch prints two short strings and not a
  // mebibyte of bytes.
  Pki pki;
  auto clientTlsAlpn = pki.ClientTls({"test-alpn"});
  Config noCfg;
  auto server = StartEchoServer(pki.ServerTls({"test-alpn"}), {});
  auto data = RandomBytes(1 << 20);
  // The captures live in the lambda object, not in the coroutine frame, so the lambda and the
  // locals it refers to have to last until the task has ended.
  auto r = RunBounded(30s, [&]() -> Task<Result<std::string>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTlsAlpn, noCfg);
    if (!conn) co_return Fail(conn.error());
    // Dial returns after the handshake, so the negotiated protocol and the peer's certificates can
    // be read at once. DialEarly with a ticket differs, as the 0-RTT test below shows.
    auto state = (*conn)->State();
    EXPECT_TRUE(state.HandshakeComplete);
    EXPECT_EQ(state.NegotiatedProtocol, std::string("test-alpn"));
    EXPECT_EQ(state.ServerName, std::string("localhost"));
    EXPECT_FALSE(state.PeerCertificates.empty());
    auto echoed = co_await EchoThrough(**conn, data);
    if (!echoed) co_return Fail(echoed.error());
    co_return Sha256(*echoed);
  });
  // GoogleTest evaluates the streamed message when the assertion fails, so error() is called just
  // where r holds no value. The same pattern is used throughout these tests.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Sha256(data));
}

// One handshake that must fail. Each case departs from a working setup in a single respect, so a
// failure points at the check under test.
struct RefusalCase {
  // Becomes the test's suffix, so it must be unique within the suite and made of letters, digits
  // or underscores.
  std::string name;
  std::vector<std::string> serverAlpn;
  std::vector<std::string> clientAlpn;
  // Replaces the name set by ClientTls; the certificate has to be valid for "localhost" for a dial
  // to succeed.
  std::string serverName;
  // When false, the client gets an empty pool in place of the test root.
  bool trustRoot;
};

class QuicRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(QuicRefusalTest, HandshakeFails) {
  const auto& c = GetParam();
  Pki pki;
  Config noCfg;
  auto server = StartEchoServer(pki.ServerTls(c.serverAlpn), {});
  auto tlsCfg = pki.ClientTls(c.clientAlpn);
  tlsCfg.ServerName = c.serverName;
  if (!c.trustRoot) tlsCfg.RootCAs = std::make_shared<component::tls::CertPool>();
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, tlsCfg, noCfg);
    if (!conn) co_return Fail(conn.error());
    co_return Result<void>{};
  });
  ASSERT_FALSE(r);
  // A cancelled dial also returns an error. Ruling out Canceled keeps a dial that was merely cut
  // off from counting as a refusal.
  EXPECT_FALSE(r.error().Is(errors::Canceled())) << r.error().message();
}

// For example, AlpnMismatch offers "doq" to a server that speaks "h3" while name and root stay
// right. It runs as Cases/QuicRefusalTest.HandshakeFails/AlpnMismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuicRefusalTest,
    ::testing::Values(RefusalCase{"AlpnMismatch", {"h3"}, {"doq"}, "localhost", true},
                      RefusalCase{"UntrustedRoot", {"h3"}, {"h3"}, "localhost", false},
                      RefusalCase{"WrongName", {"h3"}, {"h3"}, "other.example", true}),
    [](const auto& info) { return info.param.name; });

// Same setup as the UntrustedRoot case, but here the wording counts: the text "failed to verify
// certificate" must reach the caller of Dial, so rewording that error breaks this test.
TEST(QuicTest, BadCertificateNamesTheVerificationFailure) {
  Pki pki;
  Config noCfg;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), {});
  auto tlsCfg = pki.ClientTls({"h3"});
  tlsCfg.RootCAs = std::make_shared<component::tls::CertPool>();
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, tlsCfg, noCfg);
    if (!conn) co_return Fail(conn.error());
    co_return Result<void>{};
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("failed to verify certificate"), std::string::npos) << r.error().message();
}

TEST(QuicTest, SkipVerifyAcceptsAnUntrustedServer) {
  Pki pki;
  Config noCfg;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), {});
  auto tlsCfg = pki.ClientTls({"h3"});
  tlsCfg.RootCAs = std::make_shared<component::tls::CertPool>();
  // The sole difference from the test above: the pool is still empty, and with this flag the same
  // dial has to succeed.
  tlsCfg.InsecureSkipVerify = true;
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, tlsCfg, noCfg);
    if (!conn) co_return Fail(conn.error());
    co_return Result<void>{};
  });
  EXPECT_TRUE(r) << r.error().message();
}

// The streams carry between 200,000 and 207,000 random bytes each, all of different length, so
// data that strayed from one stream to another would show up as a wrong echo.
TEST(QuicTest, EightConcurrentStreamsEachEchoTheirOwnBytes) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), {});
  auto r = RunBounded(30s, [&]() -> Task<Result<void>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, noCfg);
    if (!conn) co_return Fail(conn.error());
    auto ex = co_await asio::this_coro::executor;
    // Capacity 8 matches the eight completions, so try_send finds room even if all streams finish
    // before the first receive.
    Channel<Result<bool>> done(ex, 8);
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(ex, EchoCheck(*conn, RandomBytes(200'000 + i * 1000)), [&done](std::exception_ptr, Result<bool> ok) {
        done.try_send(error_code{}, std::move(ok));
      });
    }
    for (int i = 0; i < 8; ++i) {
      // Results come in the order the streams finish, not the order they were started; the loop
      // just counts eight of them.
      auto [ec, ok] = co_await done.async_receive(use_result);
      if (ec) co_return Fail("channel closed");
      // An error means the stream broke, while a false value means it worked but returned other
      // bytes.
      if (!ok) co_return Fail(ok.error());
      if (!*ok) co_return Fail("a stream's echo differs");
    }
    co_return Result<void>{};
  });
  EXPECT_TRUE(r) << r.error().message();
}

TEST(QuicTest, HalfCloseLetsThePeerAnswerAfterOurEnd) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  // The server reads to the end, then answers with the count it read and ends its side.
  auto server = StartServer(pki.ServerTls({"h3"}), {}, CountingHandler);
  auto r = RunBounded(20s, [&]() -> Task<Result<std::string>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, noCfg);
    if (!conn) co_return Fail(conn.error());
    auto s = co_await (*conn)->OpenStream();
    if (!s) co_return Fail(s.error());
    auto data = RandomBytes(12345);
    auto w = co_await (*s)->Write(data);
    if (!w) co_return Fail(w.error());
    (void)(*s)->CloseWrite();
    // Writes after the half-close fail; reads go on.
    auto late = co_await (*s)->Write(data);
    // The rejected write must not reach the server either: had it been sent too, the count in the
    // answer would be 24690 instead of 12345.
    EXPECT_FALSE(late);
    co_return co_await ReadAll(**s);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "12345");
}

TEST(QuicTest, DatagramsRoundTrip) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config cfg;
  // The same config goes to both ends, because a datagram may be sent only if the peer has agreed
  // to receive them.
  cfg.EnableDatagrams = true;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), cfg);
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, cfg);
    if (!conn) co_return Fail(conn.error());
    // Leaves room for the sizes used below, which run from 100 to 900 bytes in steps of 200.
    EXPECT_GT((*conn)->MaxDatagramPayload(), 1000u);
    // Loss is possible in principle: resend until an echo comes back, each distinct.
    for (int i = 0; i < 5; ++i) {
      auto d = RandomBytes(100 + i * 200);
      std::vector<std::byte> back;
      // back starts empty and so differs from d at first. An echo left over from an earlier size
      // differs in length and is passed over. Five attempts of 500 ms for each of five sizes take
      // at most about 12.5 s of waiting, within the 20 s limit.
      for (int attempt = 0; attempt < 5 && back != d; ++attempt) {
        if (auto s = (*conn)->SendDatagram(d); !s) co_return Fail(s.error());
        using namespace asio::experimental::awaitable_operators;
        // The operator cancels whichever side loses. Index 0 means ReceiveOne finished, with a
        // datagram or with an error; index 1 means the wait ran out, and the loop sends again.
        auto got = co_await (ReceiveOne(**conn) || Sleep(500ms));
        if (got.index() == 0) {
          auto& res = std::get<0>(got);
          if (!res) co_return Fail(res.error());
          back = std::move(*res);
        }
      }
      if (back != d) co_return Fail("no datagram came back");
    }
    // Larger than a packet: refused at once.
    auto big = RandomBytes(4000);
    // SendDatagram returns its result directly, without awaiting, so an oversized payload is
    // reported here and not as silent loss.
    EXPECT_FALSE((*conn)->SendDatagram(big));
    co_return Result<void>{};
  });
  EXPECT_TRUE(r) << r.error().message();
}

TEST(QuicTest, DatagramsRefusedWhenNotNegotiated) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  // The server keeps the default config and just the client enables datagrams. The client's own
  // setting is not enough: sending must fail with ErrNoDatagrams.
  auto server = StartEchoServer(pki.ServerTls({"h3"}), {});
  Config cfg;
  cfg.EnableDatagrams = true;
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, cfg);
    if (!conn) co_return Fail(conn.error());
    auto d = RandomBytes(10);
    auto s = (*conn)->SendDatagram(d);
    if (s) co_return Fail("a datagram was accepted without the peer's consent");
    EXPECT_TRUE(s.error().Is(ErrNoDatagrams()));
    co_return Result<void>{};
  });
  EXPECT_TRUE(r) << r.error().message();
}

// Both dials use ccfg and so share one session cache: the first connection fills it, the second
// takes its ticket from there. The order of the two is what the test rests on.
TEST(QuicTest, SecondConnectionSendsZeroRttBeforeTheHandshake) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config scfg;
  // The server has to opt in as well; the client can offer early data, but the server decides
  // whether to take it.
  scfg.Allow0RTT = true;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), scfg);
  Config ccfg;
  ccfg.Sessions = std::make_shared<SessionCache>();
  auto r = RunBounded(30s, [&]() -> Task<Result<void>> {
    {
      // Without a ticket an early dial waits for the handshake.
      auto first = co_await DialEarly(NewLoopbackSocket(), server->addr, clientTls, ccfg);
      if (!first) co_return Fail(first.error());
      EXPECT_TRUE((*first)->State().HandshakeComplete);
      EXPECT_FALSE((*first)->State().Used0RTT);
      auto d = RandomBytes(1000);
      auto echoed = co_await EchoThrough(**first, d);
      if (!echoed) co_return Fail(echoed.error());
      // The ticket arrives after the handshake; give it a moment.
      for (int i = 0; i < 50 && ccfg.Sessions->Size() == 0; ++i) co_await Sleep(20ms);
      EXPECT_EQ(ccfg.Sessions->Size(), 1u);
    }
    auto second = co_await DialEarly(NewLoopbackSocket(), server->addr, clientTls, ccfg);
    if (!second) co_return Fail(second.error());
    // Has to be read right after the dial returns, before anything else is awaited, since the
    // handshake goes on in the background.
    EXPECT_FALSE((*second)->State().HandshakeComplete);
    EXPECT_TRUE((*second)->State().Used0RTT);
    auto d = RandomBytes(3000);
    // Runs without waiting for the handshake, so the stream has to be usable on an early
    // connection.
    auto echoed = co_await EchoThrough(**second, d);
    if (!echoed) co_return Fail(echoed.error());
    EXPECT_EQ(*echoed, d);
    // Whether the server accepted the early data is settled by the handshake, so Used0RTT is
    // checked again after it.
    auto hs = co_await (*second)->HandshakeComplete();
    if (!hs) co_return Fail(hs.error());
    EXPECT_TRUE((*second)->State().Used0RTT);  // the server took the early data
    co_return Result<void>{};
  });
  EXPECT_TRUE(r) << r.error().message();
}

TEST(QuicTest, KeyingMaterialIsEqualOnBothSides) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  // The channel is made outside any coroutine, so it takes its executor from the runtime. Handler
  // and test share it through the shared_ptr, and one slot is enough for the single report.
  auto seen = std::make_shared<Channel<std::vector<std::byte>>>(DefaultRuntime().ConnIo(), 1);
  auto server =
      StartServer(pki.ServerTls({"h3"}), {}, [seen](ConnectionPtr c) { return ExportAndReport(std::move(c), seen); });
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, noCfg);
    if (!conn) co_return Fail(conn.error());
    std::vector<std::byte> ctx{std::byte{1}, std::byte{2}};
    auto mine = co_await (*conn)->ExportKeyingMaterial("EXPORTER-test", ctx, 32);
    if (!mine) co_return Fail(mine.error());
    // A second label with the same context and length guards against an exporter that ignores its
    // label: equal secrets on both sides alone would not reveal that.
    auto other = co_await (*conn)->ExportKeyingMaterial("EXPORTER-other", ctx, 32);
    if (!other) co_return Fail(other.error());
    auto [ec, theirs] = co_await seen->async_receive(use_result);
    EXPECT_FALSE(ec);
    EXPECT_EQ(mine->size(), 32u);
    EXPECT_EQ(*mine, theirs);
    EXPECT_NE(*mine, *other);
    co_return Result<void>{};
  });
  EXPECT_TRUE(r) << r.error().message();
}

TEST(QuicTest, IdleConnectionEndsWithTheIdleTimeout) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config cfg;
  cfg.MaxIdleTimeout = 400ms;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), cfg);
  auto r = RunBounded(20s, [&]() -> Task<Result<std::chrono::milliseconds>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, cfg);
    if (!conn) co_return Fail(conn.error());
    // The clock starts after Dial has returned, when part of the idle period may already have
    // passed. That is why the lower bound below is 300 ms and not the full 400 ms.
    auto start = std::chrono::steady_clock::now();
    auto why = co_await (*conn)->Done();
    EXPECT_TRUE(why.Is(ErrIdleTimeout())) << why.message();
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(r->count(), 300);
  EXPECT_LT(r->count(), 5000);
}

TEST(QuicTest, KeepAliveHoldsAnIdleConnectionOpen) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config cfg;
  cfg.MaxIdleTimeout = 400ms;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), cfg);
  Config ccfg = cfg;
  // Set on the client alone. At 100 ms it fires several times within each 400 ms idle period, so
  // one late packet does not end the connection.
  ccfg.KeepAlivePeriod = 100ms;
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, ccfg);
    if (!conn) co_return Fail(conn.error());
    // Three times the idle timeout: without keep-alives the connection would have ended by now, as
    // in the test above.
    co_await Sleep(1200ms);
    if (auto why = (*conn)->CloseReason()) co_return Fail(*why);
    // CloseReason tells about this side only; the echo proves that the server still holds the
    // connection too.
    auto echoed = co_await EchoThrough(**conn, RandomBytes(10));
    if (!echoed) co_return Fail(echoed.error());
    co_return Result<void>{};
  });
  EXPECT_TRUE(r) << r.error().message();
}

TEST(QuicTest, CloseWithErrorEndsThePeersConnection) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  auto ended = std::make_shared<Channel<Error>>(DefaultRuntime().ConnIo(), 2);
  auto server =
      StartServer(pki.ServerTls({"h3"}), {}, [ended](ConnectionPtr c) { return ReportEnd(std::move(c), ended); });
  auto r = RunBounded(20s, [&]() -> Task<Result<Error>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, noCfg);
    if (!conn) co_return Fail(conn.error());
    // Waits for the handler's first message. Closing earlier could end the connection before the
    // server had handed it over, and then no end would be reported.
    auto [aec, accepted] = co_await ended->async_receive(use_result);
    if (aec) co_return Fail("not accepted");
    (void)(*conn)->CloseWithError(0x42, "bye");
    auto mine = co_await (*conn)->Done();
    // Each side names the end from its own view: ErrClosedLocally here, ErrPeerClosed in the
    // server's report that follows.
    EXPECT_TRUE(mine.Is(ErrClosedLocally())) << mine.message();
    auto [ec, why] = co_await ended->async_receive(use_result);
    co_return why;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Is(ErrPeerClosed())) << r->message();
}

TEST(QuicTest, PendingDialIsCancelled) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  // A socket that takes the packets and never answers.
  auto silent = NewLoopbackSocket();
  auto addr = silent->LocalAddr().ToAddrPort();
  auto r = RunBounded(10s, [&]() -> Task<Result<int>> {
    using namespace asio::experimental::awaitable_operators;
    auto start = std::chrono::steady_clock::now();
    // The operator returns once the cancelled dial has wound up as well, so the measured time
    // covers the 300 ms wait plus the unwinding. A dial that ignored cancellation would push it
    // past the bound.
    auto res = co_await (Dial(NewLoopbackSocket(), addr, clientTls, noCfg) || Sleep(300ms));
    EXPECT_EQ(res.index(), 1u);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    co_return static_cast<int>(ms.count());
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(*r, 3000);
}

TEST(QuicTest, HandshakeTimeoutFailsTheDial) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  auto silent = NewLoopbackSocket();
  Config cfg;
  // Far below the 10 s limit of RunBounded, so the dial's own timer has to end it, with
  // ErrHandshakeTimeout as the reason.
  cfg.HandshakeIdleTimeout = 300ms;
  auto r = RunBounded(10s, [&]() -> Task<Result<void>> {
    auto conn = co_await Dial(NewLoopbackSocket(), silent->LocalAddr().ToAddrPort(), clientTls, cfg);
    if (!conn) co_return Fail(conn.error());
    co_return Result<void>{};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHandshakeTimeout())) << r.error().message();
}

TEST(QuicTest, PendingReadIsCancelledAndTheStreamStaysUsable) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), {});
  auto r = RunBounded(20s, [&]() -> Task<Result<std::vector<std::byte>>> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, noCfg);
    if (!conn) co_return Fail(conn.error());
    auto s = co_await (*conn)->OpenStream();
    if (!s) co_return Fail(s.error());
    std::vector<std::byte> buf(100);
    // Nothing has been written yet, so the echo server has nothing to return and the read can end
    // only by cancellation.
    auto raced = co_await ((*s)->Read(buf) || Sleep(200ms));
    EXPECT_EQ(raced.index(), 1u);
    auto d = RandomBytes(50);
    auto w = co_await (*s)->Write(d);
    if (!w) co_return Fail(w.error());
    // The cancelled read must not have swallowed anything. A single Read suffices because the
    // 50-byte echo is small enough to arrive in one piece; longer data would need a loop.
    auto n = co_await (*s)->Read(buf);
    if (!n) co_return Fail(n.error());
    buf.resize(*n);
    EXPECT_EQ(buf, d);
    co_return buf;
  });
  EXPECT_TRUE(r) << r.error().message();
}

TEST(QuicTest, ReadDeadlineEndsAWaitingRead) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), {});
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, noCfg);
    if (!conn) co_return Fail(conn.error());
    auto s = co_await (*conn)->OpenStream();
    if (!s) co_return Fail(s.error());
    (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
    std::vector<std::byte> buf(10);
    // No data is on its way, so the deadline 200 ms ahead is what ends this read; no timer races
    // it from outside.
    auto n = co_await (*s)->Read(buf);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_TRUE(n.error().Is(errors::DeadlineExceeded())) << n.error().message();
    }
    co_return Result<void>{};
  });
  EXPECT_TRUE(r) << r.error().message();
}

TEST(QuicTest, StreamLimitHoldsTheOpenerUntilAStreamEnds) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  Config scfg;
  // The limit is set by the accepting side: it bounds how many streams the client may have open
  // towards the server.
  scfg.MaxIncomingStreams = 2;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), scfg);
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, noCfg);
    if (!conn) co_return Fail(conn.error());
    auto a = co_await (*conn)->OpenStream();
    auto b = co_await (*conn)->OpenStream();
    if (!a || !b) co_return Fail("two streams within the limit");
    auto third = co_await ((*conn)->OpenStream() || Sleep(300ms));
    EXPECT_EQ(third.index(), 1u);  // no credit for a third
    // Ending one stream both ways gives the credit back.
    auto d = RandomBytes(10);
    (void)co_await (*a)->Write(d);
    (void)(*a)->CloseWrite();
    // Reading to the end completes the second half of the close. Our CloseWrite ended one
    // direction, and the echo server's end of stream finishes the other.
    auto all = co_await ReadAll(**a);
    if (!all) co_return Fail(all.error());
    // One stream has ended, so one credit is due. The third opening, abandoned above, must not
    // have claimed it, or this one would wait out its 5 s.
    auto later = co_await ((*conn)->OpenStream() || Sleep(5s));
    EXPECT_EQ(later.index(), 0u);
    co_return Result<void>{};
  });
  EXPECT_TRUE(r) << r.error().message();
}

TEST(QuicTest, UnidirectionalStreamCarriesDataOneWay) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  auto out = std::make_shared<Channel<std::string>>(DefaultRuntime().ConnIo(), 1);
  auto server =
      StartServer(pki.ServerTls({"h3"}), {}, [out](ConnectionPtr c) { return DigestUniStream(std::move(c), out); });
  auto data = RandomBytes(300'000);
  auto r = RunBounded(20s, [&]() -> Task<Result<std::string>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, noCfg);
    if (!conn) co_return Fail(conn.error());
    auto s = co_await (*conn)->OpenUniStream();
    if (!s) co_return Fail(s.error());
    auto w = co_await (*s)->Write(data);
    if (!w) co_return Fail(w.error());
    (void)(*s)->CloseWrite();
    // Our own unidirectional stream has nothing to read.
    std::vector<std::byte> buf(8);
    // Must fail at once rather than wait, as no data can ever come in on this stream.
    auto n = co_await (*s)->Read(buf);
    EXPECT_FALSE(n);
    auto [ec, digest] = co_await out->async_receive(use_result);
    co_return digest;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Sha256(data));
}

TEST(QuicTest, CancelledWriteResetsThePeersRead) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  auto out = std::make_shared<Channel<Error>>(DefaultRuntime().ConnIo(), 1);
  auto server =
      StartServer(pki.ServerTls({"h3"}), {}, [out](ConnectionPtr c) { return ReportReadEnd(std::move(c), out); });
  auto r = RunBounded(20s, [&]() -> Task<Result<Error>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, noCfg);
    if (!conn) co_return Fail(conn.error());
    auto s = co_await (*conn)->OpenStream();
    if (!s) co_return Fail(s.error());
    auto d = RandomBytes(1000);
    (void)co_await (*s)->Write(d);
    (*s)->CancelWrite(7);
    auto [ec, why] = co_await out->async_receive(use_result);
    co_return why;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Is(ErrStreamReset())) << r->message();
}

// The answer a server gives on a stream whose rest it will not read: far more than one flight,
// so most of it is still unsent when the server stops reading.
std::vector<std::byte> longAnswer() {
  std::vector<std::byte> a(256 * 1024);
  // The pattern repeats every 251 bytes, which does not divide the 64 KiB write size: offset 65536
  // holds 25, not 0. A piece that is lost, doubled or swapped therefore changes the content.
  for (size_t i = 0; i < a.size(); ++i) a[i] = std::byte(i % 251);
  return a;
}

// Reads the first bytes of the peer's request, stops reading the rest (or closes both sides
// after answering), answers in full and ends its side; holds the connection until the peer
// leaves, so that nothing but the stream's own end can cut the answer.
Task<void> answerWithoutReadingToTheEnd(ConnectionPtr c, bool closeBoth) {
  co_await QuietCancellation();
  auto s = co_await c->AcceptStream();
  if (!s) co_return;
  std::vector<std::byte> head(16);
  // Takes at most 16 of the 4096 request bytes, so unread data remains when the reading side is
  // closed.
  if (auto n = co_await (*s)->Read(head); !n) co_return;
  // In this variant reading stops before the answer begins, so the whole answer is written with
  // that side already closed. With closeBoth, Close comes after the last write instead.
  if (!closeBoth) (void)(*s)->CloseRead();
  const auto answer = longAnswer();
  // Four writes, at offsets 0, 65536, 131072 and 196608. The min would shorten the last piece if
  // the answer's length were no multiple of 64 KiB.
  for (size_t off = 0; off < answer.size(); off += 64 * 1024) {
    auto w = co_await (*s)->Write(std::span(answer).subspan(off, std::min<size_t>(64 * 1024, answer.size() - off)));
    if (!w) co_return;
  }
  if (closeBoth) {
    (void)(*s)->Close();
  } else {
    (void)(*s)->CloseWrite();
  }
  (void)co_await c->Done();
}

// Not reading the rest of a stream only stops the peer's sending: every byte written on our
// side still arrives, followed by a clean end, not a reset.
TEST(QuicTest, StoppingToReadLeavesOurAnswerWhole) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  for (bool closeBoth : {false, true}) {
    SCOPED_TRACE(closeBoth ? "answer, then close both sides" : "stop reading, then answer");
    auto server = StartServer(pki.ServerTls({"h3"}), {},
                              [closeBoth](ConnectionPtr c) { return answerWithoutReadingToTheEnd(std::move(c), closeBoth); });
    auto r = RunBounded(10s, [&]() -> Task<Result<std::string>> {
      auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, noCfg);
      if (!conn) co_return Fail(conn.error());
      auto s = co_await (*conn)->OpenStream();
      if (!s) co_return Fail(s.error());
      // A request the server never reads to its end (this side never ends it).
      auto w = co_await (*s)->Write(RandomBytes(4096));
      if (!w) co_return Fail(w.error());
      // Succeeds only on a clean end of stream; a reset after the last byte would still come back
      // as an error.
      co_return co_await ReadAll(**s);
    });
    ASSERT_TRUE(r) << r.error().message();
    const auto want = longAnswer();
    // Must stop the test on a mismatch: std::equal below is given no end for the second range and
    // would read past a shorter answer.
    ASSERT_EQ(r->size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const std::byte*>(r->data())));
  }
}

TEST(QuicTest, FlowControlHoldsBackAWriterWhosePeerDoesNotRead) {
  Pki pki;
  auto clientTls = pki.ClientTls({"h3"});
  Config noCfg;
  Config scfg;
  scfg.InitialStreamReceiveWindow = 64 * 1024;
  // Equal to the initial window, so the window has no room to grow and the bound at the end of the
  // test stays exact.
  scfg.MaxStreamReceiveWindow = 64 * 1024;
  auto server = StartServer(pki.ServerTls({"h3"}), scfg, HoldStream);
  auto r = RunBounded(20s, [&]() -> Task<Result<size_t>> {
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, clientTls, noCfg);
    if (!conn) co_return Fail(conn.error());
    auto s = co_await (*conn)->OpenStream();
    if (!s) co_return Fail(s.error());
    (void)(*s)->SetWriteDeadline(std::chrono::steady_clock::now() + 1500ms);
    auto chunk = RandomBytes(32 * 1024);
    size_t written = 0;
    for (;;) {
      // Write returns as long as the data fits in the send buffer. Once the buffer and the peer's
      // window are full it waits, until the deadline makes it fail.
      auto w = co_await (*s)->Write(chunk);
      if (!w) {
        EXPECT_TRUE(w.error().Is(errors::DeadlineExceeded())) << w.error().message();
        break;
      }
      written += *w;
      // Ends the loop if nothing ever holds the writer back; the total of over 64 MiB then fails
      // the upper bound.
      if (written > (64 << 20)) break;
    }
    co_return written;
  });
  ASSERT_TRUE(r) << r.error().message();
  // The peer's 64 KiB window plus our own send buffer, and no more.
  EXPECT_GE(*r, size_t{1} << 20);
  // 1 MiB of buffer, the 64 KiB window and one 32 KiB chunk give 1,146,880 bytes, or 35 chunks;
  // the final 1 makes that total still pass.
  EXPECT_LT(*r, (size_t{1} << 20) + 64 * 1024 + 32 * 1024 + 1);
}

}  // namespace
}  // namespace lunvo::transport::quic

namespace lunvo::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace quictest;

// A NAT between client and server that can give the client a new mapping: the client talks to
// one front socket, and the server hears it from the current back socket, which Rebind replaces
// (the earlier ones keep forwarding answers until they are closed).
class Rebinder {
public:
  Rebinder(AddrPort server) : st_(std::make_shared<State>(server)) {
    // frontLoop needs a back socket as soon as it forwards something. It waits for a datagram
    // first, and Front() cannot be called until the constructor has added one through Rebind.
    asio::co_spawn(st_->front->GetExecutor(), frontLoop(st_), logOnError);
    Rebind();
  }
  // The loops hold the state, so one still forwarding a last packet outlives the forwarder; the
  // closed sockets end them.
  ~Rebinder() {
    (void)st_->front->Close();
    std::lock_guard lk(st_->mu);
    for (auto& b : st_->backs) (void)b->Close();
  }
  AddrPort Front() const { return st_->front->LocalAddr().ToAddrPort(); }
  // From the next forwarded datagram on, the server sees a new source port. The client notices
  // nothing, since it still talks to the front socket.
  void Rebind() {
    std::shared_ptr<NetPacketConn> b = NewLoopbackSocket();
    {
      std::lock_guard lk(st_->mu);
      st_->backs.push_back(b);
    }
    // The loop gets its own reference to this socket, so it keeps serving the same mapping after a
    // later Rebind.
    asio::co_spawn(b->GetExecutor(), backLoop(st_, b), logOnError);
  }
  // Closes every back socket but the current one: answers sent to an old mapping are lost.
  void DropOldMappings() {
    std::lock_guard lk(st_->mu);
    // Writing i + 1 avoids the unsigned underflow of size() - 1 on an empty list. Closed sockets
    // stay in the list, so a later call closes them again.
    for (size_t i = 0; i + 1 < st_->backs.size(); ++i) (void)st_->backs[i]->Close();
  }

private:
  // Shared by the Rebinder and its loops. server and front are set once and read without the lock;
  // the rest changes while the loops run.
  struct State {
    explicit State(AddrPort s) : server(s), front(NewLoopbackSocket()) {}
    std::shared_ptr<NetPacketConn> current() {
      std::lock_guard lk(mu);
      // Returns a copy of the pointer, so the lock is released before the caller awaits its write.
      // The list must not be empty.
      return backs.back();
    }
    AddrPort server;
    std::shared_ptr<NetPacketConn> front;
    std::mutex mu;
    // The sender of the latest datagram at the front, which makes this a forwarder for a single
    // client.
    Addr client;                                       // guarded by mu
    // The last entry is the current mapping; entries are added at the end and not removed.
    std::vector<std::shared_ptr<NetPacketConn>> backs;  // guarded by mu
  };
  static Task<void> frontLoop(std::shared_ptr<State> self) {
    // As large as a UDP length can be, so no datagram is cut short.
    std::vector<std::byte> buf(65535);
    for (;;) {
      auto r = co_await self->front->ReadFrom(buf);
      if (!r) co_return;
      {
        // The scope ends before the write below: current() takes the same non-recursive mutex, and
        // a lock held across co_await might be released on another thread.
        std::lock_guard lk(self->mu);
        self->client = r->second;
      }
      (void)co_await self->current()->WriteTo(std::span(buf).first(r->first), Addr::Udp(self->server));
    }
  }
  static Task<void> backLoop(std::shared_ptr<State> self, std::shared_ptr<NetPacketConn> b) {
    std::vector<std::byte> buf(65535);
    for (;;) {
      auto r = co_await b->ReadFrom(buf);
      if (!r) co_return;
      Addr to;
      {
        // Copied out under the lock for use after it. frontLoop stores the client before
        // forwarding its datagram, so an address is known by the time the server answers.
        std::lock_guard lk(self->mu);
        to = self->client;
      }
      (void)co_await self->front->WriteTo(std::span(buf).first(r->first), to);
    }
  }
  std::shared_ptr<State> st_;
};

// A client whose address changed (a NAT's new mapping) keeps its connection: once the new path
// is validated the server sends there, so the old mapping may go away.
TEST(QuicTest, TheServerFollowsAClientWhoseAddressChanged) {
  Pki pki;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), {});
  Rebinder nat(server->addr);
  auto tls = pki.ClientTls({"h3"});
  Config cfg;
  // The connection is returned out of this RunBounded call and used by the later ones, so it has
  // to live on between them.
  auto conn = RunBounded(10s, [&]() -> Task<Result<ConnectionPtr>> {
    co_return co_await Dial(NewLoopbackSocket(), nat.Front(), tls, cfg);
  });
  ASSERT_TRUE(conn) << conn.error().message();
  // The first pass runs on the original mapping, the next two after one and two moves.
  for (int move = 0; move < 3; ++move) {
    auto data = RandomBytes(100'000);
    auto r = RunBounded(15s, [&]() -> Task<Result<std::string>> {
      auto echoed = co_await EchoThrough(**conn, data);
      if (!echoed) co_return Fail(echoed.error());
      co_return Sha256(*echoed);
    });
    ASSERT_TRUE(r) << "after " << move << " moves: " << r.error().message();
    EXPECT_EQ(*r, Sha256(data)) << move;
    nat.Rebind();
    // Closing the old socket right away means that answers to the former address are lost: the
    // next echo completes only if the server switches to the new one.
    nat.DropOldMappings();
  }
  EXPECT_FALSE((*conn)->CloseReason());
}

}  // namespace
}  // namespace lunvo::transport::quic
