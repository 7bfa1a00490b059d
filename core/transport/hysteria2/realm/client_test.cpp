#include "transport/hysteria2/realm/client.h"

#include <future>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/testing/testing.h"
#include "component/dialer/dialer.h"
#include "component/tls/tls_testing.h"
#include "listener/hysteria2_realm/hysteria2_realm.h"
#include "listener/testing/listener_testing.h"
#include "testing/log_capture.h"
#include "testing/peers.h"

namespace lunvo::transport::hysteria2::realm {
namespace {

using lunvo::common::base::testing::Eventually;
using namespace std::chrono_literals;
namespace hr = listener::hysteria2_realm;

constexpr std::string_view kToken = "realm-secret";

component::http::DialFunc direct() {
  return [](Context ctx, std::string network, std::string address) -> Task<Result<NetConnPtr>> {
    return component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
  };
}

// Our realm service on loopback.
struct Service {
  listener::testing::FirstDatagram tunnel;
  std::shared_ptr<hr::Listener> l;
  std::string url;
  explicit Service(hr::Hysteria2RealmServer s = {}, hr::Timing t = {}) {
    s.Listen = "127.0.0.1:0";
    s.Token = std::string(kToken);
    auto made = hr::Listener::New(s, tunnel, {}, t);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    if (!made) return;
    l = *made;
    const std::string scheme = s.Certificate.empty() ? "http" : "https";
    url = scheme + "://" + l->AddrList().at(0);
  }
  ~Service() {
    if (l) (void)l->Close();
  }
  size_t Realms() const { return l->ServiceForTest()->RealmsForTest(); }
};

ClientPtr client(const std::string& url, std::string_view token = kToken, std::string realm = "home") {
  ClientOptions o;
  o.ServerURL = url;
  o.Token = std::string(token);
  o.RealmID = std::move(realm);
  o.Dial = direct();
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

template <typename T>
Result<void> drop(Result<T> r) {
  if (!r) return Fail(r.error());
  return {};
}

template <typename T>
T run(Task<T> t) {
  return RunSync(DefaultRuntime().executor(), std::move(t));
}

Task<Result<Event>> next(EventStream* s) {
  auto e = co_await s->Next();
  co_return e;
}

TEST(RealmClientTest, RegisterEventsConnectAnswer) {
  Service svc;
  auto server = client(svc.url);
  auto reg = run(server->Register(Context::Background(), {"1.2.3.4:5"}));
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  EXPECT_EQ(reg->TTL, 60);
  auto stream = run(server->Events(Context::Background(), reg->SessionID));
  ASSERT_TRUE(stream.has_value()) << stream.error().message();

  auto ttl = run(server->Heartbeat(Context::Background(), reg->SessionID, Addresses{"1.2.3.4:6"}));
  ASSERT_TRUE(ttl.has_value()) << ttl.error().message();
  EXPECT_EQ(*ttl, 60);
  auto ack = run(next(stream->get()));
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(ack->Kind, "heartbeat_ack");
  EXPECT_EQ(ack->Data, R"({"ttl":60})");

  auto peer = client(svc.url);
  Punch mine{{"9.9.9.9:9"}, NewNonce(), NewObfsKey()};
  EXPECT_EQ(mine.nonce.size(), 32u);
  EXPECT_EQ(mine.obfs.size(), 64u);
  EXPECT_NE(mine.nonce, NewNonce());
  auto waiting = std::async(std::launch::async, [&] { return run(peer->Connect(Context::Background(), mine)); });
  auto punch = run(next(stream->get()));
  ASSERT_TRUE(punch.has_value()) << punch.error().message();
  EXPECT_EQ(punch->Kind, "punch");
  ASSERT_TRUE(punch->punch.has_value());
  EXPECT_EQ(punch->punch->addresses, Addresses{"9.9.9.9:9"});
  EXPECT_EQ(punch->punch->nonce, mine.nonce);
  EXPECT_EQ(punch->punch->obfs, mine.obfs);
  auto answered = run(server->Answer(Context::Background(), reg->SessionID, mine.nonce, {"5.6.7.8:9"}));
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  auto got = waiting.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->addresses, Addresses{"5.6.7.8:9"});
  EXPECT_EQ(got->nonce, mine.nonce);
  EXPECT_EQ(got->obfs, mine.obfs);

  // Ending the session ends the stream.
  ASSERT_TRUE(run(server->Deregister(Context::Background(), reg->SessionID)).has_value());
  auto end = run(next(stream->get()));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(errors::EOF_())) << end.error().message();
}

TEST(RealmClientTest, RefusalsCarryStatusAndCode) {
  Service svc;
  struct C {
    std::string name;
    std::function<Result<void>()> call = nullptr;
    int status;
    std::string code, message;
  };
  auto good = client(svc.url);
  auto reg = run(good->Register(Context::Background(), {"1.2.3.4:5"}));
  ASSERT_TRUE(reg.has_value());
  auto wrong = client(svc.url, "nope");
  auto other = client(svc.url, kToken, "other");
  auto bad = client(svc.url, kToken, "_bad");
  std::vector<C> cases = {
      {"wrong_token", [&] { return drop(run(wrong->Register(Context::Background(), {"1.2.3.4:5"}))); },
       401, "invalid_token", "invalid realm token"},
      {"taken", [&] { return drop(run(good->Register(Context::Background(), {"1.2.3.4:5"}))); }, 409,
       "realm_taken", "realm already registered"},
      {"bad_name", [&] { return drop(run(bad->Register(Context::Background(), {"1.2.3.4:5"}))); },
       400, "bad_request", "invalid realm name"},
      {"other_realms_session",
       [&] { return drop(run(other->Heartbeat(Context::Background(), reg->SessionID, std::nullopt))); },
       401, "invalid_token", "invalid session token"},
      {"events_other_realm",
       [&] { return drop(run(other->Events(Context::Background(), reg->SessionID))); }, 401,
       "invalid_token", "invalid session token"},
      {"connect_unknown",
       [&] {
         return drop(run(other->Connect(Context::Background(), Punch{{"9.9.9.9:9"}, NewNonce(), NewObfsKey()})));
       },
       404, "realm_not_found", "realm not registered"},
      {"answer_nobody_waits",
       [&] { return run(good->Answer(Context::Background(), reg->SessionID, NewNonce(), {"1.2.3.4:5"})); }, 404,
       "attempt_not_found", "no pending attempt for nonce"},
      {"bad_address", [&] { return drop(run(good->Heartbeat(Context::Background(), reg->SessionID, Addresses{"x"}))); },
       400, "bad_request", "invalid address: x"},
  };
  for (const C& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.name;
    const APIError* a = APIErrorOf(r.error());
    ASSERT_NE(a, nullptr) << c.name << ": " << r.error().message();
    EXPECT_EQ(a->Status, c.status) << c.name;
    EXPECT_EQ(a->Code, c.code) << c.name;
    EXPECT_EQ(a->Message, c.message) << c.name;
  }
  // A transport failure is no refusal.
  auto gone = client("http://127.0.0.1:" + std::to_string(lunvo::testing::FreePort(false)));
  auto r = run(gone->Register(Context::Background(), {"1.2.3.4:5"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(APIErrorOf(r.error()), nullptr);
}

TEST(RealmClientTest, NewRefusesBadSettings) {
  ClientOptions o;
  o.Dial = direct();
  o.RealmID = "home";
  for (std::string url : {"", "ftp://x/", "not a url"}) {
    o.ServerURL = url;
    EXPECT_FALSE(Client::New(o).has_value()) << url;
  }
  o.ServerURL = "http://127.0.0.1:1/";
  EXPECT_TRUE(Client::New(o).has_value());
  o.RealmID = "";
  EXPECT_FALSE(Client::New(o).has_value());
  o.RealmID = "home";
  o.Dial = nullptr;
  EXPECT_FALSE(Client::New(o).has_value());
}

TEST(RealmClientTest, ServiceBehindAPathPrefixIsReachedThroughIt) {
  // The base URL's path is kept: a service at the root refuses the prefixed path as unknown.
  Service svc;
  auto c = client(svc.url + "/realm/");
  auto r = run(c->Register(Context::Background(), {"1.2.3.4:5"}));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(APIErrorOf(r.error()), nullptr);
  EXPECT_EQ(APIErrorOf(r.error())->Code, "not_found");
}

TEST(RealmClientTest, OverHTTPS) {
  namespace tt = component::tls::tlstest;
  tt::CertOptions co;
  co.common_name = "localhost";
  co.dns_names = {"localhost"};
  co.ip_addresses = {"127.0.0.1"};
  const tt::Issued cert = tt::Issue(co);
  hr::Hysteria2RealmServer s;
  s.Certificate = cert.cert_pem;
  s.PrivateKey = cert.key_pem;
  Service svc(s);
  ASSERT_TRUE(svc.url.starts_with("https://"));
  ClientOptions o;
  o.ServerURL = svc.url;
  o.Token = std::string(kToken);
  o.RealmID = "home";
  o.Dial = direct();
  component::tls::Config tls;
  tls.InsecureSkipVerify = true;
  o.TLS = tls;
  auto c = Client::New(o);
  ASSERT_TRUE(c.has_value());
  auto reg = run((*c)->Register(Context::Background(), {"1.2.3.4:5"}));
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  auto stream = run((*c)->Events(Context::Background(), reg->SessionID));
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ASSERT_TRUE(run((*c)->Heartbeat(Context::Background(), reg->SessionID, std::nullopt)).has_value());
  auto ack = run(next(stream->get()));
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(ack->Kind, "heartbeat_ack");
  // Plain HTTP to the HTTPS service gets nowhere.
  auto plain = client("http://" + svc.url.substr(8));
  EXPECT_FALSE(run(plain->Register(Context::Background(), {"1.2.3.4:5"})).has_value());
  // Verification is on unless skipped: an unknown issuer fails the handshake.
  o.TLS = component::tls::Config{};
  auto strict = Client::New(o);
  ASSERT_TRUE(strict.has_value());
  EXPECT_FALSE(run((*strict)->Register(Context::Background(), {"1.2.3.4:5"})).has_value());
}

// Counts the punch and answers with one fixed address.
Task<Addresses> answerWithFixed(std::shared_ptr<std::atomic<int>> count, Punch p) {
  ++*count;
  co_return p.addresses.empty() ? Addresses{} : Addresses{"5.6.7.8:9"};
}

// Serve, the server's whole life, against our service, with a client connecting meanwhile.
struct Served {
  ClientPtr c;
  std::pair<Context, Context::CancelFunc> ctx = Context::WithCancel(Context::Background());
  std::future<Result<void>> done;
  std::shared_ptr<std::atomic<int>> punches = std::make_shared<std::atomic<int>>(0);
  Served(const std::string& url, std::string_view token, ServeOptions so) : c(client(url, token)) {
    AddressSource addrs = [](Context) -> Task<Result<Addresses>> { co_return Addresses{"1.2.3.4:5"}; };
    auto count = punches;
    PunchHandler onPunch = [count](Punch p) { return answerWithFixed(count, std::move(p)); };
    done = std::async(std::launch::async, [this, addrs, onPunch, so] {
      return RunSync(DefaultRuntime().executor(), Serve(ctx.first, c, addrs, onPunch, so));
    });
  }
  ~Served() {
    ctx.second();
    if (done.valid()) done.wait();
  }
};

TEST(RealmServeTest, AnswersPunchesAndDeregistersAtTheEnd) {
  Service svc;
  ServeOptions so;
  so.HeartbeatEvery = 50ms;
  so.RetryAfter = 20ms;
  auto served = std::make_unique<Served>(svc.url, kToken, so);
  ASSERT_TRUE(Eventually([&] { return svc.Realms() == 1; }));
  auto peer = client(svc.url);
  // The stream may not be open yet: a punch queued before it is delivered once it is.
  Punch mine{{"9.9.9.9:9"}, NewNonce(), NewObfsKey()};
  auto got = run(peer->Connect(Context::Background(), mine));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->addresses, Addresses{"5.6.7.8:9"});
  EXPECT_EQ(served->punches->load(), 1);
  served.reset();  // ends Serve's context
  EXPECT_EQ(svc.Realms(), 0u);
}

TEST(RealmServeTest, RegistersAgainWhenTheSessionIsLost) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  hr::Timing t;
  t.SweepEvery = std::chrono::hours(1);
  Service svc({}, t);
  ServeOptions so;
  so.HeartbeatEvery = std::chrono::hours(1);
  so.RetryAfter = 10ms;
  lunvo::testing::LogCapture logs;
  Served served(svc.url, kToken, so);
  auto registered = [&] {
    int n = 0;
    for (const auto& line : logs.Lines(log::LogLevel::Debug)) n += line.starts_with("[RealmServer] registered realm=home ");
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return registered() == 1; }));
  clock->Advance(61s);
  svc.l->ServiceForTest()->Sweep();
  ASSERT_TRUE(Eventually([&] { return registered() == 2 && svc.Realms() == 1; }));
  auto got = run(client(svc.url)->Connect(Context::Background(), Punch{{"9.9.9.9:9"}, NewNonce(), NewObfsKey()}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->addresses, Addresses{"5.6.7.8:9"});
}

TEST(RealmServeTest, FailsWhenTheFirstRegistrationIsRefused) {
  Service svc;
  Served served(svc.url, "wrong", ServeOptions{});
  ASSERT_EQ(served.done.wait_for(10s), std::future_status::ready);
  auto r = served.done.get();
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(APIErrorOf(r.error()), nullptr);
  EXPECT_EQ(APIErrorOf(r.error())->Status, 401);
}

}  // namespace
}  // namespace lunvo::transport::hysteria2::realm
