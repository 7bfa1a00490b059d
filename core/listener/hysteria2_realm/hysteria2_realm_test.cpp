#include "listener/hysteria2_realm/hysteria2_realm.h"

#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/base/testing/testing.h"
#include "listener/inbound/registry.h"
#include "listener/inbound/server_entries.h"
#include "listener/testing/listener_testing.h"
#include "testing/log_capture.h"
#include "testing/peers.h"

namespace lunvo::listener::hysteria2_realm {
namespace {

using Json = nlohmann::json;
using lunvo::common::base::testing::Eventually;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "realm-secret";
const std::string kNonce = std::string(32, 'a');
const std::string kObfs = std::string(64, 'b');

struct Resp {
  int status = 0;
  std::string head;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
  std::string error() const {
    auto j = json();
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
  std::string message() const {
    auto j = json();
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "";
  }
};

// One request on a connection of its own, read to the end.
Resp call(uint16_t port, const std::string& method, const std::string& path, std::string_view token = "",
          const std::string& body = "", const std::string& extra = "") {
  listener::testing::Client c(port, 15000);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: realm\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + std::string(token) + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += extra + "\r\n" + body;
  EXPECT_TRUE(c.Send(req));
  const std::string all = c.RecvAll();
  Resp r;
  const size_t end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(all.substr(9, 3));
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

std::string addrs(std::initializer_list<std::string> a) { return Json{{"addresses", a}}.dump(); }
std::string connectBody(std::initializer_list<std::string> a, const std::string& nonce = kNonce,
                        const std::string& obfs = kObfs) {
  return Json{{"addresses", a}, {"nonce", nonce}, {"obfs", obfs}}.dump();
}

struct Service {
  listener::testing::FirstDatagram tunnel;
  std::shared_ptr<Listener> l;
  uint16_t port = 0;
  explicit Service(Hysteria2RealmServer s = {}, Timing t = {}) {
    if (s.Listen.empty()) s.Listen = "127.0.0.1:0";
    if (s.Token.empty()) s.Token = std::string(kToken);
    auto made = Listener::New(s, tunnel, {}, t);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    if (!made) return;
    l = *made;
    port = static_cast<uint16_t>(std::stoi(l->AddrList().at(0).substr(l->AddrList().at(0).rfind(':') + 1)));
  }
  ~Service() {
    if (l) (void)l->Close();
  }
  // Registers name; the session token.
  std::string reg(const std::string& name, std::initializer_list<std::string> a = {"1.2.3.4:5"},
                  const std::string& extra = "") {
    Resp r = call(port, "POST", "/v1/" + name, kToken, addrs(a), extra);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    return j.is_object() && j.contains("session_id") ? j["session_id"].get<std::string>() : "";
  }
};

TEST(CheckAddressesTest, Table) {
  struct C {
    std::vector<std::string> in;
    std::optional<std::string> want;
  };
  std::vector<std::string> nine(9, "1.1.1.1:1");
  std::vector<std::string> eight(8, "1.1.1.1:1");
  for (const C& c : {C{{}, "at least one address required"}, C{{"1.2.3.4:5"}, std::nullopt},
                     C{{"[2001:db8::1]:443"}, std::nullopt}, C{eight, std::nullopt},
                     C{nine, "too many addresses (max 8)"}, C{{"1.2.3.4:5", "example.com:1"}, "invalid address: example.com:1"},
                     C{{"1.2.3.4"}, "invalid address: 1.2.3.4"}, C{{"2001:db8::1:443"}, "invalid address: 2001:db8::1:443"},
                     C{{"1.2.3.4:99999"}, "invalid address: 1.2.3.4:99999"}}) {
    EXPECT_EQ(CheckAddresses(c.in), c.want) << (c.in.empty() ? "" : c.in.back());
  }
}

TEST(CheckHexTest, Table) {
  EXPECT_EQ(CheckHex("nonce", std::string(32, 'F'), 32), std::nullopt);
  EXPECT_EQ(CheckHex("nonce", std::string(31, 'a'), 32), "nonce must be 32 hex characters");
  EXPECT_EQ(CheckHex("obfs", std::string(65, 'a'), 64), "obfs must be 64 hex characters");
  EXPECT_EQ(CheckHex("nonce", std::string(31, 'a') + "g", 32), "nonce must be valid hex");
  EXPECT_EQ(CheckHex("obfs", "", 64), "obfs must be 64 hex characters");
}

TEST(ClientIPTest, Table) {
  struct C {
    std::string header, peer, want;
  };
  for (const C& c : {C{"", "127.0.0.1:5000", "127.0.0.1"}, C{"", "[::ffff:10.1.2.3]:80", "10.1.2.3"},
                     C{"", "[2001:db8::1]:80", "2001:db8::1"}, C{"10.0.0.1, 10.0.0.2", "127.0.0.1:1", "10.0.0.1"},
                     C{" 10.0.0.9:4444 ", "127.0.0.1:1", "10.0.0.9"}, C{"[2001:db8::2]:1", "127.0.0.1:1", "2001:db8::2"},
                     C{"::ffff:192.0.2.1", "127.0.0.1:1", "192.0.2.1"}, C{"not-an-ip", "127.0.0.1:1", "127.0.0.1"},
                     C{"", "pipe", "pipe"}}) {
    EXPECT_EQ(ClientIP(c.header, c.peer), c.want) << c.header << " / " << c.peer;
  }
}

TEST(TokenEqualTest, ComparesWholeTexts) {
  EXPECT_TRUE(TokenEqual("abc", "abc"));
  EXPECT_FALSE(TokenEqual("abc", "abd"));
  EXPECT_FALSE(TokenEqual("abc", "abcd"));
  EXPECT_FALSE(TokenEqual("", "a"));
  EXPECT_TRUE(TokenEqual("", ""));
}

TEST(ExposedBeyondLoopbackTest, Table) {
  struct C {
    std::string addr;
    bool want;
  };
  for (const C& c : {C{"127.0.0.1:80", false}, C{"127.0.0.2:80", false}, C{"[::1]:80", false}, C{"localhost:80", false},
                     C{"0.0.0.0:80", true}, C{":80", true}, C{"[::]:80", true}, C{"192.168.1.1:80", true},
                     C{"example.com:80", true}}) {
    EXPECT_EQ(ExposedBeyondLoopback(c.addr), c.want) << c.addr;
  }
}

// Requests that fail before any state is touched: one row each, on a fresh service.
struct RefusalCase {
  std::string name;
  std::string method, path;
  std::string token;  // "@realm" for the realm token
  std::string body;
  int status;
  std::string error, message;
};

class RefusalTable : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTable, AnswersTheError) {
  const RefusalCase& c = GetParam();
  Service svc;
  ASSERT_NE(svc.port, 0);
  const std::string token = c.token == "@realm" ? std::string(kToken) : c.token;
  Resp r = call(svc.port, c.method, c.path, token, c.body);
  EXPECT_EQ(r.status, c.status) << r.body;
  EXPECT_EQ(r.error(), c.error) << r.body;
  EXPECT_EQ(r.message(), c.message) << r.body;
  EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_EQ(svc.l->ServiceForTest()->RealmsForTest(), 0u);
}

const std::string k64 = "a" + std::string(63, 'b');
const std::string k65 = "a" + std::string(64, 'b');

INSTANTIATE_TEST_SUITE_P(
    Realm, RefusalTable,
    ::testing::Values(
        RefusalCase{"name_65_chars", "POST", "/v1/" + k65, "@realm", addrs({"1.2.3.4:5"}), 400, "bad_request", "invalid realm name"},
        RefusalCase{"name_starts_underscore", "POST", "/v1/_abc", "@realm", addrs({"1.2.3.4:5"}), 400, "bad_request",
                    "invalid realm name"},
        RefusalCase{"name_checked_before_token", "POST", "/v1/_abc", "", "", 400, "bad_request", "invalid realm name"},
        RefusalCase{"name_escaped_slash", "POST", "/v1/a%2Fb", "@realm", addrs({"1.2.3.4:5"}), 400, "bad_request",
                    "invalid realm name"},
        RefusalCase{"wrong_realm_token", "POST", "/v1/home", "nope", addrs({"1.2.3.4:5"}), 401, "invalid_token",
                    "invalid realm token"},
        RefusalCase{"token_prefix_of_realm_token", "POST", "/v1/home", "realm-secre", addrs({"1.2.3.4:5"}), 401,
                    "invalid_token", "invalid realm token"},
        RefusalCase{"no_token", "POST", "/v1/home", "", addrs({"1.2.3.4:5"}), 401, "invalid_token", "invalid realm token"},
        RefusalCase{"no_body", "POST", "/v1/home", "@realm", "", 400, "bad_request", "invalid json"},
        RefusalCase{"not_json", "POST", "/v1/home", "@realm", "{addresses", 400, "bad_request", "invalid json"},
        RefusalCase{"addresses_not_a_list", "POST", "/v1/home", "@realm", R"({"addresses":"1.2.3.4:5"})", 400,
                    "bad_request", "invalid json"},
        RefusalCase{"body_over_4096", "POST", "/v1/home", "@realm",
                    R"({"addresses":["1.2.3.4:5"],"pad":")" + std::string(4096, 'x') + "\"}", 400, "bad_request",
                    "invalid json"},
        RefusalCase{"no_addresses", "POST", "/v1/home", "@realm", addrs({}), 400, "bad_request",
                    "at least one address required"},
        RefusalCase{"nine_addresses", "POST", "/v1/home", "@realm",
                    addrs({"1.1.1.1:1", "1.1.1.1:2", "1.1.1.1:3", "1.1.1.1:4", "1.1.1.1:5", "1.1.1.1:6", "1.1.1.1:7",
                           "1.1.1.1:8", "1.1.1.1:9"}),
                    400, "bad_request", "too many addresses (max 8)"},
        RefusalCase{"host_name_address", "POST", "/v1/home", "@realm", addrs({"example.com:443"}), 400, "bad_request",
                    "invalid address: example.com:443"},
        RefusalCase{"unknown_path", "GET", "/v2/home", "", "", 404, "not_found", "unknown path"},
        RefusalCase{"unknown_leaf", "POST", "/v1/home/other", "@realm", "", 404, "not_found", "unknown path"},
        RefusalCase{"empty_name", "POST", "/v1/", "@realm", "", 404, "not_found", "unknown path"},
        RefusalCase{"wrong_method", "GET", "/v1/home", "@realm", "", 405, "bad_request", "method not allowed"},
        RefusalCase{"events_by_post", "POST", "/v1/home/events", "x", "", 405, "bad_request", "method not allowed"},
        RefusalCase{"unknown_session", "DELETE", "/v1/home", std::string(32, '0'), "", 401, "invalid_token",
                    "invalid session token"},
        RefusalCase{"heartbeat_with_realm_token", "POST", "/v1/home/heartbeat", "@realm", "", 401, "invalid_token",
                    "invalid session token"},
        RefusalCase{"events_without_session", "GET", "/v1/home/events", "", "", 401, "invalid_token",
                    "invalid session token"},
        RefusalCase{"connect_unknown_realm", "POST", "/v1/home/connect", "@realm", connectBody({"9.9.9.9:9"}), 404,
                    "realm_not_found", "realm not registered"},
        RefusalCase{"connect_wrong_token", "POST", "/v1/home/connect", "x", connectBody({"9.9.9.9:9"}), 401,
                    "invalid_token", "invalid realm token"},
        RefusalCase{"connect_nonce_31", "POST", "/v1/home/connect", "@realm",
                    connectBody({"9.9.9.9:9"}, std::string(31, 'a')), 400, "bad_request", "nonce must be 32 hex characters"},
        RefusalCase{"connect_nonce_not_hex", "POST", "/v1/home/connect", "@realm",
                    connectBody({"9.9.9.9:9"}, std::string(31, 'a') + "z"), 400, "bad_request", "nonce must be valid hex"},
        RefusalCase{"connect_obfs_short", "POST", "/v1/home/connect", "@realm",
                    connectBody({"9.9.9.9:9"}, kNonce, std::string(63, 'b')), 400, "bad_request",
                    "obfs must be 64 hex characters"},
        RefusalCase{"connect_no_addresses", "POST", "/v1/home/connect", "@realm", connectBody({}), 400, "bad_request",
                    "at least one address required"},
        RefusalCase{"answer_nonce_in_path_short", "POST", "/v1/home/connects/abc", "x", addrs({"1.2.3.4:5"}), 400,
                    "bad_request", "nonce must be 32 hex characters"},
        RefusalCase{"answer_unknown_session", "POST", "/v1/home/connects/" + std::string(32, 'a'), "x",
                    addrs({"1.2.3.4:5"}), 401, "invalid_token", "invalid session token"}),
    [](const auto& info) { return info.param.name; });

TEST(RealmServiceTest, RegisterAnswersTokenAndTTL) {
  Service svc;
  Resp r = call(svc.port, "POST", "/v1/" + k64, kToken, addrs({"1.2.3.4:5", "[2001:db8::1]:6"}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  ASSERT_TRUE(j.is_object());
  const std::string sid = j["session_id"];
  EXPECT_EQ(sid.size(), 32u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(j["ttl"], 60);
  // Two registrations give two different tokens.
  EXPECT_NE(svc.reg("other"), sid);
  // A taken name is refused.
  Resp again = call(svc.port, "POST", "/v1/" + k64, kToken, addrs({"1.2.3.4:5"}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "realm_taken");
  EXPECT_EQ(again.message(), "realm already registered");
}

TEST(RealmServiceTest, EmptyRealmTokenAcceptsNobody) {
  listener::testing::FirstDatagram tunnel;
  Hysteria2RealmServer s;
  s.Listen = "127.0.0.1:0";
  auto l = Listener::New(s, tunnel);
  ASSERT_TRUE(l.has_value());
  const uint16_t port = static_cast<uint16_t>(std::stoi((*l)->AddrList()[0].substr(10)));
  for (std::string token : {"", "x"}) {
    Resp reg = call(port, "POST", "/v1/home", token, addrs({"1.2.3.4:5"}));
    EXPECT_EQ(reg.status, 401);
    EXPECT_EQ(reg.message(), "invalid realm token");
    Resp con = call(port, "POST", "/v1/home/connect", token, connectBody({"1.2.3.4:5"}));
    EXPECT_EQ(con.status, 401);
    EXPECT_EQ(con.message(), "invalid realm token");
  }
  // "Bearer " with nothing after it is no empty token either.
  Resp bare = call(port, "POST", "/v1/home", "", addrs({"1.2.3.4:5"}), "Authorization: Bearer \r\n");
  EXPECT_EQ(bare.status, 401);
  (void)(*l)->Close();
}

TEST(RealmServiceTest, PerIPLimitFreesOnDeregister) {
  Service svc;
  std::vector<std::string> sids;
  for (int i = 0; i < 4; ++i) sids.push_back(svc.reg("r" + std::to_string(i)));
  Resp fifth = call(svc.port, "POST", "/v1/r4", kToken, addrs({"1.2.3.4:5"}));
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.error(), "ip_limit_reached");
  EXPECT_EQ(fifth.message(), "per-ip realm limit reached");
  // Another realm's token does not deregister this one.
  Resp cross = call(svc.port, "DELETE", "/v1/r1", sids[0]);
  EXPECT_EQ(cross.status, 401);
  EXPECT_EQ(cross.message(), "invalid session token");
  Resp del = call(svc.port, "DELETE", "/v1/r0", sids[0]);
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  // The token died with its session.
  EXPECT_EQ(call(svc.port, "DELETE", "/v1/r0", sids[0]).status, 401);
  EXPECT_FALSE(svc.reg("r4").empty());
}

TEST(RealmServiceTest, GlobalLimit) {
  Hysteria2RealmServer s;
  s.MaxRealms = 2;
  s.MaxRealmsPerIP = 0;
  Service svc(s);
  svc.reg("a");
  svc.reg("b");
  Resp third = call(svc.port, "POST", "/v1/c", kToken, addrs({"1.2.3.4:5"}));
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.error(), "realm_limit_reached");
  EXPECT_EQ(third.message(), "global realm limit reached");
}

TEST(RealmServiceTest, NoLimitsWhenZero) {
  Hysteria2RealmServer s;
  s.MaxRealms = 0;
  s.MaxRealmsPerIP = -1;
  Service svc(s);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(svc.reg("n" + std::to_string(i)).empty());
}

TEST(RealmServiceTest, TrustedProxyHeaderNamesTheClient) {
  Hysteria2RealmServer s;
  s.MaxRealmsPerIP = 1;
  s.TrustedProxyHeader = "X-Forwarded-For";
  Service svc(s);
  EXPECT_FALSE(svc.reg("a", {"1.2.3.4:5"}, "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n").empty());
  // Same first entry: the same client.
  Resp same = call(svc.port, "POST", "/v1/b", kToken, addrs({"1.2.3.4:5"}), "X-Forwarded-For: 10.0.0.1\r\n");
  EXPECT_EQ(same.error(), "ip_limit_reached");
  // The second entry does not count as the client; the peer (127.0.0.1) has its own count.
  EXPECT_FALSE(svc.reg("c", {"1.2.3.4:5"}, "X-Forwarded-For: 10.0.0.2\r\n").empty());
  EXPECT_FALSE(svc.reg("d", {"1.2.3.4:5"}, "X-Forwarded-For: garbage\r\n").empty());
  Resp peer = call(svc.port, "POST", "/v1/e", kToken, addrs({"1.2.3.4:5"}));
  EXPECT_EQ(peer.error(), "ip_limit_reached");
}

TEST(RealmServiceTest, HeartbeatKeepsOrReplacesAddresses) {
  Timing t;
  t.ConnectWait = 100ms;
  Service svc({}, t);
  const std::string sid = svc.reg("home", {"1.2.3.4:5"});
  auto stored = [&] {
    Resp c = call(svc.port, "POST", "/v1/home/connect", kToken, connectBody({"9.9.9.9:9"}));
    EXPECT_EQ(c.status, 200) << c.body;
    auto j = c.json();
    return j.is_object() ? j["addresses"].dump() : std::string();
  };
  struct Beat {
    std::string body;
    int status;
    std::string message;
    std::string after;
  };
  for (const Beat& b : {Beat{"", 200, "", R"(["1.2.3.4:5"])"}, Beat{"{}", 200, "", R"(["1.2.3.4:5"])"},
                        Beat{R"({"addresses":null})", 200, "", R"(["1.2.3.4:5"])"},
                        Beat{R"({"addresses":[]})", 400, "at least one address required", R"(["1.2.3.4:5"])"},
                        Beat{R"({"addresses":["5.6.7.8:9"]})", 200, "", R"(["5.6.7.8:9"])"},
                        Beat{"nope", 400, "invalid json", R"(["5.6.7.8:9"])"}}) {
    Resp r = call(svc.port, "POST", "/v1/home/heartbeat", sid, b.body);
    EXPECT_EQ(r.status, b.status) << b.body << " " << r.body;
    if (b.status == 200) {
      EXPECT_EQ(r.json(), Json::parse(R"({"ttl":60})"));
    } else {
      EXPECT_EQ(r.message(), b.message);
    }
    EXPECT_EQ(stored(), b.after) << b.body;
  }
}

TEST(RealmServiceTest, ExpiredSessionsAreGoneButHoldTheirNameUntilSwept) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  Timing t;
  t.SweepEvery = std::chrono::hours(1);  // only the explicit sweeps below
  Service svc({}, t);
  const std::string sid = svc.reg("home");
  clock->Advance(59s);
  EXPECT_EQ(call(svc.port, "POST", "/v1/home/heartbeat", sid).status, 200);
  clock->Advance(59s);  // 59 s after the heartbeat: alive
  svc.l->ServiceForTest()->Sweep();
  EXPECT_EQ(svc.l->ServiceForTest()->RealmsForTest(), 1u);
  clock->Advance(2s);
  EXPECT_EQ(call(svc.port, "POST", "/v1/home/heartbeat", sid).message(), "invalid session token");
  EXPECT_EQ(call(svc.port, "POST", "/v1/home/connect", kToken, connectBody({"9.9.9.9:9"})).error(), "realm_not_found");
  EXPECT_EQ(call(svc.port, "POST", "/v1/home", kToken, addrs({"1.2.3.4:5"})).status, 409);
  svc.l->ServiceForTest()->Sweep();
  EXPECT_EQ(svc.l->ServiceForTest()->RealmsForTest(), 0u);
  EXPECT_FALSE(svc.reg("home").empty());
}

TEST(RealmServiceTest, SweepRunsOnItsOwn) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  Timing t;
  t.SweepEvery = 10ms;
  Service svc({}, t);
  lunvo::testing::LogCapture logs;
  svc.reg("home");
  clock->Advance(61s);
  EXPECT_TRUE(Eventually([&] { return svc.l->ServiceForTest()->RealmsForTest() == 0; }));
  EXPECT_TRUE(Eventually([&] { return logs.Count("[RealmServer] session expired realm=home") == 1; }));
}

// The connects that have queued their punch event (and so wait for the answer).
int punches(lunvo::testing::LogCapture& logs, const std::string& realm) {
  int n = 0;
  for (const auto& line : logs.Lines(log::LogLevel::Debug)) n += line.starts_with("[RealmServer] punch queued realm=" + realm + " ");
  return n;
}

// A connect waiting for the server's answer, on a thread of its own.
std::future<Resp> connectAsync(uint16_t port, const std::string& name, const std::string& nonce = kNonce) {
  return std::async(std::launch::async, [=] {
    return call(port, "POST", "/v1/" + name + "/connect", kToken, connectBody({"9.9.9.9:9"}, nonce));
  });
}

TEST(RealmServiceTest, ConnectWithoutAnswerGivesTheStoredAddresses) {
  Timing t;
  t.ConnectWait = 200ms;
  Service svc({}, t);
  const std::string sid = svc.reg("home", {"1.2.3.4:5"});
  lunvo::testing::LogCapture logs;
  auto waiting = connectAsync(svc.port, "home");
  ASSERT_TRUE(Eventually([&] { return punches(logs, "home") == 1; }));
  // The same nonce again while the first waits.
  Resp dup = call(svc.port, "POST", "/v1/home/connect", kToken, connectBody({"9.9.9.9:9"}));
  EXPECT_EQ(dup.status, 503);
  EXPECT_EQ(dup.message(), "too many in-flight connect attempts");
  Resp first = waiting.get();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json(), Json::parse(connectBody({"1.2.3.4:5"})));
  // The answer came too late: nobody waits for it.
  Resp late = call(svc.port, "POST", "/v1/home/connects/" + kNonce, sid, addrs({"5.5.5.5:5"}));
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.error(), "attempt_not_found");
  EXPECT_EQ(late.message(), "no pending attempt for nonce");
  // The nonce is free again.
  EXPECT_EQ(call(svc.port, "POST", "/v1/home/connect", kToken, connectBody({"9.9.9.9:9"})).status, 200);
}

