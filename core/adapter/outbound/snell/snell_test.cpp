/*
 * Exercises the Snell outbound over loopback, first through a table of config texts and then
 * against Reference, a small server that decodes the wire format by itself. A test fills in
 * Reference's version, obfs and answers, calls serveOne to run it on its own thread, builds a
 * client with adapterFor and drives it with RunSync. Results come back through the seen fields and
 * counters, which are read once the thread is joined. With version 2 the client keeps its
 * connection for reuse, so the adapter has to be released before the join or the server would go
 * on waiting for another request.
 */
#include "adapter/outbound/snell/snell.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "adapter/outbound/testing/roundtrip.h"
#include "adapter/parser.h"
#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/simpleobfs/http.h"
#include "transport/simpleobfs/tls.h"
#include "transport/snell/snell.h"
#include "testing/peers.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using common::net::ReadFull;
using outbound::testing::EchoRoundTrip;
using outbound::testing::RandomBytes;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// A bad address is recorded as a test failure, but the metadata is still returned and the test
// runs on.
constant::MetadataPtr dest(const std::string& address, constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(address));
  m->NetWork = net;
  return m;
}

// ---- construction ----

struct BuildCase {
  std::string name;
  std::string yaml;
  // Empty when the entry has to parse; otherwise the whole error message is compared, not a part
  // of it.
  std::string error;
  // Expected SupportUDP, looked at only when parsing succeeds.
  bool udp = false;
};
class SnellBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(SnellBuildTest, MatchesTable) {
  // The parser can build a snell entry only after its kind is registered, so this comes before
  // ParseProxy.
  RegisterSnell();
  const auto& c = GetParam();
  auto p = ParseProxy(YAML::Load(c.yaml));
  if (!c.error.empty()) {
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->SupportUDP(), c.udp);
  // Expected true in every accepted row, including those where SupportUDP is false.
  EXPECT_TRUE((*p)->SupportUOT());
}

// Left without its closing brace so that each row can append its own options and then close the
// map.
const std::string kSnell = "{type: snell, name: s, server: 1.2.3.4, port: 44, psk: k";
INSTANTIATE_TEST_SUITE_P(
    Snell, SnellBuildTest,
    ::testing::Values(BuildCase{"DefaultVersion", kSnell + "}", ""},
                      BuildCase{"Version4", kSnell + ", version: 4}", "snell version error: 4"},
                      BuildCase{"UdpV2", kSnell + ", version: 2, udp: true}", "snell version 2 not support UDP"},
                      BuildCase{"UdpV3", kSnell + ", version: 3, udp: true}", "", true},
                      BuildCase{"ObfsTlsDefaultHost", kSnell + ", obfs-opts: {mode: tls}}", ""},
                      BuildCase{"ObfsBadMode", kSnell + ", obfs-opts: {mode: xor}}", "snell 1.2.3.4:44 obfs mode error: xor"}),
    [](const auto& info) { return info.param.name; });

// ---- a reference server written from the wire format ----

