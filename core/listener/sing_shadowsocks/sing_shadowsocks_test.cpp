/*
 * Runs real Shadowsocks servers on loopback ports and drives them with Debian's clients, with the
 * project's own outbound adapter and with raw sockets. Tests that need a full path send through
 * the default tunnel, with a ScopedDirect held for the test, to an echo or nginx; tests about the
 * hand-off use a RecordingTunnel, which keeps the metadata and dials nothing. The helpers at the
 * top build records, destinations and digests for both kinds. The default tunnel, its NAT table,
 * the log level and the descriptor limit belong to the whole process, so a test that changes one
 * of them puts it back at its end.
 */
#include "listener/sing_shadowsocks/sing_shadowsocks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "adapter/outbound/shadowsocks/shadowsocks.h"
#include "adapter/outbound/testing/roundtrip.h"
#include "common/base/testing/testing.h"
#include "component/tls/tls_testing.h"
#include "component/nat/nat.h"
#include "listener/manager/manager.h"
#include "listener/testing/handshake_deadline.h"
#include "listener/testing/listener_testing.h"
#include "log/log.h"
#include "testing/bench_io.h"
#include "testing/log_capture.h"
#include "testing/peers.h"
#include "testing/sanitized.h"
#include "transport/shadowsocks/core/cipher.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::sing_shadowsocks {
namespace {

using namespace std::chrono_literals;
using adapter::outbound::testing::EchoRoundTrip;
using adapter::outbound::testing::RandomBytes;

// RunSync takes this executor to run a coroutine to its result, so the test bodies can stay plain
// blocking code.
asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// A bad address is reported with EXPECT, not ASSERT, because the ASSERT macros can stand only in
// functions that return void. The test is then marked failed but goes on with the metadata as it
// is.
constant::MetadataPtr dest(const std::string& address, constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(address));
  m->NetWork = net;
  return m;
}

// Lower-case hex, high half of the byte first: 0x0b becomes "0b". EVP_Digest sets n to 32 for
// SHA-256, so the result has 64 characters.
std::string sha256(std::string_view b) {
  unsigned char out[32];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), out, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

// Port 0 lets the kernel pick a port; the caller then has to read it from AddrList, as the replay
// test does. With udp left at true the server opens a UDP socket beside the TCP listener.
config::ShadowsocksServer record(const std::string& cipher, const std::string& password, uint16_t port,
                                 bool udp = true) {
  config::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:" + std::to_string(port);
  r.Cipher = cipher;
  r.Password = password;
  r.Udp = udp;
  return r;
}

// nginx with a 1 MiB file of random bytes at /big.bin; its SHA-256 in digest.
struct BigNginx {
  lunvo::testing::Nginx nginx;
  std::string digest;
  static BigNginx Start() {
    BigNginx b{lunvo::testing::Nginx::StartWith("location / { root www; }"), ""};
    // An nginx that did not start leaves port 0 and an empty digest. Callers assert on the port
    // before they use url().
    if (b.nginx.port == 0) return b;
    const auto data = RandomBytes(1 << 20, 11);
    std::string s(reinterpret_cast<const char*>(data.data()), data.size());
    std::filesystem::create_directories(b.nginx.prefix + "/www");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete before a client can ask for it. The digest is taken from the bytes in
    // memory, not from the file.
    std::ofstream(b.nginx.prefix + "/www/big.bin", std::ios::binary) << s;
    b.digest = sha256(s);
    return b;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(nginx.port) + "/big.bin"; }
};

// A datagram to 127.0.0.1:port and its answer, a few bounded tries; empty when none came.
std::string udpExchange(uint16_t port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // One second for an answer; with five tries the whole exchange gives up after about five
  // seconds.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // UDP may lose a datagram, or the relay may not be ready for the first one, so the same payload
  // is sent again until something comes back.
  for (int i = 0; i < 5 && got.empty(); ++i) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A time-out gives -1 and leaves got empty, which starts the next try. An empty datagram
    // counts as no answer too.
    if (n > 0) got.assign(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

// ---- Debian's ss-local (with obfs-local) against our server ----

struct LocalCase {
  std::string name;
  std::string method;
  // Empty means no plug-in on either side, and the datagram half of the test runs as well.
  std::string obfs;  // "", "http" or "tls"
};

class SsLocalTest : public ::testing::TestWithParam<LocalCase> {};

// ss-local → our server → nginx: 1 MiB, its SHA-256 checked; then a datagram through ss-tunnel's
// UDP relay to a socat echo.
TEST_P(SsLocalTest, FetchesThroughOurServer) {
  const auto& c = GetParam();
  // obfs-local is required just for the cases that load it, so the plain ones still run on a
  // machine without it.
  if (!lunvo::testing::HaveProgram("ss-local") || (!c.obfs.empty() && !lunvo::testing::HaveProgram("obfs-local")))
    GTEST_SKIP() << "ss-local or obfs-local is missing";
  listener::testing::ScopedDirect direct;
  auto web = BigNginx::Start();
  ASSERT_NE(web.nginx.port, 0);
  const uint16_t port = lunvo::testing::FreePort(true);
  auto r = record(c.method, "interop-password", port);
  if (!c.obfs.empty()) r.SimpleObfs = {true, c.obfs};
  auto server = New(r, *tunnel::DefaultTunnel(), {});
  ASSERT_TRUE(server) << server.error().message();

  const uint16_t local = lunvo::testing::FreePort(false);
  // "timeout 120" ends the client by itself if the test process dies or hangs before it can stop
  // it.
  std::vector<std::string> argv = {"timeout", "120", "ss-local", "-s", "127.0.0.1", "-p", std::to_string(port),
                                   "-l", std::to_string(local), "-b", "127.0.0.1", "-k", "interop-password",
                                   "-m", c.method};
  if (!c.obfs.empty()) {
    argv.insert(argv.end(), {"--plugin", "obfs-local", "--plugin-opts", "obfs=" + c.obfs + ";obfs-host=www.example.org"});
  }
  lunvo::testing::Process client(argv);
  ASSERT_TRUE(lunvo::testing::WaitTcp(local));
  auto got = listener::testing::Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(local), web.url()});
  ASSERT_EQ(got.exitCode, 0);
  // The size is checked apart from the digest, so a failure shows whether the body was cut short
  // or altered.
  EXPECT_EQ(got.out.size(), size_t(1) << 20);
  EXPECT_EQ(sha256(got.out), web.digest);

  if (!c.obfs.empty()) return;  // obfs carries TCP only
  auto echo = adapter::outbound::testing::StartUdpEcho();
  ASSERT_NE(echo.port, 0);
  const uint16_t tunnelPort = lunvo::testing::FreePort(true);
  // With -U ss-tunnel relays UDP alone, so it has no TCP port that WaitTcp could probe. The test
  // looks for its UDP socket in the output of "ss" instead.
  lunvo::testing::Process tunnel({"timeout", "120", "ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                                  std::to_string(tunnelPort), "-b", "127.0.0.1", "-k", "interop-password", "-m",
                                  c.method, "-U", "-L", "127.0.0.1:" + std::to_string(echo.port)});
  const std::string bound = "ss -uln | grep -q '127.0.0.1:" + std::to_string(tunnelPort) + " '";
  ASSERT_TRUE(common::base::testing::Eventually([&] { return std::system(bound.c_str()) == 0; })) << "ss-tunnel did not bind";
  EXPECT_EQ(udpExchange(tunnelPort, "datagram through ss-tunnel"), "datagram through ss-tunnel");
  (void)(*server)->Close();
}