TEST(RealmServiceTest, ConnectEndsWithTheSession) {
  Service svc;
  const std::string sid = svc.reg("home");
  lunvo::testing::LogCapture logs;
  auto waiting = connectAsync(svc.port, "home");
  // The punch event queued shows the connect waits; then the session goes.
  ASSERT_TRUE(Eventually([&] { return punches(logs, "home") == 1; }));
  EXPECT_EQ(call(svc.port, "DELETE", "/v1/home", sid).status, 204);
  Resp r = waiting.get();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "realm_not_found");
}

TEST(RealmServiceTest, PendingAndEventBoundsRefuse) {
  Timing t;
  t.ConnectWait = 3s;
  Service svc({}, t);
  svc.reg("home");
  lunvo::testing::LogCapture logs;
  // No stream takes the events: 16 connects fill the queue and the pending table alike.
  std::vector<std::future<Resp>> waiting;
  for (int i = 0; i < 16; ++i) {
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%032x", i + 1);
    waiting.push_back(connectAsync(svc.port, "home", nonce));
  }
  ASSERT_TRUE(Eventually([&] { return punches(logs, "home") == 16; }, 10s));
  Resp r = call(svc.port, "POST", "/v1/home/connect", kToken, connectBody({"9.9.9.9:9"}, std::string(32, 'f')));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.message(), "too many in-flight connect attempts");
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 200);
}

