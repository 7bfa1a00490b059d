/*
 * Checks the outbound from the text of a proxy entry down to the bytes on the wire. build()
 * decodes a small YAML map and calls NewVless, so the construction tests see the same options and
 * error texts as a real configuration would give. The dial tests run against servers on the
 * loopback address: a gRPC tunnel, an HTTP/3 XHTTP listener and a packet-address relay, which
 * compare the request header with bytes written out by hand. RunSync drives the client's
 * coroutines on the default runtime while those servers work on threads or runtimes of their own,
 * so the tests can block on each step.
 */
#include "adapter/outbound/vless/vless.h"

#include <gtest/gtest.h>

#include "common/base/base64.h"
#include "common/base/testing/testing.h"
#include "common/structure/structure.h"
#include "common/utils/uuid.h"
#include "adapter/outbound/testing/roundtrip.h"
#include "common/net/read_full.h"
#include "component/h2/session.h"
#include "transport/gun/server.h"
#include "transport/xhttp/h3_testing.h"

namespace lunvo::adapter::outbound {
namespace {

// Used by build() as well as by the servers that check the header, so client and server agree on
// the user. The byte list in UuidTextIsMappedNotRejected spells out the same value and has to
// change with it.
constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

Result<std::shared_ptr<Vless>> build(const std::string& extra) {
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  VlessOption o;
  // The extra keys come first: the first of two equal keys is the one read.
  auto node = YAML::Load(fmt::format("{{{}{}}}", extra.empty() ? "" : extra + ", ", fmt::format("name: v, server: 1.2.3.4, port: 443, uuid: {}", kUuid)));
  if (auto r = decoder.Decode(node, &o); !r) return Fail(r.error());
  return NewVless(o);
}

// A URL-safe Base64 text of n zero bytes, without padding.
std::string zeroKey(size_t n) {
  // Without padding, n bytes give n * 8 / 6 characters rounded up: 32 bytes make 43 characters and
  // 31 make 42. The error texts in the table below show these lengths in place of the key.
  std::vector<std::byte> b(n);
  return EncodeBase64(b, Base64Alphabet::URL, false);
}

struct BuildCase {
  std::string name;
  std::string extra;
  std::string error;  // non-empty: construction fails with exactly this text
  // The defaults describe an entry with no UDP keys at all: XUDP on, packet address off. Rows that
  // expect an error leave these fields unused.
  bool xudp = true, packetAddr = false;
  std::string addr = "1.2.3.4:443";
};

class VlessBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(VlessBuildTest, MatchesTable) {
  const auto& c = GetParam();
  auto v = build(c.extra);
  // A row with an error text ends here, because there is no adapter whose settings could be
  // compared.
  if (!c.error.empty()) {
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(v) << v.error().message();
  // The choice of UDP encoding is checked both in the stored option and in the published proxy
  // information, as the two have to agree after the keys are resolved.
  EXPECT_EQ((*v)->Option().XUDP, c.xudp);
  EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp);
  EXPECT_EQ((*v)->Option().PacketAddr, c.packetAddr);
  EXPECT_EQ((*v)->Addr(), c.addr);
  EXPECT_EQ((*v)->Type(), constant::AdapterType::Vless);
  // A flow of 16 bytes or more is Vision (cut to its first 16 bytes); a shorter one is plain.
  const bool vision = c.extra.find("flow: xtls-rprx-vision") != std::string::npos;
  // The search also matches "xtls-rprx-vision-udp443", and the flow expected for it is still the
  // 16 characters "xtls-rprx-vision". "xtls-rprx" has 9 characters, so it must leave the addons
  // empty instead of failing.
  ASSERT_EQ((*v)->VlessClient().addons.has_value(), vision);
  if (vision) {
    EXPECT_EQ((*v)->VlessClient().addons->Flow, "xtls-rprx-vision");
  }
}

// The row name becomes the last part of the test name, so googletest needs it to be unique and
// free of spaces and dashes. Rows with an empty error text must build; the others must fail with
// exactly the text given, including its spelling.
INSTANTIATE_TEST_SUITE_P(
    Vless, VlessBuildTest,
    ::testing::Values(
        BuildCase{"DefaultUdpIsXudp", "", ""},
        BuildCase{"PacketAddrAndXudpGiveXudp", "packet-addr: true, xudp: true", ""},
        BuildCase{"PacketAddrAlone", "packet-addr: true", "", false, true},
        BuildCase{"PacketEncodingWinsOverXudp", "packet-encoding: packetaddr, xudp: true", "", false, true},
        BuildCase{"PacketEncodingPacket", "packet-encoding: packet", "", false, true},
        BuildCase{"OtherPacketEncodingIsXudp", "packet-encoding: PACKET", ""},
        BuildCase{"ShortFlowIsPlain", "flow: xtls-rprx", ""},
        BuildCase{"VisionBuilds", "flow: xtls-rprx-vision", ""},
        BuildCase{"VisionWithSuffixIsVision", "flow: xtls-rprx-vision-udp443", ""},
        BuildCase{"OtherLongFlowQuotesFirst16Bytes", "flow: xtls-rprx-direct-udp443",
                  "unsupported xtls flow type: xtls-rprx-direct"},
        BuildCase{"EncryptionNone", "encryption: none", ""},
        BuildCase{"EncryptionThreePartsIsInvalid", "encryption: mlkem768x25519plus.native.0rtt",
                  "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
        // The text holds keys and the error is logged: each key part shows as its length.
        BuildCase{"EncryptionBadMode", "encryption: mlkem768x25519plus.fast.0rtt." + zeroKey(32),
                  fmt::format("invaild vless encryption value: mlkem768x25519plus.fast.0rtt.{}", zeroKey(32).size())},
        BuildCase{"EncryptionBadKeyLength", "encryption: mlkem768x25519plus.native.1rtt." + zeroKey(31),
                  fmt::format("invaild vless encryption value: mlkem768x25519plus.native.1rtt.{}", zeroKey(31).size())},
        BuildCase{"EncryptionPaddingOnly", "encryption: mlkem768x25519plus.native.1rtt.100-111-1111",
                  "failed to use encryption: empty nfsPKeysBytes"},
        BuildCase{"EncryptionValidBuilds", "encryption: mlkem768x25519plus.xorpub.0rtt.100-111-1111." + zeroKey(1184), ""},
        BuildCase{"XhttpBuilds", "network: xhttp", ""},
        BuildCase{"XhttpStreamOneWithDownload",
                  "network: xhttp, xhttp-opts: {mode: stream-one, download-settings: {server: 5.6.7.8}}",
                  "xhttp mode \"stream-one\" cannot be used with download-settings"},
        BuildCase{"Ipv6Server", "server: '::1'", "", true, false, "[::1]:443"},
        BuildCase{"WsHeadersAreIgnored", "ws-headers: {Host: x.example}", ""}),
    [](const auto& info) { return info.param.name; });

// Text that is not a UUID is turned into 16 bytes by UUIDMap, so a password works as a user id. A
// real UUID keeps its own hex digits in order: "b831381d" becomes b8 31 38 1d.
TEST(VlessBuild, UuidTextIsMappedNotRejected) {
  auto v = build("uuid: my-password");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)->VlessClient().uuid, common::utils::UUIDMap("my-password").bytes);
  auto plain = build("");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->VlessClient().uuid, (std::array<uint8_t, 16>{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53, 0xad,
                                                                   0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11}));
}

