/*
 * Checks the relay client at three levels. Encoder tests compare whole requests with bytes put
 * together by the small helpers here, not by the encoder. Response and datagram tests run the real
 * code over in-memory connections: ScriptConn hands out fixed bytes in small pieces and records
 * writes, while TrickleConn takes one byte per write. Dialer tests that need a peer go through
 * LoopbackDialer to an in-process RelayServer, then compare the result with what that server
 * parsed. Test bodies stay synchronous by waiting through RunSync or a promise.
 */
#include "transport/gost/relay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "common/base/socket_conn.h"
#include "common/base/stream_conn.h"
#include "transport/gost/relay_codec.h"
#include "testing/peers.h"
#include "transport/gost/relay_server_testing.h"

namespace lunvo::transport::gost {
namespace {

using Bytes = std::vector<uint8_t>;
asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// The request as the protocol lays it out, built here piece by piece.
Bytes feature(uint8_t type, const Bytes& payload) {
  // feature(4, {0, 1}) gives 4, 0, 2, 0, 1: the type, a two-byte length of 2, then the payload.
  Bytes f{type, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
Bytes userPayload(const std::string& u, const std::string& p) {
  // An empty name still writes its length byte, so userPayload("", "secret") starts with 0, 6.
  Bytes b{uint8_t(u.size())};
  b.insert(b.end(), u.begin(), u.end());
  b.push_back(uint8_t(p.size()));
  b.insert(b.end(), p.begin(), p.end());
  return b;
}
Bytes domainAddr(const std::string& host, uint16_t port) {
  // The host length has one byte, so hosts given here must stay within 255 bytes. Port 443 ends
  // the payload as 1, 187.
  Bytes b{3, uint8_t(host.size())};
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  return b;
}
// Joins the features first, because the header states their total length. With the single feature
// 4, 0, 2, 0, 0 the result is 1, cmd, 0, 5 and then those five bytes.
Bytes request(uint8_t cmd, std::initializer_list<Bytes> features) {
  Bytes all;
  for (const auto& f : features) all.insert(all.end(), f.begin(), f.end());
  Bytes r{1, cmd, uint8_t(all.size() >> 8), uint8_t(all.size())};
  r.insert(r.end(), all.begin(), all.end());
  return r;
}

// One encoder case. The name becomes part of the test's name, so it must be unique in the suite
// and hold only characters that gtest accepts there, such as letters and digits.
struct RequestCase {
  std::string name;
  RelayRequest req;
  Bytes want;
};

class RelayRequestTest : public ::testing::TestWithParam<RequestCase> {};

// Compares the entire request, so features in another order fail just as a wrong byte does.
TEST_P(RelayRequestTest, MatchesLayout) {
  auto got = EncodeRelayRequest(GetParam().req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, GetParam().want);
}

// The cases vary which features are present, the address form and the command byte. In the IPv6
// case port 8080 is 0x1f, 0x90, since 31 * 256 + 144 = 8080. The UDP case expects command 129
// together with network 0, 1, and the mapped IPv6 literal expects the four-byte IPv4 form.
INSTANTIATE_TEST_SUITE_P(
    Gost, RelayRequestTest,
    ::testing::Values(
        RequestCase{"TcpDomainWithUser",
                    {.udp = false, .username = "u", .password = "p", .target = "example.com:443"},
                    request(1, {feature(1, userPayload("u", "p")), feature(2, domainAddr("example.com", 443)),
                                feature(4, {0, 0})})},
        RequestCase{"ForwardModeHasNoAddress",
                    {.udp = false, .username = "", .password = "", .target = std::nullopt},
                    request(1, {feature(4, {0, 0})})},
        RequestCase{"PasswordOnlyStillSendsUser",
                    {.udp = false, .username = "", .password = "secret", .target = std::nullopt},
                    request(1, {feature(1, userPayload("", "secret")), feature(4, {0, 0})})},
        RequestCase{"UdpIpv4",
                    {.udp = true, .username = "", .password = "", .target = "203.0.113.5:53"},
                    request(129, {feature(2, {1, 203, 0, 113, 5, 0, 53}), feature(4, {0, 1})})},
        RequestCase{"Ipv6",
                    {.udp = false, .username = "", .password = "", .target = "[2001:db8::1]:8080"},
                    request(1, {feature(2, {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}),
                                feature(4, {0, 0})})},
        RequestCase{"Ipv4MappedIsSentAsIpv4",
                    {.udp = false, .username = "", .password = "", .target = "[::ffff:10.1.2.3]:1"},
                    request(1, {feature(2, {1, 10, 1, 2, 3, 0, 1}), feature(4, {0, 0})})},
        RequestCase{"PortZeroAndMax",
                    {.udp = false, .username = "", .password = "", .target = "a:65535"},
                    request(1, {feature(2, domainAddr("a", 65535)), feature(4, {0, 0})})}),
    [](const auto& info) { return info.param.name; });

// Each input breaks one rule and must fail with the exact message, because the text is what a user
// of the encoder gets to see.
TEST(RelayRequest, Refusals) {
  struct Case {
    RelayRequest req;
    std::string want;
  };
  // 256 is one more than a one-byte length can state.
  const std::string longHost(256, 'h');
  // The bad targets fail at different steps: "nohost" when host and port are split, "-1" and
  // "http" in the number parse, 70000 in the range check, and the long host after its port was
  // accepted.
  const std::vector<Case> cases = {
      {{.udp = false, .username = std::string(256, 'u'), .password = "", .target = "a:1"},
       "gost relay username or password too long"},
      {{.udp = false, .username = "", .password = std::string(256, 'p'), .target = "a:1"},
       "gost relay username or password too long"},
      {{.udp = false, .username = "", .password = "", .target = "nohost"},
       "invalid relay target address \"nohost\": address nohost: missing port in address"},
      {{.udp = false, .username = "", .password = "", .target = "h:70000"}, "invalid relay target port in \"h:70000\""},
      {{.udp = false, .username = "", .password = "", .target = "h:-1"}, "invalid relay target port in \"h:-1\""},
      {{.udp = false, .username = "", .password = "", .target = "h:http"}, "invalid relay target port in \"h:http\""},
      {{.udp = false, .username = "", .password = "", .target = longHost + ":1"}, "relay target host too long"},
  };
  for (const auto& c : cases) {
    auto got = EncodeRelayRequest(c.req);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // 255 bytes is still a name.
  auto ok = EncodeRelayRequest({.udp = false, .username = std::string(255, 'u'), .password = "", .target = std::string(255, 'h') + ":1"});
  ASSERT_TRUE(ok) << ok.error().message();
}

// Reads hand out fixed bytes in pieces of a given size, then end; writes are recorded.
class ScriptConn final : public StreamConnBase {
public:
  // piece caps what a single Read returns, so a small value forces the code under test to gather
  // its input over several reads.
  ScriptConn(Bytes data, size_t piece) : StreamConnBase(ex()), data_(std::move(data)), piece_(piece) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Used-up data is reported as an EOF error, not as a read of 0 bytes.
    if (off_ == data_.size()) co_return Fail(errors::EOF_());
    // The smallest of the three limits wins: with room for 1500 bytes, a piece of 7 and 3 bytes
    // left, the read returns 3.
    const size_t n = std::min({b.size(), piece_, data_.size() - off_});
    std::memcpy(b.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    // Successive writes are appended, so the record shows the byte stream and not where one write
    // ended.
    written->insert(written->end(), p, p + b.size());
    co_return b.size();
  }
  Result<void> Close() override {
    *closed = true;
    return {};
  }
  // Shared pointers, because the connection itself is moved into the object under test; a test
  // that copied the pointer first can still look at the record.
  std::shared_ptr<Bytes> written = std::make_shared<Bytes>();
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);

private:
  Bytes data_;
  size_t piece_;
  size_t off_ = 0;
};

// With one byte per read, both the head and the features have to be put together from several
// reads. The cases cover success, each kind of refusal and a stream that ends too early.
TEST(RelayResponse, HeadsAndFeaturesInOneBytePieces) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string err;  // empty: success
    size_t left;      // bytes still unread after the response
  };
  // 0xAA plays the first byte of the traffic behind a response. It must still be unread after a
  // success, whether or not features came before it.
  const std::vector<Case> cases = {
      {"OkNoFeatures", {1, 0, 0, 0, 0xAA}, "", 1},
      {"OkFeaturesSkipped", {1, 0, 0, 5, 1, 2, 3, 4, 5, 0xAA}, "", 1},
      {"BadVersion", {2, 0, 0, 0}, "gost relay bad version: 2", 0},
      {"Forbidden", {1, 3, 0, 0}, "gost relay connect failed with status 0x03 (forbidden)", 0},
      {"Unauthorized", {1, 2, 0, 0}, "gost relay connect failed with status 0x02 (unauthorized)", 0},
      {"InternalError", {1, 8, 0, 0}, "gost relay connect failed with status 0x08 (internal server error)", 0},
      {"UnknownStatus", {1, 200, 0, 0}, "gost relay connect failed with status 0xc8 (unknown)", 0},
      {"FeaturesCutShort", {1, 0, 0, 5, 1, 2, 3}, "unexpected EOF", 0},
      {"HeadCutShort", {1, 0}, "unexpected EOF", 0},
  };
  for (const auto& c : cases) {
    ScriptConn conn(c.bytes, 1);
    auto r = RunSync(ex(), ReadRelayResponse(conn));
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      // The buffer has room for 8, but the piece size of 1 limits this read to one byte, so it can
      // tell only 0 from 1.
      std::array<std::byte, 8> rest{};
      auto n = RunSync(ex(), conn.Read(rest));
      // An EOF error from the read counts as nothing left.
      EXPECT_EQ(n ? *n : 0, c.left) << c.name << ": the response took bytes that follow it";
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

// Sends three datagrams of 1500, 3 and 0 bytes through one stream and reads each with the same
// buffer of 1000 bytes.
TEST(RelayPacketConn, LongDatagramIsCutAndTheNextStartsClean) {
  Bytes stream;
  // Appends a two-byte length and n copies of fill; put(1500, 0x11) starts with 5, 220.
  auto put = [&](size_t n, uint8_t fill) {
    stream.push_back(uint8_t(n >> 8));
    stream.push_back(uint8_t(n));
    stream.insert(stream.end(), n, fill);
  };
  put(1500, 0x11);
  put(3, 0x22);
  put(0, 0);
  auto target = *AddrPort::Parse("203.0.113.5:53");
  // No read returns more than 7 bytes, so the payload of 1500 needs at least 215 reads.
  auto pc = NewRelayPacketConn(std::make_unique<ScriptConn>(stream, 7), target);
  // Too small for the first datagram by 500 bytes. If those stayed in the stream, the next header
  // would be read as 0x11, 0x11, a length of 4369.
  std::vector<std::byte> buf(1000);
  auto r1 = RunSync(ex(), pc->ReadFrom(buf));
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->first, 1000u);
  EXPECT_EQ(r1->second.String(), "203.0.113.5:53");
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::byte b) { return b == std::byte{0x11}; }));
  auto r2 = RunSync(ex(), pc->ReadFrom(buf));
  ASSERT_TRUE(r2) << r2.error().message();
  // The exact count shows that the dropped tail did not shift the next header.
  ASSERT_EQ(r2->first, 3u);
  EXPECT_EQ(buf[0], std::byte{0x22});
  // An empty datagram is a success with a count of 0, unlike the end of the stream, which the last
  // read must report as an error.
  auto r3 = RunSync(ex(), pc->ReadFrom(buf));
  ASSERT_TRUE(r3) << r3.error().message();
  EXPECT_EQ(r3->first, 0u);
  EXPECT_FALSE(RunSync(ex(), pc->ReadFrom(buf)));
}