TEST(RealmServiceTest, FullEventQueueRefusesTheConnect) {
  Timing t;
  t.ConnectWait = 50ms;
  Service svc({}, t);
  const std::string sid = svc.reg("home");
  // Heartbeat acks fill the queue nobody reads; they are dropped once it is full.
  for (int i = 0; i < 17; ++i) ASSERT_EQ(call(svc.port, "POST", "/v1/home/heartbeat", sid).status, 200);
  Resp r = call(svc.port, "POST", "/v1/home/connect", kToken, connectBody({"9.9.9.9:9"}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error(), "rate_limited");
  EXPECT_EQ(r.message(), "server event buffer full");
}

// curl -N as the server's event stream; the connect answered through the API.
TEST(RealmServiceTest, PunchFlowWithCurlEventStream) {
  ASSERT_TRUE(lunvo::testing::HaveProgram("curl"));
  Service svc;
  const std::string sid = svc.reg("home", {"1.2.3.4:5"});
  char dir[] = "/tmp/lunvo-realm-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/events";
  const std::string url = "http://127.0.0.1:" + std::to_string(svc.port) + "/v1/home/events";
  lunvo::testing::Process curl({"curl", "-sN", "-D", out + ".head", "-o", out, "-H", "Authorization: Bearer " + sid, url});
  auto file = [&](const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  ASSERT_TRUE(Eventually([&] { return file(out + ".head").find("\r\n\r\n") != std::string::npos; }));
  const std::string head = file(out + ".head");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(head.find("Connection: keep-alive"), std::string::npos);

  EXPECT_EQ(call(svc.port, "POST", "/v1/home/heartbeat", sid).status, 200);
  ASSERT_TRUE(Eventually([&] { return file(out) == "event: heartbeat_ack\ndata: {\"ttl\":60}\n\n"; })) << file(out);

  lunvo::testing::LogCapture logs;
  auto waiting = connectAsync(svc.port, "home");
  const std::string punch = "event: punch\ndata: " + connectBody({"9.9.9.9:9"}) + "\n\n";
  ASSERT_TRUE(Eventually([&] { return file(out).ends_with(punch); })) << file(out);
  Resp ans = call(svc.port, "POST", "/v1/home/connects/" + kNonce, sid, addrs({"5.6.7.8:9", "[2001:db8::5]:9"}));
  EXPECT_EQ(ans.status, 204);
  Resp got = waiting.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.json(), Json::parse(connectBody({"5.6.7.8:9", "[2001:db8::5]:9"})));
  // Ending the session ends the stream: curl leaves by itself.
  EXPECT_EQ(call(svc.port, "DELETE", "/v1/home", sid).status, 204);
  EXPECT_TRUE(Eventually([&] { return ::kill(curl.Pid(), 0) != 0 || ::waitpid(curl.Pid(), nullptr, WNOHANG) == curl.Pid(); }));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(RealmListenerTest, BadPatternFails) {
  listener::testing::FirstDatagram tunnel;
  Hysteria2RealmServer s;
  s.Listen = "127.0.0.1:0";
  s.Token = "t";
  s.RealmNamePattern = "([a-z]";
  auto l = Listener::New(s, tunnel);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().message().starts_with("invalid realm name pattern \"([a-z]\": ")) << l.error().message();
}

TEST(RealmListenerTest, EmptyPatternAcceptsEveryName) {
  Hysteria2RealmServer s;
  s.RealmNamePattern = "";
  Service svc(s);
  EXPECT_FALSE(svc.reg("_" + std::string(80, 'x')).empty());
}

TEST(RealmListenerTest, TwoAddressesInOrderAndAFailedListenClosesWhatItOpened) {
  listener::testing::FirstDatagram tunnel;
  const uint16_t a = lunvo::testing::FreePort(false), b = lunvo::testing::FreePort(false);
  Hysteria2RealmServer s;
  s.Token = "t";
  s.Listen = "127.0.0.1:" + std::to_string(a) + ",127.0.0.1:" + std::to_string(b);
  auto l = Listener::New(s, tunnel);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ((*l)->AddrList(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(a), "127.0.0.1:" + std::to_string(b)}));
  EXPECT_EQ(call(b, "POST", "/v1/x", "t", addrs({"1.2.3.4:5"})).status, 200);
  auto cfg = Json::parse((*l)->Config());
  EXPECT_EQ(cfg["max-realms"], 65536);
  EXPECT_EQ(cfg["alpn"], Json::parse(R"(["h2","http/1.1"])"));
  ASSERT_TRUE((*l)->Close().has_value());
  EXPECT_FALSE(lunvo::testing::WaitTcp(a, 200));

  // The second address is taken: the first is closed again before New fails.
  listener::testing::FirstDatagram t2;
  Hysteria2RealmServer holder;
  holder.Token = "t";
  holder.Listen = "127.0.0.1:" + std::to_string(b);
  auto held = Listener::New(holder, t2);
  ASSERT_TRUE(held.has_value());
  auto failed = Listener::New(s, tunnel);
  EXPECT_FALSE(failed.has_value());
  EXPECT_FALSE(lunvo::testing::WaitTcp(a, 200));
  (void)(*held)->Close();
}

