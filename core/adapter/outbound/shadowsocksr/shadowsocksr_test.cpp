/*
 * Tests the ssr outbound from configuration to payload. A table checks which proxy entries build
 * and the exact error of those that don't. The other tests run a server on loopback that peels off
 * the client's layers, reads the destination and passes the data to an echo service, so whatever
 * comes back has crossed each layer in both directions. A test fills in the server's fields,
 * starts it and only then builds the client, whose entry needs the port chosen at start. Server
 * coroutines run on the default runtime while the test thread blocks in RunSync.
 */
#include "adapter/outbound/shadowsocksr/shadowsocksr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <future>
#include <thread>

#include "adapter/outbound/testing/roundtrip.h"
#include "adapter/parser.h"
#include "common/base/socket_conn.h"
#include "common/net/read_full.h"
#include "common/net/relay.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowstream/stream.h"
#include "transport/ssr/testing/server.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using common::net::ReadFull;
using outbound::testing::EchoRoundTrip;
using outbound::testing::RandomBytes;
namespace ssr = transport::ssr;
namespace sscore = transport::shadowsocks::core;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return void and can't be used in a
// function that returns a value.
constant::MetadataPtr dest(const std::string& address, constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(address));
  m->NetWork = net;
  return m;
}

// Returns the raw 32 bytes, not hex. Comparing digests keeps a failure message short where the
// data itself is up to a mebibyte.
std::string sha256(std::span<const std::byte> b) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// ---- construction ----

struct BuildCase {
  // Becomes the suffix of the test's name, so it must be unique within the table and use only
  // characters gtest allows there.
  std::string name;
  std::string yaml;
  std::string error;  // empty: builds
};
class SSRBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(SSRBuildTest, MatchesTable) {
  RegisterShadowSocksR();
  const auto& c = GetParam();
  auto p = ParseProxy(YAML::Load(c.yaml));
  if (c.error.empty()) {
    ASSERT_TRUE(p) << p.error().message();
    return;
  }
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), c.error);
}

// An open YAML flow mapping that ends in a comma: each case appends its cipher, obfs and protocol
// and the closing brace.
const std::string kHead = "{type: ssr, name: r, server: 1.2.3.4, port: 44, password: pw, ";
// The refused ciphers fail at two different points. aes-128-gcm and DUMMY are accepted by
// PickCipher but have no stream IV size, and DUMMY misses the exact comparison with "dummy". NONE
// isn't renamed, so PickCipher itself rejects it and the message carries the server address.
INSTANTIATE_TEST_SUITE_P(
    SSR, SSRBuildTest,
    ::testing::Values(
        BuildCase{"None", kHead + "cipher: none, obfs: plain, protocol: origin}", ""},
        BuildCase{"StreamCipher", kHead + "cipher: aes-256-cfb, obfs: tls1.2_ticket_auth, protocol: auth_chain_a}", ""},
        BuildCase{"AeadRefused", kHead + "cipher: aes-128-gcm, obfs: plain, protocol: origin}",
                  "aes-128-gcm is not none or a supported stream cipher in ssr"},
        BuildCase{"UpperDummyIsNotNone", kHead + "cipher: DUMMY, obfs: plain, protocol: origin}",
                  "DUMMY is not none or a supported stream cipher in ssr"},
        BuildCase{"UpperNoneUnknown", kHead + "cipher: NONE, obfs: plain, protocol: origin}",
                  "ssr 1.2.3.4:44 cipher: NONE initialize error: cipher not supported"},
        BuildCase{"UnknownObfs", kHead + "cipher: none, obfs: fancy, protocol: origin}",
                  "ssr 1.2.3.4:44 initialize obfs error: Obfs fancy not supported"},
        BuildCase{"UnknownProtocol", kHead + "cipher: none, obfs: plain, protocol: auth_sha1}",
                  "ssr 1.2.3.4:44 initialize protocol error: protocol auth_sha1 not supported"}),
    [](const auto& info) { return info.param.name; });

// ---- a ShadowsocksR server written from the protocol's description ----

