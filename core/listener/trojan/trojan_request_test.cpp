// One Trojan stream as the server reads it: who the key names, what each command does, and
// that every failure closes the stream with nothing sent back and nothing dispatched.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"
#include "common/net/read_full.h"
#include "listener/testing/handshake_deadline.h"
#include "listener/trojan/trojan.h"
#include "transport/smux/smux.h"
#include "transport/trojan/trojan.h"

namespace lunvo::listener::trojan {
namespace {

using Bytes = std::vector<std::byte>;

// A literal turned into a string_view ends at its first zero byte, so addresses such as 127, 0, 0,
// 1 are written with B instead.
Bytes S(std::string_view s) { return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()); }
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Keeps every stream and packet it is handed, so they stay open and a test can read from them or
// reply through them. The handlers run on the runtime's thread, hence the mutex. A call to
// NatTable would abort the whole test program.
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
  constant::NatTable& NatTable() override { std::abort(); }
  // Polls f for up to 3 s with mu held, so f must not lock mu itself.
  template <typename F>
  bool wait(F f) {
    return common::base::testing::Eventually(
        [&] {
          std::lock_guard lock(mu);
          return f();
        },
        std::chrono::seconds(3));
  }
  std::mutex mu;
  std::vector<NetConnPtr> conns;
  std::vector<constant::MetadataPtr> tcp, udp;
  std::vector<constant::UDPPacketPtr> packets;
};

// The pipes, the served coroutine and the client's steps all run on this one executor.
asio::any_io_executor io() { return DefaultRuntime().IoExecutors()[0]; }

// Takes the bytes by value: the coroutine's frame then keeps them alive while the write is
// suspended, even when the caller's temporary is gone. The stream behind c must outlive the call.
Task<Result<void>> writeAll(NetConn* c, Bytes b) {
  auto w = co_await c->Write(b);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}
// Everything the server sends until it closes (or 3 s pass).
Task<std::string> readToEnd(NetConn* c) {
  (void)c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  std::string all;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    // A close, an error and the time limit all end the loop alike, so an empty result tells that
    // nothing was sent, not how the stream ended.
    if (!n || *n == 0) break;
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return all;
}

