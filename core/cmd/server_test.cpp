/*
 * Sends CommandServer real request lines, with a recording engine behind it, and checks the reply
 * lines, the pushes and the engine calls that result. A test builds a Harness, whose writer
 * collects the server's lines in a locked list; a request goes in with an id of its own, and its
 * reply is found by searching that list for the id. Requests run as separate tasks, so the tests
 * settle order by waiting for a reply or polling a condition rather than by the order of sending.
 * The configuration tests add a temporary home directory, and the pool tests hold engine calls at
 * gates to count how many are inside at once. The engine's call record grows across requests, so
 * tests clear it before the step whose calls they compare.
 */
#include "cmd/server.h"

#include <time.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "adapter/outbound/protocols/protocols.h"
#include "adapter/provider/fake_proxy_test.h"
#include "cmd/wire.h"
#include "hub/executor.h"
#include "hub/fake_engine_test.h"
#include "hub/fake_providers_test.h"
#include "common/base/testing/testing.h"
#include "statistic/statistic.h"
#include "testing/log_capture.h"
#include "tunnel/tunnel.h"

namespace lunvo::cmd {
namespace {

using namespace std::chrono_literals;
using hub::testing::RecordingEngine;

// Owns the runtime, the engine and the server of one test. Members are destroyed in reverse order
// of declaration: mu_, cv_ and lines_ go before the server and the runtime, which is why the
// destructor has to silence both beforehand. Keep rt_ first, since the server is built on its
// executor and holds a reference to its blocking pool.
class Harness {
public:
  explicit Harness(Options options = {}) : Harness(std::make_shared<RecordingEngine>(), options) {}
  // Takes an engine made by the test, such as the gated one further down. The writer is set in the
  // body, when the lock and the list it captures through this already exist.
  explicit Harness(std::shared_ptr<RecordingEngine> e, Options options = {})
      : rt_(4), engine(std::move(e)), server(std::make_shared<CommandServer>(engine, rt_.executor(), options)) {
    server->SetWriter([this](std::string line, LineKind) {
      // The server calls the writer from many tasks, so each append takes the lock that the
      // readers below take too.
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(line));
      // Wakes every waiter for each line, whatever its id: the waiter searches the list again and
      // goes back to sleep when the line was not its own.
      cv_.notify_all();
    });
  }
  ~Harness() {
    // The writer is taken away before the runtime stops, because it points at members of this
    // object that are destroyed ahead of the server. Swapping or dropping these steps could let a
    // late reply write into a list that is gone.
    server->SetWriter(nullptr);
    rt_.Stop();
  }

