// LunvoCore as a process: the dial forms, the ends of the channel, and traffic through the
// mixed port set up over the command channel the way the application does it.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/process_fixture.h"
#include "common/base/testing/testing.h"
#include "testing/peers.h"

namespace {

using namespace lunvo::cmd::coretest;

TEST(CoreProcess, NoArgument) {
  Core core({});
  auto e = core.Wait();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(core.Stdout(), "Arguments error\n");
}

TEST(CoreProcess, UnreachableTargetsEndWithTwo) {
  const std::string port = std::to_string(lunvo::testing::FreePort(false));
  const std::vector<std::string> targets{port, "/nonexistent/dir/core.sock", "70000"};
  for (const auto& target : targets) {
    Core core({target});
    auto e = core.Wait();
    ASSERT_TRUE(e.exited) << target;
    EXPECT_EQ(e.code, 2) << target;
    EXPECT_FALSE(core.Stderr().empty()) << target;
  }
}

TEST(CoreProcess, UnixSocketTargetServesTheProtocol) {
  const std::string dir = Core::makeTempDir();  // mode 0700: only this user reaches the socket
  ASSERT_FALSE(dir.empty());
  App app = App::Unix(dir);
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  const std::string homeA = dir + "/a", homeB = dir + "/b";
  std::filesystem::create_directories(homeA + "/profiles");
  std::ofstream(homeA + "/profiles/p.yaml") << "mixed-port: 4321\n";

  EXPECT_EQ(app.Call("getIsInit"), Json(false));
  EXPECT_EQ(app.Call("initTarvo", homeA), Json(true));
  EXPECT_EQ(app.Call("initTarvo", homeB), Json(true));
  // The first home stays: the profile is read from it.
  auto profile = Json::parse(app.Call("getProfile", "p").get<std::string>());
  EXPECT_EQ(profile["mixed-port"], 4321);
  EXPECT_EQ(app.Call("setFdMap", "x", Json::array()), Json::array());
  EXPECT_EQ(app.Call("getCurrentProfileName"), Json(nullptr));
  EXPECT_EQ(app.Call("shutdown"), Json(true));
  EXPECT_EQ(app.Call("getIsInit"), Json(false));
  ASSERT_NO_FATAL_FAILURE(ExpectExitOnClose(app, core));
  std::filesystem::remove_all(dir);
}

TEST(CoreProcess, BadLinesEndTheCoreWithZero) {
  const std::vector<std::string> lines{"\n", "{\n", "{\"id\":5,\"method\":\"getIsInit\"}\n",
                                      "{\"id\":\"a\",\"method\":\"getIsInit\"}"};
  for (const auto& line : lines) {
    App app = App::Tcp();
    Core core({app.target});
    ASSERT_TRUE(app.Accept());
    app.SendRaw(line);
    // A final line without its line feed is never decoded: only the end of the stream ends it.
    if (line.back() != '\n') app.Close();
    auto e = core.Wait();
    ASSERT_TRUE(e.exited) << line;
    EXPECT_EQ(e.code, 0) << line;
  }
}

// A request line without its line feed is held up to 1 MiB; past that the channel closes and
// the core ends as at the end of the stream, while a long line within the bound is served.
TEST(CoreProcess, ALineWithoutLineFeedIsBounded) {
  {
    App app = App::Tcp();
    Core core({app.target});
    ASSERT_TRUE(app.Accept());
    const std::string value(900 * 1024, 'v');
    EXPECT_EQ(app.Call("noSuchMethod", nullptr, Json(value)), Json(value));
    EXPECT_FALSE(core.Wait(200ms).exited);
  }
  App app = App::Tcp();
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  app.SendRaw("{\"id\":\"a\",\"method\":\"noSuchMethod\",\"default-value\":\"" + std::string(2 << 20, 'x'));
  // The application keeps its end open: only the bound ends the channel.
  auto e = core.Wait();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
}

// A socket whose listener runs as uid, in a folder everyone may enter; the listening child
// sends one request and ends with 0 once the reply came.
class ForeignApp {
public:
  explicit ForeignApp(uid_t uid) {
    dir_ = Core::makeTempDir();
    ::chmod(dir_.c_str(), 0777);
    target = dir_ + "/core.sock";
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(10);
      int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, target.data(), target.size());
      if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 1) != 0) ::_exit(11);
      (void)!::write(ready[1], "r", 1);
      pollfd p{l, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) ::_exit(12);
      int c = ::accept(l, nullptr, nullptr);
      const std::string request = "{\"id\":\"x\",\"method\":\"getIsInit\"}\n";
      if (::send(c, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ::_exit(13);
      std::string got;
      char buf[256];
      while (got.find('\n') == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 10000) != 1) ::_exit(14);
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) ::_exit(15);
        got.append(buf, static_cast<size_t>(n));
      }
      ::_exit(got == "{\"id\":\"x\",\"method\":\"getIsInit\",\"data\":false}\n" ? 0 : 16);
    }
    ::close(ready[1]);
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    ready_ = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~ForeignApp() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool Ready() const { return ready_; }
  // The listening child's exit code, or -1 when it had to be stopped.
  int Wait(std::chrono::milliseconds limit = 10s) {
    int status = 0;
    if (!lunvo::common::base::testing::Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
      return -1;
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string target;

private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false, waited_ = false;
};

// With LUNVO_CONTROL_PEER_UID the core serves only a Unix socket whose listener runs as that
// uid: another uid's socket, the port form and a value that is no uid end it with 2 before a
// single request is read.
TEST(CoreProcess, ControlPeerUidIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
  constexpr uid_t kNobody = 65534;
  const std::string root = "0", nobody = std::to_string(kNobody);
  {
    ForeignApp foreign(kNobody);
    ASSERT_TRUE(foreign.Ready());
    Core core({foreign.target}, LUNVO_CORE_BIN, {{"LUNVO_CONTROL_PEER_UID", root}});
    auto e = core.Wait();
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.code, 2);
    EXPECT_NE(core.Stderr().find("uid 65534"), std::string::npos) << core.Stderr();
    // The core closes without reading: the request's send fails (13) or its reply never
    // comes (15), depending on which of the two the close beats.
    const int code = foreign.Wait();
    EXPECT_TRUE(code == 13 || code == 15) << "the request was answered or the listener failed: " << code;
  }
  {
    const std::string dir = Core::makeTempDir();
    App app = App::Unix(dir);
    Core core({app.target}, LUNVO_CORE_BIN, {{"LUNVO_CONTROL_PEER_UID", nobody}});
    auto e = core.Wait();
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.code, 2);
    EXPECT_NE(core.Stderr().find("uid 0"), std::string::npos) << core.Stderr();
    std::filesystem::remove_all(dir);
  }
  {
    ForeignApp foreign(kNobody);
    ASSERT_TRUE(foreign.Ready());
    Core core({foreign.target}, LUNVO_CORE_BIN, {{"LUNVO_CONTROL_PEER_UID", nobody}});
    EXPECT_EQ(foreign.Wait(), 0) << core.Stderr();
    auto e = core.Wait();
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
  }
  {
    const std::string dir = Core::makeTempDir();
    App app = App::Unix(dir);
    Core core({app.target}, LUNVO_CORE_BIN, {{"LUNVO_CONTROL_PEER_UID", root}});
    ASSERT_TRUE(app.Accept());
    EXPECT_EQ(app.Call("getIsInit"), Json(false));
    ASSERT_NO_FATAL_FAILURE(ExpectExitOnClose(app, core));
    std::filesystem::remove_all(dir);
  }
  struct Refused {
    std::string value;
    App* app;
  };
  const std::string dir = Core::makeTempDir();
  App tcp = App::Tcp(), local = App::Unix(dir);
  for (const auto& r : std::vector<Refused>{
           {root, &tcp}, {"-1", &local}, {"", &local}, {"1000x", &local}, {"+0", &local}, {"4294967295", &local}}) {
    Core core({r.app->target}, LUNVO_CORE_BIN, {{"LUNVO_CONTROL_PEER_UID", r.value}});
    auto e = core.Wait();
    ASSERT_TRUE(e.exited) << r.value;
    EXPECT_EQ(e.code, 2) << r.value;
    EXPECT_NE(core.Stderr().find("LUNVO_CONTROL_PEER_UID"), std::string::npos) << r.value << ": " << core.Stderr();
  }
  // Nothing dialled the application.
  EXPECT_FALSE(tcp.Accept(100ms));
  EXPECT_FALSE(local.Accept(100ms));
  std::filesystem::remove_all(dir);
}

