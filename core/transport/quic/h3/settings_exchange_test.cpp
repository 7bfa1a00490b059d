// The SETTINGS both sessions send (nghttp3's entries and the caller's, in one frame on the one
// control stream) and read from the peer.
#include <gtest/gtest.h>

#include <optional>

#include "common/base/testing/testing.h"
#include "component/h3/error_code.h"
#include "component/h3/varint.h"
#include "transport/quic/h3/h3_testing_test.h"
#include "transport/quic/h3/session.h"

namespace lunvo::transport::quic::h3 {
namespace {

using namespace testing;
using component::h3::Setting;
using quic::quictest::RunBounded;

constexpr uint64_t kDatagram = component::h3::kSettingsH3Datagram;
constexpr uint64_t kConnect = component::h3::kSettingsEnableConnectProtocol;
constexpr uint64_t kService = 0x276;
// What nghttp3 announces of its own settings (the sessions' values).
constexpr uint64_t kMaxFieldSection = 0x06;
constexpr uint64_t kQpackTable = 0x01;
// As a setting 0x07 is this one; the 0x07 given to EncodeCapsule further down is a frame type,
// GOAWAY, from a separate number space.
constexpr uint64_t kQpackBlocked = 0x07;
// The order matters: the tests compare whole entry lists, with these three first and the caller's
// entries after them. A change to the values the sessions give nghttp3 has to be made here too.
const std::vector<Setting> kNghttp3Entries = {
    {kMaxFieldSection, component::h3::kMaxVarint}, {kQpackTable, 4096}, {kQpackBlocked, 100}};

// HTTP/3 datagrams travel in QUIC DATAGRAM frames, so connections that announce kDatagram also
// enable them at the QUIC level.
quic::Config withDatagrams() {
  quic::Config c;
  c.EnableDatagrams = true;
  return c;
}

// An error means the exchange broke; false means it completed with a wrong status or body. The
// 3000 in the path and in Pattern must agree.
Task<Result<bool>> getOk(SessionPtr s, uint16_t port) {
  Headers h = {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost:" + std::to_string(port)},
               {":path", "/bytes?n=3000"}};
  auto st = co_await s->Open(std::move(h), false);
  if (!st) co_return Fail(st.error());
  auto head = co_await (*st)->Head();
  if (!head) co_return Fail(head.error());
  auto body = co_await ReadBody(**st);
  if (!body) co_return Fail(body.error());
  co_return HeaderValue(*head, ":status") == "200" && *body == Pattern(3000);
}

// Checks the client's view of the server's entries. What the client itself announces is only shown
// to be acceptable here, by a request that succeeds afterwards.
TEST(H3SettingsTest, EachSideReadsTheOthersEntries) {
  struct Case {
    const char* name;
    std::vector<Setting> client, server;
    // Holds only what follows nghttp3's own entries. In the last case the server asks for
    // kQpackTable 0 and kService 7, and the client must see kQpackTable 4096 from nghttp3 and then
    // kService 7.
    std::vector<Setting> clientSees;  // beyond nghttp3's QPACK entries
  };
  const std::vector<Case> cases = {
      {"nghttp3's alone", {}, {}, {}},
      {"the service's tunnel",
       {{kDatagram, 1}, {kService, 1}},
       {{kConnect, 1}, {kDatagram, 1}},
       {{kConnect, 1}, {kDatagram, 1}}},
      {"a value of 0 travels", {}, {{kConnect, 0}, {kService, 0}}, {{kConnect, 0}, {kService, 0}}},
      // nghttp3 acts on its own QPACK values: a caller's entry for one of them is not sent.
      {"nghttp3's identifier keeps its value", {}, {{kQpackTable, 0}, {kService, 7}}, {{kService, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions so;
    so.Settings = c.server;
    TestServer srv({}, withDatagrams(), so);
    ASSERT_TRUE(srv.server);
    SessionOptions co;
    co.Settings = c.client;
    std::optional<component::h3::Settings> clientSaw;
    auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
      auto s = co_await DialSession(srv, co, withDatagrams());
      if (!s) co_return Fail(s.error());
      auto peer = co_await (*s)->PeerSettings();
      if (!peer) co_return Fail(peer.error());
      // Copied out of the coroutine because the session is gone by the time the list is compared.
      clientSaw = *peer;
      // nghttp3 on the other side took our frame: requests go on.
      co_return co_await getOk(*s, srv.addr.Port());
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    ASSERT_TRUE(clientSaw);
    std::vector<Setting> want = kNghttp3Entries;
    want.insert(want.end(), c.clientSees.begin(), c.clientSees.end());
    EXPECT_EQ(clientSaw->Entries(), want);
  }
}

using SettingsChannel = Channel<Result<component::h3::Settings>>;

// Only fills the handler argument: the client in that test opens no requests.
Task<void> ignoreRequest(StreamPtr) { co_return; }

// A server session on one accepted connection that reports what its client announced.
Task<void> reportClientSettings(std::shared_ptr<SettingsChannel> got, quic::ConnectionPtr conn) {
  auto s = co_await Session::Server(conn, ignoreRequest);
  if (!s) {
    // A failed start is sent through the channel too, so the test ends with the reason instead of
    // waiting for its time limit.
    got->try_send(error_code{}, Fail(s.error()));
    co_return;
  }
  // Completes when the client's SETTINGS have arrived or the session has ended. The session has to
  // be held until Done after that, because destroying it closes the connection under the client.
  auto peer = co_await (*s)->PeerSettings();
  got->try_send(error_code{}, std::move(peer));
  (void)co_await (*s)->Done();
}

// Holds the connection, silent, until released; then closes it.
Task<void> silentPeer(std::shared_ptr<Signal> release, quic::ConnectionPtr conn) {
  (void)co_await release->async_receive(use_result);
  (void)conn->CloseWithError(0x100, "");
}

// Our server session's view of its client.
TEST(H3SettingsTest, ServerSessionReadsTheClientsEntries) {
  struct Case {
    const char* name;
    std::vector<Setting> client;
    std::vector<Setting> serverSees;
  };
  const std::vector<Case> cases = {
      {"nghttp3's alone", {}, {}},
      {"the service's client", {{kDatagram, 1}, {kService, 1}}, {{kDatagram, 1}, {kService, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quic::quictest::Pki pki;
    // Made before any coroutine runs, so the executor comes from the runtime. Room for one result
    // is enough, as each case makes one connection, and a result sent before the test waits is
    // kept.
    auto got = std::make_shared<SettingsChannel>(DefaultRuntime().ConnIo(), 1);
    // The lambda hands its capture to a coroutine function, which keeps its own copy in its frame.
    // Were the lambda itself the coroutine, its captures would live only as long as the lambda
    // object.
    auto srv = quic::quictest::StartServer(pki.ServerTls({"h3"}), withDatagrams(), [got](quic::ConnectionPtr conn) {
      return reportClientSettings(got, std::move(conn));
    });
    ASSERT_TRUE(srv);
    SessionOptions co;
    co.Settings = c.client;
    const auto tls = pki.ClientTls({"h3"});
    auto r = RunBounded(30s, [&]() -> Task<Result<component::h3::Settings>> {
      auto conn = co_await quic::Dial(quic::quictest::NewLoopbackSocket(), srv->addr, tls, withDatagrams());
      if (!conn) co_return Fail(conn.error());
      auto s = co_await Session::Client(*conn, co);
      if (!s) co_return Fail(s.error());
      // s stays in scope during this wait, which keeps the connection open while the server side
      // reads the settings.
      auto [ec, peer] = co_await got->async_receive(use_result);
      if (ec) co_return Fail("no answer");
      // peer is itself a Result, so an error met on the server side becomes the error of r.
      co_return std::move(peer);
    });
    ASSERT_TRUE(r) << r.error().message();
    std::vector<Setting> want = kNghttp3Entries;
    want.insert(want.end(), c.serverSees.begin(), c.serverSees.end());
    EXPECT_EQ(r->Entries(), want);
  }
}

// The entries are checked on our own side: starting the session fails with the settings error a
// peer would otherwise raise. The datagram and extended CONNECT settings take only 0 or 1, 0x02 is
// an HTTP/2 setting that HTTP/3 reserves, and an identifier may appear once.
TEST(H3SettingsTest, RefusesEntriesThePeerWouldRefuse) {
  const std::vector<std::pair<const char*, std::vector<Setting>>> cases = {
      {"datagrams of 2", {{kDatagram, 2}}},
      {"extended CONNECT of 5", {{kConnect, 5}}},
      {"an identifier of HTTP/2", {{0x02, 1}}},
      {"an identifier twice", {{kService, 1}, {kService, 1}}},
  };
  TestServer srv;
  ASSERT_TRUE(srv.server);
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    SessionOptions o;
    o.Settings = entries;
    auto r = RunBounded(30s, [&]() -> Task<Result<SessionPtr>> { co_return co_await DialSession(srv, o); });
    ASSERT_FALSE(r);
    EXPECT_EQ(component::h3::H3ErrorCode(r.error()), component::h3::kH3SettingsError) << r.error().message();
  }
}

// A raw QUIC peer speaking for the server: it writes its control stream as the case says (one
// byte per write), then holds the connection until the client ends it.
Task<void> rawControlPeer(quic::ConnectionPtr c, std::vector<uint8_t> control) {
  co_await QuietCancellation();
  auto s = co_await c->OpenUniStream();
  if (!s) co_return;
  // Single-byte writes allow a type, length or value to reach the client in parts, so its parser
  // must keep state between reads. QUIC may still join several bytes in one packet.
  for (uint8_t b : control) {
    // Write is given a span over this variable, which stays in the coroutine's frame until the
    // write has returned.
    auto one = std::byte(b);
    // In the fault cases the client may close before the last byte is out, so a failed write
    // simply ends the peer.
    if (!co_await (*s)->Write(std::span(&one, 1))) co_return;
  }
  (void)co_await c->Done();
}

// a is taken by value and extended, b is left as it was, so goaway can be appended in more than
// one case.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(H3SettingsTest, ReadsThePeersControlStreamAndEndsOnItsFaults) {
  struct Case {
    const char* name;
    std::vector<uint8_t> control;
    std::optional<std::vector<Setting>> settings;  // none: the session ends
  };
  const std::vector<Setting> service = {{kDatagram, 1}, {kConnect, 1}, {kService, 1}};
  // Frames and capsules share the layout type, length, value, so this yields the bytes 07 01 00: a
  // GOAWAY with identifier 0. In the last case below only the control stream's type 0x00 precedes
  // it, and the missing SETTINGS is the fault.
  auto goaway = component::h3::EncodeCapsule(0x07, std::vector<uint8_t>{0x00});
  const std::vector<Case> cases = {
      {"split into single bytes", component::h3::EncodeControlStreamStart(service), service},
      {"a later GOAWAY frame", concat(component::h3::EncodeControlStreamStart(service), goaway), service},
      {"datagrams of 2", component::h3::EncodeControlStreamStart(std::vector<Setting>{{kDatagram, 2}}), std::nullopt},
      {"an identifier of HTTP/2", component::h3::EncodeControlStreamStart(std::vector<Setting>{{0x03, 1}}),
       std::nullopt},
      {"GOAWAY before SETTINGS", concat(std::vector<uint8_t>{0x00}, goaway), std::nullopt},
  };
  quic::quictest::Pki pki;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = quic::quictest::StartServer(pki.ServerTls({"h3"}), withDatagrams(),
                                           [bytes = c.control](quic::ConnectionPtr conn) {
                                             // Each connection gets its own copy of the bytes,
                                             // independent of the loop's case.
                                             return rawControlPeer(std::move(conn), bytes);
                                           });
    ASSERT_TRUE(srv);
    const auto tls = pki.ClientTls({"h3"});
    auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
      auto conn = co_await quic::Dial(quic::quictest::NewLoopbackSocket(), srv->addr, tls, withDatagrams());
      if (!conn) co_return Fail(conn.error());
      auto s = co_await Session::Client(*conn);
      if (!s) co_return Fail(s.error());
      auto peer = co_await (*s)->PeerSettings();
      if (c.settings) {
        if (!peer) co_return Fail(peer.error());
        // The raw peer sends just the case's entries, so nghttp3's own three are not expected
        // here.
        EXPECT_EQ(peer->Entries(), *c.settings);
        co_return (*s)->Alive();
      }
      // The wait for settings has to fail when the session ends, not stay pending.
      EXPECT_FALSE(peer);
      // The session ended, and so did the connection.
      auto why = co_await (*s)->Done();
      EXPECT_TRUE(why) << "ended without a reason";
      auto connWhy = co_await (*conn)->Done();
      // The peer only closes after the client does, so this reason shows that our session closed
      // the connection itself. conn is held here separately, which is why it can still be asked
      // after the session has ended.
      EXPECT_TRUE(connWhy.Is(quic::ErrClosedLocally())) << connWhy.message();
      co_return !(*s)->Alive();
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
  }
}

// The peer opens a stream of a type HTTP/3 ignores and resets it, then (once the client's
// stream credit shows the client dropped it) sends GOAWAY on its control stream.
Task<void> peerWithIgnoredStream(std::vector<uint8_t> prefix, quic::ConnectionPtr c) {
  co_await QuietCancellation();
  auto control = co_await c->OpenUniStream();
  if (!control) co_return;
  // Even without entries a SETTINGS frame must open the control stream, or the GOAWAY sent later
  // would itself be a fault.
  auto start = component::h3::EncodeControlStreamStart(std::vector<Setting>{});
  if (!co_await (*control)->Write(std::as_bytes(std::span(start)))) co_return;
  // The second of the two streams the client allows; from here on the peer has no credit left.
  auto other = co_await c->OpenUniStream();
  if (!other) co_return;
  // With an empty prefix nothing is written, so the client may meet the reset before it has
  // learned the stream's type.
  if (!prefix.empty() && !co_await (*other)->Write(std::as_bytes(std::span(prefix)))) co_return;
  (*other)->CancelWrite(0x10c);
  // The client allows two of our streams at once: this one opens once it let go of the other.
  auto third = co_await c->OpenUniStream();
  // The GOAWAY below must come after this point: the credit for a third stream shows the client
  // has finished with the reset one.
  if (!third) co_return;
  auto goaway = component::h3::EncodeCapsule(0x07, std::vector<uint8_t>{0x00});
  if (!co_await (*control)->Write(std::as_bytes(std::span(goaway)))) co_return;
  (void)co_await c->Done();
}

TEST(H3SettingsTest, PeersStreamOfAnIgnoredTypeMayBeReset) {
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"a reserved type", {0x21, 0x01, 0x02}},  // 0x1f * 0 + 0x21
      {"no type yet", {}},
  };
  quic::quictest::Pki pki;
  const auto tls = pki.ClientTls({"h3"});
  for (const auto& [name, prefix] : cases) {
    SCOPED_TRACE(name);
    auto srv = quic::quictest::StartServer(pki.ServerTls({"h3"}), quic::Config{},
                                           [p = prefix](quic::ConnectionPtr conn) {
                                             return peerWithIgnoredStream(p, std::move(conn));
                                           });
    ASSERT_TRUE(srv);
    quic::Config two;
    // This limit gives the test its order of events: control and the reset stream use up both
    // places, so the third has to wait. With a larger limit it would open at once, and GOAWAY
    // could overtake the reset.
    two.MaxIncomingUniStreams = 2;
    // Declared outside the coroutine because the session must outlive it; dropping the last
    // pointer would close the connection before GOAWAY arrived.
    SessionPtr session;
    auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
      auto conn = co_await quic::Dial(quic::quictest::NewLoopbackSocket(), srv->addr, tls, two);
      if (!conn) co_return Fail(conn.error());
      auto s = co_await Session::Client(*conn);
      if (!s) co_return Fail(s.error());
      session = *s;
      co_return true;
    });
    ASSERT_TRUE(r) << r.error().message();
    // GOAWAY comes after the reset was handled: the session took it, alive.
    EXPECT_TRUE(common::base::testing::Eventually([&] { return !session->Accepting(); }, 10s));
    // Accepting also turns false when the connection is lost, so this check is what tells a GOAWAY
    // from a session ended by the reset.
    EXPECT_TRUE(session->Alive());
  }
}

// A peer that never sends its SETTINGS: a wait for them is cancelled at once, and a later wait
// fails when the connection ends.
TEST(H3SettingsTest, WaitForSettingsIsCancellableAndEndsWithTheSession) {
  quic::quictest::Pki pki;
  // Holds one signal, so a release sent before the peer has begun to wait is not lost.
  auto release = std::make_shared<Signal>(DefaultRuntime().ConnIo(), 1);
  auto srv = quic::quictest::StartServer(pki.ServerTls({"h3"}), quic::Config{}, [release](quic::ConnectionPtr conn) {
    return silentPeer(release, std::move(conn));
  });
  ASSERT_TRUE(srv);
  const auto tls = pki.ClientTls({"h3"});
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await quic::Dial(quic::quictest::NewLoopbackSocket(), srv->addr, tls, quic::Config{});
    if (!conn) co_return Fail(conn.error());
    auto s = co_await Session::Client(*conn);
    if (!s) co_return Fail(s.error());
    // The race finishes only when the cancelled wait has finished too, so a PeerSettings that
    // ignored cancellation would run into the time limit.
    auto raced = co_await ((*s)->PeerSettings() || Sleep(50ms));
    EXPECT_EQ(raced.index(), 1u) << "settings from a peer that sent none";
    release->try_send(error_code{});
    // Whether this wait starts before or after the close arrives, it must fail with the
    // connection's reason.
    auto peer = co_await (*s)->PeerSettings();
    EXPECT_FALSE(peer);
    if (!peer) {
      EXPECT_TRUE(peer.error().Is(quic::ErrPeerClosed())) << peer.error().message();
    }
    co_return true;
  });
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace lunvo::transport::quic::h3