// The names become part of the test names, where GoogleTest allows letters, digits and underscores
// alone; that is why the method names are not used as they are.
INSTANTIATE_TEST_SUITE_P(SingShadowsocks, SsLocalTest,
                         ::testing::Values(LocalCase{"Aes128Gcm", "aes-128-gcm", ""},
                                           LocalCase{"Aes256Gcm", "aes-256-gcm", ""},
                                           LocalCase{"Chacha20IetfPoly1305", "chacha20-ietf-poly1305", ""},
                                           LocalCase{"Aes256GcmObfsHttp", "aes-256-gcm", "http"},
                                           LocalCase{"Aes256GcmObfsTls", "aes-256-gcm", "tls"},
                                           LocalCase{"Chacha20ObfsTls", "chacha20-ietf-poly1305", "tls"}),
                         [](const auto& info) { return info.param.name; });

// ---- our own client against our server, every method ----

struct OwnCase {
  std::string name;
  std::string method;
  // The two passwords differ in the multi-user cases: the server's lists the identity key and all
  // user keys, the client's has the identity key and its own user key.
  std::string serverPassword;
  std::string clientPassword;
  std::string obfs;  // simple-obfs on both sides
};

class OwnClientTest : public ::testing::TestWithParam<OwnCase> {};

// One server carries both halves. First 300000 bytes go through a TCP stream to the echo and must
// come back unchanged, then, without obfs, a datagram takes the same route over UDP.
TEST_P(OwnClientTest, StreamAndDatagramRoundTrip) {
  const auto& c = GetParam();
  listener::testing::ScopedDirect direct;
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(echo.port, 0);
  const uint16_t port = lunvo::testing::FreePort(true);
  auto r = record(c.method, c.serverPassword, port);
  if (!c.obfs.empty()) r.SimpleObfs = {true, c.obfs};
  auto server = New(r, *tunnel::DefaultTunnel(), {});
  ASSERT_TRUE(server) << server.error().message();

  adapter::outbound::ShadowSocksOption o;
  o.Name = "own";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = c.method;
  o.Password = c.clientPassword;
  o.UDP = true;
  // The server's SimpleObfs and the client's plug-in are set from the same case field, so the two
  // modes cannot drift apart.
  if (!c.obfs.empty()) {
    o.Plugin = "obfs";
    o.PluginOpts = YAML::Load("{mode: " + c.obfs + ", host: www.example.org}");
  }
  auto a = adapter::outbound::NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().message();
  auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
  ASSERT_TRUE(conn) << conn.error().message();
  // Large enough to need many chunks: an AEAD chunk carries at most 16383 bytes, so 300000 bytes
  // take at least 19 of them, and the nonce has to advance correctly on both sides for each.
  const auto data = RandomBytes(300000, 3);
  auto back = EchoRoundTrip(**conn, data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);
  (void)(*conn)->Close();

  // The obfs cases end with the stream, because simple-obfs has no form for datagrams.
  if (!c.obfs.empty()) return;
  auto uecho = adapter::outbound::testing::StartUdpEcho();
  ASSERT_NE(uecho.port, 0);
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), uecho.port));
  auto pc = RunSync(ex(), (*a)->ListenPacketContext(Context::Background(), dest(to.String(), constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().message();
  // 1200 bytes stay below the usual 1500-byte MTU with the cipher's overhead added, so no
  // fragmentation comes into play.
  const auto payload = RandomBytes(1200, 9);
  std::array<std::byte, 4096> buf{};
  bool ok = false;
  // Up to five tries of one second each. The payload is the same every time, so a late answer to
  // an earlier try is as good as one to the current try.
  for (int i = 0; i < 5 && !ok; ++i) {
    ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, to)));
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    auto got = RunSync(ex(), (*pc)->ReadFrom(buf));
    if (!got) continue;
    // The source reported to the client has to be the echo's address, not the Shadowsocks
    // server's, since the reply carries its origin inside.
    EXPECT_EQ(got->second.String(), to.String());
    // The length is compared first. std::equal then reads 1200 bytes of buf, which has room for
    // 4096.
    ok = got->first == payload.size() && std::equal(payload.begin(), payload.end(), buf.begin());
  }
  EXPECT_TRUE(ok);
  (void)(*pc)->Close();
  (void)(*server)->Close();
}

const std::string k16 = "AAECAwQFBgcICQoLDA0ODw==";                        // 16 bytes
const std::string k32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";    // 32 bytes
// Keys of single users. A server's password is k16 followed by them, as k16:u16a:u16b, and a
// client's is k16 and its own key, as k16:u16b. The refusal tests also use them as keys the server
// does not know.
const std::string u16a = "EBESExQVFhcYGRobHB0eHw==";
const std::string u16b = "ICEiIyQlJicoKSorLC0uLw==";

