// The helper as a process: its routes, the start and stop of cores, and its end.
#include "service_fixture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <sstream>

namespace lunvo::helper::process_test {
namespace {

// The route is the first segment of the path, so a trailing slash, further segments and a query
// still reach ping.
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
  // The first request leaves the connection open and the second closes it, which ends the read in
  // exchange. The 1 tells parseReplies that the first answer carries no body in spite of its
  // Content-Length; without it, the first 7 bytes of the second answer would be taken as that
  // body.
  const auto both = parseReplies(
      exchange("HEAD /ping HTTP/1.1\r\n" + head + "\r\nGET /ping HTTP/1.1\r\n" + head + "Connection: close\r\n\r\n"), 1);
  ASSERT_EQ(both.size(), 2U);
  EXPECT_EQ(both[0].status, 200);
  // Written out as a number, so a version text of another length needs this line changed too.
  EXPECT_EQ(both[0].headers.at("content-length"), "7");
  EXPECT_EQ(both[1].body, kHelperVersion);
}

TEST_F(HelperProcessTest, UnknownPathsAre404WithNothingElse) {
  startHelper();
  // The first segment must match exactly: case counts, a leading double slash makes it empty, and
  // escapes are not decoded (%69 is the letter i).
  for (const std::string target : {"/pingx", "/Ping", "//ping", "/", "/x/ping", "/LOGS", "/p%69ng"}) {
    const auto r = http("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_FALSE(r.has("content-type")) << target;
  }
}

TEST_F(HelperProcessTest, StartAndStopTakeOnlyPost) {
  startHelper();
  // A running core makes a wrongly served request visible: a stop would end it, and a start would
  // add a second record.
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

// One accepted shape of the start request. The name becomes the suffix of the test's name, so it
// may hold just letters, digits and underscores; array picks the body's form.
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
  // The array gives path and arg by position. The object puts arg first and adds an unknown field,
  // so neither the order nor extra fields may matter.
  const std::string body = c.array ? R"([")" + core_.string() + R"(",")" + sock + R"("])"
                                   : R"({"arg":")" + sock + R"(","extra":[1,2],"path":")" + core_.string() + R"("})";
  const auto r = http("POST", c.target, body, c.headers);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // The record is the core's own work and may appear after the answer has been sent, hence the
  // wait.
  ASSERT_TRUE(WaitFor([&] { return StartedCores(dir_.path()).size() == 1; }));
  const auto rec = ReadRecord(record(newestCore()));
  // The program's name and the socket path, nothing more.
  EXPECT_EQ(rec.at("argc"), "2");
  EXPECT_EQ(rec.at("arg"), sock);
  // Nothing of the helper's (its listening socket, its connections) reaches the core.
  EXPECT_EQ(rec.at("fds"), "0,1,2");
  // A signal mask survives exec, so signals blocked in the helper would stay blocked in the core
  // unless the start clears them.
  EXPECT_EQ(rec.at("sigblk"), "0000000000000000");
}

// A missing Content-Type is accepted like JSON; a wrong one is refused with 415, as the test of
// bad requests shows.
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
  // A running core adds the pipe of its standard error to the helper's descriptors.
  startCore();
  // Hold a connection open so that an accepted socket is among the descriptors.
  const int conn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = helperAddress();
  ASSERT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // There is no "Connection: close" here, so the helper keeps its side open after the answer while
  // the descriptors are examined.
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: " + std::string(kHelperHost) + "\r\n" + tokenHeader(g_token) +
                           "\r\n\r\n";
  ASSERT_EQ(::send(conn, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  char buf[512];
  // An answer proves that the connection was accepted; after connect alone it could still be
  // waiting in the listen queue, with no descriptor in the helper.
  ASSERT_GT(::recv(conn, buf, sizeof buf, 0), 0);
  const fs::path fdinfo = "/proc/" + std::to_string(helper_) + "/fdinfo";
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(fdinfo)) {
    const int fd = std::stoi(entry.path().filename().string());
    // The standard descriptors are meant to be inherited, so they are left out.
    if (fd <= 2) continue;
    std::istringstream info(ReadFile(entry.path()));
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) {
        // The kernel prints the flags in octal. On x86, for example, 02000002 is O_CLOEXEC
        // (02000000) with O_RDWR (2).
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
  // The four values are the real, effective, saved and filesystem ids. A saved id of 0 would let
  // the core switch back to root.
  EXPECT_EQ(status.at("Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(status.at("Gid"), "65534\t65534\t65534\t65534");
  // Nobody's own group alone: supplementary groups are inherited, so root's would show here had
  // they not been replaced.
  EXPECT_EQ(status.at("Groups"), "65534");
  // NET_BIND_SERVICE (10), NET_ADMIN (12) and NET_RAW (13), and nothing else.
  for (const char* set : {"CapPrm", "CapEff", "CapAmb", "CapInh"}) {
    // Bits 10, 12 and 13 are 0x400 + 0x1000 + 0x2000 = 0x3400. The ambient set is what carries
    // capabilities through the exec of an ordinary file by a user other than root, and it can hold
    // just what is both permitted and inheritable.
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
    // The caller is root with a valid token, so this 403 is about the core and not about who asks.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body,
              "refusing to start the core: no installing user is configured (LUNVO_HELPER_ALLOWED_UID), "
              "and the core never runs as root");
    EXPECT_TRUE(StartedCores(dir_.path()).empty());
    ::kill(helper_, SIGKILL);
    ::waitpid(helper_, nullptr, 0);
    // The helper has to be gone before the next round, since the port is fixed. Clearing the pid
    // keeps TearDown from signalling a process that was already reaped.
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
  // The columns count characters from 1. In {"path":"x"} the missing field is noticed at the
  // closing brace, column 12; a duplicate is noticed at the closing quote of the second "path",
  // column 18. For the integer, column 20 is the brace after the 1.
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
  // Kept out of the table because just the start of this text is checked.
  const auto empty = http("POST", "/start", "", {kJson});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body.rfind("Request body deserialize error: ", 0), 0U) << empty.body;
  EXPECT_TRUE(Running(core));
  EXPECT_EQ(StartedCores(dir_.path()).size(), 1U);
}

TEST_F(HelperProcessTest, RefusedStartsChangeNothing) {
  startHelper();
  const pid_t core = startCore();
  // A real copy of the core with the same rights, so that nothing but its name can be the reason
  // for the refusal.
  testing::CopyExecutable(kTestCoreBinary, dir_ / "Other");
  const auto foreign = dir_ / "foreign.sock";
  const int fd = bindUnixSocket(foreign);
  ASSERT_GE(fd, 0);
  // The tests connect as root, so a socket owned by nobody is a real one but not the caller's.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const std::string bad_arg = "Request check error: arg must be the path of a Unix socket owned by the caller";
  // The text names the resolved path, which differs from core_ if the temporary folder is reached
  // through a symbolic link.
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
  // Mode 0775 differs from the usual 0755 in the group's write bit alone, and that is enough for a
  // refusal.
  auto r = http("POST", "/start", startBody(core_, control_.string()), {kJson});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "refusing to start " + fs::canonical(core_).string() +
                        ": the file must be owned by root and not writable by group or others");
  ::chmod(core_.c_str(), 0755);
  // Or a folder on its way that others could write (the file could be renamed away).
  ::chmod(dir_.path().c_str(), 0777);
  // The file's own mode is back to 0755 by now, so the folder is the sole cause of this refusal.
  r = http("POST", "/start", startBody(core_, control_.string()), {kJson});
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "refusing to start " + fs::canonical(core_).string() + ": the folder " +
                        fs::canonical(dir_.path()).string() + " must be owned by root and not writable by group or others");
  // These checks come before the old core is stopped, unlike a missing file, which is noticed
  // after the stop.
  EXPECT_TRUE(Running(core)) << "a refused start stopped the running core";
  EXPECT_EQ(StartedCores(dir_.path()).size(), 1U);
}

TEST_F(HelperProcessTest, SecondStartEndsTheFirstCoreFirst) {
  startHelper();
  const pid_t first = startCore();
  const pid_t second = startCore();
  ASSERT_NE(first, second);
  // No wait here: the first core must be gone by the time the second has started.
  EXPECT_FALSE(Running(first));
  EXPECT_TRUE(fs::exists(records_ / ("ended-" + std::to_string(first))));
  // The second core's record lists no other core, so the two never overlapped.
  EXPECT_EQ(ReadRecord(record(second)).at("others"), "");
  EXPECT_TRUE(Running(second));
}

TEST_F(HelperProcessTest, StopEndsTheCore) {
  startHelper();
  // A stop with no core running is a success too.
  auto r = http("POST", "/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  const pid_t core = startCore();
  r = http("POST", "/stop/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // Checked without a wait, since the answer to a stop must not come before the core has ended.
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
  // Lines arrive through a pipe after the start was answered, hence the wait. Each line loses its
  // ending, "\r\n" or "\n", gets a "\n" of its own, and a further "\n" stands between entries: a,
  // b, c become "a\n\nb\n\nc\n".
  EXPECT_TRUE(WaitFor([&] { return http("POST", "/logs/x").body == "a\n\nb\n\nc\n"; }))
      << http("GET", "/logs").body;
}

TEST_F(HelperProcessTest, MissingCoreGivesTheSystemErrorAndLogsIt) {
  startHelper();
  WriteFile(dir_ / "core-stderr", "first\n");
  const pid_t core = startCore();
  // The first line must be in the log before the failing start adds its own, or the order expected
  // at the end would be left to chance.
  ASSERT_TRUE(WaitFor([&] { return http("GET", "/logs").body == "first\n"; }));
  fs::remove(core_);
  const auto r = http("POST", "/start", startBody(core_, control_.string()), {kJson});
  // A start that fails in the system still answers 200. An empty body means success, so a caller
  // has to look at the body and not at the status alone.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "No such file or directory (os error 2)");
  EXPECT_FALSE(Running(core)) << "the old core is stopped before the start fails";
  // The failed start keeps the earlier log and appends its error as one more entry.
  EXPECT_EQ(http("GET", "/logs").body, "first\n\nNo such file or directory (os error 2)\n");
}

TEST_F(HelperProcessTest, OversizedBodyIsRefused) {
  startHelper();
  // One byte over the limit. The declared length is enough to fail the read, so serveConnection
  // answers by itself and the hub never sees the request; it then drains the unread body so that
  // the answer is not lost to a reset.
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
  // Already reaped, so TearDown must not signal this pid.
  helper_ = 0;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Running(core));
  // Its standard error now has no reader: a write fails, and does not kill it.
  ::kill(core, SIGUSR1);
  const auto usr1 = records_ / ("usr1-" + std::to_string(core));
  // The file exists before its text is written, so the wait is for content as well.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(usr1) && !ReadFile(usr1).empty(); }));
  // 32 is EPIPE. The core can report it just because SIGPIPE, which ends a process by default, did
  // not end it.
  EXPECT_EQ(ReadFile(usr1), "errno 32\n");
  EXPECT_TRUE(Running(core));
}

TEST_F(HelperProcessTest, PortInUseEndsTheHelperWithAnError) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // earlier tests' time-wait entries
  auto addr = helperAddress();
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters: the helper sets SO_REUSEADDR as well, and Linux lets two such sockets bind
  // one port as long as neither listens.
  ASSERT_EQ(::listen(fd, 1), 0);
  // No wait for an answer, because this helper is expected to exit without ever serving.
  startHelper({}, false);
  int status = 0;
  ASSERT_EQ(::waitpid(helper_, &status, 0), helper_);
  helper_ = 0;
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  // The whole log is compared, so the helper may print nothing besides this line.
  EXPECT_EQ(ReadFile(dir_ / "helper.log"),
            "error binding to 127.0.0.1:53725: error creating server listener: Address already in use (os error 98)\n");
}

}  // namespace
}  // namespace lunvo::helper::process_test