class TrojanRequestTest : public ::testing::Test {
protected:
  // Takes pairs of name and password, while Service::Users holds key and name, so the name changes
  // from first to second place.
  ServicePtr service(std::vector<std::pair<std::string, std::string>> users = {}) {
    handler::ListenerConfig hc;
    hc.Tunnel = &rec;
    hc.Type = constant::Type::Trojan;
    auto s = std::make_shared<Service>();
    s->Handler = *handler::NewListenerHandler(std::move(hc));
    if (users.empty()) users = {{"alice", "a-pass"}, {"bob", "b-pass"}};
    // As New builds it: the later of two users with one password names the key.
    for (const auto& [name, pw] : users) {
      const std::string key = transport::trojan::Key(pw);
      bool replaced = false;
      for (auto& [k, n] : s->Users) {
        if (k == key) {
          n = name;
          replaced = true;
        }
      }
      if (!replaced) s->Users.emplace_back(key, name);
    }
    return s;
  }
  // The client end of a stream HandleConn serves.
  std::unique_ptr<NetConn> serve(ServicePtr s) {
    auto [client, server] = common::net::deadline::Pipe(io());
    asio::co_spawn(io(), HandleConn(std::move(s), std::move(server)), 
                 [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied,
    // so the move has to be spelled out.
    return std::move(client);
  }
  Rec rec;
};

struct RefusedCase {
  const char* name;
  Bytes bytes;
};

TEST_F(TrojanRequestTest, FailuresCloseWithoutAWord) {
  // An unknown key is drained until the handshake time is up: a short one, so it ends soon.
  listener::testing::ScopedHandshakeTimeout shortened(std::chrono::milliseconds(300));
  // Each case stops at a different step: no user has the key, the head is shorter than 58 bytes,
  // the command is not one the server knows, and the address type 9 cannot be read.
  const RefusedCase cases[] = {
      {"unknown key", cat({S(transport::trojan::Key("wrong")), S("\r\n\x01\x01"), B({127, 0, 0, 1, 0, 80}), S("\r\n")})},
      {"short key", S(std::string(20, 'a'))},
      {"command 2", cat({S(transport::trojan::Key("b-pass")), S("\r\n"), B({2, 1, 127, 0, 0, 1, 0, 80}), S("\r\n")})},
      {"unknown address type", cat({S(transport::trojan::Key("b-pass")), S("\r\n"), B({1, 9, 127, 0, 0, 1, 0, 80}), S("\r\n")})},
  };
  for (const auto& c : cases) {
    // The result of the write below is ignored because the server may close before it has taken
    // all the bytes: command 2 is refused while its address is still unread.
    auto client = serve(service());
    (void)RunSync(io(), writeAll(client.get(), c.bytes));
    EXPECT_EQ(RunSync(io(), readToEnd(client.get())), "") << c.name;
    EXPECT_TRUE(rec.tcp.empty()) << c.name;
  }
}

TEST_F(TrojanRequestTest, ConnectNamesTheUserAndTakesAnyTwoBytesAsCrLf) {
  auto client = serve(service({{"first", "same"}, {"second", "same"}}));
  // The port is 0x1f * 256 + 0x90 = 7936 + 144 = 8080. "zz" and "qq" stand where CR LF belongs,
  // and the payload follows in the same write, so a server that read too far would cut into it.
  Bytes req = cat({S(transport::trojan::Key("same")), S("zz"), B({1, 1, 192, 0, 2, 5, 0x1f, 0x90}), S("qq"), S("payload")});
  // The pipe is synchronous: the write ends once the dispatcher's side has read the payload.
  auto sent = asio::co_spawn(io(), writeAll(client.get(), req), asio::use_future);
  ASSERT_TRUE(rec.wait([&] { return rec.tcp.size() == 1; }));
  EXPECT_EQ(rec.tcp[0]->DstIP.String(), "192.0.2.5");
  EXPECT_EQ(rec.tcp[0]->DstPort, 8080);
  EXPECT_EQ(rec.tcp[0]->InUser, "second");
  EXPECT_EQ(rec.tcp[0]->Type, constant::Type::Trojan);
  Bytes got(7);
  ASSERT_TRUE(RunSync(io(), common::net::ReadFull(*rec.conns[0], got)));
  EXPECT_EQ(got, S("payload"));
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Holds the bytes and the address in its own frame, since the reply is started in the background
// and the arguments are temporaries. The packet stays owned by the recorder.
Task<Result<size_t>> writeBack(constant::UDPPacket* p, Bytes b, Addr from) { co_return co_await p->WriteBack(b, from); }

TEST_F(TrojanRequestTest, UdpStreamsAreAssociationsOfTheirOwn) {
  auto s = service();
  auto a = serve(s);
  auto b = serve(s);
  Bytes head = cat({S(transport::trojan::Key("a-pass")), S("\r\n"), B({3, 1, 0, 0, 0, 0, 0, 0}), S("\r\n")});
  // A datagram to a name: the server takes names as well as addresses.
  Bytes frame = cat({B({3, 11}), S("example.com"), B({0, 53, 0, 3}), S("\r\n"), S("abc")});
  ASSERT_TRUE(RunSync(io(), writeAll(a.get(), cat({head, frame}))));
  ASSERT_TRUE(rec.wait([&] { return rec.udp.size() == 1; }));
  // Sent only after the first stream's datagram has arrived, so index 0 is certain to belong to
  // stream a and index 1 to stream b.
  ASSERT_TRUE(RunSync(io(), writeAll(b.get(), cat({head, frame}))));
  ASSERT_TRUE(rec.wait([&] { return rec.udp.size() == 2; }));
  EXPECT_EQ(rec.udp[0]->Host, "example.com");
  EXPECT_EQ(rec.udp[0]->InUser, "alice");
  // User and destination are the same for both, so only the source address can tell the two
  // associations apart.
  EXPECT_NE(rec.packets[0]->LocalAddr().String(), rec.packets[1]->LocalAddr().String());
  // Started without waiting: the write to the pipe completes only once the client's end is read,
  // which happens below.
  auto reply = asio::co_spawn(io(), writeBack(rec.packets[0].get(), S("ok"), Addr::Udp(*AddrPort::Parse("1.2.3.4:53"))),
                              asio::use_future);
  // Type 1, IPv4 address 4, port 2, length 2, CR LF 2 and payload 2 make 13 bytes.
  Bytes got(1 + 4 + 2 + 2 + 2 + 2);
  ASSERT_TRUE(RunSync(io(), common::net::ReadFull(*a, got)));
  EXPECT_EQ(got, cat({B({1, 1, 2, 3, 4, 0, 53, 0, 2}), S("\r\nok")}));
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(reply.get());
}

// Opens a stream and writes the request as its first bytes. The session pointer is held by value,
// so the session lives at least until this ends.
Task<Result<NetConnPtr>> openStream(transport::smux::SessionPtr s, Bytes request) {
  auto st = co_await s->OpenStream();
  if (!st) co_return Fail(st.error());
  auto w = co_await (*st)->Write(request);
  if (!w) co_return Fail(w.error());
  co_return std::move(*st);
}

TEST_F(TrojanRequestTest, MultiplexStreamsCarryOneRequestEach) {
  auto client = serve(service());
  // The multiplex request carries an address and CR LF like any other outer request, because the
  // server reads them before it branches on the command. This must be written before the smux
  // client takes over the pipe.
  ASSERT_TRUE(RunSync(io(), writeAll(client.get(), cat({S(transport::trojan::Key("b-pass")), S("\r\n"),
                                                          B({0x7f, 1, 0, 0, 0, 0, 0, 0}), S("\r\n")}))));
  auto session = transport::smux::Client(std::move(client), transport::smux::Config{});
  ASSERT_TRUE(session);
  // A connect inside the session has no CR LF after its address.
  auto one = RunSync(io(), openStream(*session, cat({B({1, 1, 198, 51, 100, 1, 0, 80}), S("hi")})));
  ASSERT_TRUE(one);
  ASSERT_TRUE(rec.wait([&] { return rec.tcp.size() == 1; }));
  EXPECT_EQ(rec.tcp[0]->DstIP.String(), "198.51.100.1");
  EXPECT_EQ(rec.tcp[0]->InUser, "bob");
  // A server that looked for a CR LF after the inner address would have taken these two bytes, and
  // the read would find nothing.
  Bytes hi(2);
  ASSERT_TRUE(RunSync(io(), common::net::ReadFull(*rec.conns[0], hi)));
  EXPECT_EQ(hi, S("hi"));
  // A multiplex command inside the session ends that stream only.
  auto nested = RunSync(io(), openStream(*session, B({0x7f, 1, 0, 0, 0, 0, 0, 0})));
  ASSERT_TRUE(nested);
  EXPECT_EQ(RunSync(io(), readToEnd(nested->get())), "");
  // A further connect on the same session reaches the dispatcher, which shows that the refused
  // stream did not take the session down with it.
  auto two = RunSync(io(), openStream(*session, B({1, 1, 198, 51, 100, 2, 0, 80})));
  ASSERT_TRUE(two);
  ASSERT_TRUE(rec.wait([&] { return rec.tcp.size() == 2; }));
  EXPECT_EQ(rec.tcp[1]->DstIP.String(), "198.51.100.2");
  (void)(*session)->Close();
}

}  // namespace
}  // namespace lunvo::listener::trojan