// The two multi-user cases share one server password and differ in the client's key, so a user is
// matched at the first and at the last place of the list. A key's length has to fit its method:
// k16 goes with the AES-128 methods, k32 with AES-256 and ChaCha20.
INSTANTIATE_TEST_SUITE_P(
    SingShadowsocks, OwnClientTest,
    ::testing::Values(OwnCase{"None", "none", "pw", "pw", ""},
                      OwnCase{"Aes128Gcm", "aes-128-gcm", "pw", "pw", ""},
                      OwnCase{"Aes192Gcm", "aes-192-gcm", "pw", "pw", ""},
                      OwnCase{"Aes256Gcm", "aes-256-gcm", "pw", "pw", ""},
                      OwnCase{"Aes128Ccm", "aes-128-ccm", "pw", "pw", ""},
                      OwnCase{"Chacha20IetfPoly1305", "chacha20-ietf-poly1305", "pw", "pw", ""},
                      OwnCase{"XChacha20IetfPoly1305", "xchacha20-ietf-poly1305", "pw", "pw", ""},
                      OwnCase{"Chacha8IetfPoly1305", "chacha8-ietf-poly1305", "pw", "pw", ""},
                      OwnCase{"ClassicAes256Cfb", "aes-256-cfb", "pw", "pw", ""},
                      OwnCase{"ClassicChacha20Ietf", "chacha20-ietf", "pw", "pw", ""},
                      OwnCase{"ClassicRc4Md5", "rc4-md5", "pw", "pw", ""},
                      OwnCase{"ObfsHttp", "aes-128-gcm", "pw", "pw", "http"},
                      OwnCase{"ObfsTls", "chacha20-ietf-poly1305", "pw", "pw", "tls"},
                      OwnCase{"ClassicObfsTls", "aes-256-cfb", "pw", "pw", "tls"},
                      OwnCase{"Ss2022Aes128Gcm", "2022-blake3-aes-128-gcm", k16, k16, ""},
                      OwnCase{"Ss2022Aes256Gcm", "2022-blake3-aes-256-gcm", k32, k32, ""},
                      OwnCase{"Ss2022Chacha20", "2022-blake3-chacha20-poly1305", k32, k32, ""},
                      OwnCase{"Ss2022Aes128Ccm", "2022-blake3-aes-128-ccm", k16, k16, ""},
                      OwnCase{"Ss2022MultiUserFirst", "2022-blake3-aes-128-gcm", k16 + ":" + u16a + ":" + u16b,
                              k16 + ":" + u16a, ""},
                      OwnCase{"Ss2022MultiUserSecond", "2022-blake3-aes-128-gcm", k16 + ":" + u16a + ":" + u16b,
                              k16 + ":" + u16b, ""},
                      OwnCase{"Ss2022ObfsHttp", "2022-blake3-aes-256-gcm", k32, k32, "http"}),
    [](const auto& info) { return info.param.name; });

// ---- the bound on a client's UDP sessions ----