  // Sends a request; the reply's data, or a "timed out" marker.
  std::string send(std::string_view method, Json data = nullptr, std::optional<Json> def = std::nullopt) {
    // The counter makes ids unique within one harness even when a method is called repeatedly: a
    // first getProxies gets "getProxies#1", the next request ends in "#2". wait and rawLine depend
    // on this, as they stop at the first line with a matching id. The counter has no lock, so send
    // is for the test's own thread.
    const std::string id = fmt::format("{}#{}", method, ++next_);
    Json a{{"id", id}, {"method", method}};
    // Null data leaves the key out of the request altogether, which is how tests send a
    // text-taking method without its data. The default value is an optional instead, so that a
    // missing one and a given one stay distinct.
    if (!data.is_null()) a["data"] = data;
    if (def) a["default-value"] = *def;
    // HandleLine blocks while pending requests hold their bound, so send returns after admission
    // and not merely after writing. The bound test below measures exactly that moment.
    EXPECT_TRUE(server->HandleLine(a.dump()));
    return id;
  }
  // Finds the reply by searching the whole list from its start, so it makes no difference whether
  // the reply came before or after the call. Lines are never removed, and the same id can be
  // waited for twice.
  Json wait(const std::string& id, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    Json found;
    // The predicate runs once before any sleep and again at each wake, with mu_ held. Pushes carry
    // an empty id and therefore never match a request's id.
    cv_.wait_for(lk, limit, [&] {
      for (auto& l : lines_) {
        auto j = Json::parse(l);
        if (j["id"] == id) {
          // A reply has to arrive with its newline in the same write, because the reader of the
          // channel splits on it.
          EXPECT_EQ(l.back(), '\n');
          found = j;
          return true;
        }
      }
      return false;
    });
    // found stays null only when no line matched, since a matched line is an object. A reply whose
    // data is null thus comes back as null and is not mistaken for a timeout.
    if (found.is_null()) return Json("<timed out>");
    return found["data"];
  }
  // One request at a time: the reply is in before the next line of the test runs, so consecutive
  // calls take effect in the order written.
  Json call(std::string_view method, Json data = nullptr, std::optional<Json> def = std::nullopt) {
    return wait(send(method, std::move(data), std::move(def)));
  }
  // The decoded messages of pushes of one type.
  std::vector<Json> pushes(std::string_view type) {
    // Filters the envelopes by empty id and the method "message", then parses their data a second
    // time, because a push carries its message as JSON text inside a string. Returns at once with
    // what has arrived; a test that expects a push still under way has to poll.
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    for (auto& l : lines_) {
      auto j = Json::parse(l);
      if (j["id"] != "" || j["method"] != "message") continue;
      auto m = Json::parse(j["data"].get<std::string>());
      if (m["type"] == type) out.push_back(m["data"]);
    }
    return out;
  }
  // The whole line of a reply, '\n' included ("" when it did not come in time).
  std::string rawLine(const std::string& id, std::chrono::milliseconds limit = 10s) {
    // The same search as wait, but it hands back the text untouched, for tests that compare bytes
    // or sizes rather than parsed values.
    std::unique_lock lk(mu_);
    std::string found;
    cv_.wait_for(lk, limit, [&] {
      for (auto& l : lines_) {
        if (Json::parse(l)["id"] == id) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Returns a copy made under the lock, so a test can walk it while tasks go on adding lines.
  std::vector<std::string> rawLines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  template <typename Pred>
  bool eventually(Pred p, std::chrono::milliseconds limit = 10s) {
    // Polls instead of waiting on cv_, because engine calls and gate counters change without any
    // line being written.
    return lunvo::common::base::testing::Eventually(p, limit);
  }

  // For tests that put their own work on the control executor or the blocking pool next to the
  // server's.
  Runtime& runtime() { return rt_; }

private:
  Runtime rt_;

public:
  std::shared_ptr<RecordingEngine> engine;
  std::shared_ptr<CommandServer> server;

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int next_ = 0;
};

// A home directory of its own for each instance, removed with everything in it when the object
// goes.
class TempHome {
public:
  TempHome() {
    static int n = 0;
    // The process id separates test programs running side by side, and the counter separates
    // instances within one program: the first is "cmd-home-<pid>-1".
    dir = (std::filesystem::temp_directory_path() / fmt::format("cmd-home-{}-{}", ::getpid(), ++n)).string();
    std::filesystem::create_directories(dir + "/profiles");
  }
  ~TempHome() { std::filesystem::remove_all(dir); }
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the next request can read it. The id becomes part of the path as it stands and must be a plain
  // file name.
  void profile(const std::string& id, const std::string& text) { std::ofstream(dir + "/profiles/" + id + ".yaml") << text; }
  std::string dir;
};

// Returns text, not an object: updateConfig takes its data as a JSON string, and an object passed
// directly would be answered with the request's default value.
std::string configParams(const std::string& profile, Json config, Json params = Json::object()) {
  return Json{{"profile-id", profile}, {"config", config}, {"params", params}}.dump();
}

// What decides is the shape, not the content. An object without any key passes, and so does one
// with an unknown key, but an id or method of another type does not.
TEST(CommandEnvelope, DecodingFailuresEndTheChannel) {
  struct Case {
    std::string line;
    bool ok;
  };
  // Besides empty and cut-off text, the failing lines include valid JSON that is no object, namely
  // an array and a plain string.
  const std::vector<Case> cases{
      {"", false},
      {"{", false},
      {R"({"id":5,"method":"getIsInit"})", false},
      {R"({"id":"a","method":7})", false},
      {"[1]", false},
      {R"("text")", false},
      {R"({"id":"a","method":"getIsInit","extra":1})", true},
      {R"({})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeAction(c.line).has_value(), c.ok) << c.line;
}

// Names are matched exactly, so "GETISINIT" counts as unknown and gets its 7 back; a request that
// names no default gets null.
TEST(CommandEnvelope, UnknownMethodsGetTheirDefault) {
  Harness h;
  EXPECT_EQ(h.call("startTun", nullptr, Json::array()), Json::array());
  EXPECT_EQ(h.call("getRunTime"), Json(nullptr));
  EXPECT_EQ(h.call("GETISINIT", nullptr, Json(7)), Json(7));
  // Text-taking methods with data of another kind answer their default and keep serving.
  EXPECT_EQ(h.call(wire::kInitTarvo, Json(5), Json(false)), Json(false));
  // This default is a value the handler has no reason to return, so the answer shows that data of
  // the wrong kind stopped the request before the handler.
  EXPECT_EQ(h.call(wire::kChangeProxy, Json::object(), Json("d")), Json("d"));
  // Still false, so the number sent to the init method above did not initialize anything, and the
  // channel goes on answering.
  EXPECT_EQ(h.call(wire::kGetIsInit), Json(false));
}

// The method table holds every method name of the wire, and each of them is answered by its
// handler, not with the request's default (text-taking ones given an empty text).
TEST(CommandEnvelope, EveryMethodOfTheTableIsAnswered) {
  // Written out by hand so that the table is compared with an independent list. A method added to
  // the table has to be added here too, or the comparison below fails.
  const std::vector<std::string_view> wireMethods{
      wire::kInitTarvo,        wire::kGetIsInit,          wire::kForceGc,
      wire::kShutdown,         wire::kValidateConfig,     wire::kUpdateConfig,
      wire::kGetProfile,       wire::kStartListener,      wire::kStopListener,
      wire::kGetProxies,       wire::kChangeProxy,        wire::kAsyncTestDelay,
      wire::kGetTraffic,       wire::kGetTotalTraffic,    wire::kResetTraffic,
      wire::kGetConnections,   wire::kCloseConnections,   wire::kCloseConnection,
      wire::kGetExternalProviders, wire::kGetExternalProvider, wire::kUpdateExternalProvider,
      wire::kSideLoadExternalProvider, wire::kUpdateGeoData, wire::kGetCountryCode,
      wire::kGetMemory,        wire::kStartLog,           wire::kStopLog,
      wire::kSetState};
  std::vector<std::string> want(wireMethods.begin(), wireMethods.end());
  // MethodNames returns its names sorted, so the expected list is put in the same order before the
  // two are compared element by element.
  std::sort(want.begin(), want.end());
  ASSERT_EQ(CommandServer::MethodNames(), want);
  Harness h;
  // A value sent as the default with each request: getting it back means that no handler took the
  // call.
  const Json sentinel("<default>");
  for (const auto& m : CommandServer::MethodNames()) {
    // All methods run on one server, in sorted order, so each call meets whatever state the
    // earlier ones left.
    EXPECT_NE(h.call(m, Json(""), sentinel), sentinel) << m;
  }
  // Without data a text-taking method answers its default; the others their handler's value.
  EXPECT_EQ(h.call(wire::kGetProfile, nullptr, sentinel), sentinel);
  // This method takes no text, so the missing data does not send it to the default.
  EXPECT_EQ(h.call(wire::kResetTraffic, nullptr, sentinel), Json(true));
}

// SendMessage writes before it returns, so the line is read without waiting. The newline stands in
// a literal of its own because a raw string would hold it as a backslash and an n.
TEST(CommandEnvelope, PushIsEncodedTwice) {
  Harness h;
  h.server->SendMessage(wire::kPushLoaded, Json("prov"));
  auto lines = h.rawLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"id":"","method":"message","data":"{\"type\":\"loaded\",\"data\":\"prov\"}"})"
                      "\n");
}

// A push is written as text around one dump of its data; the line must be byte for byte the
// message object dumped, put in the envelope as a string and the envelope dumped: quotes,
// escapes, control characters, non-ASCII and invalid UTF-8 (replaced) included.
TEST(CommandEnvelope, PushTextIsTheTwiceEncodedMessage) {
  // The plain way to build the line: the message is dumped, stored as a string in the envelope,
  // and the envelope dumped. Json keeps insertion order, so the order of the keys written here is
  // part of what is compared.
  const auto reference = [](std::string_view type, const Json& data) {
    // Dumps on one line and leaves non-ASCII characters unescaped. The replace handler matters for
    // the case with the bytes \xff\xfe, as the default handler throws on invalid UTF-8.
    auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
    return dump(Json{{"id", ""}, {"method", "message"}, {"data", dump(Json{{"type", type}, {"data", data}})}}) + "\n";
  };
  Json tracker = Json::object();
  tracker["id"] = "5e0b6c1a-1f7e-4a51-9d1b-0d6f3c7e2a10";
  tracker["metadata"] = Json{{"network", "tcp"}, {"host", "a\"b\\c\n\t\x01"}, {"process", "caf\xc3\xa9 \xe6\x97\xa5"},
                             {"sourcePort", "50000"}, {"uid", nullptr}, {"dscp", 0}};
  // Too large for 32 bits, so a push that narrowed its numbers would differ from the reference.
  tracker["upload"] = 123456789012LL;
  tracker["chains"] = Json::array({"DIRECT"});
  tracker["rulePayload"] = "";
  // The later cases vary the data's own shape: a bare string, null, a fraction, and a list holding
  // an empty object and an empty array.
  const std::vector<std::pair<std::string_view, Json>> cases{
      {wire::kPushRequest, tracker},
      {wire::kPushLog, Json{{"LogLevel", "info"}, {"Payload", "[TCP] 127.0.0.1:1 --> 127.0.0.1:2 match Match using DIRECT"}}},
      {wire::kPushLog, Json{{"LogLevel", "warning"}, {"Payload", "bad \xff\xfe bytes / </script> \u2028"}}},
      {wire::kPushDelay, Json{{"url", "http://t/?a=1&b=\"2\""}, {"name", "p"}, {"value", -1}}},
      {wire::kPushLoaded, Json("prov")},
      {wire::kPushLoaded, Json(nullptr)},
      {wire::kPushDelay, Json{{"value", 1.5}, {"list", Json::array({1, "x", Json::object(), Json::array()})}}},
  };
  for (const auto& [type, data] : cases) {
    // A new harness for each case, so the list holds exactly the one line under test.
    Harness h;
    h.server->SendMessage(type, data);
    auto lines = h.rawLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], reference(type, data)) << type;
  }
}

// The two slow requests are sent first and take 300 ms each. If requests were handled one after
// another, the quick one would be answered last instead of first.
TEST(CommandEnvelope, RepliesComeInCompletionOrder) {
  Harness h;
  tunnel::Proxies table;
  auto slow = std::make_shared<adapter::testing::FakeProxy>("slow");
  slow->SetTestDuration(300ms);
  table["slow"] = slow;
  h.engine->SetProxies(table);
  const Json data{{"proxy-name", "slow"}, {"test-url", "http://t/"}, {"timeout", 5000}};
  auto s1 = h.send(wire::kAsyncTestDelay, data.dump());
  auto s2 = h.send(wire::kAsyncTestDelay, data.dump());
  auto fast = h.send(wire::kGetIsInit);
  h.wait(s1);
  h.wait(s2);
  auto lines = h.rawLines();
  // Exactly three lines, one for each request: the hooks that push delay results are not installed
  // here.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Json::parse(lines[0])["id"], fast);
}

TEST(CommandEnvelope, LoadedProvidersArePushed) {
  Harness h;
  // The hooks have to be in place before the configuration is applied, or the loaded event has
  // nobody to report to.
  h.server->InstallHooks();
  config::Config cfg;
  // The flag separates the two providers: p1, built with true, leads to a push, and p2 does not.
  cfg.Providers["p1"] = std::make_shared<hub::testing::FakeProxyProvider>("p1", true);
  cfg.Providers["p2"] = std::make_shared<hub::testing::FakeProxyProvider>("p2", false);
  hub::executor::ApplyConfig(*h.engine, cfg);
  // Nothing is pushed by the apply itself. The recording engine keeps the spawned work until
  // RunSpawned runs it, which lets the test look at both moments.
  EXPECT_TRUE(h.pushes(wire::kPushLoaded).empty());
  h.engine->RunSpawned();
  EXPECT_EQ(h.pushes(wire::kPushLoaded), std::vector<Json>{Json("p1")});
}

// A second init answers true without touching the home directory, so true means "initialized" and
// not "this home was taken". Shutdown clears the flag, and the next init may choose another home.
TEST(CommandInit, FirstHomeWinsUntilShutdown) {
  Harness h;
  EXPECT_EQ(h.call(wire::kGetIsInit), Json(false));
  EXPECT_EQ(h.call(wire::kInitTarvo, "/home/a"), Json(true));
  EXPECT_EQ(h.call(wire::kInitTarvo, "/home/b"), Json(true));
  EXPECT_EQ(h.engine->HomeDir(), "/home/a");
  EXPECT_EQ(h.engine->CallsStarting("SetHomeDir").size(), 1u);
  EXPECT_EQ(h.call(wire::kShutdown), Json(true));
  EXPECT_EQ(h.call(wire::kGetIsInit), Json(false));
  auto calls = h.engine->Calls();
  // The last four calls show the order of the shutdown: listeners and tun close before the fake
  // pool's state is stored, and memory is released at the end. The request for the init flag in
  // between leaves no engine call behind.
  const std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"StopListener", "CloseTun", "StoreFakePoolState", "FreeMemory"}));
  EXPECT_EQ(h.call(wire::kInitTarvo, "/home/c"), Json(true));
  EXPECT_EQ(h.engine->HomeDir(), "/home/c");
}

