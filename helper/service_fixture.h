// The helper program itself, run as a process: each test starts LunvoHelperService from a
// folder of its own, beside the stand-in core, and talks HTTP to it on 127.0.0.1:53725. The
// port is fixed, so the tests run in a network namespace of their own (this needs root).
#pragma once

#include "helper_test_paths.h"
#include "hub.h"
#include "test_support.h"
#include "token.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace lunvo::helper::process_test {

namespace fs = std::filesystem;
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

// The token of the helper the running test started (read from its token file).
extern std::string g_token;

std::string tokenHeader(const std::string& token);

// What a request carries of its own besides `headers`: the helper's Host and the token.
struct Auth {
  bool host = true;
  bool token = true;
};

sockaddr_in helperAddress();

// Sends raw bytes and reads until the helper closes the connection (or 15 s pass).
std::string exchange(const std::string& request);

// Splits one or more answers; each body is as long as its Content-Length says, except for the
// first `heads` answers, which answer HEAD requests and carry no body.
std::vector<HttpReply> parseReplies(std::string raw, std::size_t heads = 0);

// A whole request, closing the connection after its answer.
std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::vector<std::string>& headers = {}, Auth auth = {});

// One request on a connection of its own; its answer (status 0: none).
HttpReply http(const std::string& method, const std::string& target, const std::string& body = "",
               const std::vector<std::string>& headers = {}, Auth auth = {});

// The start route's body.
std::string startBody(const fs::path& core, const std::string& arg);

inline constexpr const char* kJson = "Content-Type: application/json";
inline constexpr const char* kUnauthorised = "This service serves only the user who installed it";
// The installing user of most tests: the cores run as nobody.
inline constexpr const char* kNobodyInstalled = "LUNVO_HELPER_ALLOWED_UID=65534";

// Binds a Unix socket at `path` (owned by this process's user, root); -1 on failure.
int bindUnixSocket(const fs::path& path);

// Runs `cmd` through the shell and gives its standard output.
std::string capture(const std::string& cmd);

// As nobody: a command run with nobody's uid and group (setpriv).
std::string asNobody(const std::string& cmd);

bool haveSetprivAndSocat();

// Sends the request in `file` as nobody, through socat, to `port` on the loopback address.
HttpReply sendAsNobody(const fs::path& file, std::uint16_t port = kHelperPort);

class HelperProcessTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static const std::string reason = isolate();
    skip_reason_ = &reason;
  }

  // A network namespace of this test process (and of the helper it starts) with only the
  // loopback interface, so that the fixed port is free and nothing else can reach it. Gives
  // why the tests must be skipped, or nothing.
  static std::string isolate();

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
    std::string token_file(kTokenFileVariable);
    token_file.append("=").append(token_file_.string());
    vars.push_back(std::move(token_file));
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


}  // namespace lunvo::helper::process_test
