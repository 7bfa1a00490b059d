// The helper program itself, run as a process: each test starts LunvoHelperService from a
// folder of its own, beside the stand-in core, and talks HTTP to it on 127.0.0.1:53725. The
// port is fixed, so the tests run in a network namespace of their own (this needs root).
#include "helper_test_paths.h"
#include "hub.h"
#include "test_support.h"
#include "token.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace lunvo::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::ReadRecord;
using testing::Running;
using testing::StartedCores;
using testing::WaitFor;
using testing::WriteFile;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const { return has(name) ? headers.at(name) : ""; }
};

sockaddr_in helperAddress() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kHelperPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Sends raw bytes and reads until the helper closes the connection (or 15 s pass).
std::string exchange(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = helperAddress();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::size_t off = 0; off < request.size();) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Splits one or more answers; each body is as long as its Content-Length says, except for the
// first `heads` answers, which answer HEAD requests and carry no body.
std::vector<HttpReply> parseReplies(std::string raw, std::size_t heads = 0) {
  std::vector<HttpReply> out;
  while (!raw.empty()) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12) break;
    HttpReply r;
    r.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
      const auto eol = raw.find("\r\n", pos);
      const auto line = raw.substr(pos, eol - pos);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = eol + 2;
    }
    const std::size_t len =
        r.has("content-length") && out.size() >= heads ? std::stoul(r.headers["content-length"]) : 0;
    r.body = raw.substr(end + 4, len);
    raw.erase(0, std::min(raw.size(), end + 4 + len));
    out.push_back(std::move(r));
  }
  return out;
}

// The token of the helper the running test started (read from its token file).
std::string g_token;

std::string tokenHeader(const std::string& token) { return std::string(kTokenHeader) + ": " + token; }

// What a request carries of its own besides `headers`: the helper's Host and the token.
struct Auth {
  bool host = true;
  bool token = true;
};

std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::vector<std::string>& headers = {}, Auth auth = {}) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (auth.host) req += "Host: " + std::string(kHelperHost) + "\r\n";
  if (auth.token) req += tokenHeader(g_token) + "\r\n";
  req += "Connection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

HttpReply http(const std::string& method, const std::string& target, const std::string& body = "",
               const std::vector<std::string>& headers = {}, Auth auth = {}) {
  auto replies = parseReplies(exchange(request(method, target, body, headers, auth)));
  return replies.empty() ? HttpReply{} : replies.front();
}

std::string startBody(const fs::path& core, const std::string& arg) {
  return R"({"path":")" + core.string() + R"(","arg":")" + arg + R"("})";
}

constexpr const char* kJson = "Content-Type: application/json";
constexpr const char* kUnauthorised = "This service serves only the user who installed it";
// The installing user of most tests: the cores run as nobody.
constexpr const char* kNobodyInstalled = "LUNVO_HELPER_ALLOWED_UID=65534";