// Base of the tests that apply profiles: each starts with an initialized server whose home is an
// empty temporary directory.
class CommandConfig : public ::testing::Test {
protected:
  // Done once for the suite, before its first test, because profiles with proxies cannot be built
  // until the protocols are registered.
  static void SetUpTestSuite() { adapter::outbound::RegisterProtocols(); }
  void SetUp() override {
    // A failed assertion here keeps the test body from running, so the tests can take the home
    // directory as set.
    ASSERT_EQ(h.call(wire::kInitTarvo, home.dir), Json(true));
  }
  // Declared before the harness and so destroyed after it: the directory is removed once the
  // runtime has stopped and no request can be reading it.
  TempHome home;
  Harness h;
};

// Follows the listeners-on flag through applies. It stays as the last start or stop left it, and
// an apply opens ports only while it is on.
TEST_F(CommandConfig, FullApplyThenListenersFollowTheFlag) {
  // The ports in the profile must not reach the engine: the mixed port comes from the request's
  // config (7890, not 1), and the socks port ends up as 0 although the profile says 7000.
  home.profile("p1", "mixed-port: 1\nsocks-port: 7000\nrules:\n  - MATCH,DIRECT\n");
  // Drops the calls recorded by the init in SetUp.
  h.engine->Clear();
  EXPECT_EQ(h.call(wire::kUpdateConfig, configParams("p1", {{"mixed-port", 7890}, {"mode", "rule"}})), Json(""));
  EXPECT_EQ(h.engine->CallsStarting("ReCreateController").size(), 1u);
  EXPECT_EQ(h.engine->CallsStarting("UpdateProxies").size(), 1u);
  EXPECT_TRUE(h.engine->CallsStarting("ReCreateMixed").empty()) << "listeners are off";

  h.engine->Clear();
  EXPECT_EQ(h.call(wire::kStartListener), Json(true));
  // Compares the whole record, so order counts as well: everything is stopped first and then each
  // listener is created again from the configuration already applied, with port 0 for those it
  // does not set.
  EXPECT_EQ(h.engine->Calls(),
            (std::vector<std::string>{"StopListener", "PatchInboundListeners(0)", "SetInboundOptions(false)",
                                      "ReCreateHTTP(0)", "ReCreateSocks(0)", "ReCreateRedir(0)", "ReCreateTProxy(0)",
                                      "ReCreateMixed(7890)", "ReCreateShadowSocks()", "ReCreateVmess()", "ReCreateTuic",
                                      "ReCreateTun"}));

  // With the flag on, an apply moves the mixed port to the new number by itself, with no second
  // start request.
  h.engine->Clear();
  EXPECT_EQ(h.call(wire::kUpdateConfig, configParams("p1", {{"mixed-port", 7891}})), Json(""));
  EXPECT_EQ(h.engine->CallsStarting("ReCreateMixed"), std::vector<std::string>{"ReCreateMixed(7891)"});
  EXPECT_TRUE(h.engine->CallsStarting("StopListener").empty()) << "an apply does not restart every listener";

  h.engine->Clear();
  EXPECT_EQ(h.call(wire::kStopListener), Json(true));
  EXPECT_EQ(h.engine->Calls(), std::vector<std::string>{"StopListener"});
  h.engine->Clear();
  // The flag is off again, so this apply succeeds and leaves the new port 7892 unopened.
  EXPECT_EQ(h.call(wire::kUpdateConfig, configParams("p1", {{"mixed-port", 7892}})), Json(""));
  EXPECT_TRUE(h.engine->CallsStarting("ReCreateMixed").empty());
}

// With no configuration applied yet, starting can do no more than set the flag, and it still
// answers true. The first apply finds the flag set and opens the port.
TEST_F(CommandConfig, StartListenerBeforeAnyApplyOpensNothingUntilTheFirstApply) {
  home.profile("p1", "rules:\n  - MATCH,DIRECT\n");
  h.engine->Clear();
  EXPECT_EQ(h.call(wire::kStartListener), Json(true));
  EXPECT_TRUE(h.engine->Calls().empty());
  EXPECT_EQ(h.call(wire::kUpdateConfig, configParams("p1", {{"mixed-port", 7890}})), Json(""));
  EXPECT_EQ(h.engine->CallsStarting("ReCreateMixed"), std::vector<std::string>{"ReCreateMixed(7890)"});
}

TEST_F(CommandConfig, StartListenerIsFalseWhileTheMixedPortCannotBeOpened) {
  home.profile("p1", "rules:\n  - MATCH,DIRECT\n");
  struct Case {
    int mixedPort;
    int held;
    bool want;
  };
  // A held port matters only when it is the one wanted: 7890 fails while 7890 is held, but not
  // while 7891 is. Mixed port 0 asks for no port, so there is nothing that could fail.
  for (const Case& c : {Case{7890, 7890, false}, Case{7890, 0, true}, Case{7890, 7891, true}, Case{0, 0, true}}) {
    SCOPED_TRACE(fmt::format("mixed-port {} held {}", c.mixedPort, c.held));
    h.engine->HoldPort(c.held);
    // The apply comes before the start, with the flag off, so the answer of the start request
    // alone reports whether the port opened.
    ASSERT_EQ(h.call(wire::kUpdateConfig, configParams("p1", {{"mixed-port", c.mixedPort}})), Json(""));
    EXPECT_EQ(h.call(wire::kStartListener), Json(c.want));
    EXPECT_EQ(h.engine->Listeners().MixedPort, c.want ? c.mixedPort : 0);
    // Turns the flag off for the next case, whose apply would otherwise open the port itself.
    EXPECT_EQ(h.call(wire::kStopListener), Json(true));
  }
}

// An error text does not mean that nothing changed. Unless the request itself cannot be decoded,
// the server applies the default configuration and answers with the reason.
TEST_F(CommandConfig, FailuresAreReportedAndDefaultsApplied) {
  home.profile("bad", "proxies:\n  - {name: x, type: nosuchtype}\nrules:\n  - MATCH,x\n");
  struct Case {
    std::string name;
    std::string data;
    bool applied;
    std::string wantStart;
  };
  // The id with "../" is refused as an id, before any question of whether such a file exists. An
  // empty wantStart accepts any error text, as long as there is one.
  const std::vector<Case> cases{
      {"undecodable", "{", false, "[json.exception"},
      {"missing profile", configParams("none", Json::object()), true, "profile is not exist"},
      {"escaping id", configParams("../../x", Json::object()), true, "profile id is not valid"},
      {"bad proxy", configParams("bad", Json::object()), true, ""},
  };
  for (const auto& c : cases) {
    h.engine->Clear();
    Json reply = h.call(wire::kUpdateConfig, c.data);
    // Asserted so that the conversions to a string below cannot throw on a reply of another type.
    ASSERT_TRUE(reply.is_string()) << c.name;
    EXPECT_NE(reply.get<std::string>(), "") << c.name;
    if (!c.wantStart.empty()) {
      EXPECT_TRUE(reply.get<std::string>().starts_with(c.wantStart)) << c.name << ": " << reply;
    }
    // One UpdateProxies call is the sign of a full apply, here of the defaults; the undecodable
    // request must not cause one.
    EXPECT_EQ(h.engine->CallsStarting("UpdateProxies").size(), c.applied ? 1u : 0u) << c.name;
  }
}

// A patch changes general settings on top of a loaded configuration. With an empty proxy table
// there is nothing to patch, so the request turns into a full apply and says so in the log.
TEST_F(CommandConfig, PatchNeedsLoadedProxies) {
  home.profile("p1", "rules:\n  - MATCH,DIRECT\n");
  lunvo::testing::LogCapture logs;
  // Empties the table, which is the condition for the upgrade; the init in SetUp is not what this
  // test relies on.
  h.engine->SetProxies({});
  EXPECT_EQ(h.call(wire::kUpdateConfig, configParams("p1", {{"mode", "direct"}}, {{"is-patch", true}})), Json(""));
  EXPECT_EQ(logs.Count("[APP] core has no proxies loaded, upgrade patch to full apply"), 1);
  EXPECT_EQ(h.engine->CallsStarting("UpdateProxies").size(), 1u);

  // The full apply installed the built-in proxies: the next patch applies the general settings only.
  ASSERT_FALSE(h.engine->AllProxies().empty());
  h.engine->Clear();
  EXPECT_EQ(h.call(wire::kUpdateConfig, configParams("p1", {{"mode", "global"}, {"log-level", "warning"}},
                                                     {{"is-patch", true}})),
            Json(""));
  // One line, although two patch requests were sent: the first ran as a full apply and did not log
  // itself as a patch.
  EXPECT_EQ(logs.Count("[Apply] patch"), 1);
  EXPECT_TRUE(h.engine->CallsStarting("UpdateProxies").empty());
  EXPECT_EQ(h.engine->CallsStarting("SetMode"), std::vector<std::string>{"SetMode(global)"});
  EXPECT_EQ(h.engine->CallsStarting("SetLogLevel"), std::vector<std::string>{"SetLogLevel(warning)"});
  // The controller is created again for a patch too, while the proxies stay untouched.
  EXPECT_EQ(h.engine->CallsStarting("ReCreateController"), std::vector<std::string>{"ReCreateController(,false)"});
}