// The sockets this process holds.
size_t openSockets() {
  // Counts by the link target, which reads "socket:[number]" for a socket. The descriptor that the
  // directory iteration itself holds points at a directory and is therefore not counted.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between the listing and the read of its link. The error code form
    // skips such an entry, where the other form would throw.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// A client sending from a new source port each time gets a NAT entry, and an outbound socket,
// per port: past its bound the oldest go with their sockets, the newest still carry datagrams,
// and another client's entry made before the flood stays.
TEST(SingShadowsocksUdp, EntriesOfOneClientAreBounded) {
  listener::testing::ScopedDirect direct;
  auto echo = adapter::outbound::testing::StartUdpEcho();
  ASSERT_NE(echo.port, 0);
  const uint16_t port = lunvo::testing::FreePort(true);
  auto server = New(record("none", "pw", port), *tunnel::DefaultTunnel(), {});
  ASSERT_TRUE(server) << server.error().message();
  // A cast to a reference throws std::bad_cast if the tunnel had another table type, so the test
  // stops here rather than run on a wrong object.
  auto& table = dynamic_cast<component::nat::Table&>(tunnel::DefaultTunnel()->NatTable());
  // The table belongs to the process-wide tunnel, so the limits are kept here and set again at the
  // end for the tests that follow.
  const auto saved = table.Limits();
  // The test makes 11 entries at most, far below the total of 100, so an eviction can come from
  // the per-client bound alone.
  table.SetLimits({.perClient = 4, .total = 100});
  // A client socket on a loopback address; its datagrams ask for the echo.
  auto clientSocket = [](const char* ip) {
    // The port in the address stays 0, so bind picks a free one and each socket appears to the
    // server as a new source of the same client IP.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // 100 ms per answer; with the 50 attempts in exchange, a socket is given about five seconds
    // before it counts as dead.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  // One datagram ("none" method: the SOCKS address of the echo, then the payload), answered.
  auto exchange = [&](int fd) {
    // Address type 1 (IPv4), four address bytes, the port high byte first, then two bytes of
    // payload: 1 + 4 + 2 + 2 = 9 bytes. Port 5353, for example, is sent as 20 and 233.
    const uint8_t dgram[] = {1, 127, 0, 0, 1, uint8_t(echo.port >> 8), uint8_t(echo.port), 'h', 'i'};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (int attempt = 0; attempt < 50; ++attempt) {
      ::sendto(fd, dgram, sizeof dgram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      uint8_t back[64];
      // The answer has the echo's address in the same IPv4 form before the payload, so a good one
      // is again 9 bytes long. The length is what this check compares.
      if (::recv(fd, back, sizeof back, 0) == ssize_t(sizeof dgram)) return true;
    }
    return false;
  };
  // Counted once the server is up, so its own sockets are part of the base and the later sums hold
  // just what the clients cause.
  const size_t base = openSockets();
  const int other = clientSocket("127.0.0.2");
  ASSERT_TRUE(exchange(other));
  std::vector<int> flood;
  // The first four sockets fill the client's share; each of the other six pushes out the oldest
  // entry of the same client, which leaves the entries of sockets 6 to 9. An answer is awaited
  // every time, so the entries are made in this order.
  for (int i = 0; i < 10; ++i) {
    flood.push_back(clientSocket("127.0.0.1"));
    ASSERT_TRUE(exchange(flood.back())) << "socket " << i;
  }
  // 11 client sockets, and the outbound sockets of 4 entries of the flood and 1 of the other.
  auto settled = [&] {
    // Polled, because the socket of an evicted entry may be closed slightly after the new entry
    // has answered.
    return common::base::testing::Eventually([&] { return openSockets() == base + 11 + 5; });
  };
  EXPECT_TRUE(settled()) << openSockets() - base - 11 << " outbound sockets";
  // Sessions are counted per client IP, without the port, so ten source ports share one bound.
  EXPECT_EQ(table.SessionsOf("127.0.0.1"), 4u);
  EXPECT_EQ(table.SessionsOf("127.0.0.2"), 1u);
  EXPECT_TRUE(exchange(flood.back())) << "the newest entry still carries datagrams";
  EXPECT_TRUE(exchange(other)) << "the other client's entry still carries datagrams";
  EXPECT_EQ(table.SessionsOf("127.0.0.2"), 1u);
  // The two exchanges above used entries that were already there, so the number of sockets must
  // not have moved.
  EXPECT_EQ(openSockets(), base + 11 + 5);
  // The entries end with the test, not at the UDP time-out.
  flood.push_back(other);
  for (int fd : flood) {
    sockaddr_in a{};
    socklen_t al = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    // The table's keys are the client's "ip:port", rebuilt here from the address the kernel gave
    // the socket.
    const std::string key = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    // Used as a lookup: the creator hands back a null sender, so a key that was evicted gives null
    // and there is nothing to close. Delete follows in both cases, so an entry this call may have
    // added does not stay behind.
    auto [sender, existed] = table.GetOrCreate(key, [] { return constant::PacketSenderPtr(); });
    if (sender) sender->Close();
    table.Delete(key);
    ::close(fd);
  }
  (void)(*server)->Close();
  table.SetLimits(saved);
}

// ---- what New refuses, and what it leaves behind ----

TEST(SingShadowsocksNew, RefusalsAndClassicFallback) {
  // Every refusal uses the same port, and the accepted record after the loop binds it too. That
  // last New would fail if a refused one had left a socket open.
  auto& t = *tunnel::DefaultTunnel();
  const uint16_t port = lunvo::testing::FreePort(true);
  struct Case {
    std::string cipher, password, obfs, error;
  };
  for (const auto& c : std::vector<Case>{
           {"rot13", "pw", "", "cipher not supported"},
           {"aes-256-gcm", "pw", "xor", "unsupported simple obfs mode: xor"},
           {"aes-128-cfb", "pw", "xor", "unsupported simple obfs mode: xor"},
           {"2022-blake3-aes-128-gcm", "", "", "shadowsocks 2022: missing password"},
           {"2022-blake3-aes-128-gcm", "not base64!", "", "shadowsocks 2022: decode key: illegal base64 data"},
       }) {
    auto r = record(c.cipher, c.password, port);
    // The bad obfs mode is tried with an AEAD and with a classic method, since the two are served
    // by different services but must give the same message.
    if (!c.obfs.empty()) r.SimpleObfs = {true, c.obfs};
    auto s = New(r, t, {});
    ASSERT_FALSE(s) << c.cipher;
    EXPECT_EQ(s.error().message(), c.error) << c.cipher;
  }
  // A classic stream method is served (by the classic server).
  auto s = New(record("aes-128-cfb", "pw", port), t, {});
  ASSERT_TRUE(s) << s.error().message();
  // The same address stands there twice: first the TCP listener's, then the UDP socket's.
  EXPECT_EQ((*s)->AddrList(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(port)}));
  (void)(*s)->Close();
}

// A New that fails on its second address has closed the first one's sockets: the same port
// binds again at once.
TEST(SingShadowsocksNew, FailedNewFreesItsPorts) {
  auto& t = *tunnel::DefaultTunnel();
  const uint16_t port = lunvo::testing::FreePort(true);
  const uint16_t taken = lunvo::testing::FreePort(true);
  // Holds TCP alone on the taken port. For the record below the server opens UDP and TCP on the
  // first address and UDP on the second before the last TCP bind fails, so three open sockets have
  // to be closed on the way out.
  auto blocker = New(record("aes-128-gcm", "pw", taken, false), t, {});
  ASSERT_TRUE(blocker) << blocker.error().message();
  auto r = record("aes-128-gcm", "pw", port);
  r.Listen += ",127.0.0.1:" + std::to_string(taken);
  auto failed = New(r, t, {});
  ASSERT_FALSE(failed);
  auto again = New(record("aes-128-gcm", "pw", port), t, {});
  ASSERT_TRUE(again) << again.error().message();
  (void)(*again)->Close();
  (void)(*blocker)->Close();
}

// Close and rebuild on the same port, as a configuration change does.
TEST(SingShadowsocksNew, RebuildOnTheSamePort) {
  auto& t = *tunnel::DefaultTunnel();
  const uint16_t port = lunvo::testing::FreePort(true);
  for (int i = 0; i < 3; ++i) {
    // Rounds 0 and 2 use the AEAD method and round 1 the 2022 one, so the port also passes from
    // one service to another.
    auto s = New(record(i % 2 ? "2022-blake3-aes-128-gcm" : "aes-256-gcm", i % 2 ? k16 : "pw", port), t, {});
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    // The close has to be finished when it returns, as the next round binds the same port without
    // a pause.
    ASSERT_TRUE((*s)->Close());
  }
}


// ---- what reaches the dispatcher ----

// Keeps the metadata of every stream it is handed (and closes the stream).
class RecordingTunnel final : public constant::Tunnel {
public:
  // Closes the stream before it takes the lock, so the mutex covers the list alone. By the time
  // count() shows the stream, it has been closed already.
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr m) override {
    (void)conn->Close();
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  // The default tunnel's table is borrowed; the tests that use this class open no UDP socket,
  // apart from what the interface demands.
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
  size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  // Streams arrive on the runtime's threads while the test thread polls count().
  std::mutex mu;
  std::vector<constant::MetadataPtr> got;  // guarded by mu
};

// A plain TCP client without plug-in. The kcptun and ShadowTLS tests add their plug-in to what it
// returns.
adapter::outbound::ShadowSocksOption clientFor(uint16_t port, const std::string& method, const std::string& password) {
  adapter::outbound::ShadowSocksOption o;
  o.Name = "own";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = method;
  o.Password = password;
  return o;
}

// Dials example.org:443 through a client of (method, password) and writes a byte; gives whether
// the server kept the stream open (false: it closed it) within a second.
bool dialThrough(uint16_t port, const std::string& method, const std::string& password) {
  auto a = adapter::outbound::NewShadowSocks(clientFor(port, method, password));
  EXPECT_TRUE(a) << a.error().message();
  auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("example.org:443")));
  // A dial that fails counts as a stream the server did not keep.
  if (!conn) return false;
  const std::byte one[1] = {std::byte('x')};
  (void)RunSync(ex(), (*conn)->Write(one));
  (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
  std::array<std::byte, 16> buf;
  auto r = RunSync(ex(), (*conn)->Read(buf));
  // True needs a read that ran into its time limit. An end of stream, another error or received
  // data all give false.
  return !r && r.error().Timeout();
}

TEST(SingShadowsocksHandOff, InboundNameAndDestination) {
  struct Case {
    std::string name;
    adapter::inbound::Additions additions;
    std::string inName;
  };
  for (auto& c : std::vector<Case>{{"TopLevel", {}, "DEFAULT-SHADOWSOCKS"},
                                   {"Entry", {adapter::inbound::WithInName("ss-in")}, "ss-in"}}) {
    // Declared before the server and therefore destroyed after it, because the server is given a
    // reference to the tunnel.
    RecordingTunnel t;
    const uint16_t port = lunvo::testing::FreePort(true);
    // With empty additions the server falls back to its default inbound name; the second case has
    // to keep the name it was given.
    auto s = New(record("aes-128-gcm", "pw", port, false), t, c.additions);
    ASSERT_TRUE(s) << s.error().message();
    (void)dialThrough(port, "aes-128-gcm", "pw");
    (void)common::base::testing::Eventually([&] { return t.count() != 0; }, 1s);
    // Checked with ASSERT, as the next line reads got[0], which exists only if a stream has
    // arrived.
    ASSERT_EQ(t.count(), 1u) << c.name;
    const auto& m = *t.got[0];
    EXPECT_EQ(m.InName, c.inName) << c.name;
    EXPECT_EQ(m.Type, constant::Type::ShadowSocks);
    // The domain reaches the dispatcher as a name and is not resolved by the server; the port
    // travels in its own field.
    EXPECT_EQ(m.Host, "example.org");
    EXPECT_EQ(m.DstPort, 443);
    (void)(*s)->Close();
  }
}

// A client that does not authenticate never reaches the dispatcher: its stream is closed.
TEST(SingShadowsocksHandOff, AuthenticationFailuresAreClosedBeforeAnyDial) {
  // A refused stream is drained and closed at the handshake deadline: one shorter than the
  // client's 1 s read, which then sees the close.
  listener::testing::ScopedHandshakeTimeout shortened(500ms);
  // Each case breaks one thing: the password, the method, the whole key, or just the user's part
  // of it.
  struct Case {
    std::string name, serverMethod, serverPassword, clientMethod, clientPassword;
  };
  // In the wrong-method case both ciphers use 32-byte keys and salts, so the two layouts are alike
  // and the authentication tag is what fails. In the unknown-user case the identity key is right
  // and the user's key is missing from the server's list.
  for (const auto& c : std::vector<Case>{
           {"AeadWrongPassword", "aes-256-gcm", "right", "aes-256-gcm", "wrong"},
           {"AeadWrongMethod", "aes-256-gcm", "pw", "chacha20-ietf-poly1305", "pw"},
           {"Ss2022WrongKey", "2022-blake3-aes-128-gcm", k16, "2022-blake3-aes-128-gcm", u16a},
           {"Ss2022UnknownUser", "2022-blake3-aes-128-gcm", k16 + ":" + u16a, "2022-blake3-aes-128-gcm",
            k16 + ":" + u16b},
       }) {
    RecordingTunnel t;
    const uint16_t port = lunvo::testing::FreePort(true);
    auto s = New(record(c.serverMethod, c.serverPassword, port, false), t, {});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(dialThrough(port, c.clientMethod, c.clientPassword)) << c.name;
    // RecordingTunnel closes the streams it gets, so this count is what proves that the refusal
    // came before the hand-off.
    EXPECT_EQ(t.count(), 0u) << c.name;
    (void)(*s)->Close();
  }
}

// Keeps what our client writes: its first flight, to be replayed.
class Recorder final : public common::base::testing::InertConn<> {
public:
  // The cipher's stream takes ownership of the recorder, so the bytes go to a string that is
  // shared with the test and stays readable afterwards.
  explicit Recorder(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    out_->append(reinterpret_cast<const char*>(b.data()), b.size());
    // Reports the whole span as written, so the cipher sees no short write and sends nothing
    // twice.
    co_return b.size();
  }

private:
  std::shared_ptr<std::string> out_;
};

// What our client's stream sends first: the salt (or IV), the destination and a request.
std::string firstFlight(const std::string& method) {
  auto cipher = transport::shadowsocks::core::PickCipher(method, {}, "pw");
  EXPECT_TRUE(cipher) << method;
  // The EXPECT above does not leave the function, so the failed result must not be used here.
  if (!cipher) return {};
  auto out = std::make_shared<std::string>();
  auto c = (*cipher)->StreamConn(std::make_unique<Recorder>(out));
  // Type 3 (domain), length 0x0b = 11 for "example.org", then port 0x01bb = 443. The pieces are
  // separate literals because a hex escape takes in all hex digits that follow: directly before
  // "example" the "\x0b" would swallow the "e".
  std::string plain = std::string("\x03\x0b", 2) + "example.org" + std::string("\x01\xbb", 2) + "GET / HTTP/1.1\r\n\r\n";
  auto w = RunSync(ex(), c->Write(std::as_bytes(std::span(plain))));
  EXPECT_TRUE(w) << method;
  return *out;
}

// Waits for at least n streams and then asks for exactly n, so a stream dispatched once too often
// fails the check instead of passing it.
bool waitCount(RecordingTunnel& t, size_t n) {
  return common::base::testing::Eventually([&] { return t.count() >= n; }) && t.count() == n;
}

// Our client's first flight sent twice, for AEAD and stream methods of either server: the
// first is dispatched, the replay is closed without an answer before any dial, and another
// flight of the same client is dispatched again.
TEST(SingShadowsocksReplay, ARecordedFirstFlightIsServedOnce) {
  // Two AEAD methods and two stream methods, as the one kind starts with a salt and the other with
  // an IV, and both have to be remembered.
  for (const std::string method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "chacha20-ietf"}) {
    SCOPED_TRACE(method);
    RecordingTunnel t;
    auto s = New(record(method, "pw", 0, false), t, {});
    ASSERT_TRUE(s) << s.error().message();
    const std::string addr = (*s)->AddrList().at(0);
    const uint16_t port = uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));
    // Same plaintext, but a new salt or IV in each call, so the two flights differ on the wire and
    // only a resend of the first one is a replay.
    const std::string first = firstFlight(method), other = firstFlight(method);
    {
      listener::testing::Client c(port);
      ASSERT_TRUE(c.Send(first));
      // The first flight has to be accepted before it is sent again; otherwise it would not be
      // settled which of the two is the replay.
      ASSERT_TRUE(waitCount(t, 1));
    }
    {
      listener::testing::Client c(port);
      ASSERT_TRUE(c.Send(first));
      // Ends the client's direction, so the server that drains the refused stream meets its end
      // and need not wait for the deadline.
      c.ShutdownWrite();
      EXPECT_EQ(c.RecvAll(), "");
      // Still one: the replay was dropped without reaching the tunnel.
      EXPECT_EQ(t.count(), 1u);
    }
    {
      listener::testing::Client c(port);
      ASSERT_TRUE(c.Send(other));
      // A new flight from the same client with the same password is served, so the refusal hangs
      // on the recorded bytes and not on the sender.
      EXPECT_TRUE(waitCount(t, 2));
    }
    (void)(*s)->Close();
  }
}

