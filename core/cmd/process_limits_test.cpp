// LunvoCore's resource bounds as a process: the descriptor head-room it takes at start, and the
// bound on what waits for an application that does not read.

#include <sys/resource.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "cmd/process_fixture.h"
#include "testing/peers.h"

namespace {

using namespace lunvo::cmd::coretest;

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
long statusKiB(pid_t pid, const std::string& field) {
  std::istringstream in(Core::readFile(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The soft and hard "Max open files" of /proc/<pid>/limits.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::istringstream in(Core::readFile(fmt::format("/proc/{}/limits", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Reads fd until the bytes hold want or limit passes.
std::string readUntil(int fd, const std::string& want, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Started with a soft descriptor limit of 1,024, the core raises it to the hard limit: 2,000
// idle connections held open on its mixed port (well within their handshake deadline) still
// leave a new proxy request served.
TEST(CoreLimits, IdleConnectionsBeyondTheDefaultSoftLimitLeaveRoomForNewRequests) {
  constexpr int kIdle = 2000;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < kIdle + 200 || own.rlim_max < kIdle + 200) GTEST_SKIP() << "needs a descriptor limit above 2200";
  const std::string home = HomeWithDirectProfile();
  App app = App::Tcp();
  const rlim_t hard = own.rlim_max;
  Core core({app.target}, LUNVO_CORE_BIN, {}, [hard] {
    rlimit lim{1024, hard};
    ::setrlimit(RLIMIT_NOFILE, &lim);
  });
  ASSERT_TRUE(app.Accept());
  auto [soft, max] = openFileLimits(core.Pid());
  EXPECT_EQ(max, hard == RLIM_INFINITY ? "unlimited" : std::to_string(hard));
  EXPECT_EQ(soft, max);

  ASSERT_EQ(app.Call("initTarvo", home), Json(true));
  const uint16_t mixed = lunvo::testing::FreePort(false);
  Json params{{"profile-id", "p1"}, {"config", {{"mixed-port", mixed}, {"mode", "rule"}}}, {"params", Json::object()}};
  ASSERT_NO_FATAL_FAILURE(StartListeners(app, params, mixed));

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = lunvo::testing::ConnectLoopback(mixed);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // The target of the new request: a listener of the test's own.
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(target, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(target, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t targetPort = ntohs(sa.sin_port);

  const int client = lunvo::testing::ConnectLoopback(mixed);
  ASSERT_GE(client, 0);
  const std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", targetPort);
  ASSERT_EQ(::send(client, connect.data(), connect.size(), MSG_NOSIGNAL), static_cast<ssize_t>(connect.size()));
  const std::string head = readUntil(client, "\r\n\r\n", 10s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  pollfd p{target, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the request never reached its target";
  const int relayed = ::accept(target, nullptr, nullptr);
  ASSERT_GE(relayed, 0);
  ASSERT_EQ(::send(relayed, "pong", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(readUntil(client, "pong", 10s), "pong");
  for (int fd : idle) ::close(fd);
  for (int fd : {client, relayed, target}) ::close(fd);
  app.Close();
  auto e = core.Wait();
  ASSERT_TRUE(e.exited);
  std::filesystem::remove_all(home);
}

// An application that stops reading while the core floods it with log pushes (each read of a
// profile id outside the profiles folder logs the id): the core's peak resident memory stays
// bounded, and once the application reads again every reply arrives whole, followed by a log
// line counting the pushes that were dropped.
// Under AddressSanitizer a process keeps what it frees in a quarantine (256 MiB by default),
// which would count in the core's peak as if its queue had held it: the core under test keeps a
// small one.
std::vector<std::pair<std::string, std::string>> smallQuarantine() {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr bool kAsan = true;
#else
  constexpr bool kAsan = false;
#endif
#else
  constexpr bool kAsan = false;
#endif
  if (!kAsan) return {};
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given ? given : "";
  if (!options.empty()) options += ':';
  options += "quarantine_size_mb=8:thread_local_quarantine_size_kb=256";
  return {{"ASAN_OPTIONS", options}};
}

TEST(CoreLimits, AStalledApplicationKeepsTheCoreBounded) {
  constexpr int kRequests = 4000;
  constexpr long kLimitKiB = 256 * 1024;
  const std::string home = Core::makeTempDir();
  App app = App::Tcp();
  // The log also goes to standard output: hundreds of MiB that no file needs to keep.
  Core core({app.target}, LUNVO_CORE_BIN, smallQuarantine(), [] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
  });
  ASSERT_TRUE(app.Accept());
  ASSERT_EQ(app.Call("initTarvo", home), Json(true));
  ASSERT_EQ(app.Call("startLog"), Json(true));
  const std::string id = "../" + std::string(100 * 1024, 'l');
  std::string batch;
  for (int i = 0; i < kRequests; ++i) {
    batch += Json{{"id", std::to_string(i)}, {"method", "getProfile"}, {"data", id}}.dump() + "\n";
    if (batch.size() > (4u << 20) || i + 1 == kRequests) {
      app.SendRaw(batch);
      batch.clear();
      // Paced so that the requests themselves never wait in numbers: what grows is the output.
      std::this_thread::sleep_for(20ms);
    }
  }
  // The work behind the requests ends while nothing is read.
  const std::string last = "{\"id\":\"last\",\"method\":\"getProfile\",\"data\":\"none\"}\n";
  app.SendRaw(last);
  std::this_thread::sleep_for(2s);
  const long stalledPeak = statusKiB(core.Pid(), "VmHWM");
  EXPECT_GT(stalledPeak, 0);
  EXPECT_LT(stalledPeak, kLimitKiB);

  std::set<std::string> replies;
  bool lastSeen = false, droppedLogged = false;
  int lines = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && !(lastSeen && droppedLogged && replies.size() == kRequests)) {
    auto line = app.Line(5s);
    if (!line) break;
    ++lines;
    auto j = Json::parse(*line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "line " << lines << " is cut or mixed with another";
    if (j["id"] == "") {
      auto m = Json::parse(j["data"].get<std::string>());
      if (m["type"] == "log" && m["data"]["Payload"].get<std::string>().find("pushes were dropped") != std::string::npos)
        droppedLogged = true;
      continue;
    }
    const auto rid = j["id"].get<std::string>();
    if (rid == "last") {
      lastSeen = true;
      continue;
    }
    EXPECT_TRUE(replies.insert(rid).second) << "reply " << rid << " came twice";
  }
  EXPECT_EQ(replies.size(), static_cast<size_t>(kRequests));
  EXPECT_TRUE(lastSeen);
  EXPECT_TRUE(droppedLogged);
  EXPECT_LT(statusKiB(core.Pid(), "VmHWM"), kLimitKiB);
  EXPECT_EQ(app.Call("getIsInit"), Json(true));
  ASSERT_NO_FATAL_FAILURE(ExpectExitOnClose(app, core));
  std::filesystem::remove_all(home);
}

}  // namespace
