// The server half against our client: requests per method, the identity header of a
// multi-user server, the timestamp window, replays of streams and datagrams, and what a server
// does with a client that does not authenticate.

#include "transport/shadowsocks/shadowaead2022/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "transport/shadowsocks/shadowaead2022/conn.h"

namespace lunvo::transport::shadowsocks::shadowaead2022 {
namespace {

using common::base::testing::tcpPair;
using Bytes = std::vector<uint8_t>;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

const std::string k16 = "AAECAwQFBgcICQoLDA0ODw==";
const std::string k32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string u16a = "EBESExQVFhcYGRobHB0eHw==";
const std::string u16b = "ICEiIyQlJicoKSorLC0uLw==";
const Bytes kDest = {3, 3, 'a', '.', 'b', 0, 80};

// A settable clock shared by client and server (Unix seconds).
struct TestClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1700000000);
  Clock fn() const {
    return [n = now] { return n->load(); };
  }
};

// The bytes a client of (method, password) sends for a request with this first payload.
Bytes clientRequest(const std::string& method, const std::string& password, const Clock& clock, const Bytes& first) {
  auto m = Method::New(method, password, clock);
  EXPECT_TRUE(m) << m.error().message();
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  auto conn = (*m)->DialEarlyConn(std::move(cli), kDest);
  EXPECT_TRUE(RunSync(ex(), conn->Write(std::as_bytes(std::span(first)))));
  (void)conn->Close();
  Bytes all;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = RunSync(ex(), ser->Read(buf));
    if (!r || *r == 0) break;
    all.insert(all.end(), reinterpret_cast<uint8_t*>(buf.data()), reinterpret_cast<uint8_t*>(buf.data()) + *r);
  }
  return all;
}

// Feeds bytes to the server's Accept over a fresh connection (then ends the stream).
Result<Server::Accepted> accept(const Server& s, const Bytes& bytes) {
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  EXPECT_TRUE(RunSync(ex(), cli->Write(std::as_bytes(std::span(bytes)))));
  (void)cli->CloseWrite();
  auto r = RunSync(ex(), s.Accept(std::move(ser)));
  return r;
}

struct AcceptCase {
  std::string name;
  std::string method;
  std::string serverKey;
  std::vector<User> users;
  std::string clientPassword;
  int64_t skew = 0;        // the client's clock minus the server's
  bool tamper = false;     // one byte of the request's fixed header flipped
  bool ok = true;
  std::string user = "";   // the user named, when ok
};

class ServerAcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ServerAcceptTest, MatchesTable) {
  const auto& c = GetParam();
  TestClock server, client;
  client.now->store(server.now->load() + c.skew);
  auto s = Server::New(c.method, c.serverKey, c.users, server.fn());
  ASSERT_TRUE(s) << s.error().message();
  const Bytes first = {'h', 'i'};
  auto req = clientRequest(c.method, c.clientPassword, client.fn(), first);
  if (c.tamper) req[(*s)->KeySize() + (c.users.empty() ? 0 : 16) + 3] ^= 1;
  auto a = accept(**s, req);
  ASSERT_EQ(bool(a), c.ok) << (a ? "accepted" : a.error().message());
  if (!c.ok) {
    EXPECT_TRUE(a.error().Is(ErrBadRequest())) << a.error().message();
    return;
  }
  EXPECT_EQ(a->destination, kDest);
  EXPECT_EQ(a->user, c.user);
  std::array<std::byte, 16> got{};
  auto n = RunSync(ex(), a->conn->Read(got));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(std::memcmp(got.data(), first.data(), 2), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ss2022Server, ServerAcceptTest,
    ::testing::Values(
        AcceptCase{"Aes128", "2022-blake3-aes-128-gcm", k16, {}, k16},
        AcceptCase{"Aes256", "2022-blake3-aes-256-gcm", k32, {}, k32},
        AcceptCase{"Chacha20", "2022-blake3-chacha20-poly1305", k32, {}, k32},
        AcceptCase{"Chacha8", "2022-blake3-chacha8-poly1305", k32, {}, k32},
        AcceptCase{"Aes128Ccm", "2022-blake3-aes-128-ccm", k16, {}, k16},
        AcceptCase{"WrongKey", "2022-blake3-aes-128-gcm", k16, {}, u16a, 0, false, false},
        AcceptCase{"TamperedHeader", "2022-blake3-aes-128-gcm", k16, {}, k16, 0, true, false},
        AcceptCase{"ClockAheadInWindow", "2022-blake3-aes-128-gcm", k16, {}, k16, kTimestampWindow},
        AcceptCase{"ClockBehindInWindow", "2022-blake3-aes-128-gcm", k16, {}, k16, -kTimestampWindow},
        AcceptCase{"ClockAheadOutOfWindow", "2022-blake3-aes-128-gcm", k16, {}, k16, kTimestampWindow + 1, false, false},
        AcceptCase{"ClockBehindOutOfWindow", "2022-blake3-aes-128-gcm", k16, {}, k16, -kTimestampWindow - 1, false, false},
        AcceptCase{"MultiUserFirst", "2022-blake3-aes-128-gcm", k16, {{"alice", u16a}, {"bob", u16b}}, k16 + ":" + u16a,
                   0, false, true, "alice"},
        AcceptCase{"MultiUserSecond", "2022-blake3-aes-256-gcm", k32,
                   {{"alice", "EBESExQVFhcYGRobHB0eHxAREhMUFRYXGBkaGxwdHh8="}, {"bob", k32}}, k32 + ":" + k32, 0, false,
                   true, "bob"},
        AcceptCase{"MultiUserUnknownUser", "2022-blake3-aes-128-gcm", k16, {{"alice", u16a}}, k16 + ":" + u16b, 0,
                   false, false},
        AcceptCase{"MultiUserWrongIdentityKey", "2022-blake3-aes-128-gcm", k16, {{"alice", u16a}}, u16b + ":" + u16a, 0,
                   false, false},
        // A single-key client of a multi-user server sends no identity header.
        AcceptCase{"MultiUserWithoutIdentityHeader", "2022-blake3-aes-128-gcm", k16, {{"alice", u16a}}, u16a, 0, false,
                   false}),
    [](const auto& info) { return info.param.name; });

TEST(Ss2022Server, ReplayedStreamIsRefused) {
  TestClock clock;
  auto s = Server::New("2022-blake3-aes-256-gcm", k32, {}, clock.fn());
  ASSERT_TRUE(s);
  const auto req = clientRequest("2022-blake3-aes-256-gcm", k32, clock.fn(), {'x'});
  ASSERT_TRUE(accept(**s, req));
  auto again = accept(**s, req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrReplay()));
  // Still refused once the filter has rotated once (the salt is kept for two windows)...
  clock.now->fetch_add(2 * kTimestampWindow);
  EXPECT_FALSE(accept(**s, req));
  // ...and the timestamp check refuses it once it is forgotten.
  clock.now->fetch_add(4 * kTimestampWindow);
  auto late = accept(**s, req);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrBadRequest()));
}

TEST(Ss2022Server, ForgedSaltsDoNotEnterTheFilter) {
  TestClock clock;
  auto s = Server::New("2022-blake3-aes-128-gcm", k16, {}, clock.fn());
  ASSERT_TRUE(s);
  auto good = clientRequest("2022-blake3-aes-128-gcm", k16, clock.fn(), {'x'});
  auto forged = good;
  forged[20] ^= 1;  // same salt, header that does not authenticate
  EXPECT_FALSE(accept(**s, forged));
  EXPECT_TRUE(accept(**s, good));
}