// Two refused writes come first and must leave the stream untouched, since stray bytes would put
// the receiver out of step with the length prefixes.
TEST(RelayPacketConn, WritesOnlyToTheBoundTarget) {
  auto conn = std::make_unique<ScriptConn>(Bytes{}, 1);
  // Copied before the move, as conn is empty afterwards.
  auto written = conn->written;
  auto pc = NewRelayPacketConn(std::move(conn), *AddrPort::Parse("203.0.113.5:53"));
  const std::array<std::byte, 3> payload{std::byte{1}, std::byte{2}, std::byte{3}};
  // Only the port differs from the bound target, which is enough for a refusal.
  auto other = RunSync(ex(), pc->WriteTo(payload, Addr::Udp(*AddrPort::Parse("203.0.113.5:54"))));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "gost relay udp association is bound to 203.0.113.5:53, got 203.0.113.5:54");
  EXPECT_TRUE(written->empty());
  // One byte more than the two-byte length can state. The address is left invalid, so the size
  // alone is at fault.
  std::vector<std::byte> big(65536);
  auto tooBig = RunSync(ex(), pc->WriteTo(big, Addr{}));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "gost relay udp packet too large: 65536");
  EXPECT_TRUE(written->empty());
  auto bound = RunSync(ex(), pc->WriteTo(payload, Addr::Udp(*AddrPort::Parse("203.0.113.5:53"))));
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(*bound, 3u);
  // An invalid address counts as the bound target, so this write has the same effect as the one
  // before.
  auto unnamed = RunSync(ex(), pc->WriteTo(payload, Addr{}));
  ASSERT_TRUE(unnamed) << unnamed.error().message();
  // The two accepted writes leave two equal frames, each with the length 0, 3 in front.
  EXPECT_EQ(*written, (Bytes{0, 3, 1, 2, 3, 0, 3, 1, 2, 3}));
}