struct Server {
  // Set these before start() or startUdp(): the coroutines read them when they run, and the
  // client's entry has to name the same values.
  std::string obfs, protocol, cipher, password = "secret-pass", protocolParam, obfsParam;
  bool domainReply = false;  // answer datagrams from a domain source, which the client refuses
  asio::ip::tcp::acceptor acceptor{DefaultRuntime().io()};
  asio::ip::udp::socket udp{DefaultRuntime().io()};
  // Counts the TCP connections whose destination was reached. It is atomic because the runtime
  // increments it while the test thread reads it.
  std::atomic<int> served{0};
  // Loops and sessions still running: the server outlives every one of them.
  std::atomic<int> running{0};
  // Held as a local of a coroutine, it lowers the count on whichever co_return ends that
  // coroutine. It is declared first in each one, so it is destroyed after the other locals, and
  // the count drops only once their sockets and coders are gone.
  struct runningGuard {
    std::atomic<int>& n;
    explicit runningGuard(std::atomic<int>& n) : n(n) { ++n; }
    ~runningGuard() { --n; }
  };
  // One object handed to the obfs layer of each connection, so the connections of a server share
  // it.
  std::shared_ptr<ssr::testing::ObfsSeen> seen = std::make_shared<ssr::testing::ObfsSeen>();

  // Valid only after start(), since the system picks the port at bind.
  uint16_t port() const { return acceptor.local_endpoint().port(); }

  // The key and IV length the client derives from the password and cipher.
  std::pair<std::vector<uint8_t>, size_t> keys(const sscore::CipherPtr& c) const {
    // Mirrors NewShadowSocksR: without a cipher, a 16-byte key from the password and IV length 0.
    // Otherwise the cipher must be a stream cipher, as its IV size is dereferenced unchecked.
    if (cipher == "none") return {sscore::Kdf(password, 16), 0};
    return {c->Key(), *c->StreamIVSize()};
  }
  // Applies the client's renaming of "none". The result is dereferenced without a check, so a test
  // must name a supported cipher.
  sscore::CipherPtr pick() const {
    return *sscore::PickCipher(cipher == "none" ? "dummy" : cipher, {}, password);
  }
  // The obfs share plus the protocol share, computed from the names. For tls1.2_ticket_auth with
  // auth_chain_a it is 5 + 4 = 9; for plain with origin it is 0.
  int overhead() const {
    int o = obfs.starts_with("tls1.2") ? 5 : 0;
    if (protocol == "auth_sha1_v4") o += 7;
    if (protocol.starts_with("auth_aes128")) o += 9;
    if (protocol.starts_with("auth_chain")) o += 4;
    return o;
  }

  void start() {
    // Port 0 lets the system choose a free port, so tests don't collide. Listening starts before
    // the coroutine is spawned, so a client may connect at once and wait in the backlog.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    asio::co_spawn(DefaultRuntime().io(), acceptLoop(), asio::detached);
  }

  Task<void> acceptLoop() {
    runningGuard g(running);
    for (;;) {
      // as_tuple delivers errors as values instead of exceptions. The destructor closes the
      // acceptor, which makes this accept fail and ends the loop.
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(DefaultRuntime().io(), serve(std::make_unique<TcpConn>(std::move(s))), asio::detached);
    }
  }