// The profile says direct, but the mode is taken from the request's config, and leaving it out
// there gives global.
TEST_F(CommandConfig, LeftOutModeIsGlobalAndTestUrlFollowsTheParams) {
  home.profile("p1", "mode: direct\nrules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(h.call(wire::kUpdateConfig, configParams("p1", Json::object())), Json(""));
  EXPECT_EQ(h.engine->Running().Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(h.engine->DefaultTestURL(), "http://default.test/");
  // Null counts as not given and keeps the default URL, whereas the empty string further down is a
  // value and replaces it. That request comes last because its effect stays in the engine.
  EXPECT_EQ(h.call(wire::kUpdateConfig, configParams("p1", Json::object(), {{"test-url", nullptr}})), Json(""));
  EXPECT_EQ(h.engine->DefaultTestURL(), "http://default.test/");
  EXPECT_EQ(h.call(wire::kUpdateConfig, configParams("p1", Json::object(), {{"test-url", ""}})), Json(""));
  EXPECT_EQ(h.engine->DefaultTestURL(), "");
}

TEST_F(CommandConfig, ValidateAndGetProfile) {
  // Validation reads the text without building the proxies, so an unknown proxy type passes here
  // although applying a profile with one reports an error. The empty string means valid.
  EXPECT_EQ(h.call(wire::kValidateConfig, "proxies:\n  - {name: x, type: nosuchtype}\n"), Json(""));
  EXPECT_NE(h.call(wire::kValidateConfig, "mode: [x"), Json(""));

  // The profile comes back in its parsed form: "rules" is named "rule", and the provider's
  // relative path is resolved under the home's providers directory for this profile id.
  home.profile("p1", "mixed-port: 1234\nproxy-providers:\n  a: {type: file, path: ./a.yaml}\nrules:\n  - MATCH,DIRECT\n");
  auto text = h.call(wire::kGetProfile, "p1");
  ASSERT_TRUE(text.is_string());
  auto j = Json::parse(text.get<std::string>());
  EXPECT_EQ(j["mixed-port"], 1234);
  EXPECT_EQ(j["rule"], Json::array({"MATCH,DIRECT"}));
  EXPECT_EQ(j["proxy-providers"]["a"]["path"], home.dir + "/providers/p1/a.yaml");
  // An unknown id gives the default configuration and not an error, hence the mode "rule".
  auto missing = Json::parse(h.call(wire::kGetProfile, "none").get<std::string>());
  EXPECT_EQ(missing["mode"], "rule");
}

// A downloaded subscription is validated, and a stored profile applied, through the same
// budgeted read: an alias bomb is refused with the budget's error, and the apply falls back to
// the defaults as for any profile that does not read.
TEST_F(CommandConfig, ValidateAndApplyRefuseAnAliasBomb) {
  // Nine items per level, each an alias of the level below: l1 holds 9 scalars, l2 81 and l9 9^9 =
  // 387,420,489, from a text of a few hundred bytes. The budget of 1,000,000 nodes is passed long
  // before that, as l7 alone stands for 4,782,969 scalars.
  std::string bomb = "l1: &l1 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 2; level <= 9; ++level) {
    bomb += fmt::format("l{}: &l{} [", level, level);
    for (int i = 0; i < 9; ++i) bomb += fmt::format("{}*l{}", i ? ", " : "", level - 1);
    bomb += "]\n";
  }
  const Json budget("yaml: document exceeds 1000000 nodes after alias expansion");
  EXPECT_EQ(h.call(wire::kValidateConfig, bomb), budget);

  // The alias is used under a key of the configuration, so the stored profile asks for the full
  // expansion.
  home.profile("bomb", bomb + "proxies: *l9\n");
  h.engine->Clear();
  EXPECT_EQ(h.call(wire::kUpdateConfig, configParams("bomb", Json::object())), budget);
  // The defaults were applied in spite of the refusal, once and in full.
  EXPECT_EQ(h.engine->CallsStarting("UpdateProxies").size(), 1u);
}

TEST_F(CommandConfig, ChangeProxyOutcomes) {
  home.profile("p1",
               "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\nrules:\n  - MATCH,G\n");
  ASSERT_EQ(h.call(wire::kUpdateConfig, configParams("p1", Json::object())), Json(""));
  // Reads the group's current member anew at each call. The reply's data is itself JSON text, so
  // it is parsed before the group is looked up.
  auto now = [&] { return Json::parse(h.call(wire::kGetProxies).get<std::string>())["G"]["now"]; };
  struct Case {
    Json data;
    Json want;
  };
  // The first case succeeds and the others fail, each for another reason: no such member, a proxy
  // that is no group, an unknown group, and no group name at all, which is treated like an unknown
  // one.
  const std::vector<Case> cases{
      {{{"group-name", "G"}, {"proxy-name", "REJECT"}}, ""},
      {{{"group-name", "G"}, {"proxy-name", "nope"}}, "proxy not exist"},
      {{{"group-name", "DIRECT"}, {"proxy-name", "REJECT"}}, "Group is not selectable"},
      {{{"group-name", "H"}, {"proxy-name", "REJECT"}}, "Not found group"},
      {{{"proxy-name", "REJECT"}}, "Not found group"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(wire::kChangeProxy, c.data.dump()), c.want) << c.data;
  // The failed requests after the first left the choice as it was.
  EXPECT_EQ(now(), "REJECT");
  // An empty proxy name takes back the choice made by hand, and the group returns to its first
  // member, DIRECT.
  EXPECT_EQ(h.call(wire::kChangeProxy, Json{{"group-name", "G"}, {"proxy-name", ""}}.dump()), Json(""));
  EXPECT_EQ(now(), "DIRECT");
  EXPECT_NE(h.call(wire::kChangeProxy, "{"), Json(""));
}

// The group would start at its first member, DIRECT, so REJECT can only come from the map sent
// with the request.
TEST_F(CommandConfig, SelectedMapIsChosenAfterAFullApply) {
  home.profile("p1",
               "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\nrules:\n  - MATCH,G\n");
  ASSERT_EQ(h.call(wire::kUpdateConfig, configParams("p1", Json::object(), {{"selected-map", {{"G", "REJECT"}}}})),
            Json(""));
  auto proxies = Json::parse(h.call(wire::kGetProxies).get<std::string>());
  EXPECT_EQ(proxies["G"]["now"], "REJECT");
}

// The reply of "getProxies" is the application's whole view of proxies and groups: its bytes are
// pinned for a small table (names and URLs that need escaping twice, DEL and a line separator, delay
// histories overall and per URL at fixed times in a zone with a half-hour offset, every kind of
// group and a member chosen by hand).
TEST_F(CommandConfig, GetProxiesReplyBytes) {
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned. In the zone set next the
  // sign is the POSIX one, counted westward: "IST-5:30" is five and a half hours ahead of UTC.
  const std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  // Fixed at 1,700,000,000 seconds plus 123,456 microseconds, so that the histories show a
  // fraction. From here on time moves only when the test advances it.
  auto clock = std::make_shared<FakeClock>(WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'000)));
  ScopedClock scoped(clock);

  // The first proxy's name mixes quotes, a backslash, a non-ASCII letter, a tab and the byte 1,
  // and is repeated as a member of the select group. The C++ literal and the YAML string each take
  // one level of escaping, so any edit has to keep both spellings equal.
  home.profile("pin",
               "proxies:\n"
               "  - {name: \"ss \\\"one\\\" \\\\ \\u00e9\\t\\x01\", type: ss, server: 127.0.0.1, port: 8388, "
               "cipher: aes-128-gcm, password: pw, udp: true}\n"
               "  - {name: ss-two, type: ss, server: 127.0.0.1, port: 8389, cipher: chacha20-ietf-poly1305, "
               "password: pw, interface-name: eth0, routing-mark: 7, tfo: true, mptcp: true}\n"
               "  - {name: \"<s&5>\", type: socks5, server: 127.0.0.1, port: 1080, dialer-proxy: ss-two}\n"
               "proxy-groups:\n"
               "  - {name: Proxy, type: select, proxies: [\"ss \\\"one\\\" \\\\ \\u00e9\\t\\x01\", ss-two, \"<s&5>\", "
               "Auto, DIRECT], icon: \"http://i/\\\"x\\\"\"}\n"
               "  - {name: Auto, type: url-test, proxies: [ss-two, \"<s&5>\"], url: \"http://127.0.0.1:1/t\", "
               "interval: 0, tolerance: 20, hidden: true}\n"
               "  - {name: Fall, type: fallback, proxies: [ss-two, DIRECT], url: \"http://127.0.0.1:1/f\", interval: 0, "
               "expected-status: \"204\"}\n"
               "  - {name: LB, type: load-balance, proxies: [ss-two, REJECT], url: \"http://127.0.0.1:1/l\", interval: 0}\n"
               "rules:\n  - MATCH,Proxy\n");
  // Asserted, as are the next steps the reply depends on: a profile that did not apply would give
  // the default table and a misleading difference in bytes.
  ASSERT_EQ(h.call(wire::kUpdateConfig, configParams("pin", Json::object())), Json(""));
  ASSERT_EQ(h.call(wire::kChangeProxy, Json{{"group-name", "Proxy"}, {"proxy-name", "ss-two"}}.dump()), Json(""));
  // Failed tests record a delay of 0 at the clock's time, overall and under their URL.
  auto test = [&](const std::string& name, const std::string& url) {
    const Json d = Json{{"proxy-name", name}, {"test-url", url}, {"timeout", 1000}};
    EXPECT_NE(h.call(wire::kAsyncTestDelay, d.dump()), Json("<timed out>"));
    // Moves the clock after each reply, when the result is already recorded. The five tests are
    // thus stamped 0, 1.5, 3, 4.5 and 6 seconds after the start.
    clock->Advance(std::chrono::milliseconds(1500));
  };
  // Three tests of the same proxy over two URLs: the first URL collects two entries and the second
  // one, beside the proxy's overall history.
  test("ss-two", "gopher://a/\"q\"");
  test("ss-two", "gopher://b/\xc3\xa9");
  test("ss-two", "gopher://a/\"q\"");
  test("<s&5>", "gopher://\x7f/\xe2\x80\xa8");
  // Tests a group by its name, so that a group has a history in the pinned reply as well.
  test("Proxy", "gopher://g/");

  // The reply is taken while the half-hour zone is still set; restoring the old zone earlier would
  // change the times in it.
  const std::string line = h.rawLine(h.send(wire::kGetProxies));
  ::setenv("TZ", savedTz.c_str(), 1);
  // A TZ that was not set has to be removed again, because an empty TZ is not the same as none.
  if (!oldTz) ::unsetenv("TZ");
  ::tzset();
  // Adapter ids are random per process.
  const std::regex id(R"re((\\"id\\":\\")[0-9a-f-]{36}(\\"))re");
  // The path is relative, so the test has to run in the directory that holds testdata. Binary mode
  // keeps the bytes as stored.
  std::ifstream pinned("testdata/get_proxies_reply.txt", std::ios::binary);
  ASSERT_TRUE(pinned) << "testdata/get_proxies_reply.txt";
  const std::string want((std::istreambuf_iterator<char>(pinned)), std::istreambuf_iterator<char>());
  // Both sides are compared with each id replaced by "<id>". The pattern expects a backslash
  // before each quote, because the table is a string inside the reply line.
  EXPECT_EQ(std::regex_replace(line, id, "$1<id>$2"), want);
}

// A large table's reply hands the pages its encoding freed back to the system at once; a
// small one does not pay for that.
TEST(CommandProxies, LargeReplyGivesMemoryBack) {
  Harness h;
  tunnel::Proxies table;
  // Names are numbers padded with zeros to 400 characters. Each name appears at least twice, as
  // key and as value, so 3000 entries give more than 2.4 million bytes, well over the 1 MiB
  // asserted below.
  for (int i = 0; i < 3000; ++i) {
    const std::string name = fmt::format("{:0>400}", i);
    table[name] = std::make_shared<adapter::testing::FakeProxy>(name);
  }
  h.engine->SetProxies(table);
  h.engine->Clear();
  const std::string line = h.rawLine(h.send(wire::kGetProxies));
  ASSERT_GT(line.size(), size_t(1) << 20);
  // Polled, because the reply can be seen before the engine call that gives the memory back has
  // been recorded.
  EXPECT_TRUE(h.eventually([&] { return h.engine->CallsStarting("FreeMemory").size() == 1; }));
  const Json proxies = Json::parse(Json::parse(line)["data"].get<std::string>());
  ASSERT_EQ(proxies.size(), table.size());
  EXPECT_EQ(proxies[fmt::format("{:0>400}", 7)], Json({{"name", fmt::format("{:0>400}", 7)}}));

  h.engine->SetProxies({{"one", std::make_shared<adapter::testing::FakeProxy>("one")}});
  h.engine->Clear();
  EXPECT_EQ(Json::parse(h.call(wire::kGetProxies).get<std::string>()), Json::parse(R"({"one":{"name":"one"}})"));
  // That a call did not happen can only be checked after giving it time, since the large case may
  // make it after the reply.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.engine->CallsStarting("FreeMemory").empty());
}

// Sixty tests meet the default of 50 slots: 50 run, and 10 wait for a slot instead of being
// refused.
TEST(CommandDelay, FiftyTestsRunAndTheRestWait) {
  Harness h;
  tunnel::Proxies table;
  auto slow = std::make_shared<adapter::testing::FakeProxy>("slow");
  slow->SetTestDuration(400ms);
  table["slow"] = slow;
  h.engine->SetProxies(table);
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    ids.push_back(h.send(wire::kAsyncTestDelay, Json{{"proxy-name", "slow"}, {"test-url", "http://t/"}, {"timeout", 5000}}.dump()));
  }
  ASSERT_TRUE(h.eventually([&] { return h.server->DelayTestsRunning() == 50; }));
  // Short against the 400 ms a test takes, so the first 50 are still running when the count is
  // read again. More than 50 here would mean that the slots do not hold the rest back.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.server->DelayTestsRunning(), 50u);
  // Every request gets a proper result, including the ten that started late.
  for (auto& id : ids) {
    auto d = Json::parse(h.wait(id).get<std::string>());
    EXPECT_EQ(d["name"], "slow");
    EXPECT_EQ(d["url"], "http://t/");
    EXPECT_GT(d["value"].get<int>(), 0);
  }
}

// Requests still being handled are bounded by their bytes: the reader waits at the bound until
// one ends, and a request larger than the bound still goes through when nothing else waits.
TEST(CommandDelay, TheReaderWaitsWhilePendingRequestsHoldTheirBound) {
  Harness h(Options{.PendingRequestBytes = 3000});
  tunnel::Proxies table;
  auto slow = std::make_shared<adapter::testing::FakeProxy>("slow");
  slow->SetTestDuration(300ms);
  table["slow"] = slow;
  // The URL alone has 609 bytes. Two requests come to about 2,500 of the 3,000 bytes, and a third
  // would bring the sum to about 3,750.
  h.engine->SetProxies(table);
  // About 1,250 bytes each with their fixed cost: two fit under the bound, a third does not.
  const std::string url = "http://t/" + std::string(600, 'u');
  // Counts the replies received so far; pushes have an empty id and are left out.
  auto replies = [&] {
    size_t n = 0;
    for (const auto& l : h.rawLines()) n += Json::parse(l)["id"] != "";
    return n;
  };
  std::vector<std::string> ids;
  std::vector<size_t> repliesWhenAdmitted;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(h.send(wire::kAsyncTestDelay, Json{{"proxy-name", "slow"}, {"test-url", url}, {"timeout", 5000}}.dump()));
    // Taken right after send returns, that is, at admission. The first two are admitted before any
    // reply exists, the third not until a reply has made room.
    repliesWhenAdmitted.push_back(replies());
  }
  EXPECT_EQ(repliesWhenAdmitted[0], 0u);
  EXPECT_EQ(repliesWhenAdmitted[1], 0u);
  EXPECT_GE(repliesWhenAdmitted[2], 1u) << "the third request was taken while two held the bound";
  for (auto& id : ids) EXPECT_NE(h.wait(id), Json("<timed out>"));
  // Alone, a request far over the bound is handled.
  const std::string big = "http://t/" + std::string(10000, 'b');
  // Its URL is more than three times the bound. Holding it back until it fits would block the
  // channel forever, so a request is admitted when nothing else is pending.
  auto d = Json::parse(h.call(wire::kAsyncTestDelay, Json{{"proxy-name", "slow"}, {"test-url", big}, {"timeout", 5000}}.dump())
                           .get<std::string>());
  EXPECT_EQ(d["url"], big);
}

// Ends after one trip through its executor's queue, which makes it the shortest rival for the race
// below.
Task<void> turnOfTheExecutor() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Whether the line's wait at the bound lost to another turn of the same executor.
Task<bool> admissionLosesToAnotherTurn(std::shared_ptr<CommandServer> server, std::string line) {
  using namespace asio::experimental::awaitable_operators;
  // A coroutine of this kind does not start until it is awaited, so both sides begin together in
  // the race two lines down.
  auto handle = server->HandleLineAsync(std::move(line));
  auto turn = turnOfTheExecutor();
  // The operator finishes with the first side to succeed and cancels the other. If HandleLineAsync
  // had found room it would win; losing shows that it suspended and let the executor run other
  // work, and the cancellation then makes it give up its wait.
  auto first = co_await (std::move(handle) || std::move(turn));
  co_return first.index() == 1;
}

// Whether the line was taken within limit (a bound that never admits it fails, not hangs).
Task<bool> admittedWithin(std::shared_ptr<CommandServer> server, std::string line, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto handle = server->HandleLineAsync(std::move(line));
  auto bound = Sleep(limit);
  auto first = co_await (std::move(handle) || std::move(bound));
  // Both parts are needed: the line was handled before the time ran out, and the answer was true,
  // so the channel goes on.
  co_return first.index() == 0 && std::get<0>(first);
}

// The channel's own reader runs on the control executor: at the bound it waits as a task (the
// executor goes on with other work), and a wait given up counts nothing, so the bound is whole
// again once the requests that held it have ended.
TEST(CommandDelay, TheAsyncReaderWaitsAtTheBoundAsATask) {
  Harness h(Options{.PendingRequestBytes = 3000});
  tunnel::Proxies table;
  auto slow = std::make_shared<adapter::testing::FakeProxy>("slow");
  slow->SetTestDuration(2s);  // long enough that the bound is still held when the race runs
  table["slow"] = slow;
  h.engine->SetProxies(table);
  const std::string url = "http://t/" + std::string(600, 'u');
  // Builds the request text by hand because these lines go to HandleLineAsync directly and need
  // ids the test can look for.
  auto line = [&](const std::string& id, const std::string& testUrl) {
    return Json{{"id", id},
                {"method", wire::kAsyncTestDelay},
                {"data", Json{{"proxy-name", "slow"}, {"test-url", testUrl}, {"timeout", 5000}}.dump()}}
        .dump();
  };
  // Together these hold about 2,500 of the 3,000 bytes, so the line of the race finds no room.
  std::vector<std::string> ids{h.send(wire::kAsyncTestDelay, Json{{"proxy-name", "slow"}, {"test-url", url}, {"timeout", 5000}}.dump()),
                               h.send(wire::kAsyncTestDelay, Json{{"proxy-name", "slow"}, {"test-url", url}, {"timeout", 5000}}.dump())};
  // Both hold the bound (their tests run: nothing else of this program tests a fake proxy now)
  // before the race starts.
  ASSERT_TRUE(lunvo::common::base::testing::Eventually([] { return adapter::testing::FakeProxy::Running().load() >= 2; }));
  // RunSync runs the race on the control executor, where the channel's reader task runs, while the
  // test's thread waits for the outcome.
  EXPECT_TRUE(RunSync(h.runtime().control(), admissionLosesToAnotherTurn(h.server, line("given-up", url))));
  for (auto& id : ids) EXPECT_NE(h.wait(id), Json("<timed out>"));
  // Alone, a request far over the bound is handled: nothing is left counted.
  const std::string big = "http://t/" + std::string(10000, 'b');
  // If the wait given up above had left its bytes counted, the channel would never be without
  // pending requests again, and this oversized line would not be admitted within the ten seconds.
  ASSERT_TRUE(RunSync(h.runtime().control(), admittedWithin(h.server, line("big", big), 10s)));
  auto d = Json::parse(h.wait("big").get<std::string>());
  EXPECT_EQ(d["url"], big);
  // A given-up request that had started would have answered before "big", which began after it.
  for (const auto& l : h.rawLines()) EXPECT_NE(Json::parse(l)["id"], "given-up");
}

TEST(CommandDelay, MissingProxyFailedTestAndDefaultUrl) {
  Harness h;
  tunnel::Proxies table;
  auto bad = std::make_shared<adapter::testing::FakeProxy>("bad");
  bad->SetTestResult(false);
  table["bad"] = bad;
  table["good"] = std::make_shared<adapter::testing::FakeProxy>("good");
  h.engine->SetProxies(table);
  struct Case {
    Json data;
    Json want;  // null: check only url and value sign
    std::string url;
    bool positive;
  };
  auto delay = [&](Json data) { return h.call(wire::kAsyncTestDelay, data.dump()); };
  // An unknown proxy gives -1 like a failed test, with the URL as the request had it: the default
  // URL is not filled in here.
  EXPECT_EQ(Json::parse(delay({{"proxy-name", "nope"}, {"timeout", 100}}).get<std::string>()),
            (Json{{"url", ""}, {"name", "nope"}, {"value", -1}}));
  EXPECT_EQ(Json::parse(delay({{"proxy-name", "bad"}, {"test-url", "http://x/"}, {"timeout", 100}}).get<std::string>()),
            (Json{{"url", "http://x/"}, {"name", "bad"}, {"value", -1}}));
  // For a proxy that exists, an empty URL is replaced with the engine's default, and the reply
  // names the URL actually used.
  auto good = Json::parse(delay({{"proxy-name", "good"}, {"test-url", ""}, {"timeout", 1000}}).get<std::string>());
  EXPECT_EQ(good["url"], "http://default.test/");
  // The handler answers with an empty string itself. The request carried no default, so falling
  // back to that would have given null.
  EXPECT_EQ(h.call(wire::kAsyncTestDelay, "not json"), Json(""));
}

TEST(CommandState, OnlyProxiedTrafficWhenTheStateAsks) {
  statistic::Manager m;
  // Replaces the process-wide traffic manager with the local one. Each test that does this has to
  // set it back to null before its manager goes out of scope.
  tunnel::SetTrafficManagerForTest(&m);
  Harness h;
  // The flag marks traffic that went through a proxy. Counted together this gives 100 + 5 = 105 up
  // and 1000 + 7 = 1007 down; with the state set below, the 5 and the 7 are left out.
  m.PushUploaded(100, true);
  m.PushDownloaded(1000, true);
  m.PushUploaded(5, false);
  m.PushDownloaded(7, false);
  EXPECT_EQ(Json::parse(h.call(wire::kGetTotalTraffic).get<std::string>()), (Json{{"down", 1007}, {"up", 105}}));
  EXPECT_EQ(h.call(wire::kSetState, Json{{"only-statistics-proxy", true}, {"current-profile-name", "p"}}.dump()), Json(true));
  EXPECT_EQ(Json::parse(h.call(wire::kGetTotalTraffic).get<std::string>()), (Json{{"down", 1000}, {"up", 100}}));
  // An undecodable later key keeps what came before it.
  EXPECT_EQ(h.call(wire::kSetState, R"({"current-profile-name":"q","only-statistics-proxy":"yes"})"), Json(true));
  EXPECT_EQ(h.server->CurrentProfileName(), "q");
  EXPECT_TRUE(h.server->OnlyStatisticsProxy());
  EXPECT_EQ(h.call(wire::kResetTraffic), Json(true));
  // Zero in both directions also with the proxied-only view still switched on.
  EXPECT_EQ(Json::parse(h.call(wire::kGetTotalTraffic).get<std::string>()), (Json{{"down", 0}, {"up", 0}}));
  EXPECT_EQ(h.call(wire::kCloseConnection, "no-such-id"), Json(false));
  EXPECT_EQ(h.call(wire::kCloseConnections), Json(true));
  auto snap = Json::parse(h.call(wire::kGetConnections).get<std::string>());
  EXPECT_TRUE(snap.contains("downloadTotal"));
  tunnel::SetTrafficManagerForTest(nullptr);
}

// A connection that counts its closes and can be told to report a failure. It keeps a reference to
// the manager it was joined to, which must outlive it.
class FakeTracker final : public statistic::Tracker {
public:
  FakeTracker(std::string id, bool failClose, statistic::Manager& m) : id_(std::move(id)), fail_(failClose), m_(m) {}
  std::string ID() const override { return id_; }
  statistic::TrackerInfoPtr Info() const override { return std::make_shared<statistic::TrackerInfo>(); }
  Result<void> Close() override {
    ++closes;
    // Leaves the manager before the failure is reported, so a connection whose close fails is gone
    // from the table all the same.
    m_.Leave(id_);
    if (fail_) return Fail("close failed");
    return {};
  }
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  // Atomic because the server closes connections on its own threads while the test reads the count
  // on another.
  std::atomic<int> closes{0};

private:
  std::string id_;
  bool fail_;
  statistic::Manager& m_;
};

TEST(CommandState, CloseConnectionsClosesEveryOneDespiteFailures) {
  statistic::Manager m;
  tunnel::SetTrafficManagerForTest(&m);
  Harness h;
  std::vector<std::shared_ptr<FakeTracker>> trackers;
  for (int i = 0; i < 5; ++i) {
    // Even numbers fail: id-0, id-2 and id-4 report an error on close, id-1 and id-3 do not.
    trackers.push_back(std::make_shared<FakeTracker>(fmt::format("id-{}", i), i % 2 == 0, m));
    m.Join(trackers.back());
  }
  EXPECT_EQ(h.call(wire::kCloseConnection, "id-1"), Json(true));
  EXPECT_EQ(trackers[1]->closes.load(), 1);
  // The first close took id-1 out of the manager, so the id is unknown now and the answer is
  // false.
  EXPECT_EQ(h.call(wire::kCloseConnection, "id-1"), Json(false)) << "gone after its close";
  // True although three of the four remaining closes fail, and none of the failures keeps the
  // later connections from being closed.
  EXPECT_EQ(h.call(wire::kCloseConnections), Json(true));
  // Exactly one close each, so id-1, closed by its own request, was not closed a second time.
  for (auto& t : trackers) EXPECT_EQ(t->closes.load(), 1) << t->ID();
  tunnel::SetTrafficManagerForTest(nullptr);
}

TEST(CommandProviders, SortedListWithTrimmedTimes) {
  Harness h;
  using VT = constant::provider::VehicleType;
  auto b = std::make_shared<hub::testing::FakeProxyProvider>("b", true, VT::HTTP);
  auto a = std::make_shared<hub::testing::FakeProxyProvider>("a", true, VT::File);
  auto compat = std::make_shared<hub::testing::FakeProxyProvider>("c", true, VT::Compatible);
  auto r = std::make_shared<hub::testing::FakeRuleProvider>("Z", true);
  auto unknownKind = std::make_shared<hub::testing::FakeProxyProvider>("u", true, VT::Inline);
  // Five providers go in and three come out in the list: the compatible and the inline one are
  // left out.
  h.engine->SetProviders({{"b", b}, {"a", a}, {"c", compat}, {"u", unknownKind}}, {{"Z", r}});
  // 120,000,000 nanoseconds are 0.12 s and are printed as ".12"; the other time falls on a whole
  // second and is printed without a fraction.
  const WallTime t1 = WallTime(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(120000000);
  const WallTime t2 = WallTime(std::chrono::seconds(1700000001));
  h.engine->Described["a"] = {"Proxy", 3, "/h/a.yaml", t1, hub::ExternalProviderInfo::Subscription{1, 2, 3, 4}};
  h.engine->Described["b"] = {"Proxy", 0, "/h/b.yaml", t2, std::nullopt};
  h.engine->Described["c"] = {"Proxy", 0, "", t2, std::nullopt};
  h.engine->Described["Z"] = {"Rule", 9, "/h/z.yaml", t2, std::nullopt};

  // Lookups by name use the server's own table, which the list request fills. A provider the
  // engine already knows is therefore not found before the first list.
  EXPECT_EQ(h.call(wire::kGetExternalProvider, "a"), Json("")) << "the table is empty until listed";
  EXPECT_EQ(h.call(wire::kUpdateExternalProvider, "a"), Json("external provider is not exist"));

  auto list = Json::parse(h.call(wire::kGetExternalProviders).get<std::string>());
  ASSERT_EQ(list.size(), 3u);
  // Sorted by byte value, so the capital "Z" comes before "a".
  EXPECT_EQ(list[0]["name"], "Z");
  EXPECT_EQ(list[1]["name"], "a");
  EXPECT_EQ(list[2]["name"], "b");
  // Compares the whole object, which pins the spelling of the keys: hyphenated in the entry
  // itself, capitalized in the subscription part.
  EXPECT_EQ(list[1], (Json{{"name", "a"},
                           {"type", "Proxy"},
                           {"vehicle-type", "File"},
                           {"count", 3},
                           {"path", "/h/a.yaml"},
                           {"update-at", "2023-11-14T22:13:20.12Z"},
                           {"subscription-info", {{"Upload", 1}, {"Download", 2}, {"Total", 3}, {"Expire", 4}}}}));
  EXPECT_EQ(list[2]["update-at"], "2023-11-14T22:13:21Z");
  // A provider without subscription data still has the key, with null as its value.
  EXPECT_EQ(list[2]["subscription-info"], Json(nullptr));
  EXPECT_EQ(list[0]["type"], "Rule");

  EXPECT_EQ(Json::parse(h.call(wire::kGetExternalProvider, "b").get<std::string>())["vehicle-type"], "HTTP");
  // The kinds missing from the list give an empty text when asked for by name, not an error.
  EXPECT_EQ(h.call(wire::kGetExternalProvider, "c"), Json(""));
  EXPECT_EQ(h.call(wire::kGetExternalProvider, "u"), Json(""));
  EXPECT_EQ(h.call(wire::kUpdateExternalProvider, "a"), Json(""));
  EXPECT_EQ(h.call(wire::kSideLoadExternalProvider, Json{{"providerName", "a"}, {"data", "x: 1"}}.dump()), Json(""));
  EXPECT_EQ(h.engine->CallsStarting("SideLoad"), std::vector<std::string>{"SideLoad(a,x: 1)"});
  // Side loading tells two failures apart: "u" is found but is of a kind that cannot be loaded
  // this way, while "zz" is not found at all.
  EXPECT_EQ(h.call(wire::kSideLoadExternalProvider, Json{{"providerName", "u"}}.dump()), Json("not external provider"));
  EXPECT_EQ(h.call(wire::kSideLoadExternalProvider, Json{{"providerName", "zz"}}.dump()),
            Json("external provider is not exist"));
  EXPECT_NE(h.call(wire::kSideLoadExternalProvider, "[1]"), Json(""));
}

TEST(CommandGeo, TypeMapAndPaths) {
  Harness h;
  // Sets the home directory that relative names are joined to and absolute ones are checked
  // against.
  ASSERT_EQ(h.call(wire::kInitTarvo, "/home/u"), Json(true));
  struct Case {
    std::string type, name;
    std::string wantCall;
    bool wantError;
  };
  // A relative name is joined to the home, and an absolute one within the home is used as it is.
  // Types match by exact spelling, so "mmdb" and the empty type do nothing and answer without an
  // error, while a path outside the home is refused.
  const std::vector<Case> cases{
      {"MMDB", "geoip.metadb", "UpdateGeo(MMDB,/home/u/geoip.metadb)", false},
      {"ASN", "asn.mmdb", "UpdateGeo(ASN,/home/u/asn.mmdb)", false},
      {"GeoIp", "/home/u/geoip.dat", "UpdateGeo(GeoIp,/home/u/geoip.dat)", false},
      {"GeoSite", "geosite.dat", "UpdateGeo(GeoSite,/home/u/geosite.dat)", false},
      {"mmdb", "x", "", false},
      {"", "x", "", false},
      {"MMDB", "/etc/passwd", "", true},
  };
  for (const auto& c : cases) {
    // Each case looks at its own calls only; without this, an ignored type would seem to have
    // updated something.
    h.engine->Clear();
    Json reply = h.call(wire::kUpdateGeoData, Json{{"geo-type", c.type}, {"geo-name", c.name}}.dump());
    EXPECT_EQ(reply != Json(""), c.wantError) << c.type << " " << reply;
    auto calls = h.engine->CallsStarting("UpdateGeo");
    if (c.wantCall.empty()) {
      EXPECT_TRUE(calls.empty()) << c.type;
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{c.wantCall});
    }
  }
  EXPECT_EQ(h.call(wire::kGetCountryCode, "1.2.3.4"), Json("au"));
  EXPECT_EQ(h.call(wire::kGetCountryCode, "not an ip"), Json(""));
  // The number travels as text, so it is compared with a string.
  EXPECT_EQ(h.call(wire::kGetMemory), Json("4242"));
}

TEST(CommandLog, ForwardsEventsAtOrAboveTheLevel) {
  Harness h;
  // The log level belongs to the whole process, so it is saved here and put back at the end for
  // the tests that follow.
  const auto before = log::Level();
  log::SetLevel(log::LogLevel::Info);
  EXPECT_EQ(h.call(wire::kStartLog), Json(true));
  log::Debugln("hidden line");
  log::Warnln("shown line");
  // Events reach the channel through a forwarding task, some time after the log call has returned.
  ASSERT_TRUE(h.eventually([&] { return !h.pushes(wire::kPushLog).empty(); }));
  auto logs = h.pushes(wire::kPushLog);
  // The debug line was logged first, so if it were forwarded it would be in the list along with
  // the warning.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], (Json{{"LogLevel", "warning"}, {"Payload", "shown line"}}));
  EXPECT_EQ(h.call(wire::kStopLog), Json(true));
  log::Warnln("after stop");
  // One more round trip before counting, to give an event that was still forwarded after the stop
  // a chance to show up.
  EXPECT_EQ(h.call(wire::kGetIsInit), Json(false));
  EXPECT_EQ(h.pushes(wire::kPushLog).size(), 1u);
  log::SetLevel(before);
}

// An engine whose chosen calls wait until the test opens their gate, counting the callers
// inside at once.
class GatedEngine : public RecordingEngine {
public:
  // Holds its callers until it is opened and lets everyone through from then on. entered counts
  // all callers so far, inside those present now, and most the highest number present at once.
  class Gate {
  public:
    void Open() {
      // A promise may be set only once and throws the second time. The tests open a gate
      // themselves and again through its Opener, so the repeat has to do nothing.
      std::call_once(once_, [this] { open_.set_value(); });
    }
    void Pass() {
      ++entered;
      const int now = ++inside;
      // Raises most to the new count unless another thread has already stored a larger one. A
      // failed exchange loads the current value into m, and the loop decides again with it.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      opened_.wait();
      --inside;
    }
    std::atomic<int> entered{0}, inside{0}, most{0};

  private:
    std::once_flag once_;
    std::promise<void> open_;
    // Has to be declared after open_, because its initializer takes the future from that promise.
    std::shared_future<void> opened_{open_.get_future().share()};
  };
  // Opens the gate when it goes, so that a failed test does not leave a pool thread waiting.
  struct Opener {
    // Declare it after the Harness: it is then destroyed first and opens the gate before the
    // harness stops the runtime, which would otherwise wait for a thread still held.
    Gate& gate;
    ~Opener() { gate.Open(); }
  };
  void StopListener() override {
    // The call is recorded after the gate, so a caller still held inside does not yet appear in
    // the engine's calls.
    stop.Pass();
    RecordingEngine::StopListener();
  }
  Result<void> UpdateGeo(hub::GeoKind kind, const std::string& path) override {
    geo.Pass();
    return RecordingEngine::UpdateGeo(kind, path);
  }
  uint64_t Memory() override {
    memory.Pass();
    return RecordingEngine::Memory();
  }
  // All three start closed. A test has to open those its requests pass without meaning to be held
  // there.
  Gate stop, geo, memory;
};

// Whether a call posted to the runtime's blocking pool now runs within the bound.
bool PoolServes(Runtime& rt) {
  // Shared with the posted job, which may run after the wait below has given up and this function
  // has returned.
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  asio::post(rt.blocking(), [ran] { ran->set_value(); });
  return done.wait_for(10s) == std::future_status::ready;
}

// A call that holds the main lock takes one thread of the runtime's blocking pool: the calls
// queued behind it wait without a thread, the control executor and the blocking calls that
// need no main lock go on answering, and the queued calls then run one at a time, in turn.
TEST(CommandPools, AHeldMainLockHoldsOnePoolThreadAndNotTheControlExecutor) {
  auto engine = std::make_shared<GatedEngine>();
  // The memory request below is meant to be answered, so its gate is opened in advance.
  engine->memory.Open();
  Harness h(engine);
  GatedEngine::Opener opener{engine->stop};
  std::vector<std::string> ids{h.send(wire::kStopListener)};
  // The first call is inside and holds the main lock before the others are sent, so it is certain
  // which one they queue behind.
  ASSERT_TRUE(h.eventually([&] { return engine->stop.inside == 1; }));
  for (int i = 0; i < 8; ++i) ids.push_back(h.send(wire::kStopListener));
  EXPECT_EQ(h.call(wire::kGetIsInit), Json(false));
  // A blocking call that needs no main lock is served from the same pool while the lock is held.
  EXPECT_EQ(h.call(wire::kGetMemory), Json("4242"));
  EXPECT_TRUE(PoolServes(h.runtime())) << "the queued main-lock calls took the blocking pool";
  // The replies above came after every queued call was started: none of them got in.
  EXPECT_EQ(engine->stop.entered, 1);
  engine->stop.Open();
  for (const auto& id : ids) EXPECT_EQ(h.wait(id), Json(true));
  // The held call and the eight queued ones, with never more than one inside.
  EXPECT_EQ(engine->stop.entered, 9);
  EXPECT_EQ(engine->stop.most, 1);
}

// Blocking calls without the main lock that wait on other work (a geodata update waits on its
// download, which needs a pool thread itself) hold a bounded share of the runtime's blocking
// pool: the rest of the engine and the main lock's turn still get a thread, and the calls past
// the bound wait.
TEST(CommandPools, BlockingCallsLeaveThePoolThreadsTheirWorkWaitsOn) {
  auto engine = std::make_shared<GatedEngine>();
  // Stop requests are used here to show that the main lock's turn still gets a thread, so their
  // gate must not hold them.
  engine->stop.Open();
  Harness h(engine);
  GatedEngine::Opener opener{engine->geo};
  ASSERT_EQ(h.call(wire::kInitTarvo, "/home/u"), Json(true));
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(h.send(wire::kUpdateGeoData, Json{{"geo-type", "MMDB"}, {"geo-name", "geoip.metadb"}}.dump()));
  }
  // Two of the six updates fill the two waiting slots, and the other four stay queued without a
  // thread.
  ASSERT_TRUE(h.eventually([&] { return engine->geo.inside >= 2; }));
  EXPECT_TRUE(PoolServes(h.runtime())) << "the held geodata updates took the blocking pool";
  EXPECT_EQ(h.call(wire::kStopListener), Json(true));
  // The reply above came after every update was started: two are inside, the rest wait.
  EXPECT_EQ(engine->geo.inside, 2);
  engine->geo.Open();
  for (const auto& id : ids) EXPECT_EQ(h.wait(id), Json(""));
  EXPECT_EQ(engine->geo.entered, 6);
  // The limit held for the whole run, also after the gate was opened and the queued four moved up.
  EXPECT_EQ(engine->geo.most, 2);
  EXPECT_EQ(engine->CallsStarting("UpdateGeo").size(), 6u);
}