// Binds a Unix socket at `path` (owned by this process's user, root); -1 on failure.
int bindUnixSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs `cmd` through the shell and gives its standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class HelperProcessTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static const std::string reason = isolate();
    skip_reason_ = &reason;
  }

  // A network namespace of this test process (and of the helper it starts) with only the
  // loopback interface, so that the fixed port is free and nothing else can reach it.
  static std::string isolate() {
    if (::geteuid() != 0) {
      return "the helper's process tests need root (a network namespace for its fixed port)";
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      return std::string("cannot make a network namespace: ") + std::strerror(errno);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    ::close(fd);
    return up ? "" : "cannot bring the loopback interface up";
  }

  void SetUp() override {
    if (!skip_reason_->empty()) {
      GTEST_SKIP() << *skip_reason_;
    }
    testing::CopyExecutable(kHelperBinary, dir_ / "LunvoHelperService");
    testing::CopyExecutable(kTestCoreBinary, core_);
    control_fd_ = bindUnixSocket(control_);
    ASSERT_GE(control_fd_, 0);
    g_token.clear();
  }

  void TearDown() override {
    if (control_fd_ >= 0) {
      ::close(control_fd_);
    }
    if (helper_ > 0) {
      ::kill(helper_, SIGKILL);
      ::waitpid(helper_, nullptr, 0);
    }
    if (HasFailure()) {
      std::fprintf(stderr, "helper output:\n%s\n", ReadFile(dir_ / "helper.log").c_str());
    }
  }

  // Starts the helper with `env` added to this process's environment, its token file in the
  // test's folder; waits until it listens and takes its token for the requests.
  void startHelper(const std::vector<std::string>& env = {kNobodyInstalled}, bool wait = true) {
    std::vector<std::string> vars(env);
    vars.push_back(std::string(kTokenFileVariable) + "=" + token_file_.string());
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    const auto log = (dir_ / "helper.log").string();
    ::posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    // As under systemd, the helper starts with no descriptor but the standard ones.
    ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    const auto exe = (dir_ / "LunvoHelperService").string();
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&helper_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    ::posix_spawn_file_actions_destroy(&fa);
    if (wait) {
      ASSERT_TRUE(WaitFor([this] {
        g_token = ReadFile(token_file_);
        return !g_token.empty() && http("GET", "/ping").status == 200;
      })) << "the helper never answered";
    }
  }

  // Starts a core through the helper and waits for its record; gives its pid.
  pid_t startCore() { return startCore(control_.string()); }
  pid_t startCore(const std::string& arg) {
    const auto before = StartedCores(dir_.path()).size();
    const auto r = http("POST", "/start", startBody(core_, arg), {kJson});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(WaitFor([&] { return StartedCores(dir_.path()).size() == before + 1; }));
    return newestCore();
  }

  pid_t newestCore() const {
    pid_t newest = 0;
    fs::file_time_type when{};
    for (const pid_t pid : StartedCores(dir_.path())) {
      const auto t = fs::last_write_time(record(pid));
      if (newest == 0 || t > when) {
        newest = pid;
        when = t;
      }
    }
    return newest;
  }

  fs::path record(pid_t pid) const { return records_ / ("started-" + std::to_string(pid)); }

  static const std::string* skip_reason_;
  testing::TempDir dir_;
  fs::path core_ = dir_ / "LunvoCore";
  fs::path records_ = testing::Records(dir_.path());
  fs::path token_file_ = dir_ / "state" / "token";
  // The caller's control socket, the one form of argument a core is started with.
  fs::path control_ = dir_ / "control.sock";
  int control_fd_ = -1;
  pid_t helper_ = 0;
};

const std::string* HelperProcessTest::skip_reason_ = nullptr;

TEST_F(HelperProcessTest, PingAnswersTheVersionWhateverTheMethod) {
  startHelper();
  for (const std::string method : {"GET", "POST", "DELETE", "PUT", "OPTIONS"}) {
    for (const std::string target : {"/ping", "/ping/", "/ping/anything?x=1"}) {
      const auto r = http(method, target);
      EXPECT_EQ(r.status, 200) << method << " " << target;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, kHelperVersion);
    }
  }
  // HEAD: the length of the answer, no body (the next answer on the connection stays intact).
  const std::string head = "Host: " + std::string(kHelperHost) + "\r\n" + tokenHeader(g_token) + "\r\n";
  const auto both = parseReplies(
      exchange("HEAD /ping HTTP/1.1\r\n" + head + "\r\nGET /ping HTTP/1.1\r\n" + head + "Connection: close\r\n\r\n"), 1);
  ASSERT_EQ(both.size(), 2U);
  EXPECT_EQ(both[0].status, 200);
  EXPECT_EQ(both[0].headers.at("content-length"), "7");
  EXPECT_EQ(both[1].body, kHelperVersion);
}

TEST_F(HelperProcessTest, UnknownPathsAre404WithNothingElse) {
  startHelper();
  for (const std::string target : {"/pingx", "/Ping", "//ping", "/", "/x/ping", "/LOGS", "/p%69ng"}) {
    const auto r = http("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_FALSE(r.has("content-type")) << target;
  }
}

TEST_F(HelperProcessTest, StartAndStopTakeOnlyPost) {
  startHelper();
  const pid_t core = startCore();
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    for (const std::string target : {"/start", "/stop"}) {
      const auto r = http(method, target, startBody(core_, control_.string()), {kJson});
      EXPECT_EQ(r.status, 405) << method << " " << target;
      EXPECT_EQ(r.header("allow"), "POST");
    }
  }
  EXPECT_TRUE(Running(core));
  EXPECT_EQ(StartedCores(dir_.path()).size(), 1U);
}

struct StartForm {
  std::string name;
  std::string target;
  std::vector<std::string> headers;
  bool array;
};