TEST(Ss2022Server, ReplyReachesTheClient) {
  TestClock clock;
  auto s = Server::New("2022-blake3-aes-128-gcm", k16, {{"alice", u16a}}, clock.fn());
  ASSERT_TRUE(s);
  auto m = Method::New("2022-blake3-aes-128-gcm", k16 + ":" + u16a, clock.fn());
  ASSERT_TRUE(m);
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  auto conn = (*m)->DialEarlyConn(std::move(cli), kDest);
  const Bytes first = {'q'};
  ASSERT_TRUE(RunSync(ex(), conn->Write(std::as_bytes(std::span(first)))));
  auto a = RunSync(ex(), (*s)->Accept(std::move(ser)));
  ASSERT_TRUE(a) << a.error().message();
  // A reply larger than one chunk, so the header's length and the chunks after it both count.
  std::vector<std::byte> reply(100000);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = std::byte(i * 7);
  ASSERT_TRUE(RunSync(ex(), a->conn->Write(reply)));
  std::vector<std::byte> got(reply.size());
  ASSERT_TRUE(RunSync(ex(), common::net::ReadFull(*conn, got)));
  EXPECT_TRUE(got == reply);
}

// Both ends of a stream that carried a large transfer each way give their large buffers back
// once the stream turns quiet, and go on carrying data afterwards.
TEST(Ss2022Server, QuietStreamHoldsOnlySmallBuffers) {
  TestClock clock;
  auto s = Server::New("2022-blake3-aes-256-gcm", k32, {}, clock.fn());
  ASSERT_TRUE(s);
  auto m = Method::New("2022-blake3-aes-256-gcm", k32, clock.fn());
  ASSERT_TRUE(m);
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  NetConnPtr client = (*m)->DialEarlyConn(std::move(cli), kDest);
  const Bytes first = {'q'};
  ASSERT_TRUE(RunSync(ex(), client->Write(std::as_bytes(std::span(first)))));
  auto a = RunSync(ex(), (*s)->Accept(std::move(ser)));
  ASSERT_TRUE(a) << a.error().message();
  NetConnPtr server = std::move(a->conn);
  std::array<std::byte, 1> q;
  ASSERT_TRUE(RunSync(ex(), common::net::ReadFull(*server, q)));

  std::vector<std::byte> bulk(1 << 20);
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = std::byte(i * 13);
  // One end writes while the other reads, each way in turn.
  auto transfer = [&](NetConn& from, NetConn& to, std::span<const std::byte> data) {
    auto wrote = std::make_shared<std::promise<bool>>();
    auto done = wrote->get_future();
    asio::co_spawn(
        ex(),
        [](NetConn& c, std::span<const std::byte> d, std::shared_ptr<std::promise<bool>> p) -> Task<void> {
          auto w = co_await c.Write(d);
          p->set_value(w.has_value());
        }(from, data, wrote),
        logOnError);
    std::vector<std::byte> got(data.size());
    EXPECT_TRUE(RunSync(ex(), common::net::ReadFull(to, got)));
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin(), data.end()));
  };
  transfer(*client, *server, bulk);
  transfer(*server, *client, bulk);
  const std::vector<std::byte> hello = {std::byte('h'), std::byte('i')};
  transfer(*client, *server, hello);
  transfer(*server, *client, hello);

  // A read that finds nothing within its deadline is where a relay waits on a quiet stream.
  for (auto* c : {client.get(), server.get()}) {
    ASSERT_TRUE(c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    std::array<std::byte, 64> none;
    auto r = RunSync(ex(), c->Read(none));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded())) << r.error().message();
    ASSERT_TRUE(c->SetReadDeadline(kNoDeadline));
    auto* framed = dynamic_cast<Conn*>(c);
    ASSERT_NE(framed, nullptr);
    EXPECT_LE(framed->BufferCapacity(), 2 * kQuietBuffer);
  }
  // The quiet stream still carries data, a large write too.
  transfer(*client, *server, hello);
  transfer(*server, *client, std::span(bulk).first(200000));
}

// ---- datagrams ----