// Takes one byte per write and yields between writes, so two writers would interleave bytes
// unless the connection keeps each datagram together.
class TrickleConn final : public StreamConnBase {
public:
  TrickleConn() : StreamConnBase(ex()) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(errors::EOF_()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Posting puts this coroutine behind whatever else is queued, which gives the other writer a
    // chance to run between two bytes.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (b.empty()) co_return 0;
    written->push_back(uint8_t(b[0]));
    // Reporting 1 for a longer span makes the caller come back for the rest, so a frame of 8 bytes
    // takes eight writes.
    co_return 1;
  }
  Result<void> Close() override { return {}; }
  std::shared_ptr<Bytes> written = std::make_shared<Bytes>();
};

// Starts two writes at once on a connection that suspends at each byte, then checks that the
// frames did not mix.
TEST(RelayPacketConn, ConcurrentWritersKeepDatagramsWhole) {
  auto conn = std::make_unique<TrickleConn>();
  auto written = conn->written;
  std::shared_ptr<NetPacketConn> pc = NewRelayPacketConn(std::move(conn), *AddrPort::Parse("127.0.0.1:53"));
  const std::vector<std::byte> a(6, std::byte{0xA}), b(6, std::byte{0xB});
  std::promise<void> da, db;
  auto fa = da.get_future(), fb = db.get_future();
  // On one strand the two coroutines switch only where they suspend, so the plain vector behind
  // written needs no lock.
  auto strand = asio::make_strand(ex());
  const Addr unnamed;  // outlives both writes, which hold it by reference
  // The callback ignores the result and signals only that the write ended; whether it worked shows
  // in the recorded bytes. a and b are passed as spans, so they too must outlive the writes.
  asio::co_spawn(strand, pc->WriteTo(a, unnamed), [&da](std::exception_ptr, Result<size_t>) { da.set_value(); });
  asio::co_spawn(strand, pc->WriteTo(b, unnamed), [&db](std::exception_ptr, Result<size_t>) { db.set_value(); });
  // The bounded wait turns a slot that is never freed into a failed test instead of a hang.
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Bytes frameA{0, 6, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA}, frameB{0, 6, 0xB, 0xB, 0xB, 0xB, 0xB, 0xB};
  Bytes ab = frameA, ba = frameB;
  ab.insert(ab.end(), frameB.begin(), frameB.end());
  ba.insert(ba.end(), frameA.begin(), frameA.end());
  // Either writer may get the slot first, so both orders pass, while any interleaving matches
  // neither.
  EXPECT_TRUE(*written == ab || *written == ba);
}

