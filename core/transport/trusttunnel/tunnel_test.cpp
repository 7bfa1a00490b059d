// Our TrustTunnel client against our server on loopback over HTTP/2 and TLS: 1 MiB through a
// TCP tunnel to a socat echo with its digest checked, the answers the server gives to bad
// credentials and requests (as our client reports them, and as a bare HTTP/2 client sees them),
// the health check, the client's ALPN rules and its tunnels' life (pending, failed, closed,
// deadlines), and the HTTP/1.1 CONNECT the server also takes.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstring>
#include <future>
#include <mutex>
#include <random>

#include "adapter/inbound/listen.h"
#include "common/base/testing/testing.h"
#include "common/net/relay.h"
#include "component/ca/key_pair_loader.h"
#include "component/dialer/dialer.h"
#include "component/h2/session.h"
#include "component/http/tls_conn.h"
#include "component/tls/server_ctx.h"
#include "component/tls/tls_testing.h"
#include "transport/quic/h3/session.h"
#include "transport/quic/quic.h"
#include "testing/log_capture.h"
#include "testing/peers.h"
#include "transport/trusttunnel/client.h"
#include "transport/trusttunnel/server.h"

namespace lunvo::transport::trusttunnel {
namespace {

using namespace std::chrono_literals;
using common::base::testing::bytes;
using common::base::testing::Eventually;
namespace tlstest = component::tls::tlstest;

// Dials every TCP destination and relays the tunnel to it; keeps the records it was handed.
class RelayHandler final : public Handler {
public:
  Task<void> NewConnection(Context ctx, NetConnPtr conn, ConnRecord record) override {
    remember(record);
    auto up = co_await component::dialer::DialContext(ctx, "tcp", record.Destination.String());
    if (!up) {
      (void)conn->Close();
      co_return;
    }
    co_await common::net::Relay(std::move(conn), std::move(*up));
  }
  // Echoes every datagram to where it came from, keeping the payloads.
  Task<void> NewPacketConnection(Context, NetPacketConnPtr conn, ConnRecord record) override {
    remember(record);
    std::vector<std::byte> buf(2048);
    for (;;) {
      auto got = co_await conn->ReadFrom(buf);
      if (!got) break;
      {
        std::lock_guard lk(mu_);
        datagrams_.emplace_back(reinterpret_cast<const char*>(buf.data()), got->first);
      }
      auto w = co_await conn->WriteTo(std::span(buf).first(got->first), got->second);
      if (!w) break;
    }
    (void)conn->Close();
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard lk(mu_);
    return datagrams_;
  }
  std::vector<ConnRecord> Records() {
    std::lock_guard lk(mu_);
    return records_;
  }

private:
  void remember(const ConnRecord& r) {
    std::lock_guard lk(mu_);
    records_.push_back(r);
  }
  std::mutex mu_;
  std::vector<ConnRecord> records_;
  std::vector<std::string> datagrams_;
};

// A stand-in for the UDP framing: every read of the tunnel is one datagram from the client to
// 192.0.2.9:53, given in its IPv4-mapped form; one that starts with "bad" is refused as a
// malformed record would be. Writes go back as they are.
class TestFraming final : public NetPacketConn {
public:
  explicit TestFraming(NetConnPtr t) : t_(std::move(t)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    auto n = co_await t_->Read(b);
    if (!n) co_return std::unexpected(n.error());
    if (*n >= 3 && std::memcmp(b.data(), "bad", 3) == 0) co_return std::unexpected(Error::New("invalid udp length: 30"));
    co_return std::pair<size_t, Addr>{*n, Addr::Udp(*AddrPort::Parse("[::ffff:192.0.2.9]:53"))};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override { return t_->Write(b); }
  Result<void> Close() override { return t_->Close(); }
  Addr LocalAddr() const override { return t_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return t_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return t_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return t_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return t_->GetExecutor(); }

private:
  NetConnPtr t_;
};

std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string randomBytes(size_t n) {
  std::mt19937 rng(1234);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

Task<Result<void>> writeAll(NetConn& c, std::string data) {
  // In pieces, as a relay would write them.
  for (size_t at = 0; at < data.size(); at += 16384) {
    auto w = co_await c.Write(bytes(std::string_view(data).substr(at, 16384)));
    if (!w) co_return std::unexpected(w.error());
  }
  co_return Result<void>{};
}

Task<Result<std::string>> readN(NetConn& c, size_t n) {
  std::string out;
  std::vector<std::byte> buf(32768);
  while (out.size() < n) {
    auto r = co_await c.Read(buf);
    if (!r) co_return std::unexpected(r.error());
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

// Writes data and reads as much back, at the same time (the echo's windows would stall a writer
// that does not read).
Task<Result<std::string>> echoRoundTrip(NetConn& c, std::string data) {
  using namespace asio::experimental::awaitable_operators;
  const size_t n = data.size();
  auto [wrote, got] = co_await OnStrand(writeAll(c, std::move(data)) && readN(c, n));
  if (!wrote) co_return std::unexpected(wrote.error());
  co_return got;
}

Task<Result<std::string>> readOnce(NetConn& c) {
  std::vector<std::byte> buf(4096);
  auto r = co_await c.Read(buf);
  if (!r) co_return std::unexpected(r.error());
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *r);
}

class TrustTunnelTest : public ::testing::Test {
protected:
  // Whether the client takes HTTP/3 (the server serves both on every test).
  virtual bool quic() const { return false; }

  void SetUp() override {
    echo_ = lunvo::testing::SocatTcpEcho::Start();
    handler_ = std::make_shared<RelayHandler>();
    service_ = startService({{"alice", "a-pass"}, {"bob", ""}});
    ASSERT_TRUE(service_);
  }
  void TearDown() override {
    if (service_) (void)service_->Close();
  }

  ServicePtr startService(std::map<std::string, std::string> users, ServerPacketConnFunc framing = {}) {
    ServiceOptions o;
    o.Users = std::move(users);
    o.Handler = handler_;
    o.NewPacketConn = std::move(framing);
    auto svc = Service::New(std::move(o));
    auto keys = component::ca::NewTLSKeyPairLoader(leaf_.cert_pem, leaf_.key_pem);
    EXPECT_TRUE(keys);
    component::tls::ServerOptions so;
    so.Certificate = *keys;
    so.ALPN = {"h2", "http/1.1"};
    auto ctx = component::http::NewTlsServerContext(std::move(so));
    EXPECT_TRUE(ctx);
    auto ln = adapter::inbound::Listen(DefaultRuntime().ConnIo(), Context(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln);
    port_ = (*ln)->ListenAddr().Port();
    auto udp = adapter::inbound::ListenPacket(DefaultRuntime().ConnIo(), Context(), "udp", "127.0.0.1:0");
    EXPECT_TRUE(udp);
    udpPort_ = (*udp)->LocalAddr().Port();
    auto cert = (*keys)();
    EXPECT_TRUE(cert);
    component::tls::Config quicTls;
    quicTls.Certificates.push_back(**cert);
    quicTls.NextProtos = {"h3"};
    auto started = svc->Start(std::move(*ln), std::move(*udp), TlsHandshakeWith(*ctx), quicTls);
    EXPECT_TRUE(started) << started.error().message();
    return svc;
  }

  ClientOptions options(std::string user = "alice", std::string password = "a-pass") const {
    ClientOptions o;
    o.Dialer = std::make_shared<component::dialer::Dialer>();
    o.Server = fmt::format("127.0.0.1:{}", quic() ? udpPort_ : port_);
    o.QUIC = quic();
    o.Username = std::move(user);
    o.Password = std::move(password);
    o.TLSConfig = std::make_shared<tls::TLSConfig>();
    o.TLSConfig->Host = "localhost";
    o.TLSConfig->SkipCertVerify = true;
    return o;
  }

  ClientPtr client(ClientOptions o) {
    auto c = Client::New(Context::Background(), std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  std::string echoTarget() const { return fmt::format("127.0.0.1:{}", echo_.port); }

  tlstest::Issued leaf_ = tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  lunvo::testing::SocatTcpEcho echo_;
  std::shared_ptr<RelayHandler> handler_;
  ServicePtr service_;
  uint16_t port_ = 0;     // TCP: HTTP/1.1 and HTTP/2
  uint16_t udpPort_ = 0;  // HTTP/3
};

// The tests that run over both HTTP/2 and HTTP/3.
class TunnelTest : public TrustTunnelTest, public ::testing::WithParamInterface<bool> {
protected:
  bool quic() const override { return GetParam(); }
};

std::string versionName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "h3" : "h2"; }

TEST_P(TunnelTest, MiBThroughATcpTunnelKeepsItsDigest) {
  ASSERT_NE(echo_.port, 0);
  auto c = client(options());
  ASSERT_TRUE(c);
  const std::string data = randomBytes(1 << 20);
  auto conn = c->Dial(Context::Background(), echoTarget());
  auto got = RunSync(DefaultRuntime().executor(), echoRoundTrip(*conn, data));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(sha256(*got), sha256(data));

  // A second tunnel rides the same HTTP/2 connection.
  auto second = c->Dial(Context::Background(), echoTarget());
  auto small = RunSync(DefaultRuntime().executor(), echoRoundTrip(*second, "ping"));
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(*small, "ping");
  EXPECT_EQ(second->LocalAddr(), conn->LocalAddr());
  EXPECT_EQ(conn->RemoteAddr().Port(), quic() ? udpPort_ : port_);
  EXPECT_EQ(c->Count(), 2);
  (void)conn->Close();
  (void)conn->Close();  // given back once
  EXPECT_EQ(c->Count(), 1);
  (void)second->Close();
  EXPECT_EQ(c->Count(), 0);

  auto records = handler_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Protocol, "trusttunnel");
  EXPECT_EQ(records[0].User, "alice");
  EXPECT_EQ(records[0].Destination.String(), echoTarget());
  EXPECT_EQ(records[0].Source.Ip().String(), "127.0.0.1");
  c->Close();
}

// Bytes written before the answer are the start of the request body, ahead of later writes.
TEST_P(TunnelTest, WritesBeforeTheAnswerLeadTheBody) {
  ASSERT_NE(echo_.port, 0);
  auto c = client(options());
  auto conn = c->Dial(Context::Background(), echoTarget());
  auto run = [&]() -> Task<Result<std::string>> {
    auto w1 = co_await conn->Write(bytes("first,"));
    if (!w1) co_return std::unexpected(w1.error());
    auto w2 = co_await conn->Write(bytes("second"));
    if (!w2) co_return std::unexpected(w2.error());
    co_return co_await readN(*conn, 12);
  };
  auto got = RunSync(DefaultRuntime().executor(), run());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "first,second");
  c->Close();
}

// What our client reports when the server refuses a tunnel, on the first read and on a write.
struct RefusalCase {
  const char* name;
  std::string user, password, target;
  std::string error;  // "" : the tunnel works
};

class RefusalTest : public TrustTunnelTest, public ::testing::WithParamInterface<std::tuple<bool, RefusalCase>> {
protected:
  bool quic() const override { return std::get<0>(GetParam()); }
};

TEST_P(RefusalTest, ReadAndWriteReportIt) {
  ASSERT_NE(echo_.port, 0);
  const auto& p = std::get<1>(GetParam());
  lunvo::testing::LogCapture logs;
  auto c = client(options(p.user, p.password));
  auto conn = c->Dial(Context::Background(), p.target.empty() ? echoTarget() : p.target);
  auto got = RunSync(DefaultRuntime().executor(), echoRoundTrip(*conn, "hello"));
  if (p.error.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "hello");
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), p.error);
  auto w = RunSync(DefaultRuntime().executor(), conn->Write(bytes("more")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), p.error);
  if (p.error.ends_with("407")) {
    const std::string line =
        fmt::format("process connection from 127.0.0.1:{}: authorization failed", conn->LocalAddr().Port());
    EXPECT_TRUE(Eventually([&] { return logs.Count(line) == 1; })) << line;
  }
  EXPECT_TRUE(handler_->Records().empty());
  c->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, RefusalTest,
    ::testing::Combine(::testing::Bool(), ::testing::Values(RefusalCase{"right_password", "alice", "a-pass", "", ""},
                      RefusalCase{"wrong_password", "alice", "b-pass", "", "unexpected status code: 407"},
                      RefusalCase{"password_one_byte_short", "alice", "a-pas", "", "unexpected status code: 407"},
                      RefusalCase{"unknown_user", "carol", "a-pass", "", "unexpected status code: 407"},
                      RefusalCase{"user_name_case", "Alice", "a-pass", "", "unexpected status code: 407"},
                      RefusalCase{"empty_password_user", "bob", "", "", ""},
                      RefusalCase{"empty_password_user_given_one", "bob", "x", "", "unexpected status code: 407"},
                      RefusalCase{"icmp_is_not_served", "alice", "a-pass", "_icmp", "unexpected status code: 501"},
                      RefusalCase{"udp_without_framing", "alice", "a-pass", "_udp2", "unexpected status code: 501"})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "h3_" : "h2_") + std::get<1>(info.param).name;
    });

// A bare HTTP/2 client over TLS: the server's status for each request form.
Task<Result<int>> statusOf(uint16_t port, component::h2::Headers headers, bool overTls = true) {
  auto raw = co_await component::dialer::DialContext(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", port));
  if (!raw) co_return std::unexpected(raw.error());
  NetConnPtr conn = std::move(*raw);
  if (overTls) {
    component::tls::Config cfg;
    cfg.ServerName = "localhost";
    cfg.InsecureSkipVerify = true;
    cfg.NextProtos = {"h2"};
    auto secured = co_await component::http::ClientHandshake(std::move(conn), cfg);
    if (!secured) co_return std::unexpected(secured.error());
    conn = std::move(*secured);
  }
  auto session = component::h2::Session::Client(std::move(conn));
  auto s = session->Open(headers, true);
  if (!s) co_return std::unexpected(s.error());
  auto head = co_await (*s)->Head();
  session->Close();
  if (!head) co_return std::unexpected(head.error());
  co_return std::stoi(component::h2::HeaderValue(*head, ":status"));
}

// A bare HTTP/3 client: the server's status for a request.
Task<Result<int>> statusOfH3(uint16_t port, quic::h3::Headers headers) {
  auto pc = adapter::inbound::ListenPacket(DefaultRuntime().ConnIo(), Context(), "udp", "127.0.0.1:0");
  if (!pc) co_return std::unexpected(pc.error());
  component::tls::Config cfg;
  cfg.ServerName = "localhost";
  cfg.InsecureSkipVerify = true;
  cfg.NextProtos = {"h3"};
  auto dialing = quic::Dial(NetPacketConnPtr(std::move(*pc)), *AddrPort::Parse(fmt::format("127.0.0.1:{}", port)),
                            std::move(cfg), quic::Config{});
  auto conn = co_await std::move(dialing);
  if (!conn) co_return std::unexpected(conn.error());
  auto session = co_await quic::h3::Session::Client(*conn);
  if (!session) co_return std::unexpected(session.error());
  auto s = co_await (*session)->Open(std::move(headers), true);
  if (!s) co_return std::unexpected(s.error());
  auto head = co_await (*s)->Head();
  (*session)->Close();
  if (!head) co_return std::unexpected(head.error());
  co_return std::stoi(quic::h3::HeaderValue(*head, ":status"));
}

// An HTTP/1.1 CONNECT in clear text: the answer's status line.
Task<Result<std::string>> http1Connect(uint16_t port, std::string request) {
  auto raw = co_await component::dialer::DialContext(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", port));
  if (!raw) co_return std::unexpected(raw.error());
  auto w = co_await (*raw)->Write(bytes(request));
  if (!w) co_return std::unexpected(w.error());
  std::string got;
  std::vector<std::byte> buf(512);
  while (got.find("\r\n") == std::string::npos) {
    auto n = co_await (*raw)->Read(buf);
    if (!n) co_return std::unexpected(n.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got.substr(0, got.find("\r\n"));
}

// Without TLS the service speaks HTTP/2 by prior knowledge and HTTP/1.1 on the same port.
TEST_F(TrustTunnelTest, ClearTextServesBothHttpVersions) {
  ServiceOptions o;
  o.Users = {{"alice", "a-pass"}};
  o.Handler = handler_;
  auto svc = Service::New(std::move(o));
  auto ln = adapter::inbound::Listen(DefaultRuntime().ConnIo(), Context(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  const uint16_t port = (*ln)->ListenAddr().Port();
  ASSERT_TRUE(svc->Start(std::move(*ln), nullptr, nullptr, std::nullopt));
  const component::h2::Headers good{{":method", "CONNECT"}, {":authority", echoTarget()},
                                    {"proxy-authorization", "Basic YWxpY2U6YS1wYXNz"}};
  auto h2 = RunSync(DefaultRuntime().executor(), statusOf(port, good, false));
  ASSERT_TRUE(h2) << h2.error().message();
  EXPECT_EQ(*h2, 200);
  auto ok = RunSync(DefaultRuntime().executor(),
                    http1Connect(port, fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: Basic "
                                                   "YWxpY2U6YS1wYXNz\r\n\r\n",
                                                   echoTarget())));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "HTTP/1.1 200 OK");
  auto refused = RunSync(DefaultRuntime().executor(),
                         http1Connect(port, fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", echoTarget())));
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(*refused, "HTTP/1.1 407 Proxy Authentication Required");
  (void)svc->Close();
}

struct RequestCase {
  const char* name;
  std::string method;
  std::optional<std::string> auth;  // absent: no header at all
  int status;
};

// Over HTTP/2 (TLS) and HTTP/3, as a bare client of each sends them.
class RequestFormTest : public TrustTunnelTest, public ::testing::WithParamInterface<std::tuple<bool, RequestCase>> {};

TEST_P(RequestFormTest, StatusMatches) {
  const bool overQuic = std::get<0>(GetParam());
  const auto& p = std::get<1>(GetParam());
  component::h2::Headers h{{":method", p.method}, {":authority", echoTarget()}};
  if (p.method != "CONNECT") {
    h.insert(h.begin() + 1, {":scheme", "https"});
    h.emplace_back(":path", "/");
  }
  if (p.auth) h.emplace_back("proxy-authorization", *p.auth);
  h.emplace_back("user-agent", "windows");
  auto got = overQuic ? RunSync(DefaultRuntime().executor(), statusOfH3(udpPort_, h))
                      : RunSync(DefaultRuntime().executor(), statusOf(port_, h));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, p.status);
}

INSTANTIATE_TEST_SUITE_P(
    Server, RequestFormTest,
    ::testing::Combine(::testing::Bool(), ::testing::Values(RequestCase{"no_header", "CONNECT", std::nullopt, 407},
                      RequestCase{"valid", "CONNECT", "Basic YWxpY2U6YS1wYXNz", 200},
                      RequestCase{"lower_case_scheme", "CONNECT", "basic YWxpY2U6YS1wYXNz", 200},
                      RequestCase{"upper_case_scheme", "CONNECT", "BASIC YWxpY2U6YS1wYXNz", 200},
                      RequestCase{"no_blank", "CONNECT", "BasicYWxpY2U6YS1wYXNz", 407},
                      RequestCase{"bearer", "CONNECT", "Bearer YWxpY2U6YS1wYXNz", 407},
                      RequestCase{"no_colon", "CONNECT", "Basic YWxpY2U=", 407},           // "alice"
                      RequestCase{"unpadded", "CONNECT", "Basic Ym9iOg", 407},             // "bob:" without "=="
                      RequestCase{"empty_password", "CONNECT", "Basic Ym9iOg==", 200},     // "bob:"
                      RequestCase{"not_base64", "CONNECT", "Basic !!!!", 407},
                      RequestCase{"get_with_credentials", "GET", "Basic YWxpY2U6YS1wYXNz", 405},
                      RequestCase{"get_without_credentials", "GET", std::nullopt, 407})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "h3_" : "h2_") + std::get<1>(info.param).name;
    });

TEST(ProxyAuthorizationTest, ValueAndVerification) {
  EXPECT_EQ(BasicAuth("alice", "a-pass"), "Basic YWxpY2U6YS1wYXNz");
  EXPECT_EQ(BasicAuth("bob", ""), "Basic Ym9iOg==");
  const std::map<std::string, std::string> users{{"alice", "a-pass"}, {"bob", ""}, {"c:d", "x"}};
  EXPECT_EQ(VerifyProxyAuthorization(BasicAuth("alice", "a-pass"), users), "alice");
  EXPECT_EQ(VerifyProxyAuthorization(BasicAuth("bob", ""), users), "bob");
  // The password may hold colons: the user name ends at the first one.
  const std::map<std::string, std::string> colon{{"eve", "p:q"}};
  EXPECT_EQ(VerifyProxyAuthorization(BasicAuth("eve", "p:q"), colon), "eve");
  EXPECT_EQ(VerifyProxyAuthorization(BasicAuth("c:d", "x"), users), std::nullopt);
  EXPECT_EQ(VerifyProxyAuthorization("Basic", users), std::nullopt);
  EXPECT_EQ(VerifyProxyAuthorization("", users), std::nullopt);
  EXPECT_EQ(VerifyProxyAuthorization(BasicAuth("alice", "a-pass2"), users), std::nullopt);
}

TEST_P(TunnelTest, HealthCheckAnswers) {
  auto good = client(options());
  auto ok = RunSync(DefaultRuntime().executor(), good->HealthCheck(Context::Background()));
  EXPECT_TRUE(ok) << ok.error().message();
  auto bad = client(options("alice", "nope"));
  auto refused = RunSync(DefaultRuntime().executor(), bad->HealthCheck(Context::Background()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unexpected status code: 407");
  // Nobody listens here any more: the transport's own error.
  auto closedPort = lunvo::testing::FreePort(quic());
  auto o = options();
  o.Server = fmt::format("127.0.0.1:{}", closedPort);
  auto gone = client(o);
  auto [bounded, cancel] = Context::WithTimeout(Context::Background(), 2s);
  auto failed = RunSync(DefaultRuntime().executor(), gone->HealthCheck(bounded));
  ASSERT_FALSE(failed);
  // TCP learns of it at once; QUIC hears nothing back and the check's context ends it.
  if (quic()) EXPECT_TRUE(failed.error().Is(errors::ContextDeadline())) << failed.error().message();
  else EXPECT_TRUE(failed.error().HasCode(std::errc::connection_refused)) << failed.error().message();
}

// An idle client with the check on sends "_check" once the interval passed without an answered
// tunnel; Close ends the loop.
TEST_P(TunnelTest, IdleClientChecksItsServer) {
  ASSERT_NE(echo_.port, 0);
  lunvo::testing::LogCapture logs;
  auto o = options();
  o.HealthCheck = true;
  o.HealthCheckInterval = 200ms;
  auto c = client(o);
  auto conn = c->Dial(Context::Background(), echoTarget());
  auto got = RunSync(DefaultRuntime().executor(), echoRoundTrip(*conn, "x"));
  ASSERT_TRUE(got);
  const std::string line = "[alice] request to _check";
  EXPECT_TRUE(Eventually([&] { return logs.Count(line) >= 2; })) << "the check runs again while idle";
  // Without the check, the same idle time sends none: a client whose check is off.
  auto quiet = client(options("bob", ""));
  auto qconn = quiet->Dial(Context::Background(), echoTarget());
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), echoRoundTrip(*qconn, "y")));
  const int before = logs.Count("[bob] request to _check");
  // The checking client's next check proves the interval passed for the quiet one as well.
  const int seen = logs.Count(line);
  EXPECT_TRUE(Eventually([&] { return logs.Count(line) >= seen + 2; }));
  EXPECT_EQ(logs.Count("[bob] request to _check"), before);
  EXPECT_EQ(before, 0);
  quiet->Close();
  // Close ends the check loop: a witness that checks as often shows the time passing.
  c->Close();
  auto w = options("bob", "");
  w.HealthCheck = true;
  w.HealthCheckInterval = 200ms;
  auto witness = client(w);
  auto wconn = witness->Dial(Context::Background(), echoTarget());
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), echoRoundTrip(*wconn, "w")));
  ASSERT_TRUE(Eventually([&] { return logs.Count("[bob] request to _check") >= 1; }));
  const int afterClose = logs.Count(line);  // a check sent just before Close may land until here
  ASSERT_TRUE(Eventually([&] { return logs.Count("[bob] request to _check") >= 4; }));
  EXPECT_EQ(logs.Count(line), afterClose);
  witness->Close();
}

// The UDP tunnel: the first datagram is read before the inbound hears of the tunnel (its
// destination is the record's, unmapped) and is then read again by the inbound; an unreadable
// first datagram ends the tunnel with a log line.
TEST_P(TunnelTest, UdpTunnelHandsOnItsFirstDatagram) {
  (void)service_->Close();
  service_ = startService({{"alice", "a-pass"}},
                          [](NetConnPtr t) { return NetPacketConnPtr(std::make_unique<TestFraming>(std::move(t))); });
  lunvo::testing::LogCapture logs;
  auto c = client(options());
  auto udp = c->OpenUdpTunnel(Context::Background());
  for (const char* payload : {"hello", "again"}) {
    auto back = RunSync(DefaultRuntime().executor(), echoRoundTrip(*udp, payload));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, payload);
  }
  EXPECT_EQ(handler_->Datagrams(), (std::vector<std::string>{"hello", "again"}));
  auto records = handler_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Destination.String(), "192.0.2.9:53");
  EXPECT_EQ(records[0].User, "alice");
  EXPECT_EQ(records[0].Protocol, "trusttunnel");

