#include "listener/http/http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "listener/testing/handshake_deadline.h"
#include "listener/testing/listener_testing.h"
#include "testing/log_capture.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::http {
namespace {

using listener::testing::Client;
using listener::testing::Curl;
using listener::testing::ExpectClosedAtHandshakeDeadline;
using listener::testing::LoopbackAuthServer;
using listener::testing::ScopedDirect;
using listener::testing::ScopedHandshakeTimeout;
using listener::testing::SlowClients;
using listener::testing::StallCase;
using listener::testing::StallCaseName;
using namespace std::chrono_literals;

// ---- pieces ----

Request parse(std::string_view head) {
  auto r = ParseRequestHead(head);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : Request{};
}

TEST(KeepAlive, ClosingDecision) {
  struct Case {
    const char* proxyConnection;  // nullptr: header absent
    Framing body;
    bool upstreamClose;
    bool wantClose;
  };
  const Case cases[] = {
      {nullptr, {Framing::Length, 5, {}}, false, true},          // no wish: close
      {"close", {Framing::Length, 5, {}}, false, true},          // any other value: close
      {" Keep-Alive ", {Framing::Length, 5, {}}, true, false},   // wish + length > 0 overrides upstream close
      {"keep-alive", {Framing::None, 0, {}}, false, false},      // empty answer keeps its own marking
      {"keep-alive", {Framing::None, 0, {}}, true, true},
      {"keep-alive", {Framing::UntilClose, 0, {}}, true, true},  // no length: stays closing
      {"keep-alive", {Framing::Chunked, 0, {}}, false, false},
      {"keep-alivex", {Framing::Length, 5, {}}, false, true},
  };
  for (const auto& c : cases) {
    std::string head = "GET http://a/ HTTP/1.1\r\nHost: a\r\n";
    if (c.proxyConnection) head += std::string("Proxy-Connection: ") + c.proxyConnection + "\r\n";
    Request req = parse(head + "\r\n");
    Response resp;
    resp.StatusCode = 200;
    resp.Body = c.body;
    resp.Close = c.upstreamClose;
    applyClosingDecision(resp, keepAliveWish(req));
    EXPECT_EQ(resp.Close, c.wantClose) << (c.proxyConnection ? c.proxyConnection : "(none)");
    if (!resp.Close) {
      EXPECT_EQ(resp.Headers.Get("Proxy-Connection"), "keep-alive");
      EXPECT_EQ(resp.Headers.Get("Connection"), "keep-alive");
      EXPECT_EQ(resp.Headers.Get("Keep-Alive"), "timeout=4");
    } else {
      EXPECT_FALSE(resp.Headers.Has("Keep-Alive"));
    }
  }
}

TEST(Headers, HopByHopRemoval) {
  Header h;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{{"Proxy-Connection", "keep-alive"},
                                                                      {"proxy-authorization", "Basic x"},
                                                                      {"TE", "trailers"},
                                                                      {"Upgrade", "h2c"},
                                                                      {"Connection", "X-Drop, keep-alive , "},
                                                                      {"X-Drop", "1"},
                                                                      {"Keep-Alive", "timeout=5"},
                                                                      {"Accept", "*/*"}}) {
    h.Add(k, v);
  }
  removeHopByHopHeaders(h);
  std::vector<std::string> left;
  for (const auto& f : h.Fields()) left.push_back(f.first);
  EXPECT_EQ(left, std::vector<std::string>{"Accept"});
  Header h2;
  h2.Add("Keep-Alive", "timeout=5");
  h2.Add("Connection", "close");
  removeHopByHopHeaders(h2);
  EXPECT_EQ(h2.Get("Keep-Alive"), "timeout=5");  // kept unless Connection names it
}

TEST(Headers, HostPortNormalisation) {
  struct Case {
    std::string host, want;
  };
  const Case cases[] = {{"example.com:80", "example.com"},
                        {"example.com:8080", "example.com:8080"},
                        {"[2001:db8::1]:80", "[2001:db8::1]"},
                        {"[2001:db8::1]:81", "[2001:db8::1]:81"},
                        {"example.com", "example.com"}};
  for (const auto& c : cases) {
    Request req;
    req.Host = c.host;
    removeExtraHTTPHostPort(req);
    EXPECT_EQ(req.Host, c.want);
    EXPECT_EQ(req.Url.Host, c.want);
  }
  Request fromUrl;
  fromUrl.Url.Host = "a:80";
  removeExtraHTTPHostPort(fromUrl);
  EXPECT_EQ(fromUrl.Host, "a");
}

TEST(Headers, UpgradeDetection) {
  EXPECT_TRUE(isUpgradeRequest(parse("GET / HTTP/1.1\r\nConnection: keep-alive, upgrade\r\n\r\n")));
  EXPECT_TRUE(isUpgradeRequest(parse("GET / HTTP/1.1\r\nConnection: x\r\nConnection:  Upgrade \r\n\r\n")));
  EXPECT_FALSE(isUpgradeRequest(parse("GET / HTTP/1.1\r\nConnection: upgraded\r\nUpgrade: websocket\r\n\r\n")));
}