// Looks at the settings each network derives, without opening a connection. The adapters are only
// built and asked for their TLS, WebSocket or gRPC settings.
TEST(VlessBuild, TransportSettings) {
  auto h2 = build("network: h2, tls: true, alpn: [http/1.1]");
  ASSERT_TRUE(h2);
  // No "h2-opts" were given, so the host list must have been filled in during construction.
  EXPECT_EQ((*h2)->Option().HTTP2Opts.Host, std::vector<std::string>{std::string(kH2PlaceholderHost)});
  // The same adapter answers both ways: the h2 flag replaces the configured "http/1.1", and
  // without it the configured list stays. With no "servername" the TLS host falls back to the
  // server address.
  EXPECT_EQ((*h2)->TLSSettings(true).NextProtos, std::vector<std::string>{"h2"});
  EXPECT_EQ((*h2)->TLSSettings(false).NextProtos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ((*h2)->TLSSettings(false).Host, "1.2.3.4");

  auto sni = build("tls: true, servername: s.example");
  ASSERT_TRUE(sni);
  EXPECT_EQ((*sni)->TLSSettings(false).Host, "s.example");

  // Without TLS and without a Host header: a random host and a browser agent go out.
  auto ws = build("network: ws, ws-opts: {path: /ws}");
  ASSERT_TRUE(ws);
  auto cfg = (*ws)->WebsocketSettings();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Headers.contains("Host"));
  // The host is random, so the test can only require that it is not empty.
  EXPECT_FALSE(cfg->Headers.at("Host").at(0).empty());
  ASSERT_TRUE(cfg->Headers.contains("User-Agent"));
  // A given Host stays, and with TLS it names the server.
  auto wss = build("network: ws, tls: true, reality-opts: {public-key: ''}, ws-opts: {headers: {HOST: h.example}}");
  ASSERT_TRUE(wss) << wss.error().message();
  cfg = (*wss)->WebsocketSettings();
  ASSERT_TRUE(cfg);
  // The key was written "HOST" and is found as "Host", so header names are brought to their
  // canonical form before the lookup.
  EXPECT_EQ(cfg->Headers.at("Host"), std::vector<std::string>{"h.example"});
  EXPECT_FALSE(cfg->Headers.contains("User-Agent"));
  EXPECT_EQ(cfg->TLSConfig->ServerName, "h.example");

  auto grpc = build("network: grpc");
  ASSERT_TRUE(grpc);
  ASSERT_NE((*grpc)->Gun(), nullptr);
  // The limits seen when "grpc-opts" sets none: one connection, and zero for the other two values.
  // OverGrpcTunnelSharesOneConnection relies on this default.
  EXPECT_EQ((*grpc)->Gun()->Limits(), (std::array<int, 3>{1, 0, 0}));
  EXPECT_FALSE((*grpc)->Gun()->TLS());
  // Closing has to succeed on a pool that never dialled.
  EXPECT_TRUE((*grpc)->Close());
}