struct Reference {
  // Port 0 lets the system choose a free port. The socket listens from construction on, so a
  // client may connect before the server thread reaches its accept.
  asio::ip::tcp::acceptor acc{DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0}};
  std::string psk = "reference-psk";
  int version = 1;
  std::string obfs;            // "", "http", "tls"
  std::string refuse;          // non-empty: answer with this error message
  std::vector<std::string> answers;  // set: request i is answered with answers[i], then ended
  std::string seenHost;        // what the last request named
  // Plain fields, like seenHost and requests: the server writes them while it runs, and the tests
  // read them after joining the thread.
  int seenCommand = 0;
  int requests = 0;
  // Atomic because the pool tests poll it while the server is still running.
  std::atomic<int> ends{0};  // end markers seen
  std::thread thread;

  uint16_t port() const { return acc.local_endpoint().port(); }

  // RunSync blocks until serve ends, hence the separate thread. Set version, obfs, refuse and
  // answers before this call, as the new thread reads them without a lock.
  void serveOne() {
    thread = std::thread([this] { RunSync(ex(), serve()); });
  }
  // Destroying a joinable std::thread would terminate the program. The join lasts until serve
  // returns, so tests declare the Reference before the adapter and connection: those are destroyed
  // first, which ends the connection serve is reading.
  ~Reference() {
    if (thread.joinable()) thread.join();
  }

  // Accepts a single connection and handles requests on it until a read or write fails. Returning
  // destroys the connection, and that is how the client sees the server go.
  Task<void> serve() {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    NetConnPtr c = std::make_unique<TcpConn>(std::move(sock));
    if (obfs == "http") c = transport::simpleobfs::NewHTTPObfsServer(std::move(c));
    if (obfs == "tls") c = transport::simpleobfs::NewTLSObfsServer(std::move(c));
    auto s = std::make_unique<transport::shadowsocks::shadowaead::Conn>(
        std::move(c), transport::snell::NewCipher(std::span(reinterpret_cast<const uint8_t*>(psk.data()), psk.size()), version));
    // Version 2 may carry several requests, each ended by the client's zero-length chunk.
    for (;;) {
      std::array<std::byte, 3> head{};
      // Between two requests the server waits here. When the client's pool closes the idle
      // connection this read fails, serve returns and the join can finish.
      if (auto ok_ = co_await ReadFull(*s, head); !ok_) co_return;
      ++requests;
      // The middle byte is the command: the tests expect 1 for versions 1 and 3, 5 for version 2
      // and 6 for UDP.
      seenCommand = int(head[1]);
      if (head[1] == std::byte{6}) {
        co_await serveUdp(*s);
        co_return;
      }
      std::array<std::byte, 1> hl{};
      if (auto ok_ = co_await ReadFull(*s, hl); !ok_) co_return;
      std::vector<std::byte> host(size_t(hl[0]) + 2);
      if (auto ok_ = co_await ReadFull(*s, host); !ok_) co_return;
      seenHost.assign(reinterpret_cast<const char*>(host.data()), host.size() - 2);
      const uint16_t port = uint16_t(uint8_t(host[host.size() - 2]) << 8 | uint8_t(host.back()));
      if (!refuse.empty()) {
        // An error reply is 2, a code, a one-byte message length and the text: "nope" goes out as
        // 2, 7, 4, n, o, p, e. The length has one byte, so refuse must stay within 255 characters.
        std::vector<std::byte> r = {std::byte{2}, std::byte{7}, std::byte(refuse.size())};
        for (char ch : refuse) r.push_back(std::byte(ch));
        (void)co_await s->Write(r);
        co_return;
      }
      if (!answers.empty()) {
        // A destination that answered and ended: its bytes, then the server's end marker; the
        // client's end marker ends the request.
        std::vector<std::byte> r = {std::byte{0}};
        // requests was already counted up, so the first request takes answers[0]. at() throws if
        // more requests arrive than there are answers.
        for (char ch : answers.at(size_t(requests - 1))) r.push_back(std::byte(ch));
        if (auto ok_ = co_await s->Write(r); !ok_) co_return;
        if (auto ok_ = co_await s->WriteZeroChunk(); !ok_) co_return;
        std::vector<std::byte> rest(65536);
        // Whatever the client still sends for this request is thrown away up to its zero chunk.
        // Without this the leftovers would be taken for the head of the next request.
        for (;;) {
          auto n = co_await s->Read(rest);
          if (!n && n.error().Is(transport::shadowsocks::shadowaead::ErrZeroChunk())) break;
          if (!n) co_return;
        }
        ++ends;
        continue;
      }
      asio::ip::tcp::socket up(DefaultRuntime().io());
      // make_address takes IP literals only, so a test that dials a host name has to set refuse or
      // answers and never get this far.
      auto [cec] = co_await up.async_connect({asio::ip::make_address(seenHost), port}, asio::as_tuple(asio::use_awaitable));
      if (cec) co_return;
      TcpConn upstream(std::move(up));
      // The success byte goes out once the upstream connection stands; if that connect fails, the
      // client sees the connection end without a reply.
      const std::byte ok[1] = {std::byte{0}};
      if (auto ok_ = co_await s->Write(ok); !ok_) co_return;
      // Relay: the test's data is an echo round trip, so the two directions take turns.
      std::vector<std::byte> buf(65536);
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n && n.error().Is(transport::shadowsocks::shadowaead::ErrZeroChunk())) {
          ++ends;  // request over
          break;
        }
        if (!n || *n == 0) co_return;
        if (auto ok_ = co_await upstream.Write(std::span(buf).first(*n)); !ok_) co_return;
        // The echo may come back in pieces, such as 1000 bytes as 600 and then 400, so reading
        // goes on until the count sent has returned. Capping each read at *n - back keeps bytes of
        // a later turn out of this one.
        size_t back = 0;
        while (back < *n) {
          auto m = co_await upstream.Read(std::span(buf).subspan(back, *n - back));
          if (!m || *m == 0) co_return;
          back += *m;
        }
        if (auto ok_ = co_await s->Write(std::span(buf).first(*n)); !ok_) co_return;
      }
      // Answers the client's end marker with the server's own, then loops to wait for the next
      // request on the same connection.
      if (auto ok_ = co_await s->WriteZeroChunk(); !ok_) co_return;
    }
  }

  // Treats each Read as one whole datagram. A request is 1, 0, 4, four address bytes, two port
  // bytes and the payload; a reply is 4, address, port and payload. A 700-byte payload thus
  // arrives as 709 bytes and returns as 707. Another address form ends the session.
  Task<void> serveUdp(NetConn& s) {
    const std::byte ok[1] = {std::byte{0}};
    if (auto ok_ = co_await s.Write(ok); !ok_) co_return;
    std::vector<std::byte> pkt(16384);
    asio::ip::udp::socket u(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
    for (;;) {
      auto n = co_await s.Read(pkt);
      if (!n || *n < 9 || pkt[0] != std::byte{1} || pkt[1] != std::byte{0} || pkt[2] != std::byte{4}) co_return;
      asio::ip::address_v4::bytes_type ip;
      std::memcpy(ip.data(), pkt.data() + 3, 4);
      const uint16_t port = uint16_t(uint8_t(pkt[7]) << 8 | uint8_t(pkt[8]));
      asio::ip::udp::endpoint to(asio::ip::address_v4(ip), port);
      u.send_to(asio::buffer(pkt.data() + 9, *n - 9), to);
      std::vector<std::byte> in(16384);
      asio::ip::udp::endpoint from;
      // The payload is received 7 bytes in, leaving room for the reply header to be filled in
      // front of it without a copy. The call blocks until a datagram arrives.
      const size_t got = u.receive_from(asio::buffer(in.data() + 7, in.size() - 7), from);
      in[0] = std::byte{4};
      std::memcpy(in.data() + 1, ip.data(), 4);
      in[5] = std::byte(port >> 8);
      in[6] = std::byte(port & 0xff);
      if (auto ok_ = co_await s.Write(std::span(in).first(7 + got)); !ok_) co_return;
    }
  }
};

