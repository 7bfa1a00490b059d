// The reserved destinations: UDP over TCP (both versions, with their bounds), the multiplex
// service, Mux.Cool, and the packet loop they end in.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"
#include "common/net/read_full.h"
#include "listener/handler/dialer.h"
#include "listener/handler/handler.h"
#include "listener/handler/mux_cool.h"
#include "listener/handler/mux_service.h"
#include "transport/smux/smux.h"

namespace lunvo::listener::handler {
namespace {

using Bytes = std::vector<std::byte>;

// Takes int so that hex literals and expressions such as i >> 8 need no cast at the call. Each
// value keeps only its low 8 bits, so a value over 255 has to be split by the caller: 300 goes in
// as 1, 44.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}
// Copies the characters by the view's length, so no terminating zero gets into a frame.
Bytes S(std::string_view s) { return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::string str(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Stands in for the dispatcher and only records what the handler hands over. Each call appends its
// two entries under one lock, so conns[i] belongs to tcp[i] and packets[i] to udp[i]. Holding the
// streams and packets here also keeps them open, so a test can answer through them later.
class Rec final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr m) override {
    std::lock_guard lock(mu);
    conns.push_back(std::move(conn));
    tcp.push_back(std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lock(mu);
    packets.push_back(std::move(p));
    udp.push_back(std::move(m));
  }
  // No test here expects the handler to ask for the NAT table; if it did, the whole test process
  // would stop.
  constant::NatTable& NatTable() override { std::abort(); }
  bool waitTcp(size_t n) { return wait([&] { return tcp.size() >= n; }); }
  bool waitUdp(size_t n) { return wait([&] { return udp.size() >= n; }); }
  // Takes the lock afresh for each check, so handler tasks can append between two checks. The
  // predicate runs with mu held and must not lock it again, as std::mutex is not recursive.
  template <typename F>
  bool wait(F f) {
    return common::base::testing::Eventually([&] {
      std::lock_guard lock(mu);
      return f();
    });
  }
  std::mutex mu;
  std::vector<NetConnPtr> conns;
  std::vector<constant::MetadataPtr> tcp, udp;
  std::vector<constant::UDPPacketPtr> packets;
};

// One executor for the pipes and the test's coroutines. The test body waits on it from its own
// thread, so the handler's tasks can go on meanwhile.
asio::any_io_executor io() { return DefaultRuntime().IoExecutors()[0]; }

// The bytes are taken by value so that the coroutine owns them: it is also spawned and then
// outlives the caller's expression. The connection is a plain pointer, which the caller has to
// keep alive until the task is done.
Task<Result<void>> writeAll(NetConn* c, Bytes b) {
  auto w = co_await c->Write(b);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}
// Succeeds only with all n bytes; a stream that ends sooner gives an error, not a shorter buffer.
// Asking for more bytes than the peer sends leaves it waiting while the stream stays open.
Task<Result<Bytes>> readExact(NetConn* c, size_t n) {
  Bytes b(n);
  auto r = co_await common::net::ReadFull(*c, b);
  if (!r) co_return Fail(r.error());
  co_return b;
}
// Wraps the reply in a task that owns its bytes and address, so it can be spawned or run to its
// end alike.
Task<Result<size_t>> writeBack(constant::UDPPacket* p, Bytes b, Addr from) { co_return co_await p->WriteBack(b, from); }
// The pipes are synchronous: a reply is written while the client reads it.
Result<Bytes> replyAndRead(constant::UDPPacket* p, Bytes b, Addr from, NetConn* c, size_t n) {
  // The reply has to be started before the read: waiting for it first would block for good, as
  // nobody would be taking its bytes.
  auto f = asio::co_spawn(io(), writeBack(p, std::move(b), std::move(from)), asio::use_future);
  auto got = RunSync(io(), readExact(c, n));
  // The bound turns a stuck reply into a test failure. Leaving early does not block again, since a
  // future made by use_future does not wait in its destructor.
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Fail("reply did not complete");
  auto w = f.get();
  // A failed write is reported ahead of the read's result, because a read error is then usually
  // only its consequence.
  if (!w) return Fail(w.error());
  return got;
}
// The same order for two stream ends: the write on one is spawned, the read on the other runs
// here, and both must finish.
Result<Bytes> writeAndRead(NetConn* w, Bytes b, NetConn* r, size_t n) {
  auto f = asio::co_spawn(io(), writeAll(w, std::move(b)), asio::use_future);
  auto got = RunSync(io(), readExact(r, n));
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Fail("write did not complete");
  auto res = f.get();
  if (!res) return Fail(res.error());
  return got;
}

// The parse result is dereferenced unchecked here and in tcp(), so both take only well-formed
// "ip:port" literals.
Addr udp(std::string_view s) { return Addr::Udp(*AddrPort::Parse(s)); }
Addr tcp(std::string_view s) { return Addr::Tcp(*AddrPort::Parse(s)); }

// GoogleTest builds a new fixture for each test, so rec starts empty and an index such as udp[0]
// counts from the test's own first packet.
class SpecialTest : public testing::Test {
protected:
  ListenerHandlerPtr make(bool padding = false) {
    ListenerConfig c;
    c.Tunnel = &rec;
    c.Type = constant::Type::Vmess;
    // The listener's own inbound name. Tests look for "conf" to see that these additions were
    // applied, and for another name to see that later ones replaced it.
    c.Additions = {adapter::inbound::WithInName("conf")};
    c.MuxOption.Padding = padding;
    // Dereferenced unchecked: the brutal settings keep their defaults here, so there is no
    // bandwidth text to reject.
    return *NewListenerHandler(std::move(c));
  }
  // A client end and the handler given the server end for dst.
  std::unique_ptr<NetConn> open(const ListenerHandlerPtr& h, std::string_view name, ConnContext ctx = {}) {
    auto [client, server] = common::net::deadline::Pipe(io());
    // The unwrapping runs on a task of its own, so this returns before the client has written
    // anything. Its failures are only logged; tests that check an error call ParseSpecialFqdn
    // instead.
    h->NewConnection(std::move(server), tcp("10.0.0.9:4000"), Addr::Socks(name, 443), ctx);
    // The move is needed: a structured binding is not moved implicitly on return, and the pointer
    // cannot be copied.
    return std::move(client);
  }
  Rec rec;
};

TEST_F(SpecialTest, UoTLegacyPacketsCarryTheirOwnDestinations) {
  auto h = make();
  auto c = open(h, kUoTLegacyDestination);
  // IPv4 1.2.3.4:53 "abc", then a name "example.com":80 "xy".
  Bytes frames = cat({B({0, 1, 2, 3, 4, 0, 53, 0, 3}), S("abc"), B({2, 11}), S("example.com"), B({0, 80, 0, 2}), S("xy")});
  // Both frames go out in one write, so the server has to find the border between them from the
  // length fields alone.
  ASSERT_TRUE(RunSync(io(), writeAll(c.get(), frames)));
  ASSERT_TRUE(rec.waitUdp(2));
  EXPECT_EQ(rec.udp[0]->DstIP.String(), "1.2.3.4");
  EXPECT_EQ(rec.udp[0]->DstPort, 53);
  EXPECT_EQ(rec.udp[0]->InName, "conf");
  EXPECT_EQ(rec.udp[0]->SrcIP.String(), "10.0.0.9");
  EXPECT_EQ(str(rec.packets[0]->Data()), "abc");
  EXPECT_EQ(rec.udp[1]->Host, "example.com");
  EXPECT_EQ(str(rec.packets[1]->Data()), "xy");
  // Both packets share the association's source; the reply carries its source address.
  EXPECT_EQ(rec.packets[0]->LocalAddr().String(), rec.packets[1]->LocalAddr().String());
  // 11 bytes come back: family 1, address 4, port 2, length 2 and data 2.
  auto got = replyAndRead(rec.packets[0].get(), S("ok"), udp("1.2.3.4:53"), c.get(), 1 + 4 + 2 + 2 + 2);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, cat({B({0, 1, 2, 3, 4, 0, 53, 0, 2}), S("ok")}));
  // Run without a reader on the client's side: the unset address has to be refused before anything
  // is written, or this call would wait on the pipe.
  auto noAddr = RunSync(io(), writeBack(rec.packets[0].get(), S("ok"), Addr()));
  ASSERT_FALSE(noAddr);
  EXPECT_EQ(noAddr.error().message(), "address is invalid");
}

TEST_F(SpecialTest, UoTConnectModeGoesToTheRequestDestination) {
  auto h = make();
  auto c = open(h, kUoTDestination);
  // connect, IPv4 192.0.2.1:5353; then one packet without address.
  Bytes req = cat({B({1, 1, 192, 0, 2, 1, 0x14, 0xe9, 0, 4}), S("ping")});
  // The port bytes 0x14 0xe9 are 20 * 256 + 233 = 5353. The request uses the SOCKS address types
  // (1 IPv4, 3 name), unlike the per-packet frames of the legacy test (0 IPv4, 2 name).
  ASSERT_TRUE(RunSync(io(), writeAll(c.get(), req)));
  ASSERT_TRUE(rec.waitUdp(1));
  EXPECT_EQ(rec.udp[0]->DstIP.String(), "192.0.2.1");
  EXPECT_EQ(rec.udp[0]->DstPort, 5353);
  EXPECT_EQ(str(rec.packets[0]->Data()), "ping");
  // 6 bytes: a length of 2 and the 4 of "pong".
  auto got = replyAndRead(rec.packets[0].get(), S("pong"), udp("192.0.2.1:5353"), c.get(), 6);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, cat({B({0, 4}), S("pong")}));  // connect mode: no address in replies
}

struct BadRequest {
  const char* name;
  Bytes bytes;
  std::string error;
};

// The three non-empty cases start with 0, the request without connect mode. "truncated" has one of
// the four address bytes and so ends as an unexpected EOF, while a stream closed before its first
// byte gives a plain EOF.
TEST_F(SpecialTest, UoTRequestFailures) {
  const BadRequest cases[] = {
      {"truncated", B({0, 1, 127}), "read UoT request: unexpected EOF"},
      {"unknown type", B({0, 5, 1, 2}), "read UoT request: udp over tcp: unknown address type: 5"},
      {"empty name", B({0, 3, 0, 0, 53}), "read UoT request: udp over tcp: empty domain name"},
      {"nothing", B({}), "read UoT request: EOF"},
  };
  for (const auto& c : cases) {
    auto h = make();
    auto [client, server] = common::net::deadline::Pipe(io());
    // Called directly because it returns the error that NewConnection would only log.
    auto task = h->ParseSpecialFqdn(std::move(server), tcp("10.0.0.9:1"), Addr::Socks(kUoTDestination, 0), {});
    // Spawned before the client writes, since a write on the pipe needs the server reading at the
    // other end.
    auto fut = asio::co_spawn(io(), std::move(task), asio::use_future);
    // The result is ignored: the server may give up at a bad byte, such as the type 5, and leave
    // the rest unread, which fails the write.
    if (!c.bytes.empty()) (void)RunSync(io(), writeAll(client.get(), c.bytes));
    (void)client->Close();
    // Checked before get(), which would otherwise block without limit if the server kept waiting.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    auto r = fut.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // rec is shared by all the cases, so this also shows that no earlier case let a packet
    // through.
    EXPECT_TRUE(rec.udp.empty()) << c.name;
  }
}

TEST_F(SpecialTest, ABrokenFrameEndsTheAssociationAndItsReplies) {
  auto h = make();
  auto [client, server] = common::net::deadline::Pipe(io());
  auto fut = asio::co_spawn(io(), h->ParseSpecialFqdn(std::move(server), tcp("10.0.0.9:1"), Addr::Socks(kUoTLegacyDestination, 0), {}),
                            asio::use_future);
  // A good packet, then an unknown family: the stream is out of step for good.
  // The write fails part-way: the server stops reading at the bad byte.
  (void)RunSync(io(), writeAll(client.get(), cat({B({0, 1, 1, 1, 1, 0, 9, 0, 1}), S("a"), B({7, 0, 0})})));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "udp over tcp: unknown address family: 7");
  // The association's task has ended, so no further packet can be added and the list is read
  // without the lock.
  ASSERT_EQ(rec.packets.size(), 1u);
  // The recorder still holds the packet after its association ended. Its reply has to fail through
  // the forgotten writer instead of reaching the closed stream.
  auto late = RunSync(io(), writeBack(rec.packets[0].get(), S("x"), udp("1.1.1.1:9")));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(errors::NetClosed()));
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // wrapped error's own text open.
  EXPECT_EQ(late.error().message().rfind("writeBack to closed connection", 0), 0u);
}