// The VLESS header stores the length of a host name in one byte, so 300 cannot be expressed.
// Nothing is expected to listen on port 1; getting the length message instead of a connection
// error shows that the check comes before the dial.
TEST(VlessDial, HostLongerThan255BytesFailsBeforeDialling) {
  auto v = build("server: 127.0.0.1, port: 1");
  ASSERT_TRUE(v);
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::string(300, 'h');
  m->DstPort = 80;
  auto c = RunSync(DefaultRuntime().executor(), (*v)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "127.0.0.1:1 connect error: host name too long: 300 bytes (at most 255)");
}

// Vision over a bare TCP connection (no "tls", no "encryption") fails at the dial with the
// Vision message, and the connection it made is closed.
TEST(VlessDial, VisionWithoutTlsFailsAtTheDial) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The listening socket completes the TCP handshake by
  // itself, so the dial below can connect before accept() is called.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acc.local_endpoint().port();
  auto v = build(fmt::format("server: 127.0.0.1, port: {}, flow: xtls-rprx-vision", port));
  ASSERT_TRUE(v) << v.error().message();
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = 80;
  auto c = RunSync(DefaultRuntime().executor(), (*v)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), fmt::format("127.0.0.1:{} connect error: failed to use vision, maybe \"tls\" is not "
                                             "enable and \"encryption\" is empty",
                                             port));
  asio::ip::tcp::socket peer(io);
  // Takes the connection that the failed dial left in the listen queue. This blocks until there is
  // one, so it also relies on the dial having reached the server.
  acc.accept(peer);
  char one = 0;
  boost::system::error_code ec;
  peer.read_some(asio::buffer(&one, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the dialled connection was closed without a byte";
}

// A loopback HTTP/2 listener in clear text serving the gRPC tunnel; counts its connections.
class GunServer {
public:
  // The accept loop gets its own reference to State instead of a pointer to this object, so the
  // acceptor, mutex and session list stay alive while the coroutine is still suspended.
  explicit GunServer(component::h2::Session::Handler handler)
      : st_(std::make_shared<State>(rt_.io())), port_(st_->acc.local_endpoint().port()) {
    asio::co_spawn(rt_.io(), accept(st_, std::move(handler)), asio::detached);
  }
  // The flag and the loop over the sessions share one lock. A session accepted earlier is in the
  // list and gets closed here; one accepted later finds stopped set and is closed by accept(). The
  // acceptor is closed through its own executor, because the accept coroutine uses it there.
  ~GunServer() {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
    asio::post(st_->acc.get_executor(), [st = st_] {
      boost::system::error_code ec;
      st->acc.close(ec);
    });
    for (auto& s : st_->sessions) s->Close();
  }
  uint16_t port() const { return port_; }
  size_t sessions() const {
    std::lock_guard lk(st_->mu);
    return st_->sessions.size();
  }

private:
  struct State {
    explicit State(asio::io_context& io) : acc(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
    asio::ip::tcp::acceptor acc;
    mutable std::mutex mu;
    bool stopped = false;                                             // guarded by mu
    std::vector<std::shared_ptr<component::h2::Session>> sessions;  // guarded by mu
  };
  static Task<void> accept(std::shared_ptr<State> st, component::h2::Session::Handler handler) {
    for (;;) {
      auto [ec, sock] = co_await st->acc.async_accept(use_result);
      if (ec) co_return;
      auto s = component::h2::Session::Server(std::make_unique<TcpConn>(std::move(sock)), handler);
      // Locked only after the await has finished, and released at the end of each round, so the
      // mutex is never held while the coroutine is suspended.
      std::lock_guard lk(st->mu);
      if (st->stopped) s->Close();
      else st->sessions.push_back(s);
    }
  }
  // Declared first because State builds its acceptor on this runtime's io_context. Members are
  // destroyed in reverse order, so the runtime also goes last.
  Runtime rt_{2};
  std::shared_ptr<State> st_;
  uint16_t port_;
};

// A VLESS server just big enough for the test: checks the request header (version 0, the
// user, no addons, TCP to 127.0.0.1:7), answers, then echoes.
Task<void> vlessEcho(NetConnPtr c) {
  // The sum follows the header: version, user id, addons length, command, port, address type and
  // IPv4 address, 26 bytes in all. The first 17 are the version and the user; the 9 after them are
  // compared with the list below.
  std::array<std::byte, 1 + 16 + 1 + 1 + 2 + 1 + 4> head{};
  if (!co_await common::net::ReadFull(*c, head)) co_return;
  std::array<uint8_t, 16> uuid{};
  std::memcpy(uuid.data(), head.data() + 1, 16);
  // addons length 0, command 1, port 7, address type 1, 127.0.0.1
  const std::array<uint8_t, 9> want{0, 1, 0, 7, 1, 127, 0, 0, 1};
  // A wrong header ends the coroutine without a reply, so the client's echo fails instead of
  // passing with a malformed request.
  if (head[0] != std::byte{0} || uuid != common::utils::UUIDMap(kUuid).bytes ||
      std::memcmp(head.data() + 17, want.data(), want.size()) != 0) {
    co_return;
  }
  // The response header is two zero bytes, version 0 and an addons length of 0. It has to go out
  // before any echoed data, because the client takes it off the front of the stream.
  const std::array<std::byte, 2> resp{};
  if (!co_await c->Write(resp)) co_return;
  std::vector<std::byte> buf(16384);
  for (;;) {
    // A failed read and a read of zero bytes both end the echo. Only the n bytes just read are
    // written back, not the whole 16384-byte buffer.
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) co_return;
    if (!co_await c->Write(std::span(buf).first(*n))) co_return;
  }
}

TEST(VlessDial, OverGrpcTunnelSharesOneConnection) {
  GunServer server(transport::gun::NewServerHandler("svc", &vlessEcho));
  auto v = build(fmt::format("server: 127.0.0.1, port: {}, network: grpc, grpc-opts: {{grpc-service-name: svc}}",
                             server.port()));
  ASSERT_TRUE(v) << v.error().message();
  auto m = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(m->SetRemoteAddress("127.0.0.1:7"));
  // 1 << 20 bytes is 1 MiB, which is 64 times the echo buffer, so the data has to pass through
  // many reads and writes and still arrive in order.
  const auto data = outbound::testing::RandomBytes(1 << 20);
  // The second round is what tests sharing: with a connection per dial the server would count two
  // sessions.
  for (int i = 0; i < 2; ++i) {
    auto c = RunSync(DefaultRuntime().executor(), (*v)->DialContext(Context::Background(), m));
    ASSERT_TRUE(c) << c.error().message();
    auto got = outbound::testing::EchoRoundTrip(**c, data);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data);
  }
  EXPECT_EQ(server.sessions(), 1u) << "the pool holds one HTTP/2 connection when no limit is set";
  EXPECT_TRUE((*v)->Close());
}