// Copies psk, version and obfs out of ref, so they must have their final values before this call.
std::shared_ptr<Snell> adapterFor(const Reference& ref, bool udp = false) {
  SnellOption o;
  o.Name = "snell";
  o.Server = "127.0.0.1";
  o.Port = ref.port();
  o.Psk = ref.psk;
  o.Version = ref.version;
  o.UDP = udp;
  if (!ref.obfs.empty()) o.ObfsOpts = YAML::Load("{mode: " + ref.obfs + ", host: obfs.example}");
  auto a = NewSnell(o);
  EXPECT_TRUE(a) << a.error().message();
  return *a;
}

struct TcpCase {
  std::string name;
  int version;
  std::string obfs;
};
class SnellTcpTest : public ::testing::TestWithParam<TcpCase> {};

TEST_P(SnellTcpTest, RoundTripThroughTheReferenceServer) {
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);
  Reference ref;
  ref.version = GetParam().version;
  ref.obfs = GetParam().obfs;
  ref.serveOne();
  auto a = adapterFor(ref);
  auto c = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
  ASSERT_TRUE(c) << c.error().message();
  // 1 MiB is sixteen times the server's 64 KiB buffer, so the relay loop has to take at least
  // sixteen turns.
  const auto data = RandomBytes(1 << 20, 4);
  auto back = EchoRoundTrip(**c, data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);
  (void)(*c)->Close();
  c->reset();
  a.reset();  // version 2 keeps the connection for reuse until the adapter goes
  ref.thread.join();
  EXPECT_EQ(ref.seenHost, "127.0.0.1");
  EXPECT_EQ(ref.seenCommand, GetParam().version == 2 ? 5 : 1);
}

INSTANTIATE_TEST_SUITE_P(Snell, SnellTcpTest,
                         ::testing::Values(TcpCase{"V1", 1, ""}, TcpCase{"V2", 2, ""}, TcpCase{"V3", 3, ""},
                                           TcpCase{"V1ObfsHttp", 1, "http"}, TcpCase{"V3ObfsTls", 3, "tls"}),
                         [](const auto& info) { return info.param.name; });

TEST(SnellPoolTest, Version2ReusesAClosedConnection) {
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);
  Reference ref;
  ref.version = 2;
  ref.serveOne();  // one accepted connection serves both dials
  auto a = adapterFor(ref);
  // The server accepts once, so a second dial that opened a new connection would find nobody
  // serving it. The round trip in the second pass works only over the reused one.
  for (int i = 0; i < 2; ++i) {
    auto c = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
    ASSERT_TRUE(c) << c.error().message();
    const auto data = RandomBytes(5000, uint32_t(i));
    auto back = EchoRoundTrip(**c, data);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == data);
    (void)(*c)->Close();  // back to the pool, after its end marker
    // The connection goes back once its end marker is written; the server seeing the marker
    // shows that, and a short pause covers the hand-over that follows the write.
    for (int w = 0; w < 500 && ref.ends.load() <= i; ++w) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
  }
  a.reset();  // the pool closes its idle connection: the reference server ends
  ref.thread.join();
  EXPECT_EQ(ref.requests, 2);
}