struct PacketCase {
  std::string name;
  std::string method;
  std::string serverKey;
  std::vector<User> users;
  std::string clientPassword;
};

class ServerPacketTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(ServerPacketTest, RoundTripAndReplay) {
  const auto& c = GetParam();
  TestClock clock;
  auto s = Server::New(c.method, c.serverKey, c.users, clock.fn());
  ASSERT_TRUE(s) << s.error().message();
  auto m = Method::New(c.method, c.clientPassword, clock.fn());
  ASSERT_TRUE(m);
  auto session = (*m)->NewUDPSession();
  const std::vector<std::byte> payload = {std::byte(1), std::byte(2), std::byte(3)};
  auto d = session->Pack(kDest, payload);
  ASSERT_TRUE(d);
  auto copy = *d;
  auto o = (*s)->OpenPacket(*d);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_TRUE(std::equal(o->payload.begin(), o->payload.end(), payload.begin(), payload.end()));
  EXPECT_EQ(o->address.size(), kDest.size());
  // The same datagram again: its packet id was seen.
  auto replay = (*s)->OpenPacket(copy);
  ASSERT_FALSE(replay);
  EXPECT_TRUE(replay.error().Is(ErrReplay()));
  // A reply on the session opens at the client.
  const std::vector<std::byte> answer = {std::byte(9), std::byte(8)};
  auto r = (*s)->PackReply(*o->session, kDest, answer);
  ASSERT_TRUE(r) << r.error().message();
  auto u = session->Unpack(*r);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(std::equal(u->payload.begin(), u->payload.end(), answer.begin(), answer.end()));
  // A later datagram of the session, then one out of the time window.
  auto d2 = session->Pack(kDest, payload);
  EXPECT_TRUE((*s)->OpenPacket(*d2));
  clock.now->fetch_add(kTimestampWindow + 1);
  auto d3 = session->Pack(kDest, payload);
  clock.now->fetch_sub(kTimestampWindow + 1);
  auto stale = (*s)->OpenPacket(*d3);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrBadRequest()));
}

INSTANTIATE_TEST_SUITE_P(
    Ss2022Server, ServerPacketTest,
    ::testing::Values(PacketCase{"Aes128", "2022-blake3-aes-128-gcm", k16, {}, k16},
                      PacketCase{"Aes256", "2022-blake3-aes-256-gcm", k32, {}, k32},
                      PacketCase{"Chacha20", "2022-blake3-chacha20-poly1305", k32, {}, k32},
                      PacketCase{"MultiUser", "2022-blake3-aes-128-gcm", k16, {{"a", u16a}, {"b", u16b}}, k16 + ":" + u16b}),
    [](const auto& info) { return info.param.name; });

TEST(Ss2022Server, PacketOfUnknownUserIsRefused) {
  auto s = Server::New("2022-blake3-aes-128-gcm", k16, {{"a", u16a}});
  ASSERT_TRUE(s);
  auto m = Method::New("2022-blake3-aes-128-gcm", k16 + ":" + u16b);
  ASSERT_TRUE(m);
  auto d = m->get()->NewUDPSession()->Pack(kDest, {});
  ASSERT_TRUE(d);
  EXPECT_FALSE((*s)->OpenPacket(*d));
}

TEST(PacketIDWindow, AcceptsEachIdOnceWithinTheWindow) {
  PacketIDWindow w;
  EXPECT_TRUE(w.Check(5));
  EXPECT_FALSE(w.Check(5));
  EXPECT_TRUE(w.Check(3));   // late but new
  EXPECT_FALSE(w.Check(3));
  EXPECT_TRUE(w.Check(2000));
  EXPECT_FALSE(w.Check(5));  // now older than the window
  EXPECT_TRUE(w.Check(1999));
  EXPECT_TRUE(w.Check(2001));
  EXPECT_FALSE(w.Check(2000));
}

}  // namespace
}  // namespace lunvo::transport::shadowsocks::shadowaead2022