// "alpn: [h3]" runs XHTTP over HTTP/3: the outbound dials QUIC through its dialer with its TLS
// settings; every tunnel of the proxy shares the one QUIC connection of the reuse manager.
TEST(VlessDial, OverXhttpHttp3CarriesOneMiB) {
  transport::xhttp::Config sc;
  sc.Path = "/x";
  transport::xhttp::h3testing::H3XhttpServer server(sc, [](NetConnPtr c) {
    // Fetched before the spawn, because c is moved into the coroutine within that same call and
    // must not be read there.
    auto exec = c->GetExecutor();
    asio::co_spawn(exec, vlessEcho(std::move(c)), asio::detached);
  });
  // The server has a certificate for a test only, so verification is turned off here. The path
  // must equal sc.Path, and "max-connections" of 1 makes the second dial reuse the first QUIC
  // connection.
  auto v = build(fmt::format("server: 127.0.0.1, port: {}, network: xhttp, tls: true, alpn: [h3], "
                             "servername: localhost, skip-cert-verify: true, "
                             "xhttp-opts: {{path: /x, reuse-settings: {{max-connections: '1'}}}}",
                             server.addr.Port()));
  ASSERT_TRUE(v) << v.error().message();
  auto m = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(m->SetRemoteAddress("127.0.0.1:7"));
  const auto data = outbound::testing::RandomBytes(1 << 20);
  for (int i = 0; i < 2; ++i) {
    auto c = RunSync(DefaultRuntime().executor(), (*v)->DialContext(Context::Background(), m));
    ASSERT_TRUE(c) << c.error().message();
    auto got = outbound::testing::EchoRoundTrip(**c, data);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data);
    (void)(*c)->Close();
  }
  // Two dials must show up as two tunnels but as one session; a count of 2 sessions would mean
  // that the reuse limit was not applied.
  EXPECT_EQ(server.conns->load(), 2);
  EXPECT_EQ(server.Sessions(), 1u);
  EXPECT_TRUE((*v)->Close());
}

}  // namespace
}  // namespace lunvo::adapter::outbound