TEST_F(SpecialTest, AnOversizedDatagramIsCutAndTheStreamStaysInStep) {
  auto h = make();
  auto c = open(h, kUoTLegacyDestination);
  Bytes big(40000, std::byte{'z'});
  // The length 0x9c 0x40 is 156 * 256 + 64 = 40000.
  Bytes frames = cat({B({0, 9, 9, 9, 9, 0, 1, 0x9c, 0x40}), big, B({0, 8, 8, 8, 8, 0, 2, 0, 1}), S("q")});
  ASSERT_TRUE(RunSync(io(), writeAll(c.get(), frames)));
  ASSERT_TRUE(rec.waitUdp(2));
  // 16384 bytes are kept, and the other 23616 must still be read off the stream. Were they left
  // there, the next frame would start at a 'z' (122), which is no address family.
  EXPECT_EQ(rec.packets[0]->Data().size(), 16384u);
  EXPECT_EQ(rec.udp[1]->DstIP.String(), "8.8.8.8");
  EXPECT_EQ(str(rec.packets[1]->Data()), "q");
}

TEST_F(SpecialTest, TwoAssociationsOfOneClientHaveTwoSources) {
  auto h = make();
  auto a = open(h, kUoTLegacyDestination);
  auto b = open(h, kUoTLegacyDestination);
  Bytes frame = cat({B({0, 1, 2, 3, 4, 0, 53, 0, 1}), S("a")});
  // The first packet is awaited before the second client writes, which fixes that packets[0]
  // belongs to a and packets[1] to b.
  ASSERT_TRUE(RunSync(io(), writeAll(a.get(), frame)));
  ASSERT_TRUE(rec.waitUdp(1));
  ASSERT_TRUE(RunSync(io(), writeAll(b.get(), frame)));
  ASSERT_TRUE(rec.waitUdp(2));
  EXPECT_NE(rec.packets[0]->LocalAddr().String(), rec.packets[1]->LocalAddr().String());
  EXPECT_EQ(rec.udp[0]->SrcPort, rec.udp[1]->SrcPort);
}