TEST(RealmListenerTest, WarnsWhenPlainHTTPIsExposed) {
  listener::testing::FirstDatagram tunnel;
  lunvo::testing::LogCapture logs;
  Hysteria2RealmServer s;
  s.Token = "t";
  s.Listen = "127.0.0.1:0";
  auto local = Listener::New(s, tunnel);
  ASSERT_TRUE(local.has_value());
  (void)(*local)->Close();
  EXPECT_TRUE(logs.Lines(log::LogLevel::Warning).empty());
  s.Listen = "0.0.0.0:0";
  auto open = Listener::New(s, tunnel);
  ASSERT_TRUE(open.has_value());
  (void)(*open)->Close();
  auto warnings = logs.Lines(log::LogLevel::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[RealmServer] listening on 0.0.0.0:")) << warnings[0];
}

// A "hysteria2-realm" entry of the profile starts the service with the entry's defaults.
TEST(RealmListenerTest, ListenerEntryStartsTheServiceWithItsDefaults) {
  (void)inbound::RegisterServerKinds();
  Register();
  auto build = inbound::FindListenerKind("hysteria2-realm");
  ASSERT_TRUE(build);
  const uint16_t port = lunvo::testing::FreePort(false);
  auto entry = build(YAML::Load("{name: rz, type: hysteria2-realm, listen: 127.0.0.1, port: " + std::to_string(port) +
                                ", token: entry-token}"));
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  listener::testing::FirstDatagram tunnel;
  auto started = (*entry)->Listen(tunnel);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(call(port, "POST", "/v1/e" + std::to_string(i), "entry-token", addrs({"1.2.3.4:5"})).status, 200);
  }
  // The default per-IP limit of 4 came with the entry.
  EXPECT_EQ(call(port, "POST", "/v1/e4", "entry-token", addrs({"1.2.3.4:5"})).error(), "ip_limit_reached");
  // And the default name pattern.
  EXPECT_EQ(call(port, "POST", "/v1/_x", "entry-token", addrs({"1.2.3.4:5"})).message(), "invalid realm name");
  (void)(*entry)->Close();
  EXPECT_FALSE(lunvo::testing::WaitTcp(port, 200));
}

