// Who the helper serves as a process: root and the installing user, with the token and its own
// Host, never a web page, never a request relayed on loopback.
#include "service_fixture.h"

#include <gtest/gtest.h>

namespace lunvo::helper::process_test {
namespace {

TEST_F(HelperProcessTest, OtherUsersAreTurnedAway) {
  if (!haveSetprivAndSocat()) {
    GTEST_SKIP() << "needs setpriv and socat to connect as another user";
  }
  // As nobody, through socat: the connection's socket belongs to uid 65534. Even with the
  // token, a user who did not install the helper is not served.
  startHelper({});
  WriteFile(dir_ / "ping.req", request("GET", "/ping"));
  auto r = sendAsNobody(dir_ / "ping.req");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kUnauthorised);
  // The token file is root's alone then.
  EXPECT_EQ(asNobody("cat " + token_file_.string() + " 2>/dev/null"), "");
  ::kill(helper_, SIGKILL);
  ::waitpid(helper_, nullptr, 0);
  helper_ = 0;
  // The user recorded at install can read the token, and is then served like root.
  startHelper({kNobodyInstalled});
  const std::string token = asNobody("cat " + token_file_.string());
  ASSERT_EQ(token, g_token);
  // Another user who shares the installing user's primary group reads nothing of it.
  EXPECT_EQ(capture("setpriv --reuid=65533 --regid=65534 --clear-groups cat " + token_file_.string() + " 2>/dev/null"),
            "");
  WriteFile(dir_ / "ping.req", request("GET", "/ping"));
  r = sendAsNobody(dir_ / "ping.req");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kHelperVersion);
  WriteFile(dir_ / "ping.req", request("GET", "/ping", "", {}, Auth{true, false}));
  EXPECT_EQ(sendAsNobody(dir_ / "ping.req").status, 403);
}

// Any program on the machine that relays a connection (the core's own proxy, a socat) does it
// on a socket of its owner, root's for a relay run by root: the request it carries for somebody
// else has no token and is not served.
TEST_F(HelperProcessTest, RequestsRelayedOnLoopbackAreRefused) {
  if (!haveSetprivAndSocat()) {
    GTEST_SKIP() << "needs setpriv and socat to connect as another user";
  }
  startHelper();
  constexpr std::uint16_t kRelayPort = 7890;
  pid_t relay = 0;
  const std::string listen = "TCP-LISTEN:" + std::to_string(kRelayPort) + ",bind=127.0.0.1,reuseaddr,fork";
  const std::string target = "TCP:127.0.0.1:" + std::to_string(kHelperPort);
  char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(listen.c_str()), const_cast<char*>(target.c_str()),
                  nullptr};
  ASSERT_EQ(::posix_spawnp(&relay, "socat", nullptr, nullptr, argv, environ), 0);
  auto relayUp = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kRelayPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
  };
  EXPECT_TRUE(WaitFor(relayUp));
  for (const std::string route : {"/ping", "/logs", "/start", "/stop"}) {
    WriteFile(dir_ / "relayed.req",
              request("POST", route, startBody(core_, control_.string()), {kJson}, Auth{true, false}));
    const auto r = sendAsNobody(dir_ / "relayed.req", kRelayPort);
    EXPECT_EQ(r.status, 403) << route;
    EXPECT_EQ(r.body, kUnauthorised) << route;
  }
  ::kill(relay, SIGTERM);
  ::waitpid(relay, nullptr, 0);
  EXPECT_TRUE(StartedCores(dir_.path()).empty());
}

// Without the install's token no route is served, whoever connects.
TEST_F(HelperProcessTest, EveryRouteNeedsTheToken) {
  startHelper();
  const pid_t core = startCore();
  std::string wrong = g_token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::vector<std::pair<std::string, std::vector<std::string>>> forms = {
      {"no token", {}},
      {"empty token", {tokenHeader("")}},
      {"wrong token", {tokenHeader(wrong)}},
      {"token prefix", {tokenHeader(g_token.substr(0, 32))}},
      {"token and more", {tokenHeader(g_token + "0")}},
  };
  for (const auto& [name, extra] : forms) {
    for (const std::string route : {"/ping", "/start", "/stop", "/logs", "/nothing"}) {
      std::vector<std::string> headers = extra;
      headers.push_back(kJson);
      const auto r = http("POST", route, startBody(core_, control_.string()), headers, Auth{true, false});
      EXPECT_EQ(r.status, 403) << name << " " << route;
      EXPECT_EQ(r.body, kUnauthorised) << name << " " << route;
    }
  }
  EXPECT_TRUE(Running(core));
  EXPECT_EQ(StartedCores(dir_.path()).size(), 1U);
  // The header's name is not case-sensitive.
  const auto r = http("GET", "/ping", "", {"x-lunvo-helper-token: " + g_token}, Auth{true, false});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kHelperVersion);
}

// A rebound page's request names the page's host; only the helper's own address is served.
TEST_F(HelperProcessTest, ForeignHostIsRefused) {
  startHelper();
  for (const std::vector<std::string>& host :
       std::vector<std::vector<std::string>>{{"Host: attacker.example:53725"}, {"Host: localhost:53725"},
                                             {"Host: 127.0.0.1"}, {"Host: 127.0.0.1:7890"}, {"Host: 127.0.0.1:53725."},
                                             {}, {"Host: 127.0.0.1:53725", "Host: attacker.example"}}) {
    for (const std::string route : {"/ping", "/start", "/stop", "/logs"}) {
      std::vector<std::string> headers = host;
      headers.push_back(kJson);
      const auto r = http("POST", route, startBody(core_, control_.string()), headers, Auth{false, true});
      EXPECT_EQ(r.status, 403) << (host.empty() ? "no Host" : host.back()) << " " << route;
      EXPECT_EQ(r.body, "Requests from web pages are not served");
    }
  }
  EXPECT_TRUE(StartedCores(dir_.path()).empty());
  EXPECT_EQ(http("GET", "/ping").status, 200);
}

TEST_F(HelperProcessTest, WebPagesAreTurnedAway) {
  startHelper();
  const std::vector<std::string> origin = {"Origin: http://example.test"};
  EXPECT_EQ(http("GET", "/ping", "", origin).status, 403);
  EXPECT_EQ(http("GET", "/logs", "", origin).status, 403);
  EXPECT_EQ(http("POST", "/start", startBody(core_, control_.string()), {kJson, origin[0]}).status, 403);
  EXPECT_EQ(http("POST", "/start", startBody(core_, control_.string()), {kJson, "Origin: null"}).status, 403);
  EXPECT_TRUE(StartedCores(dir_.path()).empty());
}

}  // namespace
}  // namespace lunvo::helper::process_test