  // Undoes the client's layers from the socket up: obfs, cipher, protocol. Then it reads the
  // destination, connects to it and relays until the connection ends. A failed IV read or upstream
  // connection just ends the session, which the test notices as missing data or a low served
  // count.
  Task<void> serve(NetConnPtr raw) {
    runningGuard g(running);
    const auto c = pick();
    const auto [key, ivSize] = keys(c);
    NetConnPtr conn = ssr::testing::ServerObfs(obfs, {.Host = "", .Port = 0, .Key = key, .IVSize = ivSize, .Param = ""},
                                               std::move(raw), seen);
    std::vector<uint8_t> iv(ivSize);
    // The protocol coder needs the client's IV, which is the first thing in the cipher stream. It
    // is read here and then put back in front by PrefixConn, because the cipher layer above
    // expects to read it too. With cipher none there is no IV and the coder gets an empty one, as
    // on the client.
    if (ivSize > 0) {
      if (auto r = co_await ReadFull(*conn, std::as_writable_bytes(std::span(iv))); !r) co_return;
      conn = ssr::testing::PrefixConn(std::move(conn), iv);
    }
    conn = c->StreamConn(std::move(conn));
    conn = ssr::testing::ServerProtocolConn(std::move(conn),
                                            ssr::testing::NewServerCoder(protocol, key, overhead(), protocolParam, iv));
    // The destination: an IPv4 SOCKS address.
    std::array<std::byte, 7> a{};
    if (auto r = co_await ReadFull(*conn, a); !r || a[0] != std::byte{1}) {
      ADD_FAILURE() << "server: " << (r ? "not an IPv4 destination" : r.error().message());
      co_return;
    }
    asio::ip::address_v4::bytes_type ip;
    std::memcpy(ip.data(), a.data() + 1, 4);
    // The port is big-endian: bytes 0x1F and 0x90 give 0x1F00 + 0x90 = 8080.
    const uint16_t port = uint16_t(uint8_t(a[5]) << 8 | uint8_t(a[6]));
    asio::ip::tcp::socket up(DefaultRuntime().io());
    auto [cec] = co_await up.async_connect({asio::ip::address_v4(ip), port}, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    // Counted after the upstream connection succeeds and before the relay, so a session still
    // running is included.
    ++served;
    co_await common::net::Relay(std::move(conn), std::make_unique<TcpConn>(std::move(up)));
  }

  // One UDP association: each datagram of the client goes to its destination, each answer back.
  void startUdp() {
    udp.open(asio::ip::udp::v4());
    udp.bind({asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(DefaultRuntime().io(), udpLoop(), asio::detached);
  }
  // Valid only after startUdp(), and a different port from the TCP one.
  uint16_t udpPort() const { return udp.local_endpoint().port(); }

  // Handles one datagram at a time: it decodes it, sends the payload to its destination, waits for
  // the answer and returns that to the sender before it receives the next. This is enough for
  // tests that read a reply before they write again. The coder is created once and keeps its state
  // across datagrams.
  Task<void> udpLoop() {
    runningGuard g(running);
    const auto c = pick();
    const auto [key, ivSize] = keys(c);
    // The IV is empty because the client's packet path hands no IV to its protocol either.
    auto coder = ssr::testing::NewServerCoder(protocol, key, overhead(), protocolParam, {});
    std::vector<std::byte> in(65536);
    asio::ip::udp::socket out(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
    for (;;) {
      asio::ip::udp::endpoint client;
      auto [ec, n] = co_await udp.async_receive_from(asio::buffer(in), client, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::span<std::byte> pkt(in.data(), n);
      if (ivSize > 0) {
        // Decryption happens inside the receive buffer, so pkt still points into in afterwards. A
        // datagram that fails to decrypt is skipped and the loop goes on.
        auto plain = transport::shadowsocks::shadowstream::UnpackInplace(pkt, *streamCipher());
        if (!plain) continue;
        pkt = *plain;
      }
      auto body = coder->DecodeClientPacket({reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()});
      // The length check must come before the type byte and the address are read. Malformed and
      // non-IPv4 requests are dropped without an answer.
      if (!body || body->size() < 7 || (*body)[0] != 1) continue;
      asio::ip::address_v4::bytes_type ip;
      std::memcpy(ip.data(), body->data() + 1, 4);
      const asio::ip::udp::endpoint to(asio::ip::address_v4(ip), uint16_t((*body)[5] << 8 | (*body)[6]));
      auto [sec, sn] = co_await out.async_send_to(asio::buffer(body->data() + 7, body->size() - 7), to,
                                                  asio::as_tuple(asio::use_awaitable));
      if (sec) co_return;
      std::vector<uint8_t> answer(65536);
      asio::ip::udp::endpoint from;
      // Receives behind a gap of 7 bytes, so the source address can be filled in ahead of the
      // payload without moving it.
      auto [rec, rn] = co_await out.async_receive_from(asio::buffer(answer.data() + 7, answer.size() - 7), from,
                                                       asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      std::memcpy(answer.data(), body->data(), 7);  // the echo answers from where we sent
      std::vector<uint8_t> reply;
      if (domainReply) {
        // Type 3, a length byte of 4, the four letters of the name and the port copied from the
        // request: 1 + 1 + 4 + 2 = 8 bytes in place of the 7 of an IPv4 source.
        const uint8_t source[8] = {3, 4, 'h', 'o', 's', 't', answer[5], answer[6]};
        std::vector<uint8_t> named(sizeof source + rn);
        std::memcpy(named.data(), source, sizeof source);
        std::memcpy(named.data() + sizeof source, answer.data() + 7, rn);
        coder->EncodeServerPacket(reply, named);
      } else {
        coder->EncodeServerPacket(reply, std::span(answer).first(7 + rn));
      }
      // The extra 64 bytes leave room for the IV that a packed datagram carries besides the
      // ciphertext. With cipher none wire isn't used and the reply goes out as encoded.
      std::vector<std::byte> wire(reply.size() + 64);
      std::span<std::byte> send = std::as_writable_bytes(std::span(reply));
      if (ivSize > 0) {
        auto packed = transport::shadowsocks::shadowstream::Pack(wire, std::as_bytes(std::span(reply)), *streamCipher());
        if (!packed) co_return;
        send = *packed;
      }
      (void)co_await udp.async_send_to(asio::buffer(send.data(), send.size()), client, asio::as_tuple(asio::use_awaitable));
    }
  }

  // Chosen by name for the datagram path, where the order of the tests matters: aes-256-cfb
  // matches the first line, and an aes name with another ending falls through to CTR. A name that
  // matches nothing gets ChaCha20, so a new cipher in the tables needs its own line here.
  transport::shadowsocks::shadowstream::CipherPtr streamCipher() const {
    const auto key = pick()->Key();
    if (cipher.starts_with("aes") && cipher.ends_with("cfb")) return *transport::shadowsocks::shadowstream::AESCFB(key);
    if (cipher.starts_with("aes")) return *transport::shadowsocks::shadowstream::AESCTR(key);
    if (cipher == "rc4-md5") return *transport::shadowsocks::shadowstream::RC4MD5(key);
    if (cipher == "chacha20-ietf") return *transport::shadowsocks::shadowstream::Chacha20IETF(key);
    return *transport::shadowsocks::shadowstream::ChaCha20(key);
  }

  // Closing is posted to the runtime because asio sockets aren't safe for concurrent use from two
  // threads. It makes the pending accept and receive fail, which ends the loops. The coroutines
  // use this object's members, so the destructor then waits for the count to reach 0, for at most
  // 500 × 10 ms = 5 seconds. Relays end only when their connections do, so a test must close its
  // client before the server goes out of scope.
  ~Server() {
    asio::post(DefaultRuntime().io(), [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      udp.close(ec);
    });
    for (int i = 0; i < 500 && running.load() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(running.load(), 0) << "a server task outlived its test";
  }
};

// Requires s.start() first and points the client at the TCP port, which is why the UDP tests write
// their own entry. The quotes keep a parameter such as 1024:user-key a single string. On a parse
// error it returns null, which callers have to check.
std::shared_ptr<constant::Proxy> adapterFor(const Server& s, bool udp = false) {
  RegisterShadowSocksR();
  const std::string yaml = "{type: ssr, name: r, server: 127.0.0.1, port: " + std::to_string(s.port()) +
                           ", password: " + s.password + ", cipher: " + s.cipher + ", obfs: " + s.obfs +
                           ", protocol: " + s.protocol + (s.protocolParam.empty() ? "" : ", protocol-param: '" + s.protocolParam + "'") +
                           (s.obfsParam.empty() ? "" : ", obfs-param: '" + s.obfsParam + "'") + (udp ? ", udp: true" : "") + "}";
  auto p = ParseProxy(YAML::Load(yaml));
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : nullptr;
}

struct StreamCase {
  // When not empty, it goes both into the client's entry and to the server's coder, so the two
  // sides agree on it.
  std::string name, obfs, protocol, cipher, protocolParam;
};
class SSRStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SSRStreamTest, CarriesAMebibyteThroughTheServer) {
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);
  Server s;
  s.obfs = GetParam().obfs;
  s.protocol = GetParam().protocol;
  s.cipher = GetParam().cipher;
  s.protocolParam = GetParam().protocolParam;
  s.start();
  auto a = adapterFor(s);
  ASSERT_TRUE(a);
  // Two connections: the second exercises a fresh per-connection state of the same proxy.
  for (int round = 0; round < 2; ++round) {
    auto c = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
    ASSERT_TRUE(c) << c.error().message();
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 30s);
    // The seed is 5 in the first round and 6 in the second, so bytes left over from the earlier
    // connection couldn't pass for the new ones.
    const auto data = RandomBytes(1 << 20, uint32_t(5 + round));
    auto back = EchoRoundTrip(**c, data);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(sha256(*back), sha256(data));
    (void)(*c)->Close();
  }
  // Each round must have reached the echo service through a server session of its own.
  EXPECT_EQ(s.served.load(), 2);
}

// The rows mix stream ciphers, which carry an IV, with cipher none, which leaves the IV empty on
// both sides. Two rows set a protocol parameter, and the overhead the server computes ranges from
// 0 for PlainOriginNone to 9 for the TLS rows.
INSTANTIATE_TEST_SUITE_P(
    SSR, SSRStreamTest,
    ::testing::Values(StreamCase{"PlainOriginNone", "plain", "origin", "none", ""},
                      StreamCase{"HttpSimpleSha1Aes256Cfb", "http_simple", "auth_sha1_v4", "aes-256-cfb", ""},
                      StreamCase{"HttpPostAes128Md5Chacha20", "http_post", "auth_aes128_md5", "chacha20-ietf", ""},
                      StreamCase{"RandomHeadAes128Sha1Rc4", "random_head", "auth_aes128_sha1", "rc4-md5", "1024:user-key"},
                      StreamCase{"TlsChainAAes128Ctr", "tls1.2_ticket_auth", "auth_chain_a", "aes-128-ctr", ""},
                      StreamCase{"TlsChainBNone", "tls1.2_ticket_fastauth", "auth_chain_b", "none", "77:chain-user"},
                      StreamCase{"PlainChainBChacha20", "plain", "auth_chain_b", "chacha20", ""},
                      StreamCase{"HttpSimpleChainANone", "http_simple", "auth_chain_a", "none", ""}),
    [](const auto& info) { return info.param.name; });

// With cipher "none" the protocol hands its whole buffer to the obfs in one write: 200 KiB
// written at once, before the server's hello is back, still reach the server in its framing.
TEST(SSRStreamTest, OneLargeWriteBeforeTheServersHelloWithCipherNone) {
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);
  struct Case {
    const char* protocol;
    const char* param;
  } cases[] = {{"origin", ""}, {"auth_chain_b", "77:chain-user"}};
  for (const auto& k : cases) {
    Server s;
    s.obfs = "tls1.2_ticket_auth";
    s.protocol = k.protocol;
    s.cipher = "none";
    s.protocolParam = k.param;
    s.start();
    auto a = adapterFor(s);
    ASSERT_TRUE(a);
    auto c = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
    ASSERT_TRUE(c) << c.error().message();
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 20s);
    const auto data = RandomBytes(200 * 1024, 11);
    std::promise<Result<size_t>> wrote;
    auto wf = wrote.get_future();
    // The write runs beside the read below. The echo sends data back while the client is still
    // writing, so waiting for the whole write first could fill the buffers in both directions and
    // stall. The promise carries the result to the test thread.
    asio::co_spawn(ex(), (*c)->Write(data), [&wrote](std::exception_ptr, Result<size_t> r) { wrote.set_value(r); });
    // Captures nothing: a coroutine lambda's captures live in the lambda object, whereas its
    // parameters are kept in the coroutine frame. It reads until n bytes have arrived, as one Read
    // may return fewer, and treats 0 bytes as an early end.
    auto reader = [](NetConn& conn, size_t n) -> Task<Result<std::vector<std::byte>>> {
      std::vector<std::byte> got(n);
      size_t off = 0;
      while (off < n) {
        auto r = co_await conn.Read(std::span(got).subspan(off));
        if (!r) co_return Fail(r.error());
        if (*r == 0) co_return Fail("early end");
        off += *r;
      }
      co_return got;
    };
    auto back = RunSync(ex(), reader(**c, data.size()));
    // Waits for the writer before the first ASSERT. A failing ASSERT returns at once and would
    // destroy data and the promise while the write could still be using them.
    auto w = wf.get();
    ASSERT_TRUE(w) << k.protocol << ": " << w.error().message();
    ASSERT_TRUE(back) << k.protocol << ": " << back.error().message();
    EXPECT_EQ(sha256(*back), sha256(data)) << k.protocol;
    (void)(*c)->Close();
  }
}

struct UdpCase {
  std::string name, protocol, cipher;
};
class SSRUdpTest : public ::testing::TestWithParam<UdpCase> {};

TEST_P(SSRUdpTest, RoundTripsThroughSocatEcho) {
  auto echo = outbound::testing::StartUdpEcho();
  ASSERT_NE(echo.port, 0);
  Server s;
  s.obfs = "plain";
  s.protocol = GetParam().protocol;
  s.cipher = GetParam().cipher;
  s.start();
  s.startUdp();
  RegisterShadowSocksR();
  // Names the UDP port of the server, where adapterFor would give the TCP one.
  const std::string yaml = "{type: ssr, name: r, server: 127.0.0.1, port: " + std::to_string(s.udpPort()) +
                           ", password: " + s.password + ", cipher: " + s.cipher + ", obfs: plain, protocol: " +
                           s.protocol + ", udp: true}";
  auto a = ParseProxy(YAML::Load(yaml));
  ASSERT_TRUE(a) << a.error().message();
  const lunvo::Addr to = lunvo::Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), echo.port));
  auto pc = RunSync(ex(), (*a)->ListenPacketContext(Context::Background(), dest(to.String(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().message();
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  // The datagrams share one association, so the protocol's state has to hold across them. The
  // first three are read with ReadFrom and the last with WaitReadFrom, so both ways of stripping
  // the source address are covered.
  for (size_t size : {1, 700, 1400, 5}) {
    const auto payload = RandomBytes(size, uint32_t(size));
    ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, to)));
    if (size == 5) {  // the zero-copy read, which hands over the datagram's own buffer
      auto w = RunSync(ex(), (*pc)->WaitReadFrom());
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(w->from.String(), to.String());
      const auto got = w->data.Bytes();
      ASSERT_EQ(got.size(), payload.size());
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin()));
      continue;
    }
    // Larger than the biggest payload of 1400, because ReadFrom first receives the reply with its
    // address into this buffer.
    std::array<std::byte, 4096> buf{};
    auto r = RunSync(ex(), (*pc)->ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->second.String(), to.String());
    ASSERT_EQ(r->first, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
  }
  (void)(*pc)->Close();
}