// The top-level "ss-config" inbound and a "shadowsocks" listener entry both start our server.
TEST(SingShadowsocksRegister, TopLevelInboundStarts) {
  // Puts the kind and the factory in place. Without it neither the top-level inbound here nor the
  // entry in the next test would find this server.
  Register();
  listener::testing::ScopedDirect direct;
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(echo.port, 0);
  const uint16_t port = lunvo::testing::FreePort(true);
  listener::ReCreateShadowSocks("ss://aes-256-gcm:top-pw@127.0.0.1:" + std::to_string(port), *tunnel::DefaultTunnel());
  auto a = adapter::outbound::NewShadowSocks(clientFor(port, "aes-256-gcm", "top-pw"));
  ASSERT_TRUE(a);
  auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
  ASSERT_TRUE(conn) << conn.error().message();
  const auto data = RandomBytes(10000, 4);
  auto back = EchoRoundTrip(**conn, data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);
  (void)(*conn)->Close();
  // An empty URL stops the inbound. The New below needs the port for TCP and UDP, so it shows that
  // both sockets are gone.
  listener::ReCreateShadowSocks("", *tunnel::DefaultTunnel());
  // Stopped: the port is free again.
  auto again = New(record("aes-256-gcm", "x", port), *tunnel::DefaultTunnel(), {});
  EXPECT_TRUE(again) << again.error().message();
}

