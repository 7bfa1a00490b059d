// LunvoCore with a TUN inbound, in a network namespace the test makes: however the core ends
// (the channel closed without "shutdown", "shutdown" and an immediate close, SIGTERM, SIGINT)
// the namespace's rules, routes and links are as before the start, and the next start
// succeeds; a start that meets a rule or route an earlier run left in its table takes it over.

#include <array>
#include <sstream>

#include "cmd/process_fixture.h"

namespace {

using namespace lunvo::cmd::coretest;

// A program's standard output (no shell), bounded to 20 s.
std::string output(std::vector<std::string> args) {
  args.insert(args.begin(), {"timeout", "20"});
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

int status(std::vector<std::string> args) {
  args.insert(args.begin(), {"timeout", "20"});
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ipPath() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

class CoreTun : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 || ipPath().empty()) {
      GTEST_SKIP() << "needs root, /dev/net/tun and ip";
    }
    ns_ = "lvcore" + std::to_string(::getpid());
    if (status({"ip", "netns", "add", ns_}) != 0) GTEST_SKIP() << "ip netns add failed";
    made_ = true;
    ASSERT_EQ(status({"ip", "-n", ns_, "link", "set", "lo", "up"}), 0);
    home_ = Core::makeTempDir();
    std::filesystem::create_directories(home_ + "/profiles");
    std::ofstream(home_ + "/profiles/tun.yaml") << "rules:\n  - MATCH,DIRECT\n"
                                                << "tun:\n  auto-route: true\n"
                                                << "  route-exclude-address: [10.99.0.0/16]\n";
  }
  void TearDown() override {
    if (made_) status({"ip", "netns", "del", ns_});
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // The namespace's routes of every table, rules and links.
  std::string state() {
    std::string s;
    for (auto args : std::vector<std::vector<std::string>>{
             {"route", "show", "table", "all"}, {"-6", "route", "show", "table", "all"}, {"rule"}, {"-6", "rule"}, {"link"}}) {
      args.insert(args.begin(), {"ip", "-n", ns_});
      s += output(args);
    }
    return s;
  }

  // A core inside the namespace, dialling app's socket, its TUN inbound started over the channel.
  std::unique_ptr<Core> start(App& app) {
    auto core = std::make_unique<Core>(std::vector<std::string>{"netns", "exec", ns_, LUNVO_CORE_BIN, app.target}, ipPath());
    if (!app.Accept()) return core;
    EXPECT_EQ(app.Call("initTarvo", home_), Json(true));
    EXPECT_EQ(app.Call("startLog"), Json(true));
    Json params{{"profile-id", "tun"},
                {"config", {{"mode", "rule"}, {"log-level", "info"}, {"tun", {{"enable", true}, {"stack", "gvisor"}}}}},
                {"params", Json::object()}};
    EXPECT_EQ(app.Call("updateConfig", params.dump()), Json(""));
    EXPECT_EQ(app.Call("startListener"), Json(true));
    return core;
  }

  // What a running TUN inbound has added: its adapter, one rule and the exclusion's route.
  void expectRunning(App& app) {
    const std::string during = state();
    EXPECT_NE(during.find("Ulvi"), std::string::npos) << during;
    const std::string rules4 = output({"ip", "-n", ns_, "-4", "rule"});
    EXPECT_EQ(count(rules4, "from all lookup 2022"), 1u) << rules4;
    EXPECT_NE(during.find("throw 10.99.0.0/16 table 2022"), std::string::npos) << during;
    app.Drain(200ms);
    for (const auto& log : app.Pushes("log")) {
      EXPECT_EQ(log["Payload"].get<std::string>().find("Start TUN listening error"), std::string::npos) << log;
    }
  }

  std::string ns_, home_;
  bool made_ = false;
};

TEST_F(CoreTun, EveryEndTakesBackRoutesAndRules) {
  const std::string before = state();
  struct End {
    const char* name;
    std::function<void(App&, Core&)> end;
    int code;  // the exit status; -1: ended by the signal it was sent, as by default
  };
  const std::vector<End> ends{
      {"channel closed", [](App& app, Core&) { app.Close(); }, 0},
      {"shutdown, then closed at once",
       [](App& app, Core&) {
         app.SendRaw("{\"id\":\"s\",\"method\":\"shutdown\"}\n");
         app.Close();
       },
       0},
      {"SIGTERM", [](App&, Core& core) { core.Signal(SIGTERM); }, -1},
      {"SIGINT", [](App&, Core& core) { core.Signal(SIGINT); }, -1},
      // The next start after all of them still succeeds.
      {"channel closed again", [](App& app, Core&) { app.Close(); }, 0},
  };
  const std::string dir = Core::makeTempDir();
  for (const auto& e : ends) {
    App app = App::Unix(dir);
    auto core = start(app);
    expectRunning(app);
    e.end(app, *core);
    auto exit = core->Wait(10s);
    ASSERT_TRUE(exit.exited) << e.name;
    EXPECT_EQ(exit.code, e.code) << e.name;
    EXPECT_EQ(state(), before) << e.name << "\n" << core->Stdout();
    std::filesystem::remove(app.target);
  }
  std::filesystem::remove_all(dir);
}

// A core killed outright leaves its rules and exclusion routes behind; the next start replaces
// them instead of failing (or adding a second copy of a rule), and its clean end takes them all
// away.
TEST_F(CoreTun, AStartTakesOverWhatAKilledRunLeft) {
  const std::string before = state();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"rule", "add", "pref", "9001", "lookup", "2022"},
           {"route", "add", "throw", "10.99.0.0/16", "table", "2022"}}) {
    std::vector<std::string> cmd = {"ip", "-n", ns_};
    cmd.insert(cmd.end(), args.begin(), args.end());
    ASSERT_EQ(status(cmd), 0) << args[0] << " " << args[1] << " " << args[2];
  }
  const std::string dir = Core::makeTempDir();
  App app = App::Unix(dir);
  auto core = start(app);
  expectRunning(app);
  app.Close();
  auto exit = core->Wait(10s);
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(state(), before) << core->Stdout();
  std::filesystem::remove_all(dir);
}

}  // namespace