TEST(Auth, BasicCredentials) {
  struct Case {
    const char* header;  // nullptr: absent
    std::string wantCredential;
  };
  const Case cases[] = {{"Basic dTpw", "dTpw"}, {"bAsIc dTpw", "dTpw"}, {"Basic", ""},
                        {"Bearer xyzxyz", ""},  {nullptr, ""},         {"Basic ", ""}};
  for (const auto& c : cases) {
    std::string head = "GET http://a/ HTTP/1.1\r\n";
    if (c.header) head += std::string("Proxy-Authorization: ") + c.header + "\r\n";
    EXPECT_EQ(parseBasicProxyAuthorization(parse(head + "\r\n")), c.wantCredential) << (c.header ? c.header : "");
  }
  auto ok = decodeBasicProxyAuthorization("dXNlcjpwOmFzcw==");  // user:p:ass
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user, "user");
  EXPECT_EQ(ok->pass, "p:ass");
  auto noColon = decodeBasicProxyAuthorization("dXNlcg==");
  ASSERT_FALSE(noColon);
  EXPECT_EQ(noColon.error().message(), "invalid login");
  EXPECT_FALSE(decodeBasicProxyAuthorization("dXNlcjpw!"));
  EXPECT_FALSE(decodeBasicProxyAuthorization("dXNlcjpw="));
}

TEST(Parse, RequestHeads) {
  struct Case {
    std::string head;
    bool ok;
    std::string scheme, host, path;
    Framing::Kind body;
  };
  const std::vector<Case> cases = {
      {"GET http://Example.com:8080/a?b HTTP/1.1\r\n\r\n", true, "http", "Example.com:8080", "/a?b", Framing::None},
      {"GET HTTP://x?q HTTP/1.0\r\n\r\n", true, "http", "x", "/?q", Framing::None},
      {"GET /origin HTTP/1.1\r\nHost: h\r\n\r\n", true, "", "h", "/origin", Framing::None},
      {"CONNECT h:443 HTTP/1.1\r\n\r\n", true, "", "h:443", "", Framing::None},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\n\r\n", true, "http", "h", "/", Framing::Length},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true, "http", "h", "/",
       Framing::Chunked},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false, "", "", "", Framing::None},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false, "", "", "", Framing::None},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, "", "", "", Framing::None},
      {"GET http://h/ HTTP/2.0\r\n\r\n", false, "", "", "", Framing::None},
      {"GET http://h/\r\n\r\n", false, "", "", "", Framing::None},
      {"GET http://h/ HTTP/1.1\r\n folded\r\n\r\n", false, "", "", "", Framing::None},
      {"GET http://h/ HTTP/1.1\r\nBad Name: x\r\n\r\n", false, "", "", "", Framing::None},
      {"GET h/ HTTP/1.1\r\n\r\n", false, "", "", "", Framing::None},
      // Control bytes in the request target are refused, not passed on upstream.
      {"GET http://h/a\rX:1 HTTP/1.1\r\n\r\n", false, "", "", "", Framing::None},
      {std::string("GET http://h\0x/ HTTP/1.1\r\n\r\n", 28), false, "", "", "", Framing::None},
      {"GET http://h/\x7f HTTP/1.1\r\n\r\n", false, "", "", "", Framing::None},
      {"CONNECT h:443\x01 HTTP/1.1\r\n\r\n", false, "", "", "", Framing::None},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", false, "", "", "", Framing::None},
  };
  for (const auto& c : cases) {
    auto r = ParseRequestHead(c.head);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.head;
    if (!r) continue;
    EXPECT_EQ(r->Url.Scheme, c.scheme) << c.head;
    EXPECT_EQ(r->Host, c.host) << c.head;
    EXPECT_EQ(r->Url.Path, c.path) << c.head;
    EXPECT_EQ(r->Body.kind, c.body) << c.head;
  }
}