// A client that sends no request head within the bound is closed.
TEST(RealmListenerTest, SilentClientIsClosedAfterTheHeadTimeout) {
  Timing t;
  t.HeaderTimeout = 100ms;
  Service svc({}, t);
  listener::testing::Client quiet(svc.port, 5000);
  ASSERT_TRUE(quiet.Connected());
  EXPECT_TRUE(quiet.ClosedByPeer());
  // A request, then silence on the kept-alive connection: closed again after the answer.
  listener::testing::Client kept(svc.port, 5000);
  ASSERT_TRUE(kept.Send("GET /v2/x HTTP/1.1\r\nHost: r\r\n\r\n"));
  const std::string answer = kept.RecvAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
}

// Two streams of one session share its events: each event goes to one of them.
TEST(RealmServiceTest, EventsAreSharedByTheSessionsStreams) {
  Service svc;
  const std::string sid = svc.reg("home");
  auto open = [&] {
    auto c = std::make_unique<listener::testing::Client>(svc.port, 5000);
    EXPECT_TRUE(c->Send("GET /v1/home/events HTTP/1.1\r\nHost: r\r\nConnection: close\r\nAuthorization: Bearer " + sid + "\r\n\r\n"));
    return c;
  };
  lunvo::testing::LogCapture logs;
  auto a = open(), b = open();
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    for (const auto& line : logs.Lines(log::LogLevel::Debug)) n += line.starts_with("[RealmServer] events stream opened");
    return n == 2;
  }));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call(svc.port, "POST", "/v1/home/heartbeat", sid).status, 200);
  EXPECT_EQ(call(svc.port, "DELETE", "/v1/home", sid).status, 204);
  // Both streams end with the session; together they carried the four acks once each.
  const std::string all = a->RecvAll() + b->RecvAll();
  size_t acks = 0;
  for (size_t at = all.find("event: heartbeat_ack"); at != std::string::npos; at = all.find("event: heartbeat_ack", at + 1)) ++acks;
  EXPECT_EQ(acks, 4u) << all;
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK")) << all;
}

}  // namespace
}  // namespace lunvo::listener::hysteria2_realm