TEST(SingShadowsocksRegister, ListenerEntryStarts) {
  Register();
  listener::testing::ScopedDirect direct;
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(echo.port, 0);
  const uint16_t port = lunvo::testing::FreePort(true);
  // The key stands in single quotes so that YAML takes it as a string, whatever characters base64
  // puts into it.
  auto entry = listener::ParseListener(YAML::Load("{name: ss-entry, type: shadowsocks, listen: 127.0.0.1, port: " +
                                                  std::to_string(port) + ", cipher: 2022-blake3-aes-128-gcm, password: '" +
                                                  k16 + "'}"));
  ASSERT_TRUE(entry) << entry.error().message();
  // Parsing alone opens nothing that the client could reach; the server runs from here until
  // Close.
  ASSERT_TRUE((*entry)->Listen(*tunnel::DefaultTunnel()));
  auto a = adapter::outbound::NewShadowSocks(clientFor(port, "2022-blake3-aes-128-gcm", k16));
  ASSERT_TRUE(a);
  auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
  ASSERT_TRUE(conn) << conn.error().message();
  const auto data = RandomBytes(10000, 4);
  auto back = EchoRoundTrip(**conn, data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);
  (void)(*conn)->Close();
  ASSERT_TRUE((*entry)->Close());
}

// ---- the kcptun front ----

config::ShadowsocksServer kcpRecord(uint16_t port, const std::string& key, const std::string& crypt) {
  // "udp" is off on purpose: the UDP socket has to come from the kcptun front.
  auto r = record("aes-256-gcm", "kcp-password", port, false);
  r.KcpTun.Enable = true;
  r.KcpTun.Key = key;
  r.KcpTun.Crypt = crypt;
  return r;
}

// With kcptun every address serves UDP only (carrying kcptun), whatever "udp" says.
TEST(SingShadowsocksKcptun, ServesUdpOnlyAndWarnsOnTheDefaultKey) {
  // An empty key and the default key written out must each warn once, a key of the user's own not
  // at all.
  struct Case {
    std::string key;
    int warnings;
  };
  for (const auto& c : std::vector<Case>{{"", 1}, {"my plain words", 1}, {"own key", 0}}) {
    // Has to exist before New, which is where the warning is logged.
    lunvo::testing::LogCapture logs;
    const uint16_t port = lunvo::testing::FreePort(true);
    auto s = New(kcpRecord(port, c.key, "aes"), *tunnel::DefaultTunnel(), {});
    ASSERT_TRUE(s) << s.error().message();
    // One address and not two: the TCP listener is left out, and the probe that follows must find
    // nothing listening there.
    EXPECT_EQ((*s)->AddrList(), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
    EXPECT_FALSE(lunvo::testing::WaitTcp(port, 200));
    EXPECT_EQ(logs.Count("kcptun: the server uses the built-in default key; every user who keeps it shares one key: "
                         "set \"key\""),
              c.warnings)
        << c.key;
    (void)(*s)->Close();
  }
}

// Our client's kcptun plug-in against our server's kcptun front, for the crypts both build.
TEST(SingShadowsocksKcptun, OwnClientRoundTrip) {
  listener::testing::ScopedDirect direct;
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(echo.port, 0);
  // The same key and crypt go to both sides. KCP packets carry the stream, and the Shadowsocks
  // cipher inside stays the same in all three rounds.
  for (const std::string crypt : {"aes-128-gcm", "salsa20", "aes"}) {
    const uint16_t port = lunvo::testing::FreePort(true);
    auto s = New(kcpRecord(port, "kcp key", crypt), *tunnel::DefaultTunnel(), {});
    ASSERT_TRUE(s) << s.error().message();
    auto o = clientFor(port, "aes-256-gcm", "kcp-password");
    // The plug-in has its own key, apart from the Shadowsocks password; a client needs both to get
    // through.
    o.Plugin = "kcptun";
    o.PluginOpts = YAML::Load("{key: kcp key, crypt: " + crypt + "}");
    auto a = adapter::outbound::NewShadowSocks(o);
    ASSERT_TRUE(a) << a.error().message();
    auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
    ASSERT_TRUE(conn) << crypt << ": " << conn.error().message();
    const auto data = RandomBytes(300000, 6);
    auto back = EchoRoundTrip(**conn, data);
    ASSERT_TRUE(back) << crypt << ": " << back.error().message();
    EXPECT_TRUE(*back == data) << crypt;
    (void)(*conn)->Close();
    (void)(*s)->Close();
  }
}

// Debian's kcptun-client carrying ss-local's connections to our server: 1 MiB from nginx.
TEST(SingShadowsocksKcptun, KcptunClientInterop) {
  if (!lunvo::testing::HaveProgram("kcptun-client") || !lunvo::testing::HaveProgram("ss-local"))
    GTEST_SKIP() << "kcptun-client or ss-local is missing";
  listener::testing::ScopedDirect direct;
  auto web = BigNginx::Start();
  ASSERT_NE(web.nginx.port, 0);
  const uint16_t port = lunvo::testing::FreePort(true);
  auto s = New(kcpRecord(port, "interop kcp key", "aes"), *tunnel::DefaultTunnel(), {});
  ASSERT_TRUE(s) << s.error().message();
  const uint16_t kcpLocal = lunvo::testing::FreePort(false);
  // The chain is curl, ss-local, kcptun-client, our server, nginx. kcptun-client takes TCP on its
  // local port and carries it to our UDP port.
  lunvo::testing::Process kcp({"timeout", "120", "kcptun-client", "-r", "127.0.0.1:" + std::to_string(port), "-l",
                               "127.0.0.1:" + std::to_string(kcpLocal), "--key", "interop kcp key", "--crypt", "aes",
                               "--mode", "fast", "--quiet"});
  ASSERT_TRUE(lunvo::testing::WaitTcp(kcpLocal));
  const uint16_t local = lunvo::testing::FreePort(false);
  // ss-local is given kcptun-client's port as its server. Our own port speaks UDP alone here and
  // could not take its TCP connections.
  lunvo::testing::Process client({"timeout", "120", "ss-local", "-s", "127.0.0.1", "-p", std::to_string(kcpLocal), "-l",
                                  std::to_string(local), "-b", "127.0.0.1", "-k", "kcp-password", "-m", "aes-256-gcm"});
  ASSERT_TRUE(lunvo::testing::WaitTcp(local));
  auto got = listener::testing::Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(local), web.url()});
  ASSERT_EQ(got.exitCode, 0);
  EXPECT_EQ(sha256(got.out), web.digest);
  (void)(*s)->Close();
}

