// Trojan and VLESS framing against real servers on loopback (v2ray over plain TCP, Debian's
// trojan over TLS): 1 MiB through the server to a socat echo, checked by SHA-256, and UDP
// datagrams to a socat UDP echo.

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "testing/peers.h"
#include "component/tls/tls_testing.h"
#include "transport/trojan/trojan.h"
#include "transport/tls/tls.h"
#include "transport/vless/vless.h"

namespace lunvo::transport {
namespace {

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kPassword = "trojan-password";

// Starts the echoes and v2ray once for the whole suite and shares them through statics, while each
// test has its own Runtime and connections. A port of 0 means a server is unavailable and makes
// SetUp skip.
class FramingAgainstPeers : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    echo_ = new lunvo::testing::SocatTcpEcho(lunvo::testing::SocatTcpEcho::Start());
    uecho_ = new lunvo::testing::UdpEcho(lunvo::testing::UdpEcho::Start());
    if (!lunvo::testing::HaveProgram("v2ray")) return;
    // The process id keeps the directories of parallel runs apart.
    dir_ = new std::string((std::filesystem::temp_directory_path() / ("v2ray-fr-" + std::to_string(::getpid()))).string());
    std::filesystem::create_directories(*dir_);
    vless_ = lunvo::testing::FreePort(false);
    trojan_ = lunvo::testing::FreePort(false);
    // Doubled braces are fmt's escape for a literal one. The four single pairs take the VLESS
    // port, the user id, the Trojan port and the password, in that order.
    const std::string cfg = fmt::format(
        R"({{"log":{{"loglevel":"none"}},"inbounds":[)"
        R"({{"listen":"127.0.0.1","port":{},"protocol":"vless","settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}}}},)"
        R"({{"listen":"127.0.0.1","port":{},"protocol":"trojan","settings":{{"clients":[{{"password":"{}"}}]}}}}],)"
        R"("outbounds":[{{"protocol":"freedom"}}]}})",
        vless_, kUuid, trojan_, kPassword);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // v2ray reads it.
    std::ofstream(*dir_ + "/config.json") << cfg;
    // `timeout` ends v2ray after 120 s even if this process dies before the teardown.
    proc_ = new lunvo::testing::Process({"timeout", "120", "v2ray", "-config", *dir_ + "/config.json"});
    // One missing inbound clears both ports, so SetUp need only look at vless_.
    if (!lunvo::testing::WaitTcp(vless_) || !lunvo::testing::WaitTcp(trojan_)) vless_ = trojan_ = 0;
  }
  static void TearDownTestSuite() {
    // v2ray goes before its configuration directory. Without v2ray, proc_ and dir_ are still null:
    // delete accepts that, but the dereference of dir_ needs its check.
    delete proc_;
    delete echo_;
    delete uecho_;
    if (dir_) std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    if (vless_ == 0 || echo_->port == 0) GTEST_SKIP() << "v2ray or socat could not be started";
  }
  // Sets a 60 s deadline before any framing wraps the connection, so a silent server ends in an
  // error instead of a hang.
  NetConnPtr dial(uint16_t port) {
    asio::ip::tcp::socket s(rt.io());
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec);
    NetConnPtr c = std::make_unique<TcpConn>(std::move(s));
    (void)c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    return c;
  }
  // Writes from a second thread while this one reads. The echo returns data as it arrives, so
  // sending the whole MiB first could fill the buffers along the way and stall both directions.
  void roundTrip(NetConn& conn) {
    std::vector<std::byte> data(1 << 20);
    // Gives 0, 60, 120, 181 for i = 0 to 3, so lost or swapped pieces show in the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte((i * 40503u) >> 7);
    auto writer = std::async(std::launch::async, [&] {
      // Captures nothing: conn and data come as arguments, which the coroutine's frame keeps,
      // whereas captures would live in the lambda object.
      return RunSync(rt.executor(), [](NetConn& c, std::span<const std::byte> d) -> Task<Result<void>> {
        // 1048576 bytes make 34 writes of 30000 and a last one of 28576.
        for (size_t at = 0; at < d.size(); at += 30000) {
          auto w = co_await c.Write(d.subspan(at, std::min<size_t>(30000, d.size() - at)));
          if (!w) co_return std::unexpected(w.error());
        }
        co_return Result<void>{};
      }(conn, data));
    });
    std::vector<std::byte> got(data.size());
    auto r = RunSync(rt.executor(), common::net::ReadFull(conn, got));
    // On an early return the future's destructor still waits for the writer, and data, declared
    // before it, outlives it.
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(writer.get());
    std::array<unsigned char, 32> a{}, b{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), a.data());
    SHA256(reinterpret_cast<const unsigned char*>(got.data()), got.size(), b.data());
    EXPECT_EQ(a, b);
  }
  Runtime rt{4};
  static inline lunvo::testing::SocatTcpEcho* echo_ = nullptr;
  static inline lunvo::testing::UdpEcho* uecho_ = nullptr;
  static inline lunvo::testing::Process* proc_ = nullptr;
  static inline std::string* dir_ = nullptr;
  static inline uint16_t vless_ = 0, trojan_ = 0;
};