TEST(Parse, HeadLimits) {
  std::string many = "GET http://h/ HTTP/1.1\r\n";
  for (size_t i = 0; i <= kMaxHeaderLines; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_FALSE(ParseRequestHead(many + "\r\n"));
}

TEST(Write, TransferCodingsBeforeChunkedArePassedOn) {
  struct Case {
    std::string headers;
    std::string want;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: chunked\r\n"},
      {"Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: gzip, chunked\r\n"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "Transfer-Encoding: gzip, chunked\r\n"},
  };
  for (const auto& c : cases) {
    Request req = parse("POST http://h/ HTTP/1.1\r\n" + c.headers + "\r\n");
    removeHopByHopHeaders(req.Headers);
    const std::string head = WriteRequestHead(req);
    // The body goes on coded as it came: dropping a coding would hand the peer unreadable bytes.
    EXPECT_NE(head.find(c.want), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding", head.find("Transfer-Encoding") + 1), std::string::npos) << head;
  }
}

TEST(Write, ResponseHeads) {
  Response r;
  r.ProtoMajor = 1;
  r.ProtoMinor = 0;
  r.StatusCode = 407;
  r.Headers.Set("Proxy-Authenticate", "Basic");
  EXPECT_EQ(WriteResponseHead(r),
            "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n");
  r.Close = true;
  r.StatusCode = 204;
  r.Headers = {};
  EXPECT_EQ(WriteResponseHead(r), "HTTP/1.0 204 No Content\r\nConnection: close\r\n\r\n");
}

// ---- through the dispatcher ----

class HttpListenerTest : public ::testing::Test {
protected:
  void SetUp() override {
    nginx = std::make_unique<lunvo::testing::Nginx>(lunvo::testing::Nginx::Start());
    if (nginx->port == 0) GTEST_SKIP() << "nginx not available";
  }
  void TearDown() override {
    auth::Default()->SetAuthenticator(nullptr);
    adapter::inbound::SetSkipAuthPrefixes({});
    SetIdleUpstreamTimeoutForTest(kIdleUpstreamTimeout);
  }
  std::shared_ptr<Listener> start(auth::AuthStorePtr store, adapter::inbound::Additions adds = {}) {
    auto l = NewWithConfig(LoopbackAuthServer(std::move(store)), *tunnel::DefaultTunnel(), std::move(adds));
    EXPECT_TRUE(l) << (l ? "" : l.error().message());
    return l ? *l : nullptr;
  }
  static uint16_t portOf(const std::shared_ptr<Listener>& l) { return AddrPort::Parse(l->Address())->Port(); }
  std::string target(std::string_view path = "/ok") const {
    return "127.0.0.1:" + std::to_string(nginx->port) + std::string(path);
  }
  ScopedDirect direct;
  std::unique_ptr<lunvo::testing::Nginx> nginx;
};

// One response with its Content-Length body.
// An answer's head, up to and with its empty line; what came before the peer stopped otherwise.
std::string readHead(Client& c) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    auto b = c.Recv(1);
    if (b.empty()) break;
    head += b;
  }
  return head;
}

std::string readResponse(Client& c) {
  std::string head = readHead(c);
  if (!head.ends_with("\r\n\r\n")) return head;
  size_t len = 0;
  if (auto at = head.find("Content-Length: "); at != std::string::npos) len = std::stoul(head.substr(at + 16));
  return head + c.Recv(len);
}

struct CurlCase {
  const char* name;
  bool tunnel;        // CONNECT (-p) instead of absolute form
  const char* store;  // "default", "default-users", "own", "skip-auth"
  const char* creds;
  bool wantOk;
};

class HttpCurlTest : public HttpListenerTest, public ::testing::WithParamInterface<CurlCase> {};