  auto bad = c->OpenUdpTunnel(Context::Background());
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), bad->Write(bytes("bad record"))));
  auto r = RunSync(DefaultRuntime().executor(), readOnce(*bad));
  EXPECT_FALSE(r) << "the tunnel ends";
  const std::string line = fmt::format("read first packet of 127.0.0.1:{}: invalid udp length: 30", bad->LocalAddr().Port());
  EXPECT_TRUE(Eventually([&] { return logs.Count(line) == 1; })) << line;
  EXPECT_EQ(handler_->Records().size(), 1u);
  c->Close();
}

// Close ends the check loop at once, though the client's context goes on: the loop holds nothing
// of it any more.
TEST_P(TunnelTest, CloseEndsTheCheckLoop) {
  ASSERT_NE(echo_.port, 0);
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto o = options();
  o.HealthCheck = true;
  auto made = Client::New(parent, o);
  ASSERT_TRUE(made);
  auto c = *made;
  auto conn = c->Dial(Context::Background(), echoTarget());
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), echoRoundTrip(*conn, "x")));
  (void)conn->Close();
  // Only the check loop's context is left on the client's.
  EXPECT_TRUE(Eventually([&] { return parent.RegisteredForTest() == 1; })) << parent.RegisteredForTest();
  c->Close();
  EXPECT_TRUE(Eventually([&] { return parent.RegisteredForTest() == 0; })) << parent.RegisteredForTest();
}