class HelperStartFormTest : public HelperProcessTest, public ::testing::WithParamInterface<StartForm> {};

TEST_P(HelperStartFormTest, CoreGetsExactlyTheSocketPath) {
  startHelper();
  const auto& c = GetParam();
  const std::string sock = control_.string();
  const std::string body = c.array ? R"([")" + core_.string() + R"(",")" + sock + R"("])"
                                   : R"({"arg":")" + sock + R"(","extra":[1,2],"path":")" + core_.string() + R"("})";
  const auto r = http("POST", c.target, body, c.headers);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(WaitFor([&] { return StartedCores(dir_.path()).size() == 1; }));
  const auto rec = ReadRecord(record(newestCore()));
  EXPECT_EQ(rec.at("argc"), "2");
  EXPECT_EQ(rec.at("arg"), sock);
  // Nothing of the helper's (its listening socket, its connections) reaches the core.
  EXPECT_EQ(rec.at("fds"), "0,1,2");
  EXPECT_EQ(rec.at("sigblk"), "0000000000000000");
}

INSTANTIATE_TEST_SUITE_P(
    Helper, HelperStartFormTest,
    ::testing::Values(StartForm{"json", "/start", {kJson}, false},
                      StartForm{"json_charset", "/start", {"Content-Type: application/json; charset=utf-8"}, false},
                      StartForm{"json_capitals", "/start", {"Content-Type: APPLICATION/JSON"}, false},
                      StartForm{"no_content_type", "/start", {}, false},
                      StartForm{"array", "/start", {kJson}, true},
                      StartForm{"extra_segments", "/start/extra?x=1", {kJson}, false}),
    [](const auto& info) { return info.param.name; });

// The core inherits nothing because every descriptor of the helper is close-on-exec, not only
// because the start closes the rest: a library that spawned anything would leak otherwise.
TEST_F(HelperProcessTest, EveryHelperDescriptorIsCloseOnExec) {
  startHelper();
  startCore();
  // Hold a connection open so that an accepted socket is among the descriptors.
  const int conn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = helperAddress();
  ASSERT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: " + std::string(kHelperHost) + "\r\n" + tokenHeader(g_token) +
                           "\r\n\r\n";
  ASSERT_EQ(::send(conn, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  char buf[512];
  ASSERT_GT(::recv(conn, buf, sizeof buf, 0), 0);
  const fs::path fdinfo = "/proc/" + std::to_string(helper_) + "/fdinfo";
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(fdinfo)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::istringstream info(ReadFile(entry.path()));
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) {
        const auto flags = std::stoul(line.substr(6), nullptr, 8);
        EXPECT_NE(flags & O_CLOEXEC, 0U) << "descriptor " << fd << " -> "
                                         << fs::read_symlink("/proc/" + std::to_string(helper_) + "/fd/" +
                                                             std::to_string(fd));
        ++checked;
      }
    }
  }
  ::close(conn);
  EXPECT_GE(checked, 3) << "listener, connection and the core's pipe at least";
}

// The core runs as the installing user, never as root, with only the capabilities TUN needs;
// its data folder is the user's, and it learns whose control socket to accept.
TEST_F(HelperProcessTest, CoreRunsAsTheInstallingUserWithThreeCapabilities) {
  startHelper();
  const pid_t core = startCore();
  const auto status = testing::ProcStatus(core);
  EXPECT_EQ(status.at("Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(status.at("Gid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(status.at("Groups"), "65534");
  // NET_BIND_SERVICE (10), NET_ADMIN (12) and NET_RAW (13), and nothing else.
  for (const char* set : {"CapPrm", "CapEff", "CapAmb", "CapInh"}) {
    EXPECT_EQ(status.at(set), "0000000000003400") << set;
  }
  const auto rec = ReadRecord(record(core));
  EXPECT_EQ(rec.at("arg"), control_.string());
  EXPECT_EQ(rec.at("peer_uid"), "65534");
  EXPECT_EQ(rec.at("home"), "/nonexistent");
  EXPECT_EQ(rec.at("user"), "nobody");
}

// Without an installing user there is nobody to run the core as, and it never runs as root.
// Root recorded as the installing user is no user to run the core as either.
TEST_F(HelperProcessTest, NoCoreStartsWithoutAnInstallingUser) {
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"LUNVO_HELPER_ALLOWED_UID=0"}}) {
    startHelper(env);
    const auto r = http("POST", "/start", startBody(core_, control_.string()), {kJson});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body,
              "refusing to start the core: no installing user is configured (LUNVO_HELPER_ALLOWED_UID), "
              "and the core never runs as root");
    EXPECT_TRUE(StartedCores(dir_.path()).empty());
    ::kill(helper_, SIGKILL);
    ::waitpid(helper_, nullptr, 0);
    helper_ = 0;
  }
}