TEST(CoreProcess, WritesAfterTheApplicationLeftDoNotKillTheCore) {
  const std::string home = Core::makeTempDir();
  App app = App::Tcp();
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  ASSERT_EQ(app.Call("initTarvo", home), Json(true));
  ASSERT_EQ(app.Call("startLog"), Json(true));
  // Each read of a missing profile logs a line, and each line is pushed.
  std::string burst;
  for (int i = 0; i < 300; ++i) burst += Json{{"id", std::to_string(i)}, {"method", "getProfile"}, {"data", "none"}}.dump() + "\n";
  app.SendRaw(burst);
  ASSERT_NO_FATAL_FAILURE(ExpectExitOnClose(app, core));
  std::filesystem::remove_all(home);
}

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

bool canConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(CoreEndToEnd, TrafficFlowsThroughTheMixedPort) {
  if (!lunvo::testing::HaveProgram("nginx") || !lunvo::testing::HaveProgram("curl")) GTEST_SKIP() << "nginx or curl missing";
  auto nginx = lunvo::testing::Nginx::StartWith("    location = /ok { return 200 \"ok\"; }\n    location / { }\n");
  ASSERT_NE(nginx.port, 0);
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : content) c = static_cast<char>(rng());
  std::ofstream(nginx.prefix + "/www/file.bin", std::ios::binary) << content;
  const std::string want = sha256(content);

  const std::string home = HomeWithDirectProfile();

  App app = App::Tcp();
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  ASSERT_EQ(app.Call("initTarvo", home), Json(true));
  const uint16_t mixed = lunvo::testing::FreePort(false);
  const std::string base = fmt::format("http://127.0.0.1:{}", nginx.port);
  Json params{{"profile-id", "p1"},
              {"config", {{"mixed-port", mixed}, {"mode", "rule"}, {"log-level", "info"}}},
              {"params", {{"test-url", base + "/ok"}}}};
  ASSERT_NO_FATAL_FAILURE(StartListeners(app, params, mixed));

  struct Way {
    std::string name, flag;
  };
  const std::vector<Way> ways{{"http proxy", fmt::format("-x http://127.0.0.1:{}", mixed)},
                              {"socks5h", fmt::format("--socks5-hostname 127.0.0.1:{}", mixed)}};
  for (const auto& w : ways) {
    const std::string out = home + "/out.bin";
    std::filesystem::remove(out);
    const std::string cmd = fmt::format("timeout 60 curl -sS --fail {} -o {} {}/file.bin", w.flag, out, base);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << w.name;
    EXPECT_EQ(sha256(Core::readFile(out)), want) << w.name;
  }

  auto total = Json::parse(app.Call("getTotalTraffic").get<std::string>());
  EXPECT_GE(total["down"].get<int64_t>(), static_cast<int64_t>(2 * content.size()));
  auto snap = Json::parse(app.Call("getConnections").get<std::string>());
  EXPECT_GE(snap["downloadTotal"].get<int64_t>(), static_cast<int64_t>(2 * content.size()));

  // The test's HEAD reaches nginx; on loopback it may measure 0 ms, which the reply reports as -1.
  const int requestsBefore = nginx.RequestCount();
  auto delay = Json::parse(app.Call("asyncTestDelay", Json{{"proxy-name", "DIRECT"}, {"test-url", ""}, {"timeout", 5000}}.dump())
                               .get<std::string>());
  EXPECT_EQ(delay["url"], base + "/ok");
  EXPECT_EQ(delay["name"], "DIRECT");
  EXPECT_TRUE(delay["value"].get<int>() == -1 || delay["value"].get<int>() > 0) << delay;
  EXPECT_EQ(nginx.WaitRequestCount(requestsBefore + 1), requestsBefore + 1);

  app.Drain(300ms);
  int toFile = 0;
  for (auto& r : app.Pushes("request")) {
    if (r["metadata"]["destinationPort"] == std::to_string(nginx.port) || r["metadata"]["destinationPort"] == nginx.port) ++toFile;
  }
  EXPECT_GE(toFile, 2) << "a request push for each fetch";
  std::vector<Json> delays;
  for (auto& d : app.Pushes("delay")) {
    if (d["name"] == "DIRECT") delays.push_back(d);
  }
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_EQ(delays[0], delay) << "the push carries what the reply does";

  ASSERT_EQ(app.Call("stopListener"), Json(true));
  EXPECT_FALSE(canConnect(mixed));
  ASSERT_NO_FATAL_FAILURE(ExpectExitOnClose(app, core));
  std::filesystem::remove_all(home);
}

}  // namespace