// A client whose tunnels are answered more often than the interval sends no check.
TEST_P(TunnelTest, BusyClientSendsNoCheck) {
  ASSERT_NE(echo_.port, 0);
  lunvo::testing::LogCapture logs;
  auto o = options();
  o.HealthCheck = true;
  o.HealthCheckInterval = 2000ms;
  auto c = client(o);
  // An idle witness with a shorter interval marks the passing of time.
  auto w = options("bob", "");
  w.HealthCheck = true;
  w.HealthCheckInterval = 300ms;
  auto witness = client(w);
  auto wconn = witness->Dial(Context::Background(), echoTarget());
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), echoRoundTrip(*wconn, "w")));
  const auto start = std::chrono::steady_clock::now();
  int tunnels = 0;
  // Until the witness checked 10 times (3 s at least, well past the busy client's interval).
  while (logs.Count("[bob] request to _check") < 10 && std::chrono::steady_clock::now() - start < 30s) {
    auto conn = c->Dial(Context::Background(), echoTarget());
    ASSERT_TRUE(RunSync(DefaultRuntime().executor(), echoRoundTrip(*conn, "b")));
    ++tunnels;
    (void)RunSync(DefaultRuntime().executor(), [&]() -> Task<bool> { co_return co_await Sleep(100ms); }());
  }
  ASSERT_GE(logs.Count("[bob] request to _check"), 10);
  EXPECT_GT(tunnels, 10);
  EXPECT_EQ(logs.Count("[alice] request to _check"), 0);
  c->Close();
  witness->Close();
}