// ---- the ShadowTLS front (versions 1 to 3), our own client against it ----

const std::string& tlsDir() {
  // Both statics are made on the first call and reused by all cases. The folder has to come before
  // dir, whose initialiser writes into it.
  static adapter::outbound::testing::TempDir folder;
  static const std::string dir = [] {
    namespace tt = component::tls::tlstest;
    const tt::Issued leaf = tt::IssueSelfSigned("handshake.example.test", false);
    // Each file is written through a temporary stream, so both are closed before the handshake
    // server opens them.
    std::ofstream(folder.path + "/cert.pem") << leaf.cert_pem;
    std::ofstream(folder.path + "/key.pem") << leaf.key_pem;
    return folder.path;
  }();
  return dir;
}

struct ShadowTlsCase {
  std::string name;
  std::string method, password;
  std::vector<config::ShadowTLSUser> users;  // empty: the server's "password"
  std::string clientTlsPassword;
  bool served;  // false: the client is relayed to the handshake server and fails
  // The cases that leave out the last two fields run version 3 without strict mode.
  int64_t version = 3;
  bool strict = false;
};

class ShadowTlsTest : public ::testing::TestWithParam<ShadowTlsCase> {};

// Four parties take part: our client, our server with the front, a real TLS server for the
// handshake, and the echo behind the tunnel. A served case needs all of them; in a refused one the
// client must get no usable stream.
TEST_P(ShadowTlsTest, OwnClientThroughTheFront) {
  const auto& c = GetParam();
  listener::testing::ScopedDirect direct;
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(echo.port, 0);
  auto hs = component::tls::tlstest::OpenSslServer::Start(
      {.cert_file = tlsDir() + "/cert.pem", .key_file = tlsDir() + "/key.pem", .chain_file = "", .client_ca_file = ""});
  ASSERT_TRUE(hs) << hs.error().message();
  const uint16_t port = lunvo::testing::FreePort(true);
  // Without UDP, since the front works on TCP streams.
  auto r = record(c.method, c.password, port, false);
  r.ShadowTLS.Enable = true;
  r.ShadowTLS.Version = c.version;
  r.ShadowTLS.StrictMode = c.strict;
  r.ShadowTLS.Password = "front-secret";
  // The list is set just for the cases that have users; the others leave it unset, so that the
  // single password counts.
  if (!c.users.empty()) r.ShadowTLS.Users = c.users;
  // The handshake is made with this server's certificate, while the client connects to our port.
  r.ShadowTLS.Handshake.Dest = "127.0.0.1:" + std::to_string((*hs)->port());
  auto s = New(r, *tunnel::DefaultTunnel(), {});
  ASSERT_TRUE(s) << s.error().message();

  auto o = clientFor(port, c.method, c.password);
  o.Plugin = "shadow-tls";
  // The certificate is self-signed, so its verification is switched off. For version 1 the
  // password is empty, which leaves "password: ," in the map, and YAML reads that as null.
  o.PluginOpts = YAML::Load("{host: handshake.example.test, password: " + c.clientTlsPassword +
                            ", skip-cert-verify: true, version: " + std::to_string(c.version) + "}");
  o.ClientFingerprint = "chrome";
  auto a = adapter::outbound::NewShadowSocks(o);
  ASSERT_TRUE(a) << a.error().message();
  auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
  // The refusal may show up in the dial or later in the echo; either is accepted, and a stream
  // that works is the failure.
  if (!c.served) {
    // The real server answered the handshake; its records carry no tag, so the client refuses.
    if (conn) {
      const auto data = RandomBytes(1000, 2);
      EXPECT_FALSE(EchoRoundTrip(**conn, data));
    }
    (void)(*s)->Close();
    return;
  }
  ASSERT_TRUE(conn) << conn.error().message();
  const auto data = RandomBytes(300000, 8);
  auto back = EchoRoundTrip(**conn, data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);
  (void)(*conn)->Close();
  (void)(*s)->Close();
}

// In the user cases the client holds the second user's password, so a match has to look past the
// first entry. Version 1 has no password in its protocol, which is why that case passes an empty
// one and is still served.
INSTANTIATE_TEST_SUITE_P(
    SingShadowsocks, ShadowTlsTest,
    ::testing::Values(ShadowTlsCase{"Aes256Gcm", "aes-256-gcm", "pw", {}, "front-secret", true},
                      ShadowTlsCase{"Ss2022", "2022-blake3-aes-128-gcm", k16, {}, "front-secret", true},
                      ShadowTlsCase{"SecondUser", "aes-128-gcm", "pw", {{"a", "first"}, {"b", "second"}}, "second", true},
                      ShadowTlsCase{"WrongPassword", "aes-256-gcm", "pw", {}, "not-the-secret", false},
                      ShadowTlsCase{"StrictMode", "aes-256-gcm", "pw", {}, "front-secret", true, 3, true},
                      ShadowTlsCase{"Version1", "aes-256-gcm", "pw", {}, "", true, 1},
                      ShadowTlsCase{"Version2", "aes-128-gcm", "pw", {}, "front-secret", true, 2},
                      ShadowTlsCase{"Version2SecondUser", "aes-128-gcm", "pw", {{"a", "first"}, {"b", "second"}}, "second",
                                    true, 2},
                      ShadowTlsCase{"Version2WrongPassword", "aes-256-gcm", "pw", {}, "not-the-secret", false, 2}),
    [](const auto& info) { return info.param.name; });

TEST(SingShadowsocksShadowTls, VersionsOutsideOneToThreeAreRefused) {
  // The values just below and just above the range 1 to 3. The rest of the record is in order, so
  // the version is what New refuses.
  for (int64_t v : {0, 4}) {
    auto r = record("aes-256-gcm", "pw", lunvo::testing::FreePort(true), false);
    r.ShadowTLS.Enable = true;
    r.ShadowTLS.Version = v;
    r.ShadowTLS.Handshake.Dest = "127.0.0.1:443";
    auto s = New(r, *tunnel::DefaultTunnel(), {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), fmt::format("shadow-tls version {} is not supported", v));
  }
}