// The server answers with source type 3, which split turns down. Sending still succeeds; only the
// read reports the error, and it does so instead of returning the payload.
TEST(SSRUdpTest, ReplyFromADomainSourceIsRefused) {
  auto echo = outbound::testing::StartUdpEcho();
  ASSERT_NE(echo.port, 0);
  Server s;
  s.obfs = "plain";
  s.protocol = "auth_aes128_sha1";
  s.cipher = "none";
  s.domainReply = true;
  s.start();
  s.startUdp();
  RegisterShadowSocksR();
  const std::string yaml = "{type: ssr, name: r, server: 127.0.0.1, port: " + std::to_string(s.udpPort()) +
                           ", password: " + s.password + ", cipher: none, obfs: plain, protocol: auth_aes128_sha1, udp: true}";
  auto a = ParseProxy(YAML::Load(yaml));
  ASSERT_TRUE(a) << a.error().message();
  const lunvo::Addr to = lunvo::Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), echo.port));
  auto pc = RunSync(ex(), (*a)->ListenPacketContext(Context::Background(), dest(to.String(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().message();
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(RandomBytes(10), to)));
  std::array<std::byte, 4096> buf{};
  auto r = RunSync(ex(), (*pc)->ReadFrom(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse addr error");
  (void)(*pc)->Close();
}

// Two rows encrypt with a stream cipher and two use none, so the server's loop runs both with and
// without the unpack and pack steps.
INSTANTIATE_TEST_SUITE_P(SSR, SSRUdpTest,
                         ::testing::Values(UdpCase{"OriginNone", "origin", "none"},
                                           UdpCase{"Aes128Md5Aes256Cfb", "auth_aes128_md5", "aes-256-cfb"},
                                           UdpCase{"ChainAChacha20", "auth_chain_a", "chacha20-ietf"},
                                           UdpCase{"ChainBNone", "auth_chain_b", "none"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::adapter::outbound