TEST_P(TunnelTest, UnreachableServerFailsOnTheFirstRead) {
  auto o = options();
  o.Server = fmt::format("127.0.0.1:{}", lunvo::testing::FreePort(quic()));
  auto c = client(o);
  auto conn = c->Dial(Context::Background(), echoTarget());  // at once
  EXPECT_EQ(c->Count(), 1);
  auto r = RunSync(DefaultRuntime().executor(), readOnce(*conn));
  ASSERT_FALSE(r);
  // TCP learns of it at once; over QUIC the answer's time limit gives the request up.
  if (quic()) EXPECT_TRUE(r.error().Is(errors::ContextDeadline())) << r.error().message();
  else EXPECT_TRUE(r.error().HasCode(std::errc::connection_refused)) << r.error().message();
  EXPECT_EQ(c->Count(), 1);  // a failed tunnel counts until closed
  (void)conn->Close();
  EXPECT_EQ(c->Count(), 0);
}

TEST_P(TunnelTest, CloseAndDeadlines) {
  ASSERT_NE(echo_.port, 0);
  auto c = client(options());
  // Closed while pending: reads give the closed-connection error.
  auto pending = c->Dial(Context::Background(), echoTarget());
  (void)pending->Close();
  auto r = RunSync(DefaultRuntime().executor(), readOnce(*pending));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::NetClosed())) << r.error().message();
  // A passed read deadline fails the waiting read and moves nothing: once cleared, the tunnel
  // goes on (the dispatcher's peek at the first bytes is cut this way).
  auto conn = c->Dial(Context::Background(), echoTarget());
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), echoRoundTrip(*conn, "up")));
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  auto late = RunSync(DefaultRuntime().executor(), readOnce(*conn));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(errors::DeadlineExceeded())) << late.error().message();
  (void)conn->SetReadDeadline(kNoDeadline);
  auto again = RunSync(DefaultRuntime().executor(), echoRoundTrip(*conn, "again"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "again");
  // A passed deadline for both directions closes the tunnel at once, and gives its count back.
  (void)conn->SetDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(Eventually([&] { return c->Count() == 0; }));
  auto closed = RunSync(DefaultRuntime().executor(), conn->Write(bytes("x")));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(errors::DeadlineExceeded())) << closed.error().message();
  // A deadline removed before it passes leaves the tunnel working.
  auto kept = c->Dial(Context::Background(), echoTarget());
  (void)kept->SetDeadline(std::chrono::steady_clock::now() + 200ms);
  (void)kept->SetDeadline(kNoDeadline);
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), echoRoundTrip(*kept, "a")));
  // Closing the client refuses new tunnels and leaves open ones running.
  c->Close();
  auto after = RunSync(DefaultRuntime().executor(), echoRoundTrip(*kept, "b"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, "b");
  auto refused = c->Dial(Context::Background(), echoTarget());
  auto nr = RunSync(DefaultRuntime().executor(), readOnce(*refused));
  ASSERT_FALSE(nr);
  EXPECT_TRUE(nr.error().Is(errors::NetClosed())) << nr.error().message();
}