// With no descriptor left, accept fails at once (EMFILE) for as long as a client waits: the
// accept loops back off instead of spinning, and serve the client once descriptors are back.
TEST(SingShadowsocksAccept, BacksOffWhileDescriptorsRunOut) {
#ifdef LUNVO_TESTING_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes need free descriptors of their own while this test holds none";
#endif
  // A refused stream is drained until the handshake deadline: a short one ends this test soon.
  listener::testing::ScopedHandshakeTimeout shortened(std::chrono::seconds(1));
  const uint16_t port = lunvo::testing::FreePort(true);
  auto s = New(record("aes-128-gcm", "pw", port, false), *tunnel::DefaultTunnel(), {});
  ASSERT_TRUE(s) << s.error().message();
  // Made before the limit is lowered, since no new socket can be opened after that.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // User and system time of the whole process in seconds, so the work of all io threads is
  // included.
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rlimit tight = old;
  // Only the soft limit goes down; the hard one stays, so the process may raise it again without
  // privileges.
  tight.rlim_cur = rlim_t(common::base::testing::openDescriptors() + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Every free number below the limit taken, holes included.
  std::vector<int> filler;
  // The limit bounds descriptor numbers, not their count, so free numbers below it would still
  // serve an accept. Each call takes the lowest free one until none is left and it returns -1.
  for (int d; (d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(d);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds without the server's help: the kernel completes the connection in the listener's
  // backlog, and accept then keeps failing for want of a descriptor.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  const double before = cpu();
  std::this_thread::sleep_for(600ms);
  const double spent = cpu() - before;
  // Descriptors and limit are restored before the next ASSERT on the connection, because an ASSERT
  // leaves the test at once and the rest of the process would go on without free descriptors.
  for (int d : filler) ::close(d);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected);
  // Spinning accept loops (one per io thread) would burn most of the 600 ms each.
  EXPECT_LT(spent, 0.2);
  // Served once descriptors are back: junk is not a request, so the server drains the stream
  // and closes it at the handshake deadline.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // For aes-128-gcm that is a 16-byte salt, a 2-byte length and its 16-byte tag, 34 bytes
  // together. The tag does not fit, so the server refuses the stream.
  const char junk[34] = {1};  // a salt and a chunk header: read whole, so the close is a clean end
  ASSERT_EQ(::send(fd, junk, sizeof junk, MSG_NOSIGNAL), ssize_t(sizeof junk));
  char b[16];
  // Zero means an orderly close. The deadline is 1 s and the read waits up to 5 s, so a server
  // that never closes shows up as -1.
  EXPECT_EQ(::recv(fd, b, sizeof b, 0), 0);
  ::close(fd);
  (void)(*s)->Close();
}

// Idle clients (through ss-local, to a target that never speaks) cost the server little: no
// relay or decoder buffer is held while a connection waits. 300 of them stay under 40 KiB each
// of this process's memory (a bulk-sized buffer per direction was over 80).
TEST(SingShadowsocksMemory, IdleConnectionsHoldNoBulkBuffers) {
#ifdef LUNVO_TESTING_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory and redzones count in the resident figure";
#endif
  if (!lunvo::testing::HaveProgram("ss-local")) GTEST_SKIP() << "ss-local is missing";
  listener::testing::ScopedDirect direct;
  // Process-wide, and set back at the end of the test. A log line per connection would otherwise
  // add to the memory being measured.
  log::SetLevel(log::LogLevel::Warning);
  // The target: accepts and holds every connection, silent.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The backlog is larger than the 350 connections to come, so none is turned away while the
  // holder thread is busy.
  ASSERT_EQ(::listen(lfd, 1024), 0);
  socklen_t al = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
  const uint16_t target = ntohs(a.sin_port);
  std::vector<int> held;
  // Atomic because the test thread polls it while the holder counts. The vector beside it needs no
  // lock: the test thread reads it after the join.
  std::atomic<size_t> reached{0};  // the connections the server has carried to the target
  std::thread holder([&] {
    for (int c; (c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      held.push_back(c);
      ++reached;
    }
  });
  const uint16_t port = lunvo::testing::FreePort(true);
  auto s = New(record("aes-256-gcm", "idle-pw", port, false), *tunnel::DefaultTunnel(), {});
  ASSERT_TRUE(s) << s.error().message();
  const uint16_t local = lunvo::testing::FreePort(false);
  lunvo::testing::Process client({"timeout", "120", "ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                                  std::to_string(local), "-b", "127.0.0.1", "-k", "idle-pw", "-m", "aes-256-gcm"});
  ASSERT_TRUE(lunvo::testing::WaitTcp(local));
  auto open = [&](int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      // A failed connection ends the loop and the shorter list is returned; the check for 300
      // further down then fails.
      int fd = lunvo::testing::ConnectLoopback(local, 5000ms);
      if (fd < 0) break;
      const uint8_t hello[] = {5, 1, 0};
      // SOCKS5 connect request: version 5, command 1, a reserved zero, type 1 for IPv4, then
      // address and port. Target port 8080 is sent as 31 and 144.
      uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(target >> 8), uint8_t(target)};
      uint8_t buf[16];
      // The order of the terms is the protocol's order: greeting, 2-byte choice, request, then a
      // 10-byte reply of 4 + 4 + 2 bytes. The first step that fails stops the rest.
      if (::write(fd, hello, 3) != 3 || ::read(fd, buf, 2) != 2 || ::write(fd, req, sizeof req) != sizeof req ||
          ::read(fd, buf, 10) != 10) {
        ::close(fd);
        break;
      }
      fds.push_back(fd);
    }
    return fds;
  };
  // Each figure is read once every connection opened has reached the target through the server.
  auto warm = open(50);  // pools and tables grown once
  // These connections stay open through both readings, so their memory is in each figure and
  // cancels out.
  EXPECT_TRUE(common::base::testing::Eventually([&] { return reached.load() >= warm.size(); }));
  const long before = lunvo::testing::ResidentKiB();
  auto fds = open(300);
  // ss-local answers the SOCKS request by itself, so a finished handshake does not prove that the
  // server has the stream. Arrival at the target does.
  EXPECT_TRUE(common::base::testing::Eventually([&] { return reached.load() >= warm.size() + fds.size(); }));
  const long after = lunvo::testing::ResidentKiB();
  ASSERT_EQ(fds.size(), 300u);
  // The bound allows a growth of just under 12000 KiB for the 300 connections.
  EXPECT_LT(double(after - before) / 300, 40.0);
  for (int fd : fds) ::close(fd);
  for (int fd : warm) ::close(fd);
  ::shutdown(lfd, SHUT_RDWR);
  // The shutdown before it makes the blocked accept4 return an error, which ends the thread.
  // Without that the join would wait for ever.
  holder.join();
  ::close(lfd);
  for (int c : held) ::close(c);
  (void)(*s)->Close();
  log::SetLevel(log::LogLevel::Info);
}

}  // namespace
}  // namespace lunvo::listener::sing_shadowsocks