TEST_F(HelperProcessTest, BadRequestsAreTurnedDownWithTheirTexts) {
  startHelper();
  const pid_t core = startCore();
  struct Bad {
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string text;
  };
  const std::vector<Bad> table = {
      {startBody(core_, control_.string()), {"Content-Type: text/plain"}, 415,
       "The request's content-type is not supported"},
      {startBody(core_, control_.string()), {"Content-Type: application/x-www-form-urlencoded"}, 415,
       "The request's content-type is not supported"},
      {R"({"path":"x"})", {kJson}, 400, "Request body deserialize error: missing field `arg` at line 1, column 12"},
      {R"(["x"])", {kJson}, 400,
       "Request body deserialize error: invalid length 1, expected struct StartParams with 2 elements at line 1, column 5"},
      {R"({"path":"x","arg":1})", {kJson}, 400,
       "Request body deserialize error: invalid type: integer `1`, expected a string at line 1, column 20"},
      {R"({"path":"x","path":"y","arg":"1"})", {kJson}, 400,
       "Request body deserialize error: duplicate field `path` at line 1, column 18"},
  };
  for (const auto& bad : table) {
    const auto r = http("POST", "/start", bad.body, bad.headers);
    EXPECT_EQ(r.status, bad.status) << bad.body;
    EXPECT_EQ(r.body, bad.text);
  }
  const auto empty = http("POST", "/start", "", {kJson});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body.rfind("Request body deserialize error: ", 0), 0U) << empty.body;
  EXPECT_TRUE(Running(core));
  EXPECT_EQ(StartedCores(dir_.path()).size(), 1U);
}

TEST_F(HelperProcessTest, RefusedStartsChangeNothing) {
  startHelper();
  const pid_t core = startCore();
  testing::CopyExecutable(kTestCoreBinary, dir_ / "Other");
  const auto foreign = dir_ / "foreign.sock";
  const int fd = bindUnixSocket(foreign);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const std::string bad_arg = "Request check error: arg must be the path of a Unix socket owned by the caller";
  const std::string bad_path = "Request check error: path must name " + fs::canonical(core_).string();
  const std::vector<std::pair<std::string, std::string>> table = {
      {startBody(dir_ / "Other", control_.string()), bad_path},
      {startBody("/bin/sh", control_.string()), bad_path},
      {startBody(dir_ / "lunvocore", control_.string()), bad_path},
      // A port: whoever listens there would drive the core.
      {startBody(core_, "7890"), bad_arg},
      {startBody(core_, "1"), bad_arg},
      {startBody(core_, "0"), bad_arg},
      {startBody(core_, "65536"), bad_arg},
      {startBody(core_, "relative.sock"), bad_arg},
      {startBody(core_, foreign.string()), bad_arg},
  };
  for (const auto& [body, text] : table) {
    const auto r = http("POST", "/start", body, {kJson});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, text) << body;
  }
  ::close(fd);
  EXPECT_TRUE(Running(core));
  EXPECT_EQ(StartedCores(dir_.path()).size(), 1U);
}

TEST_F(HelperProcessTest, CoreFileOthersCouldReplaceIsNotRun) {
  startHelper();
  const pid_t core = startCore();
  ::chmod(core_.c_str(), 0775);
  auto r = http("POST", "/start", startBody(core_, control_.string()), {kJson});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "refusing to start " + fs::canonical(core_).string() +
                        ": the file must be owned by root and not writable by group or others");
  ::chmod(core_.c_str(), 0755);
  // Or a folder on its way that others could write (the file could be renamed away).
  ::chmod(dir_.path().c_str(), 0777);
  r = http("POST", "/start", startBody(core_, control_.string()), {kJson});
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "refusing to start " + fs::canonical(core_).string() + ": the folder " +
                        fs::canonical(dir_.path()).string() + " must be owned by root and not writable by group or others");
  EXPECT_TRUE(Running(core)) << "a refused start stopped the running core";
  EXPECT_EQ(StartedCores(dir_.path()).size(), 1U);
}