// Blocking calls that wait on nothing else (a memory reading here, a burst of profile reads in
// use) may take every thread of the runtime's blocking pool, and one that ends hands its turn
// to the next queued call on the pool itself: a control executor kept busy (by a flood of log
// pushes) does not leave the pool idle while calls wait for it.
TEST(CommandPools, BlockingCallsTakeEveryPoolThreadAndPassTheirTurnsOnThePool) {
  auto engine = std::make_shared<GatedEngine>();
  Harness h(engine);
  GatedEngine::Opener opener{engine->memory};
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(h.send(wire::kGetMemory));
  // Four calls take the four slots for calls that only ever end, and two remain queued.
  ASSERT_TRUE(h.eventually([&] { return engine->memory.inside == 4; }));
  // From here the control executor is held: the calls still queued must get in without it.
  auto control = std::make_shared<GatedEngine::Gate>();
  // Destroyed before the opener of the memory gate, and like it before the harness, so a failed
  // assertion leaves neither the control executor nor the pool blocked.
  GatedEngine::Opener controlOpener{*control};
  // The job holds the shared pointer and then the executor itself, which can do nothing else until
  // the gate opens.
  asio::post(h.runtime().control(), [control] { control->Pass(); });
  ASSERT_TRUE(h.eventually([&] { return control->inside == 1; }));
  engine->memory.Open();
  // The two queued calls get in while the control executor stands still, so their turns were
  // passed on by the pool threads that had finished.
  EXPECT_TRUE(h.eventually([&] { return engine->memory.entered == 6; }))
      << "the queued calls waited for the control executor";
  // Has to come before the waits: the requests' tasks resume on the control executor, so no reply
  // is written while it is held.
  control->Open();
  for (const auto& id : ids) EXPECT_EQ(h.wait(id), Json("4242"));
  EXPECT_EQ(engine->memory.most, 4);
}

TEST(CommandTime, RFC3339WithTrimmedFraction) {
  struct Case {
    WallTime t;
    std::string want;
  };
  const WallTime base{std::chrono::seconds(1700000000)};
  // A whole second has no fraction at all, a single nanosecond needs all nine digits, and 123,450
  // microseconds lose their last zero and become ".12345".
  const std::vector<Case> cases{
      {base, "2023-11-14T22:13:20Z"},
      {base + std::chrono::nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
      {base + std::chrono::milliseconds(500), "2023-11-14T22:13:20.5Z"},
      {base + std::chrono::microseconds(123450), "2023-11-14T22:13:20.12345Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
}

}  // namespace
}  // namespace lunvo::cmd