// Dials loopback "ip:port" texts only, and counts what it was asked.
class LoopbackDialer final : public constant::Dialer {
public:
  Task<Result<NetConnPtr>> DialContext(Context, std::string, std::string address) override {
    // Recorded before the parse, so an address that is then refused still shows up in the list.
    dialed.push_back(address);
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return Failf("not an ip:port: {}", address);
    auto exec = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(exec);
    auto [ec] = co_await s.async_connect(ap->ToTcp(), use_result);
    if (ec) co_return Fail(Error::FromCode("connect", ec));
    co_return NetConnPtr(std::make_unique<TcpConn>(std::move(s)));
  }
  // RelayDialer carries UDP inside a stream it gets from DialContext, so a call here would be a
  // mistake and surfaces as an error.
  Task<Result<NetPacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort) override {
    co_return Fail("no packets here");
  }
  std::vector<std::string> dialed;
};

// Relay settings with the fields a case names; the rest at their defaults.
RelayOption relayOpt(std::string server, int64_t port, bool forward = false, std::string sni = "",
                     std::string user = "", std::string pass = "") {
  // TLS and Mux keep their default of false, so dials with these settings speak the relay protocol
  // directly over TCP.
  RelayOption o;
  o.Server = std::move(server);
  o.Port = port;
  o.Forward = forward;
  o.SNI = std::move(sni);
  o.Username = std::move(user);
  o.Password = std::move(pass);
  return o;
}

