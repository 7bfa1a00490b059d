/*
 * Checks the CONNECT outbound at three depths: the request text alone, the reaction to canned
 * proxy answers, and whole tunnels through real squid and tinyproxy daemons, the last also inside
 * TLS. The dialling tests build an adapter with NewHttp, dial through RunSync, then compare either
 * echoed bytes or the exact error text. Scripted proxies are plain loopback acceptors on port 0,
 * so the kernel picks a free port that is read back for the adapter. Daemon tests write their
 * config into a temporary directory before starting the process, and skip when the daemon can't be
 * started.
 */
#include "adapter/outbound/http/http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "adapter/outbound/testing/roundtrip.h"
#include "adapter/parser.h"
#include "common/base/testing/testing.h"
#include "testing/peers.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using common::base::testing::bytes;
using common::base::testing::text;
using outbound::testing::EchoRoundTrip;
using outbound::testing::RandomBytes;
using outbound::testing::TempDir;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// A malformed address is reported with EXPECT, not ASSERT, because GoogleTest's fatal assertions
// need a function that returns void.
constant::MetadataPtr dest(const std::string& address) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(address));
  return m;
}

// The request's lines after the request line, sorted (their order is not fixed).
std::pair<std::string, std::vector<std::string>> split(const std::string& req) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (true) {
    // Cuts at each CRLF: "A\r\nB\r\n\r\n" yields "A", "B" and an empty line, with at ending on 8,
    // the size of the text. Bytes after the last CRLF would leave at short of the size, which the
    // check after the loop catches.
    auto e = req.find("\r\n", at);
    if (e == std::string::npos) break;
    lines.push_back(req.substr(at, e - at));
    at = e + 2;
  }
  EXPECT_EQ(at, req.size());
  EXPECT_TRUE(!lines.empty() && lines.back().empty()) << "a request ends with an empty line";
  std::string first = lines.empty() ? "" : lines.front();
  std::vector<std::string> rest(lines.begin() + (lines.empty() ? 0 : 1), lines.end() - (lines.empty() ? 0 : 1));
  std::sort(rest.begin(), rest.end());
  return {first, rest};
}

// One call of BuildConnectRequest and the header lines it must give. The expected lines have to be
// written in byte order, since they are compared with split's sorted result; capitals sort before
// small letters, so "user-agent: y" comes after "User-Agent: ...".
struct RequestCase {
  std::string name;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string user, password;
  std::vector<std::string> lines;  // sorted header lines
};

class ConnectRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ConnectRequestTest, MatchesTable) {
  const auto& c = GetParam();
  auto [first, lines] = split(BuildConnectRequest(c.target, c.headers, c.user, c.password));
  // The request line names the target even when a configured Host header replaces the default one,
  // as in HostReplacedLineKept.
  EXPECT_EQ(first, "CONNECT " + c.target + " HTTP/1.1");
  EXPECT_EQ(lines, c.lines);
}

const std::string kUA = "User-Agent: Lunvo-http-client/1.1";
const std::string kKeep = "Proxy-Connection: Keep-Alive";

// Authorisation appears in the BasicAuth row alone; a user or a password by itself adds no line.
// Header names are matched by exact case, so "User-Agent" replaces the default while "user-agent"
// is sent next to it.
INSTANTIATE_TEST_SUITE_P(
    Http, ConnectRequestTest,
    ::testing::Values(
        RequestCase{"Plain", "a.example:443", {}, "", "", {"Host: a.example:443", kKeep, kUA}},
        RequestCase{"BasicAuth", "a:1", {}, "user", "pass",
                    {"Host: a:1", "Proxy-Authorization: Basic dXNlcjpwYXNz", kKeep, kUA}},
        RequestCase{"UserWithoutPassword", "a:1", {}, "user", "", {"Host: a:1", kKeep, kUA}},
        RequestCase{"PasswordWithoutUser", "a:1", {}, "", "pass", {"Host: a:1", kKeep, kUA}},
        RequestCase{"UserAgentReplaced", "a:1", {{"User-Agent", "x/2"}}, "", "", {"Host: a:1", kKeep, "User-Agent: x/2"}},
        RequestCase{"LowerCaseIsAnotherHeader", "a:1", {{"user-agent", "y"}}, "", "",
                    {"Host: a:1", kKeep, kUA, "user-agent: y"}},
        RequestCase{"HostReplacedLineKept", "a:1", {{"Host", "front.example"}}, "", "",
                    {"Host: front.example", kKeep, kUA}},
        RequestCase{"IPv6Target", "[2001:db8::1]:443", {}, "", "", {"Host: [2001:db8::1]:443", kKeep, kUA}}),
    [](const auto& info) { return info.param.name; });