TEST_F(SpecialTest, NotSpecial) {
  auto h = make();
  auto [client, server] = common::net::deadline::Pipe(io());
  // Can be run to its end with a silent client, because the name is refused before anything is
  // read from the stream.
  auto r = RunSync(io(), h->ParseSpecialFqdn(std::move(server), tcp("10.0.0.9:1"), Addr::Socks("example.com", 80), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not special fqdn");
}

TEST_F(SpecialTest, ContextAdditionsComeLastAndNameTheUser) {
  auto h = make();
  ConnContext ctx;
  ctx.Additions = {adapter::inbound::WithInName("ctx")};
  ctx.User = "alice";
  auto [client, server] = common::net::deadline::Pipe(io());
  h->NewConnection(std::move(server), tcp("10.0.0.9:1"), Addr::Socks("example.com", 80), ctx);
  ASSERT_TRUE(rec.waitTcp(1));
  // Listener and context both set the inbound name; the context's is applied later and so wins
  // over "conf".
  EXPECT_EQ(rec.tcp[0]->InName, "ctx");
  EXPECT_EQ(rec.tcp[0]->InUser, "alice");
  EXPECT_EQ(rec.tcp[0]->Host, "example.com");
}

TEST_F(SpecialTest, HandleSocketAppliesFurtherAdditionsAndUnwrapsReservedNames) {
  auto h = make();
  {
    auto [client, server] = common::net::deadline::Pipe(io());
    // An ordinary stream is handed to the dispatcher and the task returns at once, so it can be
    // awaited here. The reserved name below has to be spawned, as its task lasts as long as the
    // association.
    RunSync(io(), h->HandleSocket(Addr::FromIp("tcp", *IpAddr::Parse("192.0.2.7"), 80), std::move(server),
                                  {adapter::inbound::WithInUser("bob")}));
    ASSERT_TRUE(rec.waitTcp(1));
    EXPECT_EQ(rec.tcp[0]->DstIP.String(), "192.0.2.7");
    EXPECT_EQ(rec.tcp[0]->InUser, "bob");
    EXPECT_EQ(rec.tcp[0]->InName, "conf");
  }
  auto [client, server] = common::net::deadline::Pipe(io());
  const Addr target = Addr::Socks(kUoTLegacyDestination, 0, "tcp");
  auto fut = asio::co_spawn(io(), h->HandleSocket(target, std::move(server), {adapter::inbound::WithInUser("carol")}),
                            asio::use_future);
  ASSERT_TRUE(RunSync(io(), writeAll(client.get(), cat({B({0, 1, 2, 3, 4, 0, 53, 0, 1}), S("a")}))));
  ASSERT_TRUE(rec.waitUdp(1));
  // The further additions have to survive the unwrapping and show up on each datagram's metadata,
  // not just on streams.
  EXPECT_EQ(rec.udp[0]->InUser, "carol");
  EXPECT_EQ(rec.tcp.size(), 1u);  // the reserved name never reached the dispatcher as a stream
  (void)client->Close();
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// ---- the multiplex service ----

Task<Result<NetConnPtr>> openMuxStream(transport::smux::SessionPtr s, Bytes request) {
  // The request goes out as the stream's first bytes, together with any payload the caller
  // appended to it. The session is held by value so that it lives until the task is done.
  auto st = co_await s->OpenStream();
  if (!st) co_return Fail(st.error());
  auto w = co_await (*st)->Write(request);
  if (!w) co_return Fail(w.error());
  co_return std::move(*st);
}

TEST_F(SpecialTest, MuxStreamsComeBackAsConnections) {
  auto h = make();
  auto c = open(h, kMuxDestination);
  // Written on the bare carrier before the smux client takes it over: the session request has to
  // come ahead of the first smux frame.
  ASSERT_TRUE(RunSync(io(), writeAll(c.get(), B({0, 0}))));  // version 0, smux
  auto session = transport::smux::Client(std::move(c), transport::smux::Config{});
  ASSERT_TRUE(session);
  // Flags 0 0 ask for a plain TCP stream, then come type 3, the name's length 11, the name and
  // port 80. "hello" follows in the same write, so the server must stop reading exactly at the
  // request's end and leave it to the stream.
  Bytes req = cat({B({0, 0, 3, 11}), S("example.org"), B({0, 80}), S("hello")});
  auto st = RunSync(io(), openMuxStream(*session, req));
  ASSERT_TRUE(st);
  ASSERT_TRUE(rec.waitTcp(1));
  EXPECT_EQ(rec.tcp[0]->Host, "example.org");
  EXPECT_EQ(rec.tcp[0]->DstPort, 80);
  auto in = RunSync(io(), readExact(rec.conns[0].get(), 5));
  ASSERT_TRUE(in);
  EXPECT_EQ(str(*in), "hello");
  // 6 bytes: one status byte, sent ahead of the first reply, and the 5 of "world".
  auto back = writeAndRead(rec.conns[0].get(), S("world"), st->get(), 6);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cat({B({0}), S("world")}));  // status first
  (void)(*session)->Close();
}

TEST_F(SpecialTest, MuxUdpStreamIsAnAssociation) {
  auto h = make();
  auto c = open(h, kMuxDestination);
  ASSERT_TRUE(RunSync(io(), writeAll(c.get(), B({1, 0, 0}))));  // version 1, smux, no padding
  auto session = transport::smux::Client(std::move(c), transport::smux::Config{});
  ASSERT_TRUE(session);
  Bytes req = cat({B({0, 1, 1, 9, 9, 9, 9, 0, 53, 0, 3}), S("dns")});
  auto st = RunSync(io(), openMuxStream(*session, req));
  ASSERT_TRUE(st);
  ASSERT_TRUE(rec.waitUdp(1));
  EXPECT_EQ(rec.udp[0]->DstIP.String(), "9.9.9.9");
  EXPECT_EQ(str(rec.packets[0]->Data()), "dns");
  // 6 bytes: status 1, length 2 and data 3. As in the other direction, the reply carries no
  // address.
  auto back = replyAndRead(rec.packets[0].get(), S("ans"), udp("9.9.9.9:53"), st->get(), 6);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cat({B({0, 0, 3}), S("ans")}));
  (void)(*session)->Close();
}

TEST_F(SpecialTest, MuxSessionRequests) {
  struct Case {
    const char* name;
    bool padding;
    Bytes bytes;
    std::string error;
  };
  // Version 0 has no padding flag, so it counts as unpadded and is refused where padding is
  // required, just like version 1 with the flag at 0. "short" ends after the version byte, in the
  // middle of the request.
  const Case cases[] = {
      {"padding required", true, B({0, 0}), "non-padded connection rejected"},
      {"padding required v1", true, B({1, 0, 0}), "non-padded connection rejected"},
      {"unknown version", false, B({2, 0}), "unsupported version: 2"},
      {"unknown protocol", false, B({0, 3}), "unsupported multiplex protocol: 3"},
      {"short", false, B({1}), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto h = make(c.padding);
    auto [client, server] = common::net::deadline::Pipe(io());
    auto fut = asio::co_spawn(io(), h->ParseSpecialFqdn(std::move(server), tcp("10.0.0.9:1"), Addr::Socks(kMuxDestination, 0), {}),
                              asio::use_future);
    (void)RunSync(io(), writeAll(client.get(), c.bytes));
    (void)client->Close();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    auto r = fut.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// ---- Mux.Cool ----

TEST_F(SpecialTest, MuxCoolSessions) {
  auto h = make();
  auto c = open(h, kMuxCoolDestination);
  // New TCP session 7 to 192.0.2.9:80 with "hi"; New UDP session 8 to 9.9.9.9:53 with "q".
  Bytes frames = cat({B({0, 12, 0, 7, 1, 1, 1, 0, 80, 1, 192, 0, 2, 9, 0, 2}), S("hi"),
                      B({0, 12, 0, 8, 1, 1, 2, 0, 53, 1, 9, 9, 9, 9, 0, 1}), S("q")});
  // The carrier waits for the session to take its data, so the write completes only then.
  auto sent = asio::co_spawn(io(), writeAll(c.get(), frames), asio::use_future);
  // Each New frame's metadata is 12 bytes: id 2, status 1, option 1, network 1, port 2, address
  // type 1 and address 4. Option 1 announces the data length that follows.
  ASSERT_TRUE(rec.waitTcp(1));
  EXPECT_EQ(rec.tcp[0]->DstIP.String(), "192.0.2.9");
  auto in = RunSync(io(), readExact(rec.conns[0].get(), 2));
  ASSERT_TRUE(in);
  EXPECT_EQ(str(*in), "hi");
  ASSERT_TRUE(rec.waitUdp(1));
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(rec.udp[0]->DstIP.String(), "9.9.9.9");
  EXPECT_EQ(str(rec.packets[0]->Data()), "q");
  // The reply's header is 8 bytes: metadata length 4, id 7, status 2 (Keep), option 1 and data
  // length 2.
  auto back = writeAndRead(rec.conns[0].get(), S("yo"), c.get(), 8 + 2);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cat({B({0, 4, 0, 7, 2, 1, 0, 2}), S("yo")}));
  // The handler's side ends: the client gets the End frame.
  (void)rec.conns[0]->Close();
  // An End frame is 6 bytes, as its option 0 leaves out the data length. It is sent because id 7
  // still maps to the stream just closed.
  auto end = RunSync(io(), readExact(c.get(), 6));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, B({0, 4, 0, 7, 3, 0}));
}

// Every Keep frame of a UDP session is one datagram, whatever else sits on the carrier, and a
// Keep frame with an address names that datagram's destination; replies are Keep frames.
TEST_F(SpecialTest, MuxCoolUdpKeepFramesAreDatagrams) {
  auto h = make();
  auto c = open(h, kMuxCoolDestination);
  // The keep-alive carries data too: its two bytes must be skipped to stay in step but reach
  // nobody, so four frames give three datagrams. The address in the last Keep counts for that
  // datagram alone, and the session's own destination stays 9.9.9.9.
  Bytes frames = cat({B({0, 12, 0, 8, 1, 1, 2, 0, 53, 1, 9, 9, 9, 9, 0, 1}), S("q"),  // New with "q"
                      B({0, 4, 0, 8, 2, 1, 0, 2}), S("ab"),                            // Keep "ab"
                      B({0, 4, 0, 8, 4, 1, 0, 2}), S("zz"),                            // keep-alive
                      B({0, 12, 0, 8, 2, 1, 2, 0, 53, 1, 1, 1, 1, 1, 0, 3}), S("cde")});  // Keep to 1.1.1.1
  ASSERT_TRUE(RunSync(io(), writeAll(c.get(), frames)));
  ASSERT_TRUE(rec.waitUdp(3));
  const struct {
    std::string data, dst;
  } want[] = {{"q", "9.9.9.9"}, {"ab", "9.9.9.9"}, {"cde", "1.1.1.1"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(str(rec.packets[i]->Data()), want[i].data) << i;
    EXPECT_EQ(rec.udp[i]->DstIP.String(), want[i].dst) << i;
  }
  auto got = replyAndRead(rec.packets[2].get(), S("ok"), udp("1.1.1.1:53"), c.get(), 8 + 2);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, cat({B({0, 4, 0, 8, 2, 1, 0, 2}), S("ok")}));
}

// A New frame for a live id replaces its session: the old one ends, the data goes to the new
// one, and only the live session's end sends an End frame; the client's End ends a session
// without one.
TEST_F(SpecialTest, MuxCoolReusedIdAndEndFrames) {
  auto h = make();
  auto c = open(h, kMuxCoolDestination);
  // The frame announces one byte of data, so exactly one has to follow it. The id must fit in a
  // byte, as its high byte is fixed at 0.
  auto newTcp = [](int id, int last) { return B({0, 12, 0, id, 1, 1, 1, 0, 80, 1, 192, 0, 2, last, 0, 1}); };
  // Taken under the recorder's lock: later sessions grow its vectors.
  auto conn = [&](size_t i) {
    std::lock_guard lock(rec.mu);
    // The pointer stays good after the lock is released: growing the vector moves the owning
    // pointers, not the connections.
    return rec.conns[i].get();
  };
  auto dst = [&](size_t i) {
    std::lock_guard lock(rec.mu);
    return rec.tcp[i]->DstIP.String();
  };
  // Only a clean end of stream counts; a reset or closed-connection error would return false.
  auto readEnd = [](NetConn* conn) {
    std::array<std::byte, 8> buf{};
    auto r = RunSync(io(), conn->Read(buf));
    return !r && r.error().Is(errors::EOF_());
  };
  ASSERT_TRUE(RunSync(io(), writeAll(c.get(), cat({newTcp(7, 1), S("a")}))));
  ASSERT_TRUE(rec.waitTcp(1));
  auto first = RunSync(io(), readExact(conn(0), 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(str(*first), "a");
  // The second New gets a stream id of its own: the first was 1 << 16 | 7 = 65543, this one is 2
  // << 16 | 7 = 131079. Session id 7 now maps to the latter, so the Keep with "c" lands behind "b"
  // and not in the old stream.
  ASSERT_TRUE(RunSync(io(), writeAll(c.get(), cat({newTcp(7, 2), S("b"), B({0, 4, 0, 7, 2, 1, 0, 1}), S("c")}))));
  ASSERT_TRUE(rec.waitTcp(2));
  EXPECT_EQ(dst(1), "192.0.2.2");
  auto second = RunSync(io(), readExact(conn(1), 2));
  ASSERT_TRUE(second);
  EXPECT_EQ(str(*second), "bc");
  EXPECT_TRUE(readEnd(conn(0))) << "the replaced session goes on";
  // The replaced session's close sends nothing: the next frame is the live session's reply.
  (void)conn(0)->Close();
  // Closing stream 65543 finds id 7 mapped to 131079 and so sends nothing. An End frame would show
  // up here as six bytes ahead of the reply.
  auto reply = writeAndRead(conn(1), S("yo"), c.get(), 8 + 2);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, cat({B({0, 4, 0, 7, 2, 1, 0, 2}), S("yo")}));
  // The client ends session 7; a new session 9 then replies first, with nothing before it.
  ASSERT_TRUE(RunSync(io(), writeAll(c.get(), cat({B({0, 4, 0, 7, 3, 0}), newTcp(9, 3), S("x")}))));
  EXPECT_TRUE(readEnd(conn(1)));
  (void)conn(1)->Close();
  ASSERT_TRUE(rec.waitTcp(3));
  // The client's End already removed id 7 from the table, so closing that stream has nothing to
  // announce and session 9's reply is the first thing on the carrier.
  auto back = writeAndRead(conn(2), S("hi"), c.get(), 8 + 2);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cat({B({0, 4, 0, 9, 2, 1, 0, 2}), S("hi")}));
}

// Sessions opened back to back all reach the handler with their destinations, also when the
// sessions are accepted on another thread than the one reading the carrier.
TEST_F(SpecialTest, MuxCoolManySessionsAtOnce) {
  auto h = make();
  auto [c, server] = common::net::deadline::Pipe(io());
  auto served = asio::co_spawn(DefaultRuntime().executor(), ServeMuxCool(h, std::move(server), tcp("10.0.0.9:4000"), {}),
                               asio::use_future);
  // More than 255, so that both bytes of the session id are used, and below the accept backlog of
  // 1024, past which New frames are refused.
  constexpr int kSessions = 300;
  Bytes frames;
  for (int i = 0; i < kSessions; ++i) {
    // The index is both the session id and the end of the address: session 299 is sent as 1, 43
    // and goes to 10.1.1.43. No two sessions share a destination.
    frames = cat({frames, B({0, 12, i >> 8, i & 0xff, 1, 1, 1, 0, 80, 1, 10, 1, i >> 8, i & 0xff, 0, 1}), S("x")});
  }
  ASSERT_TRUE(RunSync(io(), writeAll(c.get(), frames)));
  ASSERT_TRUE(rec.waitTcp(kSessions));
  {
    std::lock_guard lock(rec.mu);
    std::set<std::string> dsts;
    for (const auto& m : rec.tcp) dsts.insert(m->DstIP.String());
    // A destination mixed up between two sessions would appear twice, and the set would come out
    // smaller than 300.
    EXPECT_EQ(dsts.size(), size_t(kSessions));
  }
  (void)c->Close();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The client's close reaches the carrier as an end of stream, which counts as success and not as
  // an error.
  EXPECT_TRUE(served.get());
}

struct MetaCase {
  const char* name;
  Bytes meta;
  std::string error;  // empty: parses
};

// The bytes start at the session id, as the length field is not part of what the parser gets. The
// name of 9 with 3 bytes present needs 9 + 9 = 18 bytes where there are 12. The bad address type
// is given one byte more than the minimum of 8, so it fails on the type and not on the size.
TEST(MuxCoolMeta, Table) {
  const MetaCase cases[] = {
      {"keep", B({0, 1, 2, 1}), ""},
      {"new ipv6", cat({B({0, 1, 1, 0, 1, 0, 80, 3}), Bytes(16, std::byte{1})}), ""},
      {"new name", cat({B({0, 1, 1, 0, 2, 0, 53, 2, 3}), S("a.b")}), ""},
      {"short", B({0, 1, 2}), "invalid metalen"},
      {"unknown status", B({0, 1, 9, 0}), "unknown status: 9"},
      {"new without destination", B({0, 1, 1, 0}), "mux.cool: New frame without destination"},
      {"unknown network", B({0, 1, 1, 0, 3, 0, 80, 1, 1, 2, 3, 4}), "mux.cool: unknown network: 3"},
      {"unknown address type", B({0, 1, 1, 0, 1, 0, 80, 4, 1}), "mux.cool: unknown address type: 4"},
      {"name longer than meta", cat({B({0, 1, 1, 0, 1, 0, 80, 2, 9}), S("abc")}), "mux.cool: short destination"},
      {"empty name", B({0, 1, 1, 0, 1, 0, 80, 2, 0}), "mux.cool: empty domain name"},
  };
  for (const auto& c : cases) {
    auto m = ParseMuxCoolMeta(c.meta);
    if (c.error.empty()) {
      // The error is read only if the expectation fails, because GoogleTest evaluates the streamed
      // message just then.
      EXPECT_TRUE(m) << c.name << ": " << m.error().message();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(SpecialTest, MuxCoolRefusesLongMetadata) {
  auto h = make();
  auto [client, server] = common::net::deadline::Pipe(io());
  auto fut = asio::co_spawn(io(), h->ParseSpecialFqdn(std::move(server), tcp("10.0.0.9:1"), Addr::Socks(kMuxCoolDestination, 0), {}),
                            asio::use_future);
  (void)RunSync(io(), writeAll(client.get(), B({0x02, 0x01})));
  // The length 0x0201 is 513, one over the limit. The client stays open and sends no metadata, so
  // the refusal has to come from the two length bytes alone.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid metalen");
}

TEST(Dialer, OnlyTcp) {
  Dialer d(nullptr, "");
  // The network is checked before the tunnel: "udp" is refused by name although the tunnel is
  // null, and only "tcp" gets as far as the missing tunnel.
  auto u = d.DialContext("udp", "1.2.3.4:53");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "unsupported network udp");
  auto t = d.DialContext("tcp", "1.2.3.4:53");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "tunnel uninitialized");
  EXPECT_EQ(d.ListenPacket().error().message(), "unsupported ListenPacket");
}

}  // namespace
}  // namespace lunvo::listener::handler