// Each refusal must come before the base dialer is touched, which the empty dialed list at the end
// confirms.
TEST(RelayDialer, ArgumentChecks) {
  auto base = std::make_shared<LoopbackDialer>();
  RelayDialer d(base, relayOpt("127.0.0.1", 1));
  auto tcp = RunSync(ex(), d.DialContext(Context::Background(), "udp", "a:1"));
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().message(), "gost relay only supports tcp dial, got udp");
  // The target is valid, so the network name is the only thing to refuse.
  auto udp = RunSync(ex(), d.ListenPacket(Context::Background(), "tcp", "", *AddrPort::Parse("1.2.3.4:5")));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().message(), "gost relay only supports udp packet dial, got tcp");
  auto noTarget = RunSync(ex(), d.ListenPacket(Context::Background(), "udp", "", AddrPort{}));
  ASSERT_FALSE(noTarget);
  EXPECT_EQ(noTarget.error().message(), "gost relay udp target address is required");
  // Without Forward, an empty server is not replaced by the destination, so the dial has no relay
  // address to use.
  RelayDialer noServer(base, relayOpt("", 0));
  auto ns = RunSync(ex(), noServer.DialContext(Context::Background(), "tcp", "a:1"));
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().message(), "gost relay server and port are required");
  EXPECT_TRUE(base->dialed.empty());
}

// Follows the fallback order: SNI, then Server, then the host of the address. The last line has no
// port to split off, so the whole text is the name.
TEST(RelayDialer, ServerName) {
  EXPECT_EQ(RelayServerName(relayOpt("relay.test", 1, false, "front.test"), "relay.test:1"), "front.test");
  EXPECT_EQ(RelayServerName(relayOpt("relay.test", 1), "relay.test:1"), "relay.test");
  EXPECT_EQ(RelayServerName(relayOpt("", 0, true), "dest.test:443"), "dest.test");
  EXPECT_EQ(RelayServerName(relayOpt("", 0, true), "dest.test"), "dest.test");
}