vless::Client vlessClient() {
  vless::Client c;
  std::string hex;
  for (char ch : kUuid) if (ch != '-') hex += ch;
  // The 36 characters less four dashes leave 32 hex digits, two to a byte: "b8" gives uuid[0] =
  // 184, "31" gives uuid[1] = 49.
  for (size_t i = 0; i < 16; ++i) c.uuid[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return c;
}

TEST_F(FramingAgainstPeers, VlessTcp) {
  auto dst = vless::DstAddrOf(Addr::Socks("127.0.0.1", echo_->port), false);
  ASSERT_TRUE(dst);
  auto conn = vless::NewConn(dial(vless_), vlessClient(), *dst);
  ASSERT_TRUE(conn);
  roundTrip(**conn);
}

TEST_F(FramingAgainstPeers, VlessUdp) {
  const Addr to = Addr::Udp(*AddrPort::Parse("127.0.0.1:" + std::to_string(uecho_->port)));
  auto dst = vless::DstAddrOf(to, true);
  ASSERT_TRUE(dst);
  auto conn = vless::NewConn(dial(vless_), vlessClient(), *dst);
  ASSERT_TRUE(conn);
  vless::PacketConn pc(std::move(*conn), to);
  // A tiny datagram and one near the usual 1500-byte Ethernet limit; each must come back whole,
  // with its boundaries kept.
  for (std::string msg : {std::string("one"), std::string(1400, 'v')}) {
    ASSERT_TRUE(RunSync(rt.executor(), pc.WriteTo(common::base::testing::bytes(msg), to)));
    std::vector<std::byte> buf(65535);
    auto r = RunSync(rt.executor(), pc.ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(common::base::testing::text(std::span(buf).first(r->first)), msg);
    // VLESS frames carry a length but no address, so the sender reported is the `to` given to pc.
    EXPECT_EQ(r->second, to);
  }
}

TEST_F(FramingAgainstPeers, TrojanTcp) {
  auto conn = dial(trojan_);
  auto addr = trojan::SocksAddr(Addr::Socks("127.0.0.1", echo_->port));
  ASSERT_TRUE(addr);
  // The server sends no reply to the header. What follows is the raw stream to the target, so
  // roundTrip can start at once on the same connection.
  ASSERT_TRUE(RunSync(rt.executor(), trojan::WriteHeader(*conn, trojan::Key(kPassword), trojan::kCommandTCP, *addr)));
  roundTrip(*conn);
}

TEST_F(FramingAgainstPeers, TrojanUdp) {
  auto conn = dial(trojan_);
  const Addr to = Addr::Udp(*AddrPort::Parse("127.0.0.1:" + std::to_string(uecho_->port)));
  auto addr = trojan::SocksAddr(to);
  // The header must go out before pc takes the connection over, as the datagram frames follow it
  // on the same stream.
  ASSERT_TRUE(RunSync(rt.executor(), trojan::WriteHeader(*conn, trojan::Key(kPassword), trojan::kCommandUDP, *addr)));
  trojan::PacketConn pc(std::move(conn));
  for (std::string msg : {std::string("datagram"), std::string(1200, 't')}) {
    ASSERT_TRUE(RunSync(rt.executor(), pc.WriteTo(common::base::testing::bytes(msg), to)));
    std::vector<std::byte> buf(65535);
    auto r = RunSync(rt.executor(), pc.ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(common::base::testing::text(std::span(buf).first(r->first)), msg);
    // Each Trojan frame names its address, so this port was read from the server's reply.
    EXPECT_EQ(r->second.Port(), uecho_->port);
  }
}

// The trojan server of Debian, over TLS, forwarding to the socat echo.
TEST_F(FramingAgainstPeers, TrojanOverTlsAgainstTrojanServer) {
  if (!lunvo::testing::HaveProgram("trojan")) GTEST_SKIP() << "no trojan server";
  // Declared before the server process, so the files outlive it.
  component::tls::tlstest::TempDir dir;
  auto cert = component::tls::tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {}});
  const uint16_t port = lunvo::testing::FreePort(false);
  // remote_addr is where trojan sends a stream whose header it rejects. It is the same echo, but
  // such a stream would come back with the header in front and fail the digest check.
  const std::string cfg = fmt::format(
      R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1","remote_port":{},)"
      R"("password":["{}"],"log_level":5,"ssl":{{"cert":"{}","key":"{}"}}}})",
      port, echo_->port, kPassword, dir.Write("cert.pem", cert.cert_pem), dir.Write("key.pem", cert.key_pem));
  lunvo::testing::Process server({"timeout", "120", "trojan", "-c", dir.Write("config.json", cfg)});
  if (!server.Running() || !lunvo::testing::WaitTcp(port)) GTEST_SKIP() << "trojan server did not start";
  tls::TLSConfig tc;
  tc.Host = "localhost";
  // The certificate was issued just now by a root the engine does not know.
  tc.SkipCertVerify = true;
  // The context has no end of its own; the deadline set by dial bounds the handshake.
  auto conn = RunSync(rt.executor(), tls::StreamTLSConn(Context::Background(), dial(port), tc));
  ASSERT_TRUE(conn) << conn.error().message();
  auto addr = trojan::SocksAddr(Addr::Socks("127.0.0.1", echo_->port));
  ASSERT_TRUE(RunSync(rt.executor(), trojan::WriteHeader(**conn, trojan::Key(kPassword), trojan::kCommandTCP, *addr)));
  roundTrip(**conn);
}

}  // namespace
}  // namespace lunvo::transport