TEST_P(HttpCurlTest, ThroughDispatcherToNginx) {
  const auto& c = GetParam();
  const std::string s = c.store;
  auth::AuthStorePtr store = auth::Default();
  adapter::inbound::Additions adds;
  auto users = component::auth::NewAuthenticator({{"bob", "secret"}});
  if (s == "default-users" || s == "skip-auth") auth::Default()->SetAuthenticator(users);
  if (s == "skip-auth") adapter::inbound::SetSkipAuthPrefixes({*Prefix::Parse("127.0.0.1/32")});
  if (s == "own") {
    store = auth::NewAuthStore(users);
    adds = {adapter::inbound::WithInName("entry")};
  }
  auto l = start(store, adds);
  ASSERT_TRUE(l);
  std::string proxy = "http://";
  if (*c.creds) proxy += std::string(c.creds) + "@";
  proxy += l->Address();
  std::vector<std::string> args = {"-x", proxy, "-o", "/dev/null", "-w", "%{http_code}"};
  if (c.tunnel) args.push_back("-p");
  args.push_back("http://" + target());
  const int before = nginx->RequestCount();
  auto r = Curl(args);
  if (c.wantOk) {
    EXPECT_EQ(r.out, "200");
    EXPECT_EQ(nginx->WaitRequestCount(before + 1), before + 1);
  } else {
    EXPECT_NE(r.out, "200");
    EXPECT_EQ(nginx->RequestCount(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpCurlTest,
                         ::testing::Values(CurlCase{"PlainNoAuth", false, "default", "", true},
                                           CurlCase{"ConnectNoAuth", true, "default", "", true},
                                           CurlCase{"PlainDefaultUsers", false, "default-users", "bob:secret", true},
                                           CurlCase{"PlainDefaultUsersWrong", false, "default-users", "bob:x", false},
                                           CurlCase{"ConnectDefaultUsersMissing", true, "default-users", "", false},
                                           CurlCase{"ConnectOwnUsers", true, "own", "bob:secret", true},
                                           CurlCase{"PlainOwnUsersMissing", false, "own", "", false},
                                           CurlCase{"PlainSkipAuth", false, "skip-auth", "", true}),
                         [](const ::testing::TestParamInfo<CurlCase>& i) { return std::string(i.param.name); });

TEST_F(HttpListenerTest, ConnectReplyIsByteExact) {
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  Client c(portOf(l));
  ASSERT_TRUE(c.Send("CONNECT " + target("") + " HTTP/1.0\r\n\r\n"));
  const std::string want = "HTTP/1.0 200 Connection established\r\n\r\n";
  EXPECT_EQ(c.Recv(want.size()), want);
  ASSERT_TRUE(c.Send("GET /ok HTTP/1.0\r\n\r\n"));
  auto answer = c.RecvAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("ok"));
}

TEST_F(HttpListenerTest, KeepAliveAndRefusalsOnOneConnection) {
  auth::Default()->SetAuthenticator(component::auth::NewAuthenticator({{"bob", "secret"}}));
  lunvo::testing::LogCapture logs;
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  Client c(portOf(l));
  const std::string get = "GET http://" + target() + " HTTP/1.1\r\nHost: " + target("") +
                          "\r\nProxy-Connection: keep-alive\r\n";
  // No credentials: 407 with the challenge, connection stays.
  ASSERT_TRUE(c.Send(get + "\r\n"));
  std::string r1 = readResponse(c);
  EXPECT_TRUE(r1.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << r1;
  EXPECT_NE(r1.find("Proxy-Authenticate: Basic\r\n"), std::string::npos);
  EXPECT_NE(r1.find("Keep-Alive: timeout=4\r\n"), std::string::npos);
  // Wrong credentials: 403 and the info line.
  ASSERT_TRUE(c.Send(get + "Proxy-Authorization: Basic Ym9iOng=\r\n\r\n"));
  std::string r2 = readResponse(c);
  EXPECT_TRUE(r2.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r2;
  // Right ones: the request goes through.
  ASSERT_TRUE(c.Send(get + "Proxy-Authorization: Basic Ym9iOnNlY3JldA==\r\n\r\n"));
  std::string r3 = readResponse(c);
  EXPECT_TRUE(r3.starts_with("HTTP/1.1 200 OK\r\n")) << r3;
  EXPECT_TRUE(r3.ends_with("ok")) << r3;
  // Trusted from now on: no credentials needed; without the keep-alive wish the answer closes.
  ASSERT_TRUE(c.Send("GET http://" + target() + " HTTP/1.1\r\nHost: " + target("") + "\r\n\r\n"));
  std::string r4 = c.RecvAll();
  EXPECT_TRUE(r4.starts_with("HTTP/1.1 200 OK\r\n")) << r4;
  EXPECT_NE(r4.find("Connection: close\r\n"), std::string::npos) << r4;
  bool sawFailed = false;
  for (const auto& line : logs.Lines(log::LogLevel::Info)) sawFailed |= line == "Auth failed from 127.0.0.1:" + std::to_string(c.LocalPort());
  EXPECT_TRUE(sawFailed);
}

TEST_F(HttpListenerTest, RefusedRequestWithUnreadBodyAnnouncesTheClose) {
  auth::Default()->SetAuthenticator(component::auth::NewAuthenticator({{"bob", "secret"}}));
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  struct Case {
    std::string request;
    std::string wantStatus;
  };
  const Case cases[] = {
      {"POST http://" + target() + " HTTP/1.1\r\n", "HTTP/1.1 407 "},
      {"POST /origin HTTP/1.1\r\nProxy-Authorization: Basic Ym9iOnNlY3JldA==\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    Client cl(portOf(l));
    // The body stays unread, so the connection cannot carry the next request and must say so.
    ASSERT_TRUE(cl.Send(c.request + "Proxy-Connection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"));
    auto got = cl.RecvAll();
    EXPECT_TRUE(got.starts_with(c.wantStatus)) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("keep-alive"), std::string::npos) << got;
  }
}

// An upstream that keeps every connection open and answers each request on it.
const char* kKeepAliveServer = R"(
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(256)
def serve(c):
    buf = b""
    while True:
        while b"\r\n\r\n" not in buf:
            d = c.recv(4096)
            if not d:
                c.close()
                return
            buf += d
        buf = buf.split(b"\r\n\r\n", 1)[1]
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

TEST_F(HttpListenerTest, IdleUpstreamConnectionsAreBoundedPerClientConnection) {
  if (!lunvo::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 not available";
  const uint16_t upstreamPort = lunvo::testing::FreePort(false);
  lunvo::testing::Process upstream({"timeout", "60", "python3", "-c", kKeepAliveServer, std::to_string(upstreamPort)});
  ASSERT_TRUE(lunvo::testing::WaitTcp(upstreamPort));
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  Client c(portOf(l));
  const std::string port = std::to_string(upstreamPort);
  // Every spelling of the upstream's port is a pool of its own, so one client connection could
  // make the proxy hold any number of idle upstream connections.
  constexpr int kRequests = 150;
  for (int i = 0; i < kRequests; ++i) {
    const std::string hostPort = "127.0.0.1:" + std::string(size_t(i), '0') + port;
    ASSERT_TRUE(c.Send("GET http://" + hostPort + "/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n"));
    std::string answer = readResponse(c);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << i << " " << answer;
  }
  // Idle connections over the bound are closed (the dispatcher takes them down on its own tasks).
  (void)common::base::testing::Eventually([&] { return lunvo::testing::TcpSocketsTo(upstreamPort, 1) <= 100; });
  const int open = lunvo::testing::TcpSocketsTo(upstreamPort, 1);
  EXPECT_LE(open, 100);
  EXPECT_GT(open, 0);  // the pool itself still works
}

TEST_F(HttpListenerTest, BuiltAnswers) {
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  struct Case {
    std::string request;
    std::string wantStatus;
  };
  const uint16_t closed = lunvo::testing::FreePort(false);
  const Case cases[] = {
      {"GET /origin HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET http://127.0.0.1:" + std::to_string(closed) + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"GET http://" + target("/missing") + " HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
  };
  for (const auto& c : cases) {
    Client cl(portOf(l));
    ASSERT_TRUE(cl.Send(c.request));
    auto got = cl.RecvAll();
    EXPECT_TRUE(got.starts_with(c.wantStatus)) << got;
  }
}

TEST_F(HttpListenerTest, HeadAnswerKeepsTheLengthItAnnounces) {
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  Client c(portOf(l));
  const std::string host = target("");
  // A HEAD answer carries no body but announces the length of the one a GET would get ("ok").
  ASSERT_TRUE(c.Send("HEAD http://" + target() + " HTTP/1.1\r\nHost: " + host +
                     "\r\nProxy-Connection: keep-alive\r\n\r\n"));
  const std::string head = readHead(c);
  ASSERT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length: 0"), std::string::npos) << head;
  // No body follows: the next answer on the connection starts right after the head.
  ASSERT_TRUE(c.Send("GET http://" + target() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  auto next = c.RecvAll();
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
  EXPECT_TRUE(next.ends_with("ok")) << next;
}

TEST_F(HttpListenerTest, MalformedRequestClosesWithoutAnswer) {
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  std::string manyLines = "GET http://x/ HTTP/1.1\r\n";
  while (manyLines.size() < kMaxHeadBytes + 100) manyLines += "X-A: " + std::string(1000, 'v') + "\r\n";
  struct Case {
    std::string send;
    bool endInput;  // the client ends its side (the input alone is incomplete)
  };
  const Case cases[] = {
      {std::string("\x16\x03\x01\x00\x05hello"), true},
      {"GET http://x/ HTTP/9.9\r\n\r\n", false},
      // Over-long heads are refused while they arrive, without waiting for their end.
      {"GET http://x/ HTTP/1.1\r\n" + std::string(kMaxHeadBytes + 10, 'a'), false},
      {manyLines, false},
      {std::string(kMaxHeadBytes + 100, '\n'), false},  // empty lines before a request count too
      {"GET http://" + target("/ok\rX:1") + " HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    Client cl(portOf(l));
    (void)cl.Send(c.send);
    if (c.endInput) cl.ShutdownWrite();
    EXPECT_TRUE(cl.ClosedByPeer()) << c.send.substr(0, 40);
  }
}

TEST_F(HttpListenerTest, PostBodyIsForwarded) {
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  std::string body(100000, 'b');
  auto r = Curl({"-x", "http://" + l->Address(), "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", body,
                 "http://" + target()});
  EXPECT_EQ(r.out, "200");
  auto chunked = Curl({"-x", "http://" + l->Address(), "-H", "Transfer-Encoding: chunked", "--data-binary", "abc",
                       "-o", "/dev/null", "-w", "%{http_code}", "http://" + target()});
  EXPECT_EQ(chunked.out, "200");
}

}  // namespace
}  // namespace lunvo::listener::http

namespace lunvo::listener::http {
namespace {

// The start of the python3 upstreams below: a socket listening on the port given as the
// script's argument, and accept_head() giving the next connection with its request head.
constexpr std::string_view kPyListen = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(4)
def accept_head():
    """The next connection and its request head (short if the peer closed first)."""
    c, _ = s.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        d = c.recv(4096)
        if not d:
            break
        head += d
    return c, head)";

// Starts python3 with the script after the shared start on a free loopback port (for at most a
// minute); the port, or 0 when it did not come up.
uint16_t startPyUpstream(lunvo::testing::Process& proc, std::string_view script) {
  const uint16_t port = lunvo::testing::FreePort(false);
  proc = lunvo::testing::Process(
      {"timeout", "60", "python3", "-c", std::string(kPyListen) + std::string(script), std::to_string(port)});
  return lunvo::testing::WaitTcp(port) ? port : 0;
}

// An upstream that answers an upgrade with 101 and then echoes whatever arrives.
const char* kUpgradeEcho = R"(
while True:
    c, head = accept_head()
    if b"\r\n\r\n" not in head:  # a readiness probe
        c.close()
        continue
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Seen-Host: "
              + head.split(b"\r\nHost: ")[1].split(b"\r\n")[0] + b"\r\n\r\n")
    while True:
        d = c.recv(4096)
        if not d:
            break
        c.sendall(d)
    c.close()
)";

TEST_F(HttpListenerTest, UpgradeRelaysBothWaysAfter101) {
  if (!lunvo::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 not available";
  lunvo::testing::Process echo;
  const uint16_t port = startPyUpstream(echo, kUpgradeEcho);
  ASSERT_NE(port, 0);
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  Client c(portOf(l));
  ASSERT_TRUE(c.Send("GET http://127.0.0.1:" + std::to_string(port) +
                     "/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nProxy-Authorization: Basic eDp5\r\n\r\n"));
  const std::string head = readHead(c);
  ASSERT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("X-Seen-Host: 127.0.0.1:" + std::to_string(port) + "\r\n"), std::string::npos) << head;
  ASSERT_TRUE(c.Send("frame-1"));
  EXPECT_EQ(c.Recv(7), "frame-1");
  ASSERT_TRUE(c.Send("frame-2"));
  EXPECT_EQ(c.Recv(7), "frame-2");
}

// An upstream that answers each request with a complete keep-alive answer and then closes the
// connection, as a server does whose idle time-out has run out.
const char* kAnswerOnceThenClose = R"(
n = 0
while True:
    c, head = accept_head()
    if b"\r\n\r\n" in head:
        n += 1
        body = str(n).encode()
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    c.close()
)";

TEST_F(HttpListenerTest, UpstreamClosingItsIdleConnectionIsNotAnError) {
  if (!lunvo::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 not available";
  lunvo::testing::Process upstream;
  const uint16_t port = startPyUpstream(upstream, kAnswerOnceThenClose);
  ASSERT_NE(port, 0);
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  Client c(portOf(l));
  const std::string hp = "127.0.0.1:" + std::to_string(port);
  const std::string get = "GET http://" + hp + "/ HTTP/1.1\r\nHost: " + hp + "\r\nProxy-Connection: keep-alive\r\n\r\n";
  ASSERT_TRUE(c.Send(get));
  std::string first = readResponse(c);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\n1")) << first;
  // The pooled upstream connection has been closed by the server: the next request is sent on
  // a new one instead of failing.
  ASSERT_TRUE(c.Send(get));
  std::string second = readResponse(c);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  EXPECT_TRUE(second.ends_with("\r\n\r\n2")) << second;
}

// An upstream that answers with a gzip-coded, chunked body.
const char* kCodedAnswer = R"(
import gzip
body = gzip.compress(b"coded")
while True:
    c, head = accept_head()
    if b"\r\n\r\n" in head:
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + b"%x\r\n" % len(body) + body
                  + b"\r\n0\r\n\r\n")
    c.close()
)";

TEST_F(HttpListenerTest, AnswerKeepsItsTransferCodings) {
  if (!lunvo::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 not available";
  lunvo::testing::Process upstream;
  const uint16_t port = startPyUpstream(upstream, kCodedAnswer);
  ASSERT_NE(port, 0);
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  const std::string hp = "127.0.0.1:" + std::to_string(port);
  // curl undoes the codings the answer names; with the gzip coding dropped it would get the
  // compressed bytes as the body.
  auto r = Curl({"-sS", "-x", "http://" + l->Address(), "--raw", "-D", "-", "http://" + hp + "/"});
  EXPECT_NE(r.out.find("Transfer-Encoding: gzip, chunked\r\n"), std::string::npos) << r.out;
}

TEST_F(HttpListenerTest, UpgradeAnsweredWithoutSwitchEndsAfterAnswer) {
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  Client c(portOf(l));
  ASSERT_TRUE(c.Send("GET http://" + target() + " HTTP/1.1\r\nHost: " + target("") +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nProxy-Connection: keep-alive\r\n\r\n"));
  auto all = c.RecvAll();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  EXPECT_TRUE(all.ends_with("ok")) << all;
}

TEST_F(HttpListenerTest, ClientClosingAbortsRequestInFlight) {
  // An upstream that accepts and never answers.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = silent.local_endpoint().port();
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  asio::ip::tcp::socket upstream(io);
  {
    Client c(portOf(l));
    const std::string hp = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(c.Send("GET http://" + hp + "/ HTTP/1.1\r\nHost: " + hp + "\r\n\r\n"));
    silent.accept(upstream);  // the request reached the silent upstream
  }  // the client goes away while the request waits for its answer
  timeval tv{5, 0};
  ::setsockopt(upstream.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  ssize_t n = 0;
  std::string got;
  while ((n = ::recv(upstream.native_handle(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(got.starts_with("GET / HTTP/1.1\r\nHost: 127.0.0.1:")) << got;
  // The proxy aborted the request: the upstream connection ended (EOF), it did not time out.
  EXPECT_EQ(n, 0) << "errno " << errno;
}

}  // namespace
}  // namespace lunvo::listener::http

namespace lunvo::listener::http {
namespace {

// An upstream on loopback that the test drives by hand: it takes the proxy's connections one by
// one and answers each request on them. Every wait is bounded.
class ManualUpstream {
public:
  ManualUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~ManualUpstream() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  ManualUpstream(const ManualUpstream&) = delete;
  ManualUpstream& operator=(const ManualUpstream&) = delete;

  // The proxy's next connection, -1 when none comes in time.
  int Accept() {
    if (!readable(fd_, 5000)) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }
  // One request head, "" when the connection ended or nothing came in time.
  static std::string ReadHead(int c) {
    std::string head;
    char ch = 0;
    while (!head.ends_with("\r\n\r\n")) {
      if (!readable(c, 5000) || ::recv(c, &ch, 1, 0) != 1) return "";
      head += ch;
    }
    return head;
  }
  static bool Answer(int c) {
    const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return ::send(c, a.data(), a.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(a.size());
  }
  // True when the proxy closes c in time, sending nothing more.
  static bool ClosedByProxy(int c) {
    char ch = 0;
    return readable(c, 10000) && ::recv(c, &ch, 1, 0) == 0;
  }

  uint16_t port = 0;

private:
  static bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
  }
  int fd_ = -1;
  std::vector<int> accepted_;
};

class IdleUpstreamTest : public HttpListenerTest {
protected:
  void SetUp() override {
    HttpListenerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NE(up.port, 0);
    proxy = start(auth::Default());
    ASSERT_TRUE(proxy);
  }
  // A keep-alive GET to the upstream, the port spelled with `zeros` leading zeros: every
  // spelling is a pool of its own.
  std::string get(size_t zeros = 0) const {
    return "GET http://127.0.0.1:" + std::string(zeros, '0') + std::to_string(up.port) +
           "/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  }
  // Sends a request that the upstream takes on a new connection; gives that connection.
  int requestOnNewConnection(Client& c, size_t zeros = 0) {
    EXPECT_TRUE(c.Send(get(zeros)));
    const int u = up.Accept();
    EXPECT_GE(u, 0);
    if (u < 0) return -1;
    EXPECT_FALSE(ManualUpstream::ReadHead(u).empty());
    EXPECT_TRUE(ManualUpstream::Answer(u));
    const std::string answer = readResponse(c);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    return u;
  }
  ManualUpstream up;
  std::shared_ptr<Listener> proxy;
};

TEST_F(IdleUpstreamTest, IdleUpstreamIsClosedAfterTheIdleTime) {
  SetIdleUpstreamTimeoutForTest(std::chrono::milliseconds(300));
  Client c(portOf(proxy));
  // Two upstreams, pooled one after the other: the timer wakes for the older, then the younger.
  const int first = requestOnNewConnection(c);
  const int second = requestOnNewConnection(c, 1);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // No further request comes, and the client connection stays open.
  EXPECT_TRUE(ManualUpstream::ClosedByProxy(first));
  EXPECT_TRUE(ManualUpstream::ClosedByProxy(second));
  // The closed ones left the pool; the client connection goes on with a new upstream.
  EXPECT_GE(requestOnNewConnection(c), 0);
}

TEST_F(IdleUpstreamTest, UpstreamWithinTheIdleTimeIsReused) {
  Client c(portOf(proxy));
  const int u = requestOnNewConnection(c);
  ASSERT_GE(u, 0);
  ASSERT_TRUE(c.Send(get()));
  EXPECT_FALSE(ManualUpstream::ReadHead(u).empty());  // the second request came on the same connection
  ASSERT_TRUE(ManualUpstream::Answer(u));
  const std::string answer = readResponse(c);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

TEST_F(IdleUpstreamTest, ClosingTheClientConnectionClosesIdleUpstreams) {
  int first = -1;
  int second = -1;
  {
    Client c(portOf(proxy));
    first = requestOnNewConnection(c);
    second = requestOnNewConnection(c, 1);
  }
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(ManualUpstream::ClosedByProxy(first));
  EXPECT_TRUE(ManualUpstream::ClosedByProxy(second));
}

// How the upstream's idle connection leaves the pool after each request.
struct PoolEntryCase {
  const char* name;
  bool upstreamCloses;  // answers "Connection: close"; otherwise keep-alive, then idles out
};
void PrintTo(const PoolEntryCase& c, std::ostream* os) { *os << c.name; }

class UpstreamPoolEntriesTest : public HttpListenerTest, public ::testing::WithParamInterface<PoolEntryCase> {};

// One keep-alive client connection names one upstream after another. An upstream whose
// connection has left the pool leaves no entry behind: the pool would otherwise grow with every
// host the connection ever named, and every request walks it.
TEST_P(UpstreamPoolEntriesTest, EntryGoesWithItsLastIdleConnection) {
  const PoolEntryCase& param = GetParam();
  constexpr int kUpstreams = 40;
  std::vector<std::unique_ptr<ManualUpstream>> ups;
  for (int i = 0; i < kUpstreams; ++i) {
    ups.push_back(std::make_unique<ManualUpstream>());
    ASSERT_NE(ups.back()->port, 0);
  }
  if (!param.upstreamCloses) SetIdleUpstreamTimeoutForTest(std::chrono::milliseconds(100));
  auto proxy = start(auth::Default());
  ASSERT_TRUE(proxy);
  Client c(portOf(proxy));
  const size_t before = UpstreamPoolEntriesForTest();
  const std::string answer = param.upstreamCloses
                                 ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                                 : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  size_t most = before;
  for (int i = 0; i < kUpstreams; ++i) {
    ASSERT_TRUE(c.Send("GET http://127.0.0.1:" + std::to_string(ups[i]->port) +
                       "/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n"));
    const int u = ups[i]->Accept();
    ASSERT_GE(u, 0) << i;
    ASSERT_FALSE(ManualUpstream::ReadHead(u).empty()) << i;
    ASSERT_EQ(::send(u, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    const std::string got = readResponse(c);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << i << " " << got;
    // Closed by the proxy: not pooled at all, or pooled and idle for the whole time-out.
    ASSERT_TRUE(ManualUpstream::ClosedByProxy(u)) << i;
    most = std::max(most, UpstreamPoolEntriesForTest());
  }
  // At most the entry of the last upstream, whose removal may still be under way.
  EXPECT_LE(most, before + 1) << "entries after " << kUpstreams << " upstreams: " << UpstreamPoolEntriesForTest();
}

INSTANTIATE_TEST_SUITE_P(Cases, UpstreamPoolEntriesTest,
                         ::testing::Values(PoolEntryCase{"upstream_closes", true},
                                           PoolEntryCase{"upstream_idles_out", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- handshake deadline ----

constexpr auto kDeadline = 400ms;

class HttpStallTest : public HttpListenerTest, public ::testing::WithParamInterface<StallCase> {};

// A client that never completes its request head is closed at the deadline counted from the
// accept; a slowloris head that keeps trickling bytes is cut then too, not when it ends.
TEST_P(HttpStallTest, ClosedAtTheHandshakeDeadline) {
  ScopedHandshakeTimeout timeout(kDeadline);
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  std::string prefix = GetParam().prefix;
  if (auto at = prefix.find("{target}"); at != std::string::npos) prefix.replace(at, 8, target());
  ExpectClosedAtHandshakeDeadline(portOf(l), prefix, GetParam().trickle, kDeadline);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpStallTest,
    ::testing::Values(StallCase{"NothingSent", ""},
                      StallCase{"SilentMidRequestLine", "GET http://{target} HTT"},
                      StallCase{"SlowlorisHead", "GET http://{target} HTTP/1.1\r\nX-Slow: ", 50ms},
                      // A kept-alive connection waits for its next head under a fresh deadline.
                      StallCase{"IdleAfterKeptAliveAnswer",
                                "GET http://{target} HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n"},
                      StallCase{"SlowlorisSecondHead",
                                "GET http://{target} HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n"
                                "GET http://{target} HTTP/1.1\r\nX-Slow: ",
                                50ms}),
    StallCaseName);

// A head that came in time ends the deadline: a CONNECT tunnel idle for several deadlines still
// relays.
TEST_F(HttpListenerTest, TunnelOutlivesTheHandshakeDeadline) {
  ScopedHandshakeTimeout timeout(kDeadline);
  listener::testing::EchoTunnel echo;
  auto l = NewWithConfig(LoopbackAuthServer(), echo);
  ASSERT_TRUE(l) << l.error().message();
  Client c(portOf(*l));
  ASSERT_TRUE(c.Send("CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(readHead(c), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(listener::testing::HandshakeDeadlinePassed(portOf(*l))) << "a silent client was not closed";
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.Recv(4), "ping");
}

// The forwarded request's answer may take longer than the handshake deadline: the deadline
// bounds the client's head, not the upstream.
TEST_F(IdleUpstreamTest, SlowAnswerOutlivesTheHandshakeDeadline) {
  ScopedHandshakeTimeout timeout(kDeadline);
  Client c(portOf(proxy));
  ASSERT_TRUE(c.Send(get()));
  const int u = up.Accept();
  ASSERT_GE(u, 0);
  // The second request goes on the pooled upstream connection, after a slow first answer.
  for (int round = 0; round < 2; ++round) {
    if (round > 0) {
      ASSERT_TRUE(c.Send(get()));
    }
    ASSERT_FALSE(ManualUpstream::ReadHead(u).empty()) << round;
    ASSERT_TRUE(listener::testing::HandshakeDeadlinePassed(portOf(proxy))) << "a silent client was not closed";
    ASSERT_TRUE(ManualUpstream::Answer(u)) << round;
    const std::string answer = readResponse(c);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << round << " " << answer;
  }
  // Idle now, the connection has a deadline again, counted from its last answer.
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedByPeer());
  const auto idle = std::chrono::steady_clock::now() - answered;
  EXPECT_GE(idle, kDeadline - 50ms);
  EXPECT_LE(idle, kDeadline + 2s);
}

// Hundreds of slowloris heads neither keep a normal request from being served meanwhile nor
// outlive their deadline.
TEST_F(HttpListenerTest, ManySlowHeadsLeaveOthersServedAndAreCut) {
  // Long enough that curl, on a loaded machine, is done before the first head is cut.
  constexpr auto kLongerDeadline = 3s;
  ScopedHandshakeTimeout timeout(kLongerDeadline);
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  SlowClients heads(portOf(l), 500, "GET http://" + target() + " HTTP/1.1\r\nX-Slow: ", 100ms);
  ASSERT_EQ(heads.Connected(), 500u);
  auto r = Curl({"--max-time", "5", "-x", "http://" + l->Address(), "http://" + target()});
  EXPECT_EQ(r.out, "ok");
  EXPECT_EQ(heads.Closed(), 0u) << "the normal request was served only after slow heads were cut";
  const auto longest = heads.WaitAllClosed(kLongerDeadline + 6s);
  ASSERT_TRUE(longest) << heads.Closed() << " of 500 slow heads cut in time";
  EXPECT_GE(*heads.ShortestLife(), kLongerDeadline - 50ms);
  EXPECT_LE(*longest, kLongerDeadline + 4s);
}

}  // namespace
}  // namespace lunvo::listener::http