// Reads c until it fails: what came, and the failure.
Task<std::pair<std::string, Error>> readToEnd(NetConn& c) {
  std::string got;
  std::array<std::byte, 64> buf{};
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) co_return std::pair{std::move(got), r.error()};
    // An empty read becomes an error of its own, so a stream that gives nothing fails the EOF
    // check instead of looping forever.
    if (*r == 0) co_return std::pair{std::move(got), Error::New("read gave 0 bytes")};
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

class SnellEndTest : public ::testing::TestWithParam<std::string> {};

// After its marker the server keeps the connection open and waits for the client's, so the EOF
// seen here has to come from the marker and not from a closed socket.
TEST_P(SnellEndTest, Version2ServerEndMarkerEndsTheStream) {
  Reference ref;
  ref.version = 2;
  ref.answers = {GetParam()};
  ref.serveOne();
  auto a = adapterFor(ref);
  auto c = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:80")));
  ASSERT_TRUE(c) << c.error().message();
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto [got, err] = RunSync(ex(), readToEnd(**c));
  EXPECT_EQ(got, GetParam());
  EXPECT_TRUE(err.Is(errors::EOF_())) << err.message();
  (void)(*c)->Close();
  // Drops the pooled connection so that the server ends and the join in ref's destructor returns.
  a.reset();
}

// The marker after some bytes, and right behind the reply in the same read.
INSTANTIATE_TEST_SUITE_P(Snell, SnellEndTest, ::testing::Values(std::string("hello"), std::string()),
                         [](const auto& info) { return info.param.empty() ? std::string("Empty") : std::string("Bytes"); });

// A response its user stopped reading part-way: the pooled connection's next request gets its
// own answer, not the rest of the previous one.
TEST(SnellPoolTest, Version2ReuseAfterAPartlyReadResponseGivesTheNextAnswer) {
  Reference ref;
  ref.version = 2;
  std::string first;
  // 13 characters times 4000 give 52,000 bytes; the test reads 12 of them and leaves 51,988 for
  // the client to get rid of before reuse.
  for (int i = 0; i < 4000; ++i) first += "first-answer ";
  ref.answers = {first, "second"};
  ref.serveOne();  // one accepted connection: the second dial must reuse it
  auto a = adapterFor(ref);
  {
    auto c = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:80")));
    ASSERT_TRUE(c) << c.error().message();
    std::array<std::byte, 12> some{};
    auto r = RunSync(ex(), common::net::ReadFull(**c, some));
    ASSERT_TRUE(r) << r.error().message();
    (void)(*c)->Close();
  }
  for (int w = 0; w < 500 && ref.ends.load() < 1; ++w) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // the hand-over back to the pool follows the marker
  auto c = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:80")));
  ASSERT_TRUE(c) << c.error().message();
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto [got, err] = RunSync(ex(), readToEnd(**c));
  // Unread bytes of the first answer would show up in front of this text.
  EXPECT_EQ(got, "second");
  EXPECT_TRUE(err.Is(errors::EOF_())) << err.message();
  (void)(*c)->Close();
  a.reset();
  ref.thread.join();
  EXPECT_EQ(ref.requests, 2);
}

TEST(SnellErrorTest, ServerErrorReplyBecomesTheError) {
  Reference ref;
  ref.refuse = "nope";
  ref.serveOne();
  auto a = adapterFor(ref);
  auto c = RunSync(ex(), a->DialContext(Context::Background(), dest("host.example:80")));
  // The dial is expected to succeed although the server refuses: the refusal surfaces at the first
  // Read.
  ASSERT_TRUE(c) << c.error().message();
  std::array<std::byte, 8> buf{};
  auto r = RunSync(ex(), (*c)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server reported code: 7, message: nope");
  ref.thread.join();
  // The name reaches the server as text, not resolved by the client.
  EXPECT_EQ(ref.seenHost, "host.example");
}

TEST(SnellUdpTest, Version3CarriesDatagrams) {
  auto echo = outbound::testing::StartUdpEcho();
  ASSERT_NE(echo.port, 0);
  Reference ref;
  ref.version = 3;
  ref.serveOne();
  auto a = adapterFor(ref, true);
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), echo.port));
  auto pc = RunSync(ex(), a->ListenPacketContext(Context::Background(), dest(to.String(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().message();
  const auto payload = RandomBytes(700, 2);
  ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, to)));
  std::array<std::byte, 2048> buf{};
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = RunSync(ex(), (*pc)->ReadFrom(buf));
  ASSERT_TRUE(r) << r.error().message();
  // The reference server puts the requested address in its reply, so the reported sender must
  // equal the target.
  EXPECT_EQ(r->second.String(), to.String());
  ASSERT_EQ(r->first, payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
  (void)(*pc)->Close();
  // Closing the packet connection makes the server's pending read fail, which lets this join
  // return.
  ref.thread.join();
  EXPECT_EQ(ref.seenCommand, 6);
}

}  // namespace
}  // namespace lunvo::adapter::outbound