// Covers the step before the IPv6Target row above: with no host set, the metadata's address text
// comes from DstIP and already has the brackets that the row passes in as its target.
TEST(HttpTargetTest, IPv6DestinationIsBracketed) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *IpAddr::Parse("2001:db8::1");
  m->DstPort = 443;
  EXPECT_EQ(m->RemoteAddress(), "[2001:db8::1]:443");
}

// ---- answers of a scripted proxy ----

struct AnswerCase {
  std::string name;
  // Sent in a single write, so bytes after the blank line can reach the adapter together with the
  // head.
  std::string answer;
  std::string error;      // empty: a tunnel
  std::string firstRead;  // on success: what the caller reads first
};

class HttpAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// TLS and extra headers stay at their defaults, so the adapter speaks plain TCP to the loopback
// port. Leaving out user and pass gives a request without authorisation.
std::shared_ptr<Http> adapterFor(uint16_t port, std::string user = {}, std::string pass = {}) {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = std::move(user);
  o.Password = std::move(pass);
  auto a = NewHttp(o);
  EXPECT_TRUE(a);
  return *a;
}

TEST_P(HttpAnswerTest, MatchesTable) {
  const auto& c = GetParam();
  asio::io_context& io = DefaultRuntime().io();
  // The acceptor listens as soon as it is constructed, so the dial can connect before the server
  // thread reaches accept.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string request;
  // The proxy side uses blocking calls and needs its own thread, because RunSync holds the test's
  // thread until the dial is done.
  std::thread server([&] {
    asio::ip::tcp::socket s = acc.accept();
    asio::streambuf sb;
    asio::read_until(s, sb, "\r\n\r\n");
    request.assign(asio::buffers_begin(sb.data()), asio::buffers_end(sb.data()));
    asio::write(s, asio::buffer(c.answer));
    // For an error row the thread ends here and the socket closes with it. EndsInsideHead depends
    // on that: the adapter has received half a head and then sees the end of the stream.
    if (c.error.empty()) {
      // Five bytes is the length of "hello". The read returns only when all of them have arrived,
      // so the echo comes back in one write.
      std::array<char, 5> b{};
      asio::read(s, asio::buffer(b));
      asio::write(s, asio::buffer(b));  // echo what follows
    }
  });
  auto a = adapterFor(acc.local_endpoint().port());
  auto conn = RunSync(ex(), a->DialContext(Context::Background(), dest("example.com:443")));
  if (!c.error.empty()) {
    // Joined before the assertions, so a failing check can't leave the function with the thread
    // still running.
    server.join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(conn) << conn.error().message();
  std::array<std::byte, 64> buf{};
  // Early bytes have to come out of the first Read, before the caller writes anything. Rows
  // without them must skip this Read: the server sends nothing more until it has its five bytes,
  // so the Read would wait for good.
  if (!c.firstRead.empty()) {
    auto n = RunSync(ex(), (*conn)->Read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(text(std::span(buf).first(*n)), c.firstRead);
  }
  ASSERT_TRUE(RunSync(ex(), (*conn)->Write(bytes("hello"))));
  auto n = RunSync(ex(), (*conn)->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span(buf).first(*n)), "hello");
  // The server thread writes request, so it may be looked at only after the join.
  server.join();
  EXPECT_TRUE(request.starts_with("CONNECT example.com:443 HTTP/1.1\r\n")) << request;
}

// HeadAtTheBound is exactly 4096 bytes: 17 for the status line with its CRLF, 3 for "X: ", 4096 -
// 24 = 4072 letters and 4 for the closing CRLFs. It is accepted and its early bytes survive, while
// HeadTooLarge, at 5024, is refused. Only 200 opens a tunnel; Created shows that another 2xx code
// is an error. BadHeaderLine fails in spite of its 200, so the header lines are checked as well as
// the status. Codes 407 and 405 have texts of their own, and 503 passes on the proxy's status
// text.
INSTANTIATE_TEST_SUITE_P(
    Http, HttpAnswerTest,
    ::testing::Values(
        AnswerCase{"Ok", "HTTP/1.1 200 Connection established\r\n\r\n", "", ""},
        AnswerCase{"OkWithEarlyBytes", "HTTP/1.0 200 OK\r\nX: y\r\n\r\nearly", "", "early"},
        AnswerCase{"OkWithoutReason", "HTTP/1.1 200\r\n\r\n", "", ""},
        AnswerCase{"HeadAtTheBound", "HTTP/1.1 200 OK\r\nX: " + std::string(4096 - 24, 'a') + "\r\n\r\nearly", "", "early"},
        AnswerCase{"BadHeaderLine", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "malformed HTTP response", ""},
        AnswerCase{"NeedAuth", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth", ""},
        AnswerCase{"NotAllowed", "HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy", ""},
        AnswerCase{"Created", "HTTP/1.1 201 Created\r\n\r\n", "can not connect remote err code: 201", ""},
        AnswerCase{"Redirect", "HTTP/1.1 302 Found\r\n\r\n", "can not connect remote err code: 302", ""},
        AnswerCase{"Unavailable", "HTTP/1.1 503 Service Unavailable\r\n\r\n", "503 Service Unavailable", ""},
        AnswerCase{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response", ""},
        AnswerCase{"BadCode", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code", ""},
        AnswerCase{"EndsInsideHead", "HTTP/1.1 200 OK\r\n", "unexpected EOF", ""},
        AnswerCase{"HeadTooLarge", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
                   "HTTP response head too large", ""}),
    [](const auto& info) { return info.param.name; });

// ---- construction ----

TEST(HttpBuildTest, FactoryBuildsWithoutUdp) {
  // Must come before ParseProxy, which finds the "http" type through the outbound factory.
  RegisterHttp();
  auto p = ParseProxy(YAML::Load("{type: http, name: h, server: '::1', port: 8080, headers: {X-A: b}}"));
  ASSERT_TRUE(p) << p.error().message();
  // The server is configured without brackets; they are added when host and port are joined.
  EXPECT_EQ((*p)->Addr(), "[::1]:8080");
  EXPECT_FALSE((*p)->SupportUDP());
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Http);
  // The fingerprint is rejected while the adapter is being built, so a bad profile shows up before
  // any dial.
  auto bad = ParseProxy(YAML::Load("{type: http, name: h, server: a, port: 1, tls: true, fingerprint: nothex}"));
  EXPECT_FALSE(bad);
}

// ---- against squid and tinyproxy ----

struct ProxyPeer {
  TempDir dir;
  uint16_t port = 0;
  // Declared after dir and so destroyed before it: the process handle goes first, then the
  // directory with the daemon's files.
  lunvo::testing::Process proc;
};

// False means that squid is missing, the test is not running as root, or the port did not open in
// time; the caller turns it into a skip.
bool startSquid(ProxyPeer& p) {
  if (!lunvo::testing::HaveProgram("squid") || ::geteuid() != 0) return false;
  ::chmod(p.dir.path.c_str(), 0755);  // squid's helpers run as its unprivileged user
  p.port = outbound::testing::DaemonPort();
  // htpasswd form of "s3cret" (openssl passwd -apr1 -salt lunvotes).
  std::ofstream(p.dir.path + "/passwd") << "lvuser:$apr1$lunvotes$c1AqzctNXbtcb4w/srD980\n";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before squid reads it. Access rules are tried in order: authenticated users are allowed, then
  // everyone else is denied. A shutdown lifetime of 0 keeps squid from waiting for open clients
  // when it is stopped.
  std::ofstream(p.dir.path + "/squid.conf")
      << "http_port 127.0.0.1:" << p.port << "\npid_filename " << p.dir.path << "/squid.pid\n"
      << "cache_log /dev/null\naccess_log none\ncache deny all\npinger_enable off\ncoredump_dir " << p.dir.path
      << "\nauth_param basic program /usr/lib/squid/basic_ncsa_auth " << p.dir.path << "/passwd\n"
      << "acl auth proxy_auth REQUIRED\nhttp_access allow auth\nhttp_access deny all\nshutdown_lifetime 0 seconds\n";
  // The timeout command ends the daemon after 120 seconds even if the test dies first. With -N
  // squid stays in the foreground, where timeout can reach it.
  p.proc = lunvo::testing::Process({"timeout", "120", "squid", "-N", "-f", p.dir.path + "/squid.conf"});
  return lunvo::testing::WaitTcp(p.port, 15000);
}

// Works like startSquid but needs no root; -d keeps tinyproxy in the foreground.
bool startTinyproxy(ProxyPeer& p) {
  if (!lunvo::testing::HaveProgram("tinyproxy")) return false;
  p.port = outbound::testing::DaemonPort();
  std::ofstream(p.dir.path + "/tinyproxy.conf") << "Port " << p.port << "\nListen 127.0.0.1\nTimeout 30\n"
                                                << "Allow 127.0.0.1\nBasicAuth lvuser s3cret\n";
  p.proc = lunvo::testing::Process({"timeout", "120", "tinyproxy", "-d", "-c", p.dir.path + "/tinyproxy.conf"});
  return lunvo::testing::WaitTcp(p.port);
}

struct PeerCase {
  std::string name;
  // Called inside the test body, so a daemon that is not installed skips its own row and leaves
  // the other one running.
  bool (*start)(ProxyPeer&);
  std::string wrongPassword;  // what the peer's answer to a wrong password becomes
  std::string unreachable;    // the status line text for a destination that refuses
};

class HttpPeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(HttpPeerTest, TunnelAuthAndErrors) {
  const auto& c = GetParam();
  ProxyPeer peer;
  if (!c.start(peer)) GTEST_SKIP() << c.name << " is not available here";
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);
  const std::string to = "127.0.0.1:" + std::to_string(echo.port);

  auto good = adapterFor(peer.port, "lvuser", "s3cret");
  auto conn = RunSync(ex(), good->DialContext(Context::Background(), dest(to)));
  ASSERT_TRUE(conn) << conn.error().message();
  // 1 << 20 is 1 MiB, far more than one read or write is likely to carry, so the comparison also
  // covers order and completeness across many chunks.
  const auto data = RandomBytes(1 << 20, 11);
  auto back = EchoRoundTrip(**conn, data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);

  // The temporary adapter lives until the end of the full expression, which includes RunSync, so
  // it outlasts the dial.
  auto none = RunSync(ex(), adapterFor(peer.port)->DialContext(Context::Background(), dest(to)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "HTTP need auth");
  auto wrong = RunSync(ex(), adapterFor(peer.port, "lvuser", "wrong")->DialContext(Context::Background(), dest(to)));
  ASSERT_FALSE(wrong);
  // The daemons differ here: squid's result is the same as for missing credentials, while
  // tinyproxy's 401 falls under the general "remote err code" text.
  EXPECT_EQ(wrong.error().message(), c.wrongPassword);

  // Nothing is started on this port, so the proxy accepts the login but fails to reach the
  // destination. The adapter then returns the proxy's own status text, code included.
  const uint16_t closed = outbound::testing::DaemonPort();
  auto r = RunSync(ex(), good->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(closed))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.unreachable);
}

INSTANTIATE_TEST_SUITE_P(Http, HttpPeerTest,
                         ::testing::Values(PeerCase{"squid", &startSquid, "HTTP need auth", "503 Service Unavailable"},
                                           // tinyproxy answers a wrong password with 401.
                                           PeerCase{"tinyproxy", &startTinyproxy, "can not connect remote err code: 401",
                                                    "500 Unable to connect"}),
                         [](const auto& info) { return info.param.name; });

// Nobody accepts during the dial. The kernel completes the TCP connection from the listen backlog,
// so the adapter can send its request and then waits for an answer until the 300 ms run out.
TEST(HttpContextTest, SilentProxyGivesTheDeadlineAndClosesTheConnection) {
  asio::ip::tcp::acceptor acc(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto a = adapterFor(acc.local_endpoint().port());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto r = RunSync(ex(), a->DialContext(ctx, dest("example.com:80")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(errors::ContextDeadline())) << r.error().message();
  // Takes the abandoned connection out of the backlog. Reading up to eof proves that the adapter
  // closed its end, since a connection left open would block the read; a non-empty buffer proves
  // that the request had been sent.
  asio::ip::tcp::socket s = acc.accept();
  asio::streambuf sb;
  boost::system::error_code ec;
  asio::read(s, sb, ec);  // the request, then the end
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GT(sb.size(), 0u);
}

}  // namespace
}  // namespace lunvo::adapter::outbound

namespace lunvo::adapter::outbound {
namespace {

// TLS to the proxy: socat terminates TLS in front of tinyproxy; a full-duplex 1 MiB echo runs
// through the TLS layer (one reader and one writer at once).
TEST(HttpTlsTest, TunnelInsideTls) {
  ProxyPeer peer;
  if (!startTinyproxy(peer) || !lunvo::testing::HaveProgram("openssl")) GTEST_SKIP() << "tinyproxy or openssl missing";
  TempDir dir;
  // With -nodes the key is written without a passphrase, so socat can load it unattended. The
  // certificate is self-signed, which the second half of the test relies on.
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                          "/CN=proxy.example.test -keyout " + dir.path + "/key.pem -out " + dir.path +
                          "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const uint16_t tlsPort = outbound::testing::DaemonPort();
  // Without fork socat would serve one connection and exit, but both dials below go through it.
  // verify=0 stops it from asking the client for a certificate.
  lunvo::testing::Process front({"timeout", "120", "socat",
                                 "OPENSSL-LISTEN:" + std::to_string(tlsPort) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                                     dir.path + "/cert.pem,key=" + dir.path + "/key.pem",
                                 "TCP:127.0.0.1:" + std::to_string(peer.port)});
  ASSERT_TRUE(lunvo::testing::WaitTcp(tlsPort));
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = tlsPort;
  o.UserName = "lvuser";
  o.Password = "s3cret";
  o.TLS = true;
  o.SNI = "proxy.example.test";
  o.SkipCertVerify = true;
  auto a = NewHttp(o);
  ASSERT_TRUE(a) << a.error().message();
  auto conn = RunSync(ex(), (*a)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
  ASSERT_TRUE(conn) << conn.error().message();
  const auto data = RandomBytes(1 << 20, 21);
  auto back = EchoRoundTrip(**conn, data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);

  // Verification on: a self-signed certificate is refused, as a connect error.
  o.SkipCertVerify = false;
  // A second adapter from the same options, differing only in verification, so the refusal can be
  // put down to the certificate.
  auto strict = NewHttp(o);
  ASSERT_TRUE(strict);
  auto refused = RunSync(ex(), (*strict)->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
  ASSERT_FALSE(refused);
  // The error names the proxy's TLS port, not the echo server's: the failure belongs to the
  // connection to the proxy.
  EXPECT_TRUE(refused.error().message().starts_with("127.0.0.1:" + std::to_string(tlsPort) + " connect error: "))
      << refused.error().message();
}

}  // namespace
}  // namespace lunvo::adapter::outbound