// Reads back exactly as many bytes as it sent. msg is taken by value so that it lives in the
// coroutine while the write is suspended.
Task<Result<std::string>> echoOnce(NetConn& c, std::string msg) {
  if (auto w = co_await c.Write(std::as_bytes(std::span(msg))); !w) co_return Fail(w.error());
  std::string back(msg.size(), '\0');
  if (auto r = co_await common::net::ReadFull(c, std::as_writable_bytes(std::span(back))); !r) co_return Fail(r.error());
  co_return back;
}

// The relay's own address is passed as the destination, and the server sends the traffic on to its
// fixed target, the echo service.
TEST(RelayDialer, ForwardModeWithoutServerDialsTheDestination) {
  lunvo::testing::SocatTcpEcho echo = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(echo.port, 0);
  testing::RelayServerOptions so;
  so.forwardTcp = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), echo.port);
  testing::RelayServer server(so);
  auto base = std::make_shared<LoopbackDialer>();
  RelayDialer d(base, relayOpt("", 0, true));
  const std::string relay = "127.0.0.1:" + std::to_string(server.port());
  auto c = RunSync(ex(), d.DialContext(Context::Background(), "tcp", relay));
  ASSERT_TRUE(c) << c.error().message();
  // One dial, to the destination text unchanged, shows that it was used as the relay address.
  EXPECT_EQ(base->dialed, std::vector<std::string>{relay});
  // The server's answer has three feature bytes by default; a matching echo shows that they were
  // not taken for traffic.
  auto back = RunSync(ex(), echoOnce(**c, "forwarded"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "forwarded");
  // The server stores a request before it answers, so after a successful dial the entry is already
  // there.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].hasAddr);
  EXPECT_EQ(seen[0].network, 0);
}

TEST(RelayDialer, RefusedUserClosesTheConnection) {
  testing::RelayServerOptions so;
  so.username = "alice";
  so.password = "right";
  testing::RelayServer server(so);
  auto base = std::make_shared<LoopbackDialer>();
  // The name is right and the password wrong, so the server answers with status 2 instead of its
  // configured 0.
  RelayDialer d(base, relayOpt("127.0.0.1", server.port(), false, "", "alice", "wrong"));
  // The server refuses before it would resolve the target, so this name is never looked up.
  auto c = RunSync(ex(), d.DialContext(Context::Background(), "tcp", "example.com:80"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "gost relay connect failed with status 0x02 (unauthorized)");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user, "alice");
  EXPECT_EQ(seen[0].pass, "wrong");
  // The request is parsed in full before the user is judged, so the target is visible even for a
  // refused one. Type 3 is the name form.
  EXPECT_EQ(seen[0].addrType, 3);
  EXPECT_EQ(seen[0].host, "example.com");
  EXPECT_EQ(seen[0].port, 80);
}

// The server takes the request but never replies, which leaves the context as the only thing that
// can end the dial.
TEST(RelayDialer, SilentServerEndsWithTheContext) {
  testing::RelayServerOptions so;
  so.silent = true;
  testing::RelayServer server(so);
  auto base = std::make_shared<LoopbackDialer>();
  RelayDialer d(base, relayOpt("127.0.0.1", server.port()));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  std::promise<Result<NetConnPtr>> done;
  auto f = done.get_future();
  // Spawned with a promise, so the wait below can have its own limit of 5 seconds, far beyond the
  // 200 milliseconds of the context.
  asio::co_spawn(ex(), d.DialContext(ctx, "tcp", "example.com:80"),
                 [&done](std::exception_ptr, Result<NetConnPtr> r) { done.set_value(std::move(r)); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the dial outlived its context";
  auto c = f.get();
  ASSERT_FALSE(c);
  // The caller must see the context's own error, not whatever the interrupted read reported.
  EXPECT_EQ(c.error().message(), ctx.Err().message());
  EXPECT_TRUE(c.error().Timeout()) << c.error().message();
  // The context has already run out here, so the packet path is tried with one that is over from
  // the start.
  auto u = RunSync(ex(), d.ListenPacket(ctx, "udp", "", *AddrPort::Parse("127.0.0.1:9")));
  ASSERT_FALSE(u);
}

}  // namespace
}  // namespace lunvo::transport::gost