TEST_F(HelperProcessTest, SecondStartEndsTheFirstCoreFirst) {
  startHelper();
  const pid_t first = startCore();
  const pid_t second = startCore();
  ASSERT_NE(first, second);
  EXPECT_FALSE(Running(first));
  EXPECT_TRUE(fs::exists(records_ / ("ended-" + std::to_string(first))));
  EXPECT_EQ(ReadRecord(record(second)).at("others"), "");
  EXPECT_TRUE(Running(second));
}

TEST_F(HelperProcessTest, StopEndsTheCore) {
  startHelper();
  auto r = http("POST", "/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  const pid_t core = startCore();
  r = http("POST", "/stop/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(Running(core));
  EXPECT_TRUE(fs::exists(records_ / ("ended-" + std::to_string(core))));
}

TEST_F(HelperProcessTest, LogsCarryTheCoresStandardError) {
  startHelper();
  auto r = http("GET", "/logs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.body, "");
  WriteFile(dir_ / "core-stderr", "a\r\nb\nc\n");
  startCore();
  EXPECT_TRUE(WaitFor([&] { return http("POST", "/logs/x").body == "a\n\nb\n\nc\n"; }))
      << http("GET", "/logs").body;
}

TEST_F(HelperProcessTest, MissingCoreGivesTheSystemErrorAndLogsIt) {
  startHelper();
  WriteFile(dir_ / "core-stderr", "first\n");
  const pid_t core = startCore();
  ASSERT_TRUE(WaitFor([&] { return http("GET", "/logs").body == "first\n"; }));
  fs::remove(core_);
  const auto r = http("POST", "/start", startBody(core_, control_.string()), {kJson});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "No such file or directory (os error 2)");
  EXPECT_FALSE(Running(core)) << "the old core is stopped before the start fails";
  EXPECT_EQ(http("GET", "/logs").body, "first\n\nNo such file or directory (os error 2)\n");
}

// As nobody: a command run with nobody's uid and group (setpriv).
std::string asNobody(const std::string& cmd) {
  return capture("setpriv --reuid=65534 --regid=65534 --clear-groups " + cmd);
}

bool haveSetprivAndSocat() {
  return std::system("command -v setpriv >/dev/null && command -v socat >/dev/null") == 0;
}

// Sends the request in `file` as nobody, through socat, to `port` on the loopback address.
HttpReply sendAsNobody(const fs::path& file, std::uint16_t port = kHelperPort) {
  const auto replies =
      parseReplies(asNobody("socat -t 5 -T 15 - TCP:127.0.0.1:" + std::to_string(port) + " < " + file.string()));
  return replies.empty() ? HttpReply{} : replies.front();
}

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

TEST_F(HelperProcessTest, OversizedBodyIsRefused) {
  startHelper();
  const auto r = http("POST", "/start", std::string(kMaxBody + 1, ' '), {kJson});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body.rfind("Request body read error: ", 0), 0U) << r.body;
  EXPECT_TRUE(StartedCores(dir_.path()).empty());
}

TEST_F(HelperProcessTest, SigtermEndsTheHelperWithZeroAndLeavesTheCore) {
  startHelper();
  const pid_t core = startCore();
  ASSERT_EQ(::kill(helper_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(helper_, &status, 0), helper_);
  helper_ = 0;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Running(core));
  // Its standard error now has no reader: a write fails, and does not kill it.
  ::kill(core, SIGUSR1);
  const auto usr1 = records_ / ("usr1-" + std::to_string(core));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(usr1) && !ReadFile(usr1).empty(); }));
  EXPECT_EQ(ReadFile(usr1), "errno 32\n");
  EXPECT_TRUE(Running(core));
}

TEST_F(HelperProcessTest, PortInUseEndsTheHelperWithAnError) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // earlier tests' time-wait entries
  auto addr = helperAddress();
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  startHelper({}, false);
  int status = 0;
  ASSERT_EQ(::waitpid(helper_, &status, 0), helper_);
  helper_ = 0;
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(dir_ / "helper.log"),
            "error binding to 127.0.0.1:53725: error creating server listener: Address already in use (os error 98)\n");
}

}  // namespace
}  // namespace lunvo::helper