INSTANTIATE_TEST_SUITE_P(Http, TunnelTest, ::testing::Bool(), versionName);

struct AlpnCase {
  const char* name;
  bool quic;
  std::vector<std::string> given;
  std::vector<std::string> after;  // the list once the client was made
  std::string error;               // "" : made
};

class AlpnTest : public ::testing::TestWithParam<AlpnCase> {};

TEST_P(AlpnTest, ListIsCheckedAndFilled) {
  const auto& p = GetParam();
  ClientOptions o;
  o.Dialer = std::make_shared<component::dialer::Dialer>();
  o.Server = "127.0.0.1:1";
  o.QUIC = p.quic;
  o.TLSConfig = std::make_shared<tls::TLSConfig>();
  o.TLSConfig->NextProtos = p.given;
  auto shared = o.TLSConfig;
  auto c = Client::New(Context::Background(), o);
  if (p.error.empty()) {
    ASSERT_TRUE(c) << c.error().message();
    (*c)->Close();
  } else {
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), p.error);
  }
  EXPECT_EQ(shared->NextProtos, p.after);
}

// ECH over QUIC would go out in the clear: refused by name.
TEST(ClientOptionsTest, EchIsRefusedOverQuic) {
  ClientOptions o;
  o.Dialer = std::make_shared<component::dialer::Dialer>();
  o.Server = "127.0.0.1:1";
  o.QUIC = true;
  o.TLSConfig = std::make_shared<tls::TLSConfig>();
  o.TLSConfig->ECH = std::make_shared<component::ech::Config>();
  auto c = Client::New(Context::Background(), o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("trusttunnel: ech-opts: Encrypted Client Hello is not available over QUIC"))
      << c.error().message();
  o.QUIC = false;  // over TLS it is the TLS layer's to use
  o.TLSConfig->NextProtos.clear();
  auto h2 = Client::New(Context::Background(), o);
  ASSERT_TRUE(h2) << h2.error().message();
  (*h2)->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Client, AlpnTest,
    ::testing::Values(AlpnCase{"empty_becomes_h2", false, {}, {"h2"}, ""},
                      AlpnCase{"http1_only", false, {"http/1.1"}, {"http/1.1"}, "require alpn h2"},
                      AlpnCase{"h2_among_others", false, {"h2", "http/1.1"}, {"h2", "http/1.1"}, ""},
                      AlpnCase{"h2_case_matters", false, {"H2"}, {"H2"}, "require alpn h2"},
                      AlpnCase{"quic_without_h3", true, {"h2"}, {"h2"}, "require alpn h3"}),
    [](const auto& info) { return std::string(info.param.name); });

// The server also takes HTTP/1.1 CONNECT, as an HTTPS proxy: curl speaks it.
TEST_F(TrustTunnelTest, CurlConnectsOverHttp1) {
  if (!lunvo::testing::HaveProgram("curl")) GTEST_SKIP() << "no curl";
  auto nginx = lunvo::testing::Nginx::Start();
  ASSERT_NE(nginx.port, 0);
  auto run = [&](const std::string& creds) {
    const std::string cmd = fmt::format(
        "curl -s -o /dev/null -w '%{{http_connect}} %{{http_code}}' --max-time 10 -p --proxy-insecure --proxy https://{}@localhost:{} "
        "http://127.0.0.1:{}/ok 2>&1",
        creds, port_, nginx.port);
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char buf[256];
    while (f && fgets(buf, sizeof buf, f)) out += buf;
    if (f) pclose(f);
    return out;
  };
  // The proxy's answer to the CONNECT, then the page's status through the tunnel.
  EXPECT_EQ(run("alice:a-pass"), "200 200");
  EXPECT_EQ(run("alice:wrong"), "407 000");
}

}  // namespace
}  // namespace lunvo::transport::trusttunnel