// The REST controller the application's settings open restarts the core in place: the reply
// comes first, the old process ends with 0 and the new one dials the application again with
// the same arguments.
TEST(CoreEndToEnd, ControllerRestartKeepsTheArguments) {
  if (!lunvo::testing::HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  const std::string home = Core::makeTempDir();
  std::filesystem::create_directories(home + "/profiles");
  std::ofstream(home + "/profiles/p1.yaml") << "secret: k3y\nrules:\n  - MATCH,DIRECT\n";
  App app = App::Tcp();
  Core core({app.target});
  ASSERT_TRUE(app.Accept());
  ASSERT_EQ(app.Call("initTarvo", home), Json(true));
  const uint16_t port = lunvo::testing::FreePort(false);
  Json params{{"profile-id", "p1"},
              {"config", {{"external-controller", fmt::format("127.0.0.1:{}", port)}, {"log-level", "info"}}},
              {"params", Json::object()}};
  ASSERT_EQ(app.Call("updateConfig", params.dump()), Json(""));
  ASSERT_TRUE(lunvo::testing::WaitTcp(port));
  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  auto curl = [&](const std::string& args) {
    std::string out;
    FILE* p = ::popen(fmt::format("curl -s --max-time 5 {} 2>/dev/null", args).c_str(), "r");
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  EXPECT_EQ(curl(fmt::format("-X POST {}/restart", url)), "{\"message\":\"Unauthorized\"}\n");
  EXPECT_EQ(curl(fmt::format("-X POST -H 'Authorization: Bearer k3y' {}/restart", url)), "{\"status\":\"ok\"}\n");
  auto exit = core.Wait();
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  app.Close();
  // The new process was started with the same target argument: it dials us again.
  ASSERT_TRUE(app.Accept());
  EXPECT_EQ(app.Call("getIsInit"), Json(false));
  app.Close();  // the new core ends when the application closes its end
  std::filesystem::remove_all(home);
}

namespace {

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace

// POST /upgrade takes the package only when its published digest matches: a mismatch is
// answered with the failure and the running core stays; a match replaces the executable and
// restarts it with the same arguments (the new executable dials the application again).
TEST(CoreEndToEnd, ControllerUpgradeChecksThePackageThenRestarts) {
  namespace fs = std::filesystem;
  if (!lunvo::testing::HaveProgram("curl") || !lunvo::testing::HaveProgram("gzip")) GTEST_SKIP() << "curl or gzip missing";
  if (!lunvo::testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl missing";
  // The release folders are served over https, with a certificate of a CA of the test's own
  // that the core trusts through CORE_UPDATE_TEST_CA_FILE.
  const std::string pki = Core::makeTempDir();
  ASSERT_EQ(std::system(fmt::format(
                "cd {} && printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > leaf.ext && "
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
                "-days 2 -subj /CN=lunvo-test-ca >/dev/null 2>&1 && "
                "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
                "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
                "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
                "-extfile leaf.ext >/dev/null 2>&1",
                pki)
                            .c_str()),
            0);
  const uint16_t tlsPort = lunvo::testing::FreePort(false);
  auto nginx = lunvo::testing::Nginx::StartWith(fmt::format(
      "    listen 127.0.0.1:{} ssl;\n    ssl_certificate {}/leaf.pem;\n    ssl_certificate_key {}/leaf.key;\n", tlsPort,
      pki, pki));
  if (nginx.port == 0) GTEST_SKIP() << "nginx missing";
  ASSERT_TRUE(lunvo::testing::WaitTcp(tlsPort));
  const std::string www = nginx.prefix + "/www";
  // The running executable is a copy in a folder of its own: the update replaces it there.
  const std::string binDir = Core::makeTempDir();
  const std::string exe = binDir + "/LunvoCore";
  fs::copy_file(LUNVO_CORE_BIN, exe);
  // The new release: a script that notes its arguments and then runs the real core with them.
  const std::string exeName = "orvane-linux-amd64-";
  const std::string pkgName = exeName + "-1.11.0.gz";
  const std::string script = fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > {}/new-args\nexec {} \"$@\"\n", binDir,
                                         LUNVO_CORE_BIN);
  const std::string stage = Core::makeTempDir();
  writeFile(stage + "/" + exeName, script);
  ASSERT_EQ(std::system(fmt::format("cd {} && gzip -c {} > {}/package.gz", stage, exeName, stage).c_str()), 0);
  const std::string pkg = Core::readFile(stage + "/package.gz");
  const std::string forcedName = exeName + "-1.10.0.gz";  // a forced update of the running version
  for (const char* channel : {"bad", "good"}) writeFile(fmt::format("{}/{}/{}", www, channel, pkgName), pkg);
  writeFile(www + "/bad/" + forcedName, pkg);
  writeFile(www + "/good/checksums.txt", sha256Hex(pkg) + "  " + pkgName + "\n");
  writeFile(www + "/bad/checksums.txt",
            sha256Hex(pkg + "x") + "  " + pkgName + "\n" + sha256Hex(pkg + "y") + "  " + forcedName + "\n");
  writeFile(www + "/good/version.txt", "1.11.0\n");
  writeFile(www + "/bad/version.txt", "1.10.0\n");  // the running version, at first

  const std::string home = Core::makeTempDir();
  fs::create_directories(home + "/profiles");
  std::ofstream(home + "/profiles/p1.yaml") << "secret: k3y\nrules:\n  - MATCH,DIRECT\n";
  App app = App::Tcp();
  const std::string server = fmt::format("https://127.0.0.1:{}", tlsPort);
  Core core({app.target}, exe,
            {{"CORE_UPDATE_RELEASE_FOLDER", server + "/bad/"},
             {"CORE_UPDATE_PRERELEASE_FOLDER", server + "/good"},
             {"CORE_UPDATE_TEST_CA_FILE", pki + "/ca.pem"}});
  ASSERT_TRUE(app.Accept());
  ASSERT_EQ(app.Call("initTarvo", home), Json(true));
  const uint16_t port = lunvo::testing::FreePort(false);
  Json params{{"profile-id", "p1"},
              {"config", {{"external-controller", fmt::format("127.0.0.1:{}", port)}, {"log-level", "info"}}},
              {"params", Json::object()}};
  ASSERT_EQ(app.Call("updateConfig", params.dump()), Json(""));
  ASSERT_TRUE(lunvo::testing::WaitTcp(port));
  auto post = [&](const std::string& query) {
    std::string out;
    FILE* p = ::popen(fmt::format("curl -s --max-time 30 -X POST -H 'Authorization: Bearer k3y' "
                                  "'http://127.0.0.1:{}/upgrade{}' 2>/dev/null",
                                  port, query)
                          .c_str(),
                      "r");
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  auto stillRunning = [&](const char* when) {
    EXPECT_FALSE(core.Wait(300ms).exited) << when;
    EXPECT_EQ(Core::readFile(exe).substr(0, 4), "\x7f" "ELF") << when;
    EXPECT_FALSE(fs::exists(binDir + "/ulvi-backup/LunvoCore")) << when;
    EXPECT_FALSE(fs::exists(binDir + "/new-args")) << when;
  };
  struct Refusal {
    const char* name;
    std::string version;  // published in the release folder
    std::string query;
    std::string message;
  } refusals[] = {
      {"current version", "1.10.0\n", "", "update error: already using latest version 1.10.0"},
      {"digest mismatch", "1.11.0\n", "", "verifying: SHA-256 digest mismatch for " + pkgName},
      {"digest mismatch, forced", "1.10.0\n", "?force=true", "verifying: SHA-256 digest mismatch for " + forcedName},
  };
  for (const auto& r : refusals) {
    writeFile(www + "/bad/version.txt", r.version);
    auto reply = Json::parse(post(r.query), nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << r.name;
    EXPECT_EQ(reply["message"], r.message) << r.name;
    stillRunning(r.name);
  }
  // The pre-release folder publishes the matching digest.
  EXPECT_EQ(post("?channel=alpha"), "{\"status\":\"ok\"}\n");
  auto exit = core.Wait();
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(Core::readFile(exe), script);
  EXPECT_TRUE(fs::exists(binDir + "/ulvi-backup/LunvoCore"));
  app.Close();
  // The new executable ran with the same arguments and its core dials the application again.
  ASSERT_TRUE(app.Accept());
  EXPECT_EQ(Core::readFile(binDir + "/new-args"), app.target + "\n");
  EXPECT_EQ(app.Call("getIsInit"), Json(false));
  app.Close();
  fs::remove_all(home);
  fs::remove_all(binDir);
  fs::remove_all(stage);
  fs::remove_all(pki);
}