namespace lunvo::adapter::outbound {
namespace {

// A VLESS server for the packet-address encoding, written from the wire format: it expects a
// UDP request to the reserved name on port 443, then takes length-prefixed datagrams that
// start with their IPv4 destination, relays each to that destination over a real UDP socket
// and answers with the reply prefixed by its source.
class PacketAddrServer {
public:
  // The thread starts in the constructor body, after every member has been initialised, because
  // serve() uses the acceptor at once.
  PacketAddrServer() : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // The join waits for serve(), which leaves its relay loop when the client's stream ends. The
  // packet connection must therefore be closed or destroyed before this object; in the test it is
  // declared later, so that also holds on an early return.
  ~PacketAddrServer() {
    boost::system::error_code ec;
    acc_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  std::string error;  // what the server found wrong, read after the test's exchange

private:
  void serve() {
    boost::system::error_code ec;
    auto s = acc_.accept(ec);
    if (ec) return;
    // 48 bytes: the fixed fields, one byte of name length and the 25 characters of the reserved
    // name. The 25 must stay equal to name.size(), or the read takes too few bytes or waits for
    // too many.
    std::vector<uint8_t> head(1 + 16 + 1 + 1 + 2 + 1 + 1 + 25);
    asio::read(s, asio::buffer(head), ec);
    const std::string name = "sp.packet-addr.v2fly.arpa";
    std::vector<uint8_t> want{0};
    const auto uuid = common::utils::UUIDMap(kUuid).bytes;
    want.insert(want.end(), uuid.begin(), uuid.end());
    // In order: no addons, command 2 for UDP, port 443 as 0x01 0xBB, address type 2 for a domain
    // name, and the length of that name.
    want.insert(want.end(), {0, 2, 0x01, 0xBB, 2, uint8_t(name.size())});
    want.insert(want.end(), name.begin(), name.end());
    if (ec || head != want) {
      error = "unexpected request header";
      return;
    }
    asio::write(s, asio::buffer(std::array<uint8_t, 2>{0, 0}), ec);
    asio::ip::udp::socket u(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    for (;;) {
      std::array<uint8_t, 2> l{};
      asio::read(s, asio::buffer(l), ec);
      if (ec) return;
      // The length is big-endian and counts the address as well as the payload. The 1400-byte
      // message arrives with the length bytes 0x05 0x7F: 5 * 256 + 127 = 1407, which is 1400 plus
      // 7.
      std::vector<uint8_t> d((l[0] << 8) | l[1]);
      asio::read(s, asio::buffer(d), ec);
      // The 7 bytes are the address type, four IPv4 bytes and two port bytes. The size is tested
      // before d[0] is read, so an empty datagram is refused without touching the vector.
      if (ec || d.size() < 7 || d[0] != 1) {
        error = "datagram without an IPv4 address";
        return;
      }
      const asio::ip::udp::endpoint to(asio::ip::address_v4({d[1], d[2], d[3], d[4]}), uint16_t((d[5] << 8) | d[6]));
      u.send_to(asio::buffer(d.data() + 7, d.size() - 7), to);
      std::vector<uint8_t> reply(65535);
      asio::ip::udp::endpoint from;
      // Waits for the answer before it reads the next datagram from the stream, so this relay
      // handles one exchange at a time and suits only a destination that replies to each datagram.
      const size_t n = u.receive_from(asio::buffer(reply), from);
      const auto ip = from.address().to_v4().to_bytes();
      // The address comes from the socket the reply really arrived from, not from the request, so
      // the client's source address is put to a real test. The casts keep the low byte: n = 14
      // gives 0 and 21.
      std::vector<uint8_t> out{uint8_t((n + 7) >> 8), uint8_t(n + 7), 1, ip[0], ip[1], ip[2], ip[3],
                               uint8_t(from.port() >> 8), uint8_t(from.port())};
      out.insert(out.end(), reply.begin(), reply.begin() + std::ptrdiff_t(n));
      asio::write(s, asio::buffer(out), ec);
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  std::thread thread_;
};

TEST(VlessUdp, PacketAddressEncodingThroughReferenceServer) {
  auto echo = outbound::testing::StartUdpEcho();
  // Without a UDP echo on this machine there is no destination to relay to, so the test is skipped
  // and not failed.
  if (echo.port == 0) GTEST_SKIP() << "no UDP echo";
  PacketAddrServer server;
  // Both encodings are asked for, and "packet-encoding" must win. With XUDP the header would not
  // match and the server would record an error.
  auto v = build(fmt::format("server: 127.0.0.1, port: {}, packet-encoding: packetaddr, xudp: true", server.port()));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE((*v)->Option().XUDP);
  auto m = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(m->SetRemoteAddress("127.0.0.1:" + std::to_string(echo.port)));
  m->NetWork = constant::NetWork::UDP;
  auto ex = DefaultRuntime().executor();
  auto pc = RunSync(ex, (*v)->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().message();
  (void)(*pc)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  const Addr to = *m->UDPAddr();
  // A short datagram and one of 1400 bytes, whose framed length of 1407 needs both length bytes.
  // Each write is followed by its read, as the server's one-at-a-time relay requires.
  for (std::string msg : {std::string("first datagram"), std::string(1400, 'p')}) {
    auto w = RunSync(ex, (*pc)->WriteTo(common::base::testing::bytes(msg), to));
    ASSERT_TRUE(w) << w.error().message();
    std::vector<std::byte> buf(4096);
    auto r = RunSync(ex, (*pc)->ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().message() << " / server: " << server.error;
    EXPECT_EQ(common::base::testing::text(std::span(buf).first(r->first)), msg);
    EXPECT_EQ(r->second.String(), to.String()) << "the source is the address the datagram carried";
  }
  (void)(*pc)->Close();
  EXPECT_EQ(server.error, "");
}

}  // namespace
}  // namespace lunvo::adapter::outbound
