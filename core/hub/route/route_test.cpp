// The REST controller against the real engine: curl over TCP and the Unix socket, python
// WebSocket clients for the streams, and the pure pieces (authentication, JSON, frames).

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/inbound/listen.h"
#include "adapter/outbound/builtin.h"
#include "adapter/outbound/protocols/protocols.h"
#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "common/net/forwarding_conn.h"
#include "component/loopback/detector.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/profile/profile.h"
#include "component/resolver/resolver.h"
#include "component/tls/tls_testing.h"
#include "config/dns_section.h"
#include "config/parse.h"
#include "constant/path.h"
#include "constant/tun.h"
#include "common/dnsmsg/msg.h"
#include "hub/engine.h"
#include "hub/executor.h"
#include "hub/hub.h"
#include "hub/overlay.h"
#include "hub/route/conn_stream.h"
#include "hub/route/route.h"
#include "tunnel/tunnel.h"
#include "log/log.h"
#include "testing/peers.h"

namespace lunvo::hub::route {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The value is repeated literally in kAuth, in the "token=s3cret" queries and in the headers given
// to the Python client, so a change here has to be made in all of them.
constexpr const char* kSecret = "s3cret";
constexpr const char* kAuth = "Authorization: Bearer s3cret";

// Inside single quotes the shell expands nothing. A quote in the text closes the quoting, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Returns what the command wrote to its standard output. The exit status is dropped, and a failed
// popen gives an empty text, which parseReply turns into status 0.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Reply {
  // Stays 0 when no HTTP head arrived at all; the TLS tests read that as a failed handshake.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // An absent header and an empty one both give "". Has tells them apart where a test needs to
  // know that a header was not sent.
  std::string Header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& k) const { return headers.contains(k); }
};

// Splits the output of "curl -i", the head followed by the body, into its parts. Header values
// lose their leading blanks only, and a repeated header keeps its last value.
Reply parseReply(const std::string& raw) {
  Reply r;
  size_t pos = 0;
  // Skip interim replies.
  for (;;) {
    auto end = raw.find("\r\n\r\n", pos);
    // With no blank line left there is no further head: the rest is taken as the body and the
    // status stays as it was, 0 if no head was seen before.
    if (end == std::string::npos) {
      r.body = raw.substr(pos);
      return r;
    }
    std::string head = raw.substr(pos, end - pos);
    pos = end + 4;
    auto sp = head.find(' ');
    // In "HTTP/1.1 200 OK" the first blank is at index 8, so atoi starts at "200" and stops at the
    // next blank. "HTTP/2 200" works the same way.
    r.status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
    if (r.status == 100) continue;
    std::istringstream in(head);
    std::string line;
    // Drops the status line, so the loop below sees header lines only.
    std::getline(in, line);
    while (std::getline(in, line)) {
      // getline splits at the line feed and leaves the carriage return. The last header line has
      // none, because the head was cut before its final CRLF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto c = line.find(':');
      if (c == std::string::npos) continue;
      std::string k = line.substr(0, c);
      // Header names come in either case depending on the HTTP version, so they are stored in
      // lower case and looked up that way.
      for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers[k] = v;
    }
    break;
  }
  r.body = raw.substr(pos);
  return r;
}

// Where curl reaches the controller.
struct Slot {
  std::string name;
  // What tells curl how to get to the server, such as "--unix-socket" with a path or "-k" for a
  // self-signed certificate; these come before the arguments of the single request.
  std::vector<std::string> connect;  // extra curl arguments
  std::string base;                  // URL prefix
};

// The empty "Expect:" keeps curl from asking for a 100 Continue before large bodies. The 5 second
// limit is only a default: a later "--max-time" in args replaces it, which the streaming tests
// rely on.
Reply curl(const Slot& slot, const std::string& path, std::vector<std::string> args = {}) {
  std::string cmd = "curl -s -i --max-time 5 -H 'Expect:'";
  for (const auto& a : slot.connect) cmd += " " + shellQuote(a);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  // curl's own messages are discarded, so a failed connection yields empty output and thus a Reply
  // with status 0.
  cmd += " " + shellQuote(slot.base + path) + " 2>/dev/null";
  return parseReply(run(cmd));
}

// Declared ahead of its definition, because a test above that point already starts the Python
// client.
std::string pythonClient();

// The exact bytes of a JSON error reply, including the line feed at the end, so tests can compare
// whole bodies.
std::string errorBody(const std::string& message) { return json{{"message", message}}.dump() + "\n"; }

class Controller : public ::testing::Test {
protected:
  // The order matters: protocols and the name server parser are registered before the first
  // configuration is parsed, and the home directory and engine are in place before applyYaml uses
  // them. The engine then serves every test of the suite.
  static void SetUpTestSuite() {
    adapter::outbound::RegisterProtocols();
    config::RegisterNameServerParser();
    // These tests open controllers without a secret, which a process with network
    // capabilities (a test run as root) refuses; the refusal has tests of its own.
    SetNetworkCapabilityReader([] { return false; });
    // The process id keeps test processes that run side by side out of each other's folder.
    home_ = fs::temp_directory_path() / fmt::format("lunvo-route-{}", ::getpid());
    fs::remove_all(home_);
    fs::create_directories(home_);
    constant::Path().SetHomeDir(home_.string());
    engine_ = NewRealEngine();
    SetEngine(engine_);
    applyYaml(kConfig);
  }
  static void TearDownTestSuite() {
    // A Config without addresses stops every server, the Unix socket's too, before the folder
    // holding that socket is removed.
    Config off;
    ReCreateServer(off);
    SetNetworkCapabilityReader(nullptr);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Both proxies point at port 1 on loopback, where the tests expect connecting to fail quickly.
  // The lazy url-test group with its hour-long interval stays quiet unless a test asks it for a
  // delay. Tests that apply another profile put this one back at their end.
  static constexpr const char* kConfig = R"(
proxies:
  - {name: "my proxy", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "other", type: http, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: sel, type: select, proxies: [DIRECT, REJECT, "my proxy"]}
  - {name: auto, type: url-test, proxies: ["my proxy", other], url: "http://127.0.0.1:1/", interval: 3600, lazy: true}
rules:
  - DOMAIN,example.com,sel
  - DOMAIN-SUFFIX,test,DIRECT
  - MATCH,DIRECT
)";

  static void applyYaml(const std::string& yaml) {
    auto cfg = config::Parse(yaml);
    // ASSERT in a helper leaves only the helper: after a parse failure the calling test goes on
    // with the former configuration, marked as failed.
    ASSERT_TRUE(cfg) << cfg.error().message();
    executor::ApplyConfig(*engine_, **cfg);
  }

  // Starts the servers for cfg and points the two slots at them. cfg is a copy, so the caller's
  // own Addr is not touched; a test that needs a particular TCP address must call ReCreateServer
  // itself.
  void start(Config cfg) {
    // Port 0 lets the kernel pick a free port, so the address changes with each start and must be
    // read back through TCPAddress.
    cfg.Addr = "127.0.0.1:0";
    if (cfg.UnixAddr.empty()) cfg.UnixAddr = (home_ / "ctl" / "api.sock").string();
    ReCreateServer(cfg);
    ASSERT_FALSE(TCPAddress().empty());
    tcp_ = Slot{"tcp", {}, "http://" + TCPAddress()};
    unix_ = Slot{"unix", {"--unix-socket", UnixPath()}, "http://localhost"};
  }
  // Each test begins with fresh servers guarded by kSecret; tests that need other settings call
  // start again.
  void SetUp() override {
    Config cfg;
    cfg.Secret = kSecret;
    start(cfg);
  }

  // The Authorization header goes in front, and the caller's arguments follow it, so an option
  // such as "--max-time" can still be replaced.
  Reply get(const std::string& path, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-H", kAuth});
    return curl(tcp_, path, std::move(args));
  }
  Reply send(const std::string& method, const std::string& path, const std::string& body,
             std::vector<std::string> args = {}) {
    // Large bodies go through a file: a command-line argument is limited in size.
    const fs::path file = home_ / "body.bin";
    { std::ofstream(file, std::ios::binary) << body; }
    // "--data-binary" sends the file byte for byte, line feeds included. All calls share the one
    // file, so two sends must not overlap while the first is still being read.
    std::vector<std::string> a{"-X", method, "-H", kAuth, "--data-binary", "@" + file.string()};
    a.insert(a.end(), args.begin(), args.end());
    return curl(tcp_, path, a);
  }

  static inline fs::path home_;
  // Shared by the whole suite: rules, selections and modes changed by one test are seen by the
  // next unless they are put back.
  static inline std::shared_ptr<Engine> engine_;
  Slot tcp_, unix_;
};

// ---- pure pieces ----

TEST(RouteAuth, Matrix) {
  // The rule behind the rows: a token counts only on an upgrade, and when it is there it decides
  // alone, even against a right header. Otherwise the header must be exactly "Bearer ", one blank,
  // and the secret.
  struct Case {
    const char* name;
    bool upgrade;
    const char* token;
    const char* authorization;
    bool pass;
  } cases[] = {
      {"bearer and secret", false, "", "Bearer s3cret", true},
      {"lower-case scheme", false, "", "bearer s3cret", false},
      {"two blanks", false, "", "Bearer  s3cret", false},
      {"blank after secret", false, "", "Bearer s3cret ", false},
      {"scheme alone", false, "", "Bearer", false},
      {"no header", false, "", "", false},
      {"wrong secret same length", false, "", "Bearer s3creT", false},
      {"shorter secret", false, "", "Bearer s3cre", false},
      {"token without upgrade", false, "s3cret", "", false},
      {"token on upgrade", true, "s3cret", "", true},
      {"wrong token beats right header", true, "nope", "Bearer s3cret", false},
      {"upgrade without token uses header", true, "", "Bearer s3cret", true},
      {"upgrade without token or header", true, "", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Authorized(kSecret, c.upgrade, c.token, c.authorization), c.pass) << c.name;
}

// Authorized refuses a blank after the secret, which it can only do if the reader of the head has
// kept that blank. Leading blanks after the colon are dropped, and a field after the blank line
// belongs to the body.
TEST(RouteAuth, RawAuthorizationKeepsTrailingBlanks) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::string> want;
  } cases[] = {
      {"none", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt},
      {"trailing blank and tab kept", "GET / HTTP/1.1\r\nAuthorization:  Bearer s \t\r\n\r\n", "Bearer s \t"},
      {"name in any case", "GET / HTTP/1.1\r\nhost: h\r\nAUTHORIZATION:Bearer s\r\n\r\n", "Bearer s"},
      {"first field wins", "GET / HTTP/1.1\r\nAuthorization: a\r\nAuthorization: b\r\n\r\n", "a"},
      {"nothing after the head", "GET / HTTP/1.1\r\n\r\nAuthorization: a\r\n\r\n", std::nullopt},
      {"no request line end", "GET / HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RawAuthorization(c.head), c.want) << c.name;
}

TEST(RouteAuth, SafeEqual) {
  EXPECT_TRUE(SafeEqual("", ""));
  EXPECT_TRUE(SafeEqual("abc", "abc"));
  EXPECT_FALSE(SafeEqual("abc", "abd"));
  EXPECT_FALSE(SafeEqual("abc", "ab"));
  // The explicit length keeps the zero byte in the text. A comparison that stopped at it would see
  // "a" twice and call the two equal.
  EXPECT_FALSE(SafeEqual(std::string("a\0c", 3), std::string("a\0d", 3)));
}

TEST(RouteJSON, EscapesAndEndsWithLineFeed) {
  EXPECT_EQ(EncodeJSON(nlohmann::ordered_json{{"a", "<b>&c"}}), "{\"a\":\"\\u003cb\\u003e\\u0026c\"}\n");
  // An empty value also gets its line feed, so each encoded value is one complete line in a
  // stream.
  EXPECT_EQ(EncodeJSON(nlohmann::ordered_json::array()), "[]\n");
  // Invalid UTF-8 does not make encoding fail.
  EXPECT_EQ(EncodeJSON(nlohmann::ordered_json(std::string("\xff"))), "\"\xef\xbf\xbd\"\n");
}

// 0x81 is the final-frame bit 0x80 plus opcode 1. Lengths up to 125 sit in the second byte; 126
// announces two length bytes and 127 eight. The rows lie on both sides of each change of form: 125
// and 126, 65535 and 65536.
TEST(RouteWebSocket, FrameHeaderLengthForms) {
  struct Case {
    uint64_t n;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(WebSocketFrameHeader(1, c.n), c.header) << c.n;
  // Opcode 2, binary, with the final bit gives 0x82.
  EXPECT_EQ(static_cast<uint8_t>(WebSocketFrameHeader(2, 1)[0]), 0x82);
}

TEST(RouteDecode, PathSegmentsAndBase64) {
  EXPECT_EQ(UnescapePathSegment("my%20proxy"), "my proxy");
  EXPECT_EQ(UnescapePathSegment("%E4%BD%A0"), "\xe4\xbd\xa0");
  // In a path a plus sign is only a plus; reading it as a blank belongs to query strings.
  EXPECT_EQ(UnescapePathSegment("a+b"), "a+b");
  EXPECT_EQ(UnescapePathSegment("bad%zz"), std::nullopt);
  EXPECT_EQ(UnescapePathSegment("cut%2"), std::nullopt);
  // "AAEC" gives the bytes 00 01 02. "_-8" has the values 63, 62 and 60, which is 18 bits: FF, EF
  // and two left-over zero bits. It covers both characters that differ from ordinary Base64.
  EXPECT_EQ(DecodeRawURLBase64("AAEC_-8"), std::string("\x00\x01\x02\xff\xef", 5));
  EXPECT_EQ(DecodeRawURLBase64("AA=="), std::nullopt);  // padded is refused
  // One character carries 6 bits, too few for a byte.
  EXPECT_EQ(DecodeRawURLBase64("A"), std::nullopt);
  EXPECT_EQ(DecodeRawURLBase64("AB"), std::nullopt);  // non-zero left-over bits
}

// ---- servers ----

TEST_F(Controller, AuthMatrixOnEverySlot) {
  // The same rules as in the pure matrix, now through curl and a running server, where header
  // parsing could drop a trailing blank or tab before the check.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string query;
    int status;
  };
  // Only the Upgrade header is sent, not a full handshake. That is enough for the authentication
  // to look at the token, and /version still answers as a plain request.
  const std::vector<std::string> upgrade{"-H", "Upgrade: websocket"};
  // Both lists are taken by value, so joining them leaves the shared upgrade arguments unchanged
  // for the next row.
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"no header", {}, "", 401},
      {"bearer", {"-H", kAuth}, "", 200},
      {"lower-case bearer", {"-H", "Authorization: bearer s3cret"}, "", 401},
      {"two blanks", {"-H", "Authorization: Bearer  s3cret"}, "", 401},
      {"blank after secret", {"-H", "Authorization: Bearer s3cret "}, "", 401},
      {"tab after secret", {"-H", "Authorization: Bearer s3cret\t"}, "", 401},
      {"scheme alone", {"-H", "Authorization: Bearer"}, "", 401},
      {"token on plain request", {}, "?token=s3cret", 401},
      {"token on upgrade", upgrade, "?token=s3cret", 200},
      {"wrong token, right header", with(upgrade, {"-H", kAuth}), "?token=nope", 401},
      {"upgrade in other case is not an upgrade", {"-H", "Upgrade: WebSocket"}, "?token=s3cret", 401},
  };
  // The Unix socket gets the same table as TCP: when a secret is set, it is asked for there as
  // well.
  for (const auto* slot : {&tcp_, &unix_}) {
    for (const auto& c : cases) {
      auto r = curl(*slot, "/version" + c.query, c.args);
      EXPECT_EQ(r.status, c.status) << slot->name << ": " << c.name;
      if (c.status == 401) {
        EXPECT_EQ(r.body, errorBody("Unauthorized")) << slot->name << ": " << c.name;
      } else {
        EXPECT_EQ(r.body, "{\"ulvi\":true,\"version\":\"1.10.0\"}\n") << c.name;
        EXPECT_EQ(r.Header("content-type"), "application/json");
      }
    }
  }
  auto hello = curl(unix_, "/", {"-H", kAuth});
  EXPECT_EQ(hello.body, "{\"hello\":\"orvane\"}\n");
}

TEST_F(Controller, UnixSocketIsPrivateAndStaleFileIsReplaced) {
  const fs::path dir = home_ / "fresh";
  const fs::path sock = dir / "c.sock";
  fs::remove_all(dir);
  // Only the parent is created; the folder itself is left for the server to make, so its 0700 mode
  // is the server's doing.
  fs::create_directories(dir.parent_path());
  Config cfg;
  cfg.Secret = kSecret;
  cfg.UnixAddr = sock.string();
  start(cfg);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type bits that stat reports in the same
  // field.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A stale file at the path is removed and the socket made anew.
  Config none;
  // The servers are stopped first, so the file written next is left by nobody who still listens on
  // the path.
  ReCreateServer(none);
  { std::ofstream(sock) << "stale"; }
  start(cfg);
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(curl(unix_, "/", {"-H", kAuth}).status, 200);
}

TEST_F(Controller, RecreateStopsOldServersAndEmptyAddressStopsTheKind) {
  const std::string oldAddr = TCPAddress();
  // A secret of this process alone: a port given up here may at once be taken by a controller
  // of another test process, which must not pass for ours.
  const std::string secret = "s3cret-" + std::to_string(::getpid());
  // kAuth names the suite's secret, so this test needs a header for its own one.
  const std::string auth = "Authorization: Bearer " + secret;
  Config cfg;
  cfg.Secret = secret;
  start(cfg);
  EXPECT_NE(TCPAddress(), oldAddr);
  Slot old{"old", {}, "http://" + oldAddr};
  // Compared as "not 200" rather than with 0: another process may own the port by now and answer
  // in its own way, but it cannot accept this secret.
  EXPECT_NE(curl(old, "/", {"-H", auth}).status, 200);  // nothing of ours listens any more
  EXPECT_EQ(curl(tcp_, "/", {"-H", auth}).status, 200);
  const std::string lastAddr = TCPAddress();
  Config none;
  ReCreateServer(none);
  EXPECT_TRUE(TCPAddress().empty());
  Slot last{"last", {}, "http://" + lastAddr};
  EXPECT_NE(curl(last, "/", {"-H", auth}).status, 200);
}

// Asks for the very address in use, not for port 0, so each round succeeds only if the former
// listener has let its port go by the time the new one binds.
TEST_F(Controller, RecreateOnTheSameAddressListensAgain) {
  const std::string addr = TCPAddress();
  for (int i = 0; i < 20; ++i) {
    Config cfg;
    cfg.Secret = kSecret;
    cfg.Addr = addr;
    ReCreateServer(cfg);
    // ASSERT stops at the first failing round, whose number then shows whether it broke at once or
    // only after some repeats.
    ASSERT_EQ(TCPAddress(), addr) << "round " << i;
  }
  EXPECT_EQ(curl(tcp_, "/", {"-H", kAuth}).status, 200);
}

// Counts this process's listening TCP sockets.
size_t ownListeners() {
  // The tables under /proc/self/net list the sockets of the whole network namespace. Collecting
  // the inodes behind this process's own descriptors first makes it possible to count only those.
  std::set<std::string> inodes;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec).string();
    // "socket:[12345]" has 14 characters: skipping 8 and taking 14 - 9 = 5 leaves "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  size_t n = 0;
  for (const char* file : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, state, q, t, retr, uid, timeout, inode;
      // Split at blanks, the inode is the tenth column. The queue pair and the timer pair are
      // joined by colons and count as one column each.
      ls >> sl >> local >> remote >> state >> q >> t >> retr >> uid >> timeout >> inode;
      // 0A is the kernel's number for the listening state, so established connections of the tests
      // are left out.
      if (state == "0A" && inodes.contains(inode)) ++n;
    }
  }
  return n;
}

TEST_F(Controller, ConcurrentRecreateLeavesOneServerPerKind) {
  const size_t before = ownListeners();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      Config cfg;
      cfg.Secret = kSecret;
      cfg.Addr = "127.0.0.1:0";
      ReCreateServer(cfg);
    });
  for (auto& t : threads) t.join();
  // Closing is posted to the servers' strands; give it a moment to land.
  EXPECT_TRUE(lunvo::common::base::testing::Eventually([&] { return ownListeners() == before; }));
  EXPECT_EQ(ownListeners(), before);  // one TCP server before, one after
  Slot now{"now", {}, "http://" + TCPAddress()};
  EXPECT_EQ(curl(now, "/", {"-H", kAuth}).status, 200);
}

TEST_F(Controller, RouterAnswers404And405Plainly) {
  auto missing = get("/no/such/path");
  EXPECT_EQ(missing.status, 404);
  // An unknown path answers in plain text, unlike an unknown proxy or provider, which answers with
  // a JSON error.
  EXPECT_EQ(missing.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(send("POST", "/version", "").status, 405);
  // The trailing slash makes it another path; it is not folded into "/configs".
  EXPECT_EQ(get("/configs/").status, 404);
  EXPECT_EQ(get("/ui").status, 404);  // no UI folder configured
  // Profiling routes exist only in debug mode.
  EXPECT_EQ(send("PUT", "/debug/gc", "").status, 404);
}

TEST_F(Controller, DebugRoutesNeedTheSecret) {
  Config cfg;
  cfg.Secret = kSecret;
  cfg.IsDebug = true;
  start(cfg);
  EXPECT_EQ(send("PUT", "/debug/gc", "").status, 200);
  // 401 and not 404: the route exists in debug mode, and the missing secret is what stops the
  // request.
  EXPECT_EQ(curl(tcp_, "/debug/gc", {"-X", "PUT"}).status, 401);
  EXPECT_EQ(get("/debug/pprof").status, 200);
}

TEST_F(Controller, UIFolderIsServedWithoutSecretAndStaysInside) {
  const fs::path ui = home_ / "ui";
  fs::create_directories(ui / "assets");
  { std::ofstream(ui / "index.html") << "<html>dash</html>"; }
  { std::ofstream(ui / "assets" / "a.js") << "let a=1;"; }
  { std::ofstream(home_ / "secret.txt") << "private"; }
  // The folder is read when a router is built, so it has to be set before start. It can be cleared
  // right afterwards: the running server keeps what it was built with, and servers of later tests
  // get none.
  SetUIPath(ui.string());
  Config cfg;
  cfg.Secret = kSecret;
  start(cfg);
  SetUIPath("");
  // No secret is sent in this test; a browser has to load the dashboard's page before it can ask
  // the user for one.
  auto redirect = curl(tcp_, "/ui");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.Header("location"), "/ui/");
  auto index = curl(tcp_, "/ui/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>dash</html>");
  EXPECT_EQ(curl(tcp_, "/ui/assets/a.js").body, "let a=1;");
  // "--path-as-is" stops curl from resolving the dots itself, so the server really receives them.
  // This request has them percent-encoded and the next one plain.
  auto escape = curl(tcp_, "/ui/%2e%2e/secret.txt", {"--path-as-is"});
  EXPECT_NE(escape.body, "private");
  EXPECT_EQ(curl(tcp_, "/ui/../secret.txt", {"--path-as-is"}).body.find("private"), std::string::npos);
}

// Links in the UI folder: one that stays inside is served and listed, one that leads out (to a
// file or a folder, absolute or relative) answers as a missing file and is not listed.
TEST_F(Controller, UIFolderServesNoLinkThatLeavesIt) {
  const fs::path ui = home_ / "ui-links";
  fs::create_directories(ui / "docs");
  fs::create_directories(home_ / "outside-dir");
  { std::ofstream(ui / "real.txt") << "real"; }
  { std::ofstream(ui / "docs" / "a.txt") << "a"; }
  { std::ofstream(home_ / "outside.txt") << "private"; }
  { std::ofstream(home_ / "outside-dir" / "s.txt") << "private"; }
  // The links cover an absolute and a relative way out, a folder that leads out, and three links
  // that stay inside. The last group shows that links as such are not forbidden.
  fs::create_symlink(home_ / "outside.txt", ui / "leak.txt");
  fs::create_symlink("../outside.txt", ui / "leak-rel.txt");
  fs::create_directory_symlink(home_ / "outside-dir", ui / "leak-dir");
  fs::create_symlink("real.txt", ui / "inside.txt");
  fs::create_symlink(ui / "real.txt", ui / "inside-abs.txt");
  fs::create_directory_symlink("docs", ui / "sub");
  SetUIPath(ui.string());
  Config cfg;
  cfg.Secret = kSecret;
  start(cfg);
  SetUIPath("");

  struct Case {
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // The Range row repeats a refused path because a partial reply must apply the same check as a
  // whole one. A folder link is tried with a file below it, with a slash and without one.
  const std::vector<Case> cases = {
      {"/ui/leak.txt", {}, 404, "404 page not found\n"},
      {"/ui/leak.txt", {"-H", "Range: bytes=0-3"}, 404, "404 page not found\n"},
      {"/ui/leak-rel.txt", {}, 404, "404 page not found\n"},
      {"/ui/leak-dir/s.txt", {}, 404, "404 page not found\n"},
      {"/ui/leak-dir/", {}, 404, "404 page not found\n"},
      {"/ui/leak-dir", {}, 404, "404 page not found\n"},
      {"/ui/inside.txt", {}, 200, "real"},
      {"/ui/inside-abs.txt", {}, 200, "real"},
      {"/ui/inside.txt", {"-H", "Range: bytes=1-2"}, 206, "ea"},
      {"/ui/sub/a.txt", {}, 200, "a"},
  };
  for (const auto& c : cases) {
    auto got = curl(tcp_, c.path, c.args);
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
  }
  auto listing = curl(tcp_, "/ui/");
  EXPECT_EQ(listing.status, 200);
  // The whole body is compared: it shows that the three outward links are missing, that the inward
  // ones are listed, and that the order is by name.
  EXPECT_EQ(listing.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"docs/\">docs/</a>\n"
            "<a href=\"inside-abs.txt\">inside-abs.txt</a>\n"
            "<a href=\"inside.txt\">inside.txt</a>\n"
            "<a href=\"real.txt\">real.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
}

TEST_F(Controller, UIFolderServesListingsRangesAndModificationTimes) {
  const fs::path ui = home_ / "ui-static";
  fs::create_directories(ui / "docs" / "sub dir");
  { std::ofstream(ui / "index.html") << "<html>dash</html>"; }
  { std::ofstream(ui / "data.bin") << "0123456789"; }
  { std::ofstream(ui / "docs" / "b&<x>.txt") << "b"; }
  { std::ofstream(ui / "docs" / "a.txt") << "a"; }
  // A modification time well before the requests.
  const auto mtime = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // The time set here reaches the client as Last-Modified, and the conditional requests below are
  // built from it.
  fs::last_write_time(ui / "data.bin", mtime);
  SetUIPath(ui.string());
  Config cfg;
  cfg.Secret = kSecret;
  start(cfg);
  SetUIPath("");

  // A folder without "index.html" is listed, sorted, folders with a "/", names escaped.
  auto listing = curl(tcp_, "/ui/docs/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("content-type"), "text/html; charset=utf-8");
  // One name is escaped in two ways: percent-encoded in the link, b%26%3Cx%3E.txt, and with HTML
  // entities in the visible text, b&amp;&lt;x&gt;.txt. Swapping the two would break the link or
  // the page.
  EXPECT_EQ(listing.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"b%26%3Cx%3E.txt\">b&amp;&lt;x&gt;.txt</a>\n"
            "<a href=\"sub%20dir/\">sub dir/</a>\n"
            "</pre>\n");
  EXPECT_FALSE(listing.Header("last-modified").empty());

  // The targets are relative. From /ui/docs, "docs/" leads to /ui/docs/; from /ui/data.bin/,
  // "../data.bin" leads to /ui/data.bin; and from /ui/index.html, "./" leads to /ui/.
  struct Redirect {
    const char* path;
    const char* location;
  } redirects[] = {{"/ui/docs", "docs/"}, {"/ui/data.bin/", "../data.bin"}, {"/ui/index.html", "./"}};
  for (const auto& r : redirects) {
    auto got = curl(tcp_, r.path);
    EXPECT_EQ(got.status, 301) << r.path;
    EXPECT_EQ(got.Header("location"), r.location) << r.path;
  }

  auto whole = curl(tcp_, "/ui/data.bin");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.Header("accept-ranges"), "bytes");
  // Sent back unchanged below as If-Range and If-Modified-Since, as a browser would do with its
  // cached copy.
  const std::string modified = whole.Header("last-modified");
  ASSERT_TRUE(modified.ends_with(" GMT")) << modified;

  // The file has 10 bytes, so its last index is 9. "bytes=-2" starts at 10 - 2 = 8 and gives 8-9,
  // and an end past the file is cut to 9. A range that is malformed or in another unit is ignored
  // with 200; one that is well formed but outside the file gets 416.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    // Empty means that the reply must carry no Content-Range at all, because Header gives "" for
    // an absent one.
    std::string body, contentRange;
  } cases[] = {
      {"first bytes", {"Range: bytes=0-3"}, 206, "0123", "bytes 0-3/10"},
      {"middle", {"Range: bytes=4-6"}, 206, "456", "bytes 4-6/10"},
      {"open end", {"Range: bytes=7-"}, 206, "789", "bytes 7-9/10"},
      {"suffix", {"Range: bytes=-2"}, 206, "89", "bytes 8-9/10"},
      {"end past the size", {"Range: bytes=8-100"}, 206, "89", "bytes 8-9/10"},
      {"suffix longer than the file", {"Range: bytes=-50"}, 206, "0123456789", "bytes 0-9/10"},
      {"start past the end", {"Range: bytes=10-"}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"empty suffix", {"Range: bytes=-0"}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"not bytes", {"Range: lines=1-2"}, 200, "0123456789", ""},
      {"reversed", {"Range: bytes=5-2"}, 200, "0123456789", ""},
      {"If-Range of this version", {"Range: bytes=0-1", "If-Range: " + modified}, 206, "01", "bytes 0-1/10"},
      {"If-Range of another version", {"Range: bytes=0-1", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"}, 200,
       "0123456789", ""},
      {"modified since", {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}, 200, "0123456789", ""},
      {"not modified", {"If-Modified-Since: " + modified}, 304, "", ""},
      {"later date", {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 304, "", ""},
      {"unreadable date", {"If-Modified-Since: yesterday"}, 200, "0123456789", ""},
      {"one of two ranges inside", {"Range: bytes=20-30,0-1"}, 206, "01", "bytes 0-1/10"},
      {"overlapping ranges asking for more than the file", {"Range: bytes=0-5,2-8"}, 200, "0123456789", ""},
      {"no range inside", {"Range: bytes=20-30,40-"}, 416, "invalid range: failed to overlap\n", "bytes */10"},
  };
  // The overlapping row asks for 6 + 7 = 13 bytes of a 10 byte file, so sending the whole file is
  // cheaper and the ranges are ignored.
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
    auto r = curl(tcp_, "/ui/data.bin", args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("content-range"), c.contentRange) << c.name;
  }
  // Several ranges: one multipart body, each part with its own range and the file's type.
  auto multi = curl(tcp_, "/ui/data.bin", {"-H", "Range: bytes=0-1, 7-"});
  EXPECT_EQ(multi.status, 206);
  const std::string type = multi.Header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The server chooses the boundary, so it is read from the header and then put into the expected
  // body.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part opens with the boundary and names its own range; the closing boundary has two more
  // dashes. The range "7-" is written out as 7-9.
  EXPECT_EQ(multi.body, fmt::format("--{0}\r\nContent-Range: bytes 0-1/10\r\nContent-Type: application/octet-stream\r\n\r\n01\r\n"
                                    "--{0}\r\nContent-Range: bytes 7-9/10\r\nContent-Type: application/octet-stream\r\n\r\n789\r\n"
                                    "--{0}--\r\n",
                                    boundary));
  // Ranges and modification checks hold for HTTP/2 too.
  Config tlsCfg = cfg;
  // Only an address is added: without certificate texts the server makes a self-signed pair, hence
  // "-k" in the slot.
  tlsCfg.TLSAddr = "127.0.0.1:0";
  SetUIPath(ui.string());
  start(tlsCfg);
  SetUIPath("");
  Slot h2{"h2", {"-k", "--http2"}, "https://" + TLSAddress()};
  auto part = curl(h2, "/ui/data.bin", {"-H", "Range: bytes=2-4"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(curl(h2, "/ui/data.bin", {"-H", "If-Modified-Since: " + modified}).status, 304);
}

TEST_F(Controller, CorsWithSecretFollowsConfiguredOrigins) {
  Config cfg;
  cfg.Secret = kSecret;
  cfg.Cors.AllowOrigins = {"https://dash.example"};
  cfg.Cors.AllowPrivateNetwork = true;
  start(cfg);
  struct Case {
    const char* name;
    std::string origin;
    bool pna;
    std::string allowOrigin;
    std::string allowPna;
  } cases[] = {
      {"allowed origin", "https://dash.example", false, "https://dash.example", ""},
      {"allowed origin with private network", "https://dash.example", true, "https://dash.example", "true"},
      {"other origin", "https://evil.example", false, "", ""},
  };
  for (const auto& c : cases) {
    // The shape of a browser's preflight: OPTIONS with the origin, the intended method and the
    // intended headers.
    std::vector<std::string> args{"-X", "OPTIONS", "-H", "Origin: " + c.origin, "-H",
                                  "Access-Control-Request-Method: PUT", "-H",
                                  "Access-Control-Request-Headers: Authorization"};
    if (c.pna) args.insert(args.end(), {"-H", "Access-Control-Request-Private-Network: true"});
    // A preflight never carries the secret and is answered by the CORS layer.
    auto r = curl(tcp_, "/configs", args);
    // 204 also for the foreign origin. What stops the browser there is the missing allow header,
    // not the status.
    EXPECT_EQ(r.status, 204) << c.name;
    EXPECT_EQ(r.Header("access-control-allow-origin"), c.allowOrigin) << c.name;
    EXPECT_EQ(r.Header("access-control-allow-private-network"), c.allowPna) << c.name;
    if (!c.allowOrigin.empty()) {
      // The reply names the method that was asked for, PUT, not a list of all methods.
      EXPECT_EQ(r.Header("access-control-allow-methods"), "PUT") << c.name;
      EXPECT_EQ(r.Header("access-control-max-age"), "300") << c.name;
    }
  }
  auto actual = get("/version", {"-H", "Origin: https://dash.example"});
  EXPECT_EQ(actual.status, 200);
  EXPECT_EQ(actual.Header("access-control-allow-origin"), "https://dash.example");
  // With the right secret a foreign origin's request is still carried out; it only gets no allow
  // header, so a browser keeps the answer from the page.
  auto foreign = get("/version", {"-H", "Origin: https://evil.example"});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.Has("access-control-allow-origin"));
  // With private networks switched off, a preflight that asks for one also loses the allow-origin
  // header, although its origin is on the list.
  cfg.Cors.AllowPrivateNetwork = false;
  start(cfg);
  auto noPna = curl(tcp_, "/configs",
                    {"-X", "OPTIONS", "-H", "Origin: https://dash.example", "-H", "Access-Control-Request-Method: GET",
                     "-H", "Access-Control-Request-Private-Network: true"});
  EXPECT_FALSE(noPna.Has("access-control-allow-private-network"));
  EXPECT_FALSE(noPna.Has("access-control-allow-origin"));
}

TEST_F(Controller, WithoutSecretNoOtherOriginMayDriveIt) {
  Config cfg;  // no secret, CORS left at its defaults ("*", private network allowed)
  start(cfg);
  const std::string self = "Origin: " + tcp_.base;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"no origin", {}, 200},
      {"same origin", {"-H", self}, 200},
      {"foreign origin", {"-H", "Origin: https://evil.example"}, 403},
      {"foreign preflight",
       {"-X", "OPTIONS", "-H", "Origin: https://evil.example", "-H", "Access-Control-Request-Method: PUT", "-H",
        "Access-Control-Request-Private-Network: true"},
       403},
      {"foreign origin, state change", {"-X", "DELETE", "-H", "Origin: http://192.168.1.1"}, 403},
  };
  for (const auto& c : cases) {
    auto r = curl(tcp_, "/connections", c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Holds for the accepted rows as well, since neither a request without an origin nor one of
    // the same origin needs permission.
    EXPECT_FALSE(r.Has("access-control-allow-origin")) << c.name;
    EXPECT_FALSE(r.Has("access-control-allow-private-network")) << c.name;
  }
  // Every route answers without a header.
  EXPECT_EQ(curl(unix_, "/version").status, 200);
}

TEST_F(Controller, PipeNamesAreCheckedThenRefusedOnThisPlatform) {
  struct Case {
    std::string pipe;
    std::string message;
  } cases[] = {
      {"lunvo", "External controller pipe listen error: windows namedpipe must start with \"\\\\.\\pipe\\\""},
      {"\\\\.\\pipe\\lunvo", "External controller pipe listen error: not supported on this platform"},
  };
  // 39 characters of prefix, 34 of text and 11 of quoted pipe prefix. The count guards the heavily
  // escaped literal itself, where a lost backslash would be hard to see.
  EXPECT_EQ(cases[0].message.size(), 84u);
  for (const auto& c : cases) {
    // Subscribed before start, because the message is logged while the servers are being created
    // and would otherwise be missed.
    auto sub = log::Subscribe();
    ASSERT_TRUE(sub);
    Config cfg;
    cfg.Secret = kSecret;
    cfg.PipeAddr = c.pipe;
    start(cfg);
    std::vector<std::string> lines;
    (*sub)->try_receive([&](error_code, log::Event e) { lines.push_back(e.Payload); });
    // try_receive gives false once nothing is queued, so this empties the subscription without
    // waiting.
    while ((*sub)->try_receive([&](error_code, log::Event e) { lines.push_back(e.Payload); })) {
    }
    // Each row has its own subscription, so a line logged by the first cannot satisfy the second.
    log::UnSubscribe(*sub);
    EXPECT_NE(std::ranges::find(lines, c.message), lines.end()) << c.pipe;
  }
}

// ---- proxies and groups ----

// GET /proxies writes every proxy's JSON as the tree encoding of it would: keys in byte order,
// HTML characters escaped, a line feed at the end; names and histories that need escaping
// included.
TEST_F(Controller, ProxyListBytesAreTheTreeEncoding) {
  // The names bring every kind of character that needs care: HTML characters, quotes, a non-ASCII
  // letter and a tab, in a proxy, a group, an icon and an interface name.
  applyYaml(R"(
proxies:
  - {name: "a <b> & \"c\" \u00e9\t", type: socks5, server: 127.0.0.1, port: 1, interface-name: "e<0>"}
  - {name: "other", type: http, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: "sel&", type: select, proxies: [DIRECT, "a <b> & \"c\" \u00e9\t"], icon: "<i>"}
rules:
  - MATCH,DIRECT
)");
  // Makes a failing delay test on purpose: it leaves a history entry whose URL contains <x>, so
  // the history needs escaping too.
  EXPECT_EQ(get("/proxies/other/delay?timeout=3000&url=http://127.0.0.1:1/%3Cx%3E").status, 503);
  // Builds the expected text the slow way, from each proxy's own JSON. The view is a copy of the
  // table, so adding the providers' proxies to it does not change the running engine.
  auto tree = [] {
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    tunnel::Proxies view = *tunnel::ProxiesTable();
    for (const auto& [name, provider] : *tunnel::CurrentConfig()->providers)
      for (const auto& p : provider->Proxies()) view[p->Name()] = p;
    for (const auto& [name, p] : view) all[name] = *p->MarshalJSON();
    return EncodeJSON(nlohmann::ordered_json{{"proxies", std::move(all)}});
  };
  const std::string body = get("/proxies").body;
  // Taken before the profile is put back, because both texts must describe the same proxies.
  const std::string want = tree();
  applyYaml(kConfig);
  // These two look for the escaped characters themselves. Without them the comparison could pass
  // on a body in which nothing needed escaping.
  EXPECT_NE(body.find("\\u003cb\\u003e \\u0026 \\\"c\\\""), std::string::npos) << body;
  EXPECT_NE(body.find("127.0.0.1:1/\\u003cx\\u003e"), std::string::npos) << body;
  EXPECT_EQ(body, want);
}

TEST_F(Controller, ProxyLookupsAndSelection) {
  auto all = json::parse(get("/proxies").body);
  for (const char* name : {"my proxy", "other", "sel", "auto", "DIRECT", "REJECT"})
    EXPECT_TRUE(all["proxies"].contains(name)) << name;
  auto one = get("/proxies/my%20proxy");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(json::parse(one.body)["name"], "my proxy");
  // The rows run in order and change the engine: "select a member" leaves sel on REJECT, which is
  // read back after the loop. The refused selections come earlier, so they cannot hide a change.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"unknown proxy", "GET", "/proxies/nope", "", 404, errorBody("Resource not found")},
      {"broken escape looked up as written", "GET", "/proxies/bad%zz", "", 404, errorBody("Resource not found")},
      {"select on a plain proxy", "PUT", "/proxies/other", R"({"name":"DIRECT"})", 400,
       errorBody("Must be a Selector")},
      {"select an unknown member", "PUT", "/proxies/sel", R"({"name":"nope"})", 400,
       errorBody("Selector update error: proxy not exist")},
      {"select with a bad body", "PUT", "/proxies/sel", "{", 400, errorBody("Body invalid")},
      {"release on a selector", "DELETE", "/proxies/sel", "", 400, errorBody("Body invalid")},
      {"release on a url-test group", "DELETE", "/proxies/auto", "", 204, ""},
      {"select a member", "PUT", "/proxies/sel", R"({"name":"REJECT"})", 204, ""},
      {"group delay of a plain proxy", "GET", "/group/other/delay?timeout=100", "", 404,
       errorBody("Resource not found")},
      {"group of a plain proxy", "GET", "/group/other", "", 404, errorBody("Resource not found")},
      {"proxy delay over int16", "GET", "/proxies/other/delay?timeout=40000", "", 400, errorBody("Body invalid")},
      {"proxy delay without timeout", "GET", "/proxies/other/delay", "", 400, errorBody("Body invalid")},
      {"proxy delay bad expected", "GET", "/proxies/other/delay?timeout=100&expected=abc", "", 400,
       errorBody("Body invalid")},
      {"proxy delay failing", "GET", "/proxies/other/delay?timeout=3000&url=http://127.0.0.1:1/", "", 503,
       errorBody("An error occurred in the delay test")},
      {"group delay bad timeout", "GET", "/group/auto/delay?timeout=x", "", 400, errorBody("Body invalid")},
      {"unknown provider", "GET", "/providers/proxies/nope", "", 404, errorBody("Resource not found")},
      {"unknown rule provider", "PUT", "/providers/rules/nope", "", 404, errorBody("Resource not found")},
  };
  for (const auto& c : cases) {
    // Only GET goes through get(); send would add a body to it.
    auto r = c.method == "GET" ? get(c.path) : send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  // Confirms that the 204 above really moved the selector and that no refused row did so
  // afterwards.
  EXPECT_EQ(json::parse(get("/proxies/sel").body)["now"], "REJECT");
  // A group delay accepts a time-out beyond 16 bits; every member fails here.
  auto groupDelay = get("/group/auto/delay?timeout=40000&url=http://127.0.0.1:1/");
  // The limits differ: 40000 is above 32767, the most a signed 16-bit value holds, and is refused
  // for a single proxy with 400. A group takes it and fails with 504 only because no member
  // answers.
  EXPECT_EQ(groupDelay.status, 504);
  EXPECT_NE(json::parse(groupDelay.body)["message"].get<std::string>(), "");
  auto groups = json::parse(get("/group").body)["proxies"];
  std::set<std::string> names;
  for (const auto& g : groups) names.insert(g["name"]);
  // GLOBAL is not in the profile; the engine adds this group itself. Plain proxies such as "other"
  // must not appear.
  EXPECT_EQ(names, (std::set<std::string>{"sel", "auto", "GLOBAL"}));
  EXPECT_EQ(json::parse(get("/providers/proxies").body)["providers"].is_object(), true);
  EXPECT_EQ(get("/providers/rules").body, "{\"providers\":{}}\n");
}

// Holds every thread of an executor's pool until released (more holders are queued than it has
// threads), so work sent there afterwards waits behind them.
class PoolHold {
public:
  template <typename Where>
  explicit PoolHold(Where&& where) {
    for (int i = 0; i < kHolders; ++i) {
      // The job keeps its own reference to the state, so one that starts only after the PoolHold
      // is gone still finds a valid mutex and flag.
      asio::post(where, [st = st_] {
        std::unique_lock lk(st->mu);
        // The predicate lets a job that starts after the release pass at once. The 10 second bound
        // frees the pool even if a failing test never releases it.
        st->cv.wait_for(lk, std::chrono::seconds(10), [&] { return st->released; });
      });
    }
  }
  // Releasing in the destructor covers a test that leaves its block early through a failed ASSERT.
  ~PoolHold() { Release(); }
  void Release() {
    {
      // The flag changes under the mutex. Otherwise a holder could test it, find it false, and
      // then miss the notification before it sleeps.
      std::lock_guard lk(st_->mu);
      st_->released = true;
    }
    st_->cv.notify_all();
  }

private:
  static constexpr int kHolders = 64;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Closing the servers waits for no io thread: with every thread of the runtime's io pool held,
// ReCreateServer still closes them, and the port the TCP server listened on is free at once.
TEST_F(Controller, CloseWaitsForNoIoThread) {
  // The port must be read while the server still runs; afterwards TCPAddress is empty.
  auto hp = SplitHostPort(TCPAddress());
  ASSERT_TRUE(hp);
  // Declared outside the block so that the pool is released before this future is waited for. A
  // future from std::async waits in its destructor, which inside the block could last until the
  // holders give up.
  std::future<void> closing;
  {
    PoolHold hold(DefaultRuntime().executor());
    // Runs on a thread of its own, which is not one of the held pool, so the test can put a time
    // limit on it.
    closing = std::async(std::launch::async, [] {
      Config off;
      ReCreateServer(off);
    });
    // 3 seconds is well below the holders' 10, so being ready in time means that closing did not
    // wait for a pool thread.
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
    // SO_REUSEADDR lets this bind pass over connections that are still winding down, but not over
    // a socket that listens. Success therefore means that the listener is gone.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the port is still taken";
    ::close(fd);
  }
  closing.get();
  EXPECT_TRUE(TCPAddress().empty());
}

// The selection a handler stores is written through the cache file's Run: while the blocking
// pool is held, the reply waits for the write; a write made on the io thread would let it
// through at once. The stored choice is read back from the cache file.
TEST_F(Controller, SelectionIsStoredThroughTheCacheFilesRun) {
  // A switch of the whole process. Its former value is kept and put back at the end, so other
  // tests run with the setting they expect.
  auto& storeSwitch = component::profile::StoreSelected();
  const bool was = storeSwitch.load();
  storeSwitch = true;
  auto cache = component::cachefile::Cache();
  ASSERT_TRUE(cache->HasDB());
  // Seeds a choice for the group, so that finding an empty one later proves that the handler wrote
  // to the file.
  cache->SetSelected("auto", "other");
  Reply released;
  {
    PoolHold hold(DefaultRuntime().blocking());
    auto reply = std::async(std::launch::async, [&] { return send("DELETE", "/proxies/auto", ""); });
    // A timeout is the wanted result: the request hangs because its write is queued behind the
    // holders.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    // Must come before get(), which would otherwise wait for the holders' own 10 second limit.
    hold.Release();
    released = reply.get();
  }
  EXPECT_EQ(released.status, 204);
  auto stored = cache->SelectedMap();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->contains("auto"));
  // Releasing a group stores an empty choice under its name; the entry itself stays.
  EXPECT_EQ(stored->at("auto"), "");
  EXPECT_EQ(send("PUT", "/proxies/sel", R"({"name":"my proxy"})").status, 204);
  stored = cache->SelectedMap();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->contains("sel"));
  EXPECT_EQ(stored->at("sel"), "my proxy");
  // Puts sel back to its first member for the tests that follow, while storing is still switched
  // on.
  EXPECT_EQ(send("PUT", "/proxies/sel", R"({"name":"DIRECT"})").status, 204);
  storeSwitch = was;
}

// The fake-IP flush commits to the cache file: it runs on the blocking pool, and its error
// is the reply.
TEST_F(Controller, FakeIpFlushRunsOnTheBlockingPool) {
  // An enhancer that only records: how often the flush ran, on which pool, and whether it should
  // fail. The other methods give neutral answers because the interface needs them.
  struct FlushProbe final : component::resolver::Enhancer {
    std::optional<std::string> FindHostByIP(const IpAddr&) override { return std::nullopt; }
    Result<void> FlushFakeIP() override {
      ++calls;
      // Asks the blocking pool's executor whether the calling thread is one of its own, which no
      // timing could show as surely.
      onBlockingPool = DefaultRuntime().blocking().get_executor().running_in_this_thread();
      if (fail) return Fail("flush refused");
      return {};
    }
    bool IsFakeBroadcastIP(const IpAddr&) override { return false; }
    bool IsFakeIP(const IpAddr&) override { return false; }
    bool MappingEnabled() override { return false; }
    void StoreFakePoolState() override {}
    // Atomic because the handler writes these on a pool thread while the test's thread reads them.
    std::atomic<int> calls{0};
    std::atomic<bool> onBlockingPool{false}, fail{false};
  };
  // The enhancer is global to the process; it is put back at the end, since the probe would
  // otherwise answer later flushes.
  auto previous = component::resolver::DefaultEnhancer();
  auto probe = std::make_shared<FlushProbe>();
  component::resolver::SetDefaultEnhancer(probe);
  EXPECT_EQ(send("POST", "/cache/fakeip/flush", "").status, 204);
  EXPECT_EQ(probe->calls.load(), 1);
  EXPECT_TRUE(probe->onBlockingPool.load());
  probe->fail = true;
  auto refused = send("POST", "/cache/fakeip/flush", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, errorBody("flush refused"));
  // The failing flush was really tried once more; the error was not kept from some earlier call.
  EXPECT_EQ(probe->calls.load(), 2);
  component::resolver::SetDefaultEnhancer(previous);
}

TEST_F(Controller, ProxyDelayTimesOut) {
  // A silent peer: the test runs until its own deadline.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel chooses one, and it is read back with
  // getsockname.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening without ever accepting is enough: the kernel completes the connection, and then
  // nobody answers the request sent over it.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  auto r = get(fmt::format("/proxies/DIRECT/delay?timeout=300&url=http://127.0.0.1:{}/", port));
  ::close(fd);
  // 504 with "Timeout" is the deadline's answer, in contrast to the 503 of a proxy that fails
  // before it.
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, errorBody("Timeout"));
}

// A TCP peer that never answers and logs each connection's opening and closing ("open" and
// "closed" lines in its log file).
struct HoldingPeer {
  fs::path dir;
  // Port 0 means that the script did not start; tests check for that before they use the peer.
  int port = 0, pid = 0;
  FILE* proc = nullptr;
  HoldingPeer() {
    dir = fs::temp_directory_path() / fmt::format("lunvo-hold-{}", ::getpid());
    fs::create_directories(dir);
    // The script prints its port and process id as its first line and then holds each connection
    // on a thread until the other side closes. Its log is line-buffered, so an event can be read
    // from the file as soon as it happens.
    static const char* kScript = R"(
import os, socket, sys, threading
log = open(sys.argv[1] + "/events", "a", buffering=1)
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(16)
print(srv.getsockname()[1], os.getpid(), flush=True)
def hold(c):
    try:
        while c.recv(4096):
            pass
    except OSError:
        pass
    log.write("closed\n")
while True:
    c, _ = srv.accept()
    log.write("open\n")
    threading.Thread(target=hold, args=(c,), daemon=True).start()
)";
    { std::ofstream(dir / "peer.py") << kScript; }
    proc = ::popen(fmt::format("exec timeout 60 /usr/bin/python3 {} {}", shellQuote((dir / "peer.py").string()),
                               shellQuote(dir.string()))
                       .c_str(),
                   "r");
    if (proc && std::fscanf(proc, "%d %d", &port, &pid) != 2) port = 0;
  }
  ~HoldingPeer() {
    if (proc) {
      if (pid > 0) ::kill(pid, SIGTERM);
      ::pclose(proc);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::pair<int, int> Counts() const {
    std::ifstream in(dir / "events");
    int open = 0, closed = 0;
    for (std::string l; std::getline(in, l);) (l == "open" ? open : closed)++;
    return {open, closed};
  }
  // Waits, bounded, until pred holds for the counts.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::seconds limit) const {
    return lunvo::common::base::testing::Eventually([&] { return pred(Counts()); },
                                                    std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }
};

TEST_F(Controller, GroupDelayStopsWhenTheClientLeaves) {
  HoldingPeer peer;
  ASSERT_GT(peer.port, 0);
  // Doubled braces are literal ones for fmt; {0} puts the same port into both proxies, so one peer
  // sees the connections of both members.
  applyYaml(fmt::format(R"(proxies:
  - {{name: hold-a, type: http, server: 127.0.0.1, port: {0}}}
  - {{name: hold-b, type: http, server: 127.0.0.1, port: {0}}}
proxy-groups:
  - {{name: holding, type: select, proxies: [hold-a, hold-b]}}
rules:
  - MATCH,DIRECT
)",
                        peer.port));
  // The client gives up long before the test's own 60 s deadline.
  std::thread client([&] { get("/group/holding/delay?timeout=60000&url=http://example.com/", {"--max-time", "1.5"}); });
  // Waits until both members have connected. Only then does the client's leaving have something to
  // stop.
  ASSERT_TRUE(peer.WaitFor([](auto c) { return c.first == 2; }, std::chrono::seconds(10))) << peer.Counts().first;
  // Returns once curl gives up at its 1.5 seconds, and from then on the request has no client.
  client.join();
  // Both tests end with the request: their connections to the peer close well before 60 s.
  EXPECT_TRUE(peer.WaitFor([](auto c) { return c.second == 2; }, std::chrono::seconds(10)))
      << "closed " << peer.Counts().second;
  // A client that stays gets the group's answer at its deadline.
  auto r = get("/group/holding/delay?timeout=500&url=http://example.com/");
  EXPECT_EQ(r.status, 504) << r.body;

  // Over HTTP/2 a reset of the request's stream stops them too, while the connection stays
  // open (the client holds it for 20 s after the reset).
  Config tlsCfg;
  tlsCfg.Secret = kSecret;
  tlsCfg.TLSAddr = "127.0.0.1:0";
  start(tlsCfg);
  ASSERT_FALSE(TLSAddress().empty());
  // The peer has already counted the connections of the first half, so the second half is measured
  // from here.
  const auto before = peer.Counts();
  // The address is split at its last colon, because the script takes the host and the port as two
  // arguments.
  const auto colon = TLSAddress().rfind(':');
  lunvo::testing::Process h2client({"timeout", "40", "/usr/bin/python3", pythonClient(), "h2reset",
                                    TLSAddress().substr(0, colon), TLSAddress().substr(colon + 1),
                                    "/group/holding/delay?timeout=60000&url=http://example.com/", "3", "20",
                                    "authorization:Bearer s3cret"});
  ASSERT_TRUE(peer.WaitFor([&](auto c) { return c.first == before.first + 2; }, std::chrono::seconds(10)));
  // 12 seconds is less than the 20 for which the client keeps its connection, so the members'
  // closing follows from the reset stream and not from a lost connection.
  EXPECT_TRUE(peer.WaitFor([&](auto c) { return c.second == before.second + 2; }, std::chrono::seconds(12)))
      << "closed " << peer.Counts().second - before.second;
  // Puts the suite's profile back, since the peer behind these proxies ends with the test.
  applyYaml(kConfig);
}

// ---- configuration ----

TEST_F(Controller, PutConfigsChecksPaths) {
  // An absolute path of a file that a Linux system normally has, so the refusal is about where it
  // lies and not about its form.
  const std::string outside = "/etc/hostname";
  struct Case {
    const char* name;
    std::string query, body;
    int status;
    // Only a prefix, because the refusal goes on with the list of allowed paths. The empty prefix
    // of the last row leaves the parser's wording open and only asks for some message.
    std::string messagePrefix;
  } cases[] = {
      {"bad body", "", "[", 400, "Body invalid"},
      {"relative path", "", R"({"path":"config.yaml"})", 400, "path is not a absolute path"},
      {"path outside", "", json{{"path", outside}}.dump(), 400,
       "path is not subpath of home directory or SAFE_PATHS: " + outside},
      {"bad payload", "", R"({"payload":"rules: [1, 2"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = send("PUT", "/configs" + c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    auto msg = json::parse(r.body)["message"].get<std::string>();
    EXPECT_TRUE(msg.starts_with(c.messagePrefix)) << c.name << ": " << msg;
    EXPECT_FALSE(msg.empty()) << c.name;
  }
  // Asked once more for the rest of the message: the list of allowed paths must begin with the
  // home directory.
  auto outsideMsg = json::parse(send("PUT", "/configs", json{{"path", outside}}.dump()).body)["message"];
  EXPECT_NE(outsideMsg.get<std::string>().find("allowed paths: [" + constant::Path().HomeDir()), std::string::npos);

  // A payload wins over a bad path, and its proxies become visible.
  std::string yaml = std::string(kConfig) + "\n";
  // Renames the proxy both where it is declared and where the group refers to it. With only one of
  // the two changed, the group would name a proxy that does not exist.
  yaml.replace(yaml.find("\"other\""), 7, "\"other2\"");
  yaml.replace(yaml.find("other]"), 6, "other2]");
  // A relative path alone was refused above, so the 204 shows that the payload was taken and the
  // path not looked at.
  auto ok = send("PUT", "/configs", json{{"payload", yaml}, {"path", "relative"}}.dump());
  EXPECT_EQ(ok.status, 204) << ok.body;
  auto all = json::parse(get("/proxies").body)["proxies"];
  EXPECT_TRUE(all.contains("other2"));
  EXPECT_FALSE(all.contains("other"));
  // A file inside the home directory is read and applied.
  { std::ofstream(home_ / "inside.yaml") << kConfig; }
  // Brings "other" back, which also undoes the renaming for the tests that follow.
  EXPECT_EQ(send("PUT", "/configs?force=TRUE", json{{"path", (home_ / "inside.yaml").string()}}.dump()).status, 204);
  EXPECT_TRUE(json::parse(get("/proxies").body)["proxies"].contains("other"));
}

TEST_F(Controller, PatchConfigsChangesRunningSettings) {
  auto before = json::parse(get("/configs").body);
  EXPECT_EQ(before["mode"], "rule");
  struct Case {
    const char* name;
    std::string body;
    // Each body has one value of the wrong type or content. All get the same general message, so a
    // client learns that the body was bad but not which key.
    int status;
  } bad[] = {
      {"allow-lan as text", R"({"allow-lan":"yes"})", 400},
      {"port as text", R"({"mixed-port":"7890"})", 400},
      {"unknown mode", R"({"mode":"sideways"})", 400},
      {"bad cidr", R"({"lan-allowed-ips":["nope"]})", 400},
      {"tun not an object", R"({"tun":true})", 400},
      {"not an object", "[1]", 400},
  };
  for (const auto& c : bad) {
    auto r = send("PATCH", "/configs", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, errorBody("Body invalid")) << c.name;
  }
  EXPECT_EQ(json::parse(get("/configs").body)["mode"], "rule");  // a refused body changed nothing

  // Several settings in one body, among them a TUN object without "enable"; the checks below
  // expect TUN to be off and its new stack to be kept.
  auto ok = send("PATCH", "/configs",
                 R"({"mode":"global","log-level":"warning","ipv6":true,"allow-lan":true,"tun":{"stack":"system"}})");
  EXPECT_EQ(ok.status, 204) << ok.body;
  auto after = json::parse(get("/configs").body);
  EXPECT_EQ(after["mode"], "global");
  EXPECT_EQ(after["log-level"], "warning");
  EXPECT_EQ(after["ipv6"], true);
  EXPECT_EQ(after["allow-lan"], true);
  EXPECT_EQ(after["tun"]["enable"], false);
  EXPECT_EQ(after["tun"]["stack"], constant::String(constant::TUNStack::System));
  // Without "tun" the last TUN settings stay.
  EXPECT_EQ(send("PATCH", "/configs", R"({"mode":"rule","log-level":"info","allow-lan":false})").status, 204);
  after = json::parse(get("/configs").body);
  EXPECT_EQ(after["tun"]["stack"], constant::String(constant::TUNStack::System));
  EXPECT_EQ(after["mode"], "rule");
}

TEST_F(Controller, ConfigsWriteEveryTunKey) {
  // With the defaults only the leading keys and "file-descriptor" are written, in order.
  applyYaml(kConfig);
  // ordered_json keeps the keys as they were written. The plain json type sorts them, and the
  // order checked here would be lost.
  auto tun = nlohmann::ordered_json::parse(get("/configs").body)["tun"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : tun.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enable", "device", "stack", "dns-hijack", "auto-route",
                                            "auto-detect-interface", "file-descriptor"}));
  EXPECT_EQ(tun["file-descriptor"], 0);
  // Every key the patch object takes comes back under its name, in the record's order.
  const nlohmann::ordered_json set = nlohmann::ordered_json::parse(R"({
    "device": "utun9", "stack": "mixed", "dns-hijack": ["any:53"], "auto-route": true,
    "auto-detect-interface": true, "mtu": 1400, "gso": true, "gso-max-size": 32768,
    "inet6-address": ["fdfe:dcba:9876::1/126"], "iproute2-table-index": 2100,
    "iproute2-rule-index": 9100, "auto-redirect": true, "auto-redirect-input-mark": 11,
    "auto-redirect-output-mark": 12, "auto-redirect-iproute2-fallback-rule-index": 33000,
    "loopback-address": ["10.7.0.1"], "strict-route": true, "route-address": ["10.1.0.0/16"],
    "route-address-set": ["set-a"], "route-exclude-address": ["10.2.0.0/16"],
    "route-exclude-address-set": ["set-b"], "include-interface": ["eth9"], "exclude-interface": ["eth8"],
    "include-uid": [1000], "include-uid-range": ["1000:1010"], "exclude-uid": [1001],
    "exclude-uid-range": ["2000:2010"], "include-android-user": [0], "include-package": ["a.b"],
    "exclude-package": ["c.d"], "include-mac-address": ["00:11:22:33:44:55"],
    "exclude-mac-address": ["66:77:88:99:aa:bb"], "endpoint-independent-nat": true, "udp-timeout": 120,
    "file-descriptor": 0, "inet4-route-address": ["10.3.0.0/16"], "inet6-route-address": ["fd00:3::/48"],
    "inet4-route-exclude-address": ["10.4.0.0/16"], "inet6-route-exclude-address": ["fd00:4::/48"],
    "recvmsgx": true, "sendmsgx": true})");
  auto r = send("PATCH", "/configs", nlohmann::ordered_json{{"tun", set}}.dump());
  ASSERT_EQ(r.status, 204) << r.body;
  tun = nlohmann::ordered_json::parse(get("/configs").body)["tun"];
  EXPECT_EQ(tun["enable"], false);  // "enable" omitted means off
  std::vector<std::string> order;
  // "enable" is skipped because the request does not contain it, while the reply always begins
  // with it.
  for (const auto& [k, v] : tun.items())
    if (k != "enable") order.push_back(k);
  std::vector<std::string> want;
  for (const auto& [k, v] : set.items()) want.push_back(k);
  EXPECT_EQ(order, want);
  for (const auto& [k, v] : set.items()) {
    // The stack is compared apart, because the reply writes it in the spelling of constant::String
    // and not as it was sent.
    if (k == "stack") continue;
    EXPECT_EQ(tun[k], v) << k;
  }
  EXPECT_EQ(tun["stack"], constant::String(constant::TUNStack::Mixed));
  // Clears the many TUN settings again, so that the next reader of /configs finds the defaults.
  applyYaml(kConfig);
}

TEST_F(Controller, RuleProviderRecords) {
  const fs::path file = home_ / "rules-file.yaml";
  { std::ofstream(file) << "payload:\n  - example.org\n  - example.net\n"; }
  // The profile goes in as an argument, so fmt leaves its single braces alone, while the text
  // written here has to double them.
  applyYaml(fmt::format(R"(rule-providers:
  inline-set: {{type: inline, behavior: domain, payload: [a.example, b.example]}}
  empty-inline: {{type: inline, behavior: classical, payload: []}}
  file-set: {{type: file, behavior: domain, format: yaml, path: {}}}
{})",
                        file.string(), kConfig));
  auto providers = nlohmann::ordered_json::parse(get("/providers/rules").body)["providers"];
  ASSERT_EQ(providers.size(), 3u) << providers.dump();
  // The expected keys are listed in the order of the reply. "payload" appears only for an inline
  // set that has entries; the empty one and the file leave it out.
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* format;
    const char* vehicle;
    int count;
  } cases[] = {
      {"inline-set",
       {"behavior", "format", "name", "ruleCount", "type", "vehicleType", "updatedAt", "payload"},
       "",
       "Inline",
       2},
      {"empty-inline", {"behavior", "format", "name", "ruleCount", "type", "vehicleType", "updatedAt"}, "", "Inline", 0},
      {"file-set", {"behavior", "format", "name", "ruleCount", "type", "vehicleType", "updatedAt"}, "YamlRule", "File", 2},
  };
  for (const auto& c : cases) {
    const auto& p = providers[c.name];
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(p["format"], c.format) << c.name;
    EXPECT_EQ(p["vehicleType"], c.vehicle) << c.name;
    EXPECT_EQ(p["ruleCount"], c.count) << c.name;
    EXPECT_EQ(p["type"], "Rule") << c.name;
    // An RFC 3339 time of this year, not the zero time.
    const std::string at = p["updatedAt"];
    // The shape "YYYY-MM-DDThh:mm:ssZ" has 20 characters, with a dash at index 4 and a T at index
    // 10. A time that was never set would begin with the year 0001.
    EXPECT_TRUE(at.size() >= 20 && at[4] == '-' && at[10] == 'T' && !at.starts_with("0001")) << c.name << ": " << at;
  }
  // The inline entries come back in the order of the profile.
  EXPECT_EQ(providers["inline-set"]["payload"], (json{"a.example", "b.example"}));
  applyYaml(kConfig);
}

// ---- rules, storage, caches ----

TEST_F(Controller, RulesListAndDisable) {
  auto rules = json::parse(get("/rules").body)["rules"];
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["index"], 0);
  EXPECT_EQ(rules[0]["type"], "Domain");
  EXPECT_EQ(rules[0]["payload"], "example.com");
  EXPECT_EQ(rules[0]["proxy"], "sel");
  // -1 stands for a rule that has no count of its own, as this single domain rule.
  EXPECT_EQ(rules[0]["size"], -1);
  ASSERT_TRUE(rules[0].contains("extra"));
  EXPECT_EQ(rules[0]["extra"]["disabled"], false);
  // Indexes outside the list are accepted and have no effect, while a key or value of the wrong
  // type refuses the body. The last row alone disables something, and the loop below it checks for
  // exactly that.
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"negative and past the end", R"({"-1":true,"99":true})", 204},
      {"not a number", R"({"x":true})", 400},
      {"not a bool", R"({"0":"yes"})", 400},
      {"disable the first", R"({"0":true})", 204},
  };
  for (const auto& c : cases) EXPECT_EQ(send("PATCH", "/rules/disable", c.body).status, c.status) << c.name;
  rules = json::parse(get("/rules").body)["rules"];
  EXPECT_EQ(rules[0]["extra"]["disabled"], true);
  EXPECT_EQ(rules[1]["extra"]["disabled"], false);
  // Enables the rule again; the flag belongs to the running engine and would otherwise stay set
  // for later tests.
  EXPECT_EQ(send("PATCH", "/rules/disable", R"({"0":false})").status, 204);
  EXPECT_EQ(json::parse(get("/rules").body)["rules"][0]["extra"]["disabled"], false);
}

TEST_F(Controller, StorageLimitsAndRoundTrip) {
  // A key that was never written reads as the JSON value null with its body intact, so a dashboard
  // can parse it like any other.
  EXPECT_EQ(get("/storage/never").body, "null");
  // A run of x is no JSON. With one more character it breaks both rules at once, and the expected
  // 400 shows that validity is judged first.
  const std::string big(1 << 20, 'x');
  const std::string validOver = "\"" + std::string((1 << 20) - 1, 'a') + "\"";  // 1,048,577 bytes
  const std::string validAt = "\"" + std::string((1 << 20) - 2, 'a') + "\"";    // exactly 1 MiB
  // The small document comes last, so it is what the key holds after the loop, in place of the
  // large one stored before it.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"not JSON, over the limit", big + "x", 400, errorBody("Body invalid")},
      {"valid JSON over 1 MiB", validOver, 413, errorBody("payload exceeds 1MB limit")},
      {"valid JSON at 1 MiB", validAt, 204, ""},
      {"small document", R"({"theme":"dark"})", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = send("PUT", "/storage/k1", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  auto back = get("/storage/k1");
  EXPECT_EQ(back.body, R"({"theme":"dark"})");
  EXPECT_EQ(back.Header("content-type"), "application/json");
  // The blank is escaped in the path, and the same escaped path finds the value again.
  EXPECT_EQ(send("PUT", "/storage/with%20blank", "[1]").status, 204);
  EXPECT_EQ(get("/storage/with%20blank").body, "[1]");
  EXPECT_EQ(send("DELETE", "/storage/k1", "").status, 204);
  EXPECT_EQ(get("/storage/k1").body, "null");
}

// A resolver that answers every A question with 192.0.2.1.
class FixedResolver final : public component::resolver::Resolver, public component::resolver::Service {
public:
  void ClearCache() override { ++cleared; }
  // Used by /dns/query, which asks the default resolver, while ServeMsg below is used by DNS over
  // HTTPS through the default service. Both give the same answer, so one object can stand behind
  // either route.
  Task<Result<component::resolver::MsgPtr>> ExchangeContext(Context, component::resolver::MsgPtr m) override {
    co_return answer(*m);
  }
  Task<Result<component::resolver::MsgPtr>> ServeMsg(Context, component::resolver::MsgPtr m) override {
    co_return answer(*m);
  }
  bool Invalid() const override { return true; }
  Task<Result<component::resolver::IpList>> LookupIP(Context, std::string) override { co_return component::resolver::IpList{}; }
  Task<Result<component::resolver::IpList>> LookupIPv4(Context, std::string) override { co_return component::resolver::IpList{}; }
  Task<Result<component::resolver::IpList>> LookupIPv6(Context, std::string) override { co_return component::resolver::IpList{}; }
  void ResetConnection() override {}
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return std::vector<uint8_t>{}; }
  std::atomic<int> cleared{0};

private:
  // Other question types get a successful reply without records, which the tests use as the "no
  // answer" case.
  static Result<component::resolver::MsgPtr> answer(const dns::Msg& q) {
    auto r = std::make_shared<dns::Msg>();
    r->SetReply(q);
    // Set by hand so that the "RA" field of the JSON reply has something to show.
    r->hdr.recursion_available = true;
    if (!q.question.empty() && q.question[0].qtype == dns::type::A)
      r->answer.push_back(dns::NewA(q.question[0].name, 60, *IpAddr::Parse("192.0.2.1")));
    return r;
  }
};

// The encoder that matches the server's unpadded decoder. The byte FF gives "_w": the top 6 bits
// are 63, and the 2 left over become 48 after four zero bits are added.
std::string base64url(const std::vector<uint8_t>& b) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (auto c : b) {
    // Old bits run out at the top of acc; that does no harm, as only the lowest bits, counted in
    // bits, are still to be written.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlpha[(acc >> bits) & 63];
    }
  }
  // Fills the last group with zero bits and adds no "=", because the server's decoder refuses both
  // padding and non-zero left-over bits.
  if (bits > 0) out += kAlpha[(acc << (6 - bits)) & 63];
  return out;
}

TEST_F(Controller, DnsQueryAndDnsOverHttps) {
  // Starts without a resolver, to see both routes refuse in their own way: /dns/query with a JSON
  // error, DNS over HTTPS with plain text.
  component::resolver::SetDefaultResolver(nullptr);
  EXPECT_EQ(get("/dns/query?name=example.com").body, errorBody("DNS section is disabled"));
  Config cfg;
  cfg.Secret = kSecret;
  cfg.DohServer = "/dns-query";
  start(cfg);
  auto off = curl(tcp_, "/dns-query?dns=AAAA");
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(off.body, "DNS section is disabled");

  auto fixed = std::make_shared<FixedResolver>();
  // Two globals are needed: the resolver answers /dns/query and lets DNS over HTTPS pass its first
  // check, and the service then answers the latter.
  component::resolver::SetDefaultResolver(fixed);
  component::resolver::SetDefaultService(fixed);
  auto q = get("/dns/query?name=example.com");
  EXPECT_EQ(q.status, 200);
  auto j = json::parse(q.body);
  EXPECT_EQ(j["Status"], 0);
  // The question comes back as a full name with its trailing dot, although the request left the
  // dot out.
  EXPECT_EQ(j["Question"][0]["Name"], "example.com.");
  EXPECT_EQ(j["Question"][0]["Qtype"], 1);
  EXPECT_EQ(j["RD"], true);
  EXPECT_EQ(j["RA"], true);
  EXPECT_EQ(j["Answer"][0]["data"], "192.0.2.1");
  EXPECT_EQ(j["Answer"][0]["TTL"], 60);
  EXPECT_FALSE(j.contains("Authority"));
  // Type names are compared exactly, so the lower-case spelling is an error.
  EXPECT_EQ(get("/dns/query?name=example.com&type=aaaa").body, errorBody("invalid query type"));
  EXPECT_EQ(get("/dns/query?name=example.com&type=AAAA").status, 200);
  EXPECT_EQ(send("POST", "/cache/dns/flush", "").status, 204);
  EXPECT_EQ(send("POST", "/cache/fakeip/flush", "").status, 204);

  dns::Msg query;
  query.SetQuestion("doh.example", dns::type::A);
  // An id that is easy to recognise; the reply has to carry it back.
  query.hdr.id = 0x4242;
  auto wire = dns::Pack(query);
  ASSERT_TRUE(wire);
  const std::string wireText(wire->begin(), wire->end());
  const fs::path bodyFile = home_ / "query.bin";
  { std::ofstream(bodyFile, std::ios::binary) << wireText; }
  // Views the body of the reply it is given, without a copy, and unpacks it while that reply is
  // still alive.
  auto decode = [](const Reply& r) { return dns::Unpack(std::span(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size())); };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string text;  // plain-text error, or "" for a DNS reply
  } cases[] = {
      {"GET", {}, "/dns-query?dns=" + base64url(*wire), 200, ""},
      {"POST", {"-H", "Content-Type: application/dns-message", "--data-binary", "@" + bodyFile.string()},
       "/dns-query", 200, ""},
      {"POST with parameters in the type",
       {"-H", "Content-Type: application/dns-message; charset=x", "--data-binary", "@" + bodyFile.string()},
       "/dns-query", 500, "invalid content-type"},
      {"PUT", {"-X", "PUT", "--data-binary", "x"}, "/dns-query", 405, "method not allowed"},
      {"below the mount", {}, "/dns-query/sub?dns=" + base64url(*wire), 200, ""},
  };
  // The mount covers what lies below its path, so "/dns-query/sub" answers as well.
  for (const auto& c : cases) {
    auto r = curl(tcp_, c.path, c.args);  // no secret needed
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.text.empty()) {
      EXPECT_EQ(r.Header("content-type"), "application/dns-message") << c.name;
      auto m = decode(r);
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->hdr.id, 0x4242) << c.name;
      ASSERT_EQ(m->answer.size(), 1u) << c.name;
      EXPECT_EQ(dns::AddressOf(m->answer[0]).String(), "192.0.2.1") << c.name;
    } else {
      EXPECT_EQ(r.body, c.text) << c.name;
    }
  }
  // A DoH path without a leading "/" mounts nothing.
  cfg.DohServer = "dns-query";
  start(cfg);
  EXPECT_EQ(curl(tcp_, "/dns-query?dns=" + base64url(*wire)).status, 404);
  // The globals are cleared, so later tests do not find this fixed answer.
  component::resolver::SetDefaultResolver(nullptr);
  component::resolver::SetDefaultService(nullptr);
}

// ---- connections and streams ----

// kdig speaks DNS over HTTPS (HTTP/2 over TLS, checking the controller's certificate) without
// the secret; its answers agree with /dns/query's.
TEST_F(Controller, DnsOverHttpsWithKdig) {
  // kdig is an optional tool: without it the test is skipped and not failed.
  if (std::system("command -v kdig >/dev/null 2>&1") != 0) GTEST_SKIP() << "kdig missing";
  namespace tt = component::tls::tlstest;
  auto pki = tt::MakePki();
  tt::TempDir dir;
  const std::string root = dir.Write("root.pem", pki.root.cert_pem);
  auto fixed = std::make_shared<FixedResolver>();
  component::resolver::SetDefaultResolver(fixed);
  component::resolver::SetDefaultService(fixed);
  Config cfg;
  cfg.Secret = kSecret;
  cfg.TLSAddr = "127.0.0.1:0";
  // The client is given only the root, so the server has to send the intermediate together with
  // its own certificate for the chain to be complete.
  cfg.Certificate = pki.leaf.cert_pem + pki.intermediate.cert_pem;
  cfg.PrivateKey = pki.leaf.key_pem;
  cfg.DohServer = "/dns-query";
  start(cfg);
  ASSERT_FALSE(TLSAddress().empty());
  const std::string port = TLSAddress().substr(TLSAddress().rfind(':') + 1);
  struct Case {
    const char* name;
    std::string args;
    std::string qname, qtype;
    std::vector<std::string> addresses;
  } cases[] = {
      {"POST", "+https=/dns-query", "example.com", "A", {"192.0.2.1"}},
      {"GET", "+https=/dns-query +https-get", "kdig.example", "A", {"192.0.2.1"}},
      {"below the mount", "+https=/dns-query/any", "example.com", "A", {"192.0.2.1"}},
      {"no answer", "+https=/dns-query", "example.com", "AAAA", {}},
  };
  for (const auto& c : cases) {
    const std::string out =
        run(fmt::format("timeout 15 kdig @127.0.0.1 -p {} +tls-ca={} +tls-hostname=localhost {} +json +timeout=5 {} {} "
                        "2>&1",
                        port, shellQuote(root), c.args, c.qname, c.qtype));
    // With its last argument false, parse returns a discarded value for bad input and does not
    // throw, so the tool's own message can be shown.
    auto j = json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.name << ": " << out;
    EXPECT_EQ(j["RCODE"], 0) << c.name << ": " << out;
    EXPECT_EQ(j["QNAME"], c.qname + ".") << c.name << ": " << out;
    std::vector<std::string> got;
    // value() with a default covers a reply without an answer section, which is the AAAA row.
    for (const auto& rr : j.value("answerRRs", json::array())) got.push_back(rr.value("rdataA", ""));
    EXPECT_EQ(got, c.addresses) << c.name << ": " << out;
    // The same question through /dns/query over the same TLS server.
    Slot tls{"tls", {"--cacert", root}, "https://localhost:" + port};
    auto q = curl(tls, fmt::format("/dns/query?name={}&type={}", c.qname, c.qtype), {"-H", kAuth});
    ASSERT_EQ(q.status, 200) << c.name << ": " << q.body;
    auto jq = json::parse(q.body);
    std::vector<std::string> viaJson;
    for (const auto& rr : jq.value("Answer", json::array())) viaJson.push_back(rr["data"]);
    // The two routes reach the resolver by different ways, so equal addresses show that they
    // agree.
    EXPECT_EQ(viaJson, got) << c.name;
  }
  // A path outside the mount is no DoH endpoint: kdig gets no answer.
  const std::string wrong = run(fmt::format(
      "timeout 15 kdig @127.0.0.1 -p {} +tls-ca={} +tls-hostname=localhost +https=/dns +timeout=2 +retry=0 example.com "
      ">/dev/null 2>&1; echo $?",
      port, shellQuote(root)));
  // The command ends by printing kdig's exit status, so "0" alone would mean that it got an
  // answer.
  EXPECT_NE(wrong, "0\n");
  component::resolver::SetDefaultResolver(nullptr);
  component::resolver::SetDefaultService(nullptr);
}

// dig (bind9) asks the same endpoint over HTTPS, by POST and by GET, and checks the
// controller's certificate; a path outside the mount gets no answer.
TEST_F(Controller, DnsOverHttpsWithDig) {
  if (std::system("command -v dig >/dev/null 2>&1") != 0) GTEST_SKIP() << "dig missing";
  namespace tt = component::tls::tlstest;
  auto pki = tt::MakePki();
  tt::TempDir dir;
  const std::string root = dir.Write("root.pem", pki.root.cert_pem);
  auto fixed = std::make_shared<FixedResolver>();
  component::resolver::SetDefaultResolver(fixed);
  component::resolver::SetDefaultService(fixed);
  Config cfg;
  cfg.Secret = kSecret;
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Certificate = pki.leaf.cert_pem + pki.intermediate.cert_pem;
  cfg.PrivateKey = pki.leaf.key_pem;
  cfg.DohServer = "/dns-query";
  start(cfg);
  ASSERT_FALSE(TLSAddress().empty());
  const std::string port = TLSAddress().substr(TLSAddress().rfind(':') + 1);
  // One try and a bounded wait keep a failing case short; errors are read together with the output
  // so that a failed check can show them.
  auto dig = [&](const std::string& args) {
    return run(fmt::format("timeout 20 dig @127.0.0.1 -p {} +tls-ca={} +tls-hostname=localhost {} +tries=1 +time=5 2>&1",
                           port, shellQuote(root), args));
  };
  EXPECT_EQ(dig("+https=/dns-query +short example.com A"), "192.0.2.1\n");
  EXPECT_EQ(dig("+https-get=/dns-query +short dig.example A"), "192.0.2.1\n");
  const std::string empty = dig("+https=/dns-query example.com AAAA");
  // Success with no records, as opposed to an error: the name is known, but there is nothing of
  // this type.
  EXPECT_NE(empty.find("status: NOERROR"), std::string::npos) << empty;
  EXPECT_NE(empty.find("ANSWER: 0"), std::string::npos) << empty;
  const std::string wrong = dig("+https=/dns example.com A");
  // Only the absence of the address is checked, because the wording of the error is dig's own.
  EXPECT_EQ(wrong.find("192.0.2.1"), std::string::npos) << wrong;
  component::resolver::SetDefaultResolver(nullptr);
  component::resolver::SetDefaultService(nullptr);
}

TEST_F(Controller, ConnectionsSnapshotAndClosing) {
  auto snap = get("/connections?interval=abc");  // ignored without an upgrade
  EXPECT_EQ(snap.status, 200);
  auto j = json::parse(snap.body);
  EXPECT_TRUE(j.contains("connections"));
  EXPECT_TRUE(j.contains("uploadTotal"));
  // Closing an unknown connection is no error, since it may have ended by itself just before.
  EXPECT_EQ(send("DELETE", "/connections/no-such-id", "").status, 204);
  EXPECT_EQ(send("DELETE", "/connections", "").status, 204);
}

TEST_F(Controller, StreamRequestsRefusedBeforeUpgrade) {
  // All that a handshake needs except the version, so that rows can leave it out or send a wrong
  // one.
  const std::vector<std::string> ws{"-H", "Upgrade: websocket", "-H", "Connection: Upgrade", "-H",
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  // Adds the secret and the row's own headers to a fresh copy of the handshake.
  auto with = [&](std::vector<std::string> extra) {
    auto a = ws;
    a.insert(a.end(), {"-H", kAuth});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Two kinds of refusal: a bad parameter is answered with a JSON error before the handshake is
  // looked at, and a bad handshake with plain text that names the header. A version the server
  // does not speak gives 426, a missing one 400.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;
  } cases[] = {
      {"log level in capitals", "/logs?level=INFO", {"-H", kAuth}, 400, errorBody("Body invalid")},
      {"unknown log level", "/logs?level=verbose", with({"-H", "Sec-WebSocket-Version: 13"}), 400,
       errorBody("Body invalid")},
      {"zero interval", "/connections?interval=0", with({"-H", "Sec-WebSocket-Version: 13"}), 400,
       errorBody("Body invalid")},
      {"negative interval", "/connections?interval=-5", with({"-H", "Sec-WebSocket-Version: 13"}), 400,
       errorBody("Body invalid")},
      {"interval not a number", "/connections?interval=1s", with({"-H", "Sec-WebSocket-Version: 13"}), 400,
       errorBody("Body invalid")},
      {"version 8", "/traffic", with({"-H", "Sec-WebSocket-Version: 8"}), 426,
       "handshake error: bad Sec-WebSocket-Version header"},
      {"no version", "/traffic", with({}), 400, "handshake error: bad Sec-WebSocket-Version header"},
      {"short key", "/traffic",
       {"-H", kAuth, "-H", "Upgrade: websocket", "-H", "Connection: Upgrade", "-H", "Sec-WebSocket-Key: abc", "-H",
        "Sec-WebSocket-Version: 13"},
       400, "handshake error: bad Sec-WebSocket-Key header"},
      {"bad connection", "/memory",
       {"-H", kAuth, "-H", "Upgrade: websocket", "-H", "Connection: keep-alive", "-H",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H", "Sec-WebSocket-Version: 13"},
       400, "handshake error: bad Connection header"},
      {"HTTP/1.0", "/memory", with({"--http1.0", "-H", "Sec-WebSocket-Version: 13"}), 505,
       "handshake error: bad HTTP protocol version"},
  };
  for (const auto& c : cases) {
    auto r = curl(tcp_, c.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // A 426 has to name the version that would be accepted, so that the client can try again with
    // it.
    if (c.status == 426) {
      EXPECT_EQ(r.Header("sec-websocket-version"), "13");
    }
    if (c.body.starts_with("handshake")) {
      // The length is checked as well: the refusal is a complete HTTP reply, after which no stream
      // begins.
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size())) << c.name;
    }
  }
}

TEST_F(Controller, PlainHttpStreamsCarryJsonLines) {
  // "Upgrade" in another case is no WebSocket request: the plain stream answers.
  auto r = curl(tcp_, "/traffic",
                {"-H", kAuth, "-H", "Upgrade: WebSocket", "--max-time", "2.5", "--raw"});
  // The stream has no end of its own. curl stops at its 2.5 seconds, and what arrived until then
  // is examined.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
  // First chunk: "<hex size>\r\n{...}\n\r\n".
  auto crlf = r.body.find("\r\n");
  ASSERT_NE(crlf, std::string::npos) << r.body;
  // "--raw" keeps curl from removing the chunk framing, so the size line in hexadecimal can be
  // read here and used to cut out the first record.
  const size_t size = std::stoul(r.body.substr(0, crlf), nullptr, 16);
  const std::string record = r.body.substr(crlf + 2, size);
  ASSERT_TRUE(record.ends_with("\n")) << record;
  auto j = json::parse(record);
  for (const char* k : {"up", "down", "upTotal", "downTotal"}) EXPECT_TRUE(j.contains(k)) << k;
}

// The build passes the source folder in, so the script is found whatever directory the tests run
// from.
std::string pythonClient() { return std::string(LUNVO_ROUTE_SOURCE_DIR) + "/ws_client.py"; }

// Runs the client until it has count messages or its time is over. Each line it prints is one JSON
// object, with the time of arrival in "t" and the text in "msg".
std::vector<json> streamMessages(const std::string& url, int count, double timeout = 10) {
  auto out = run(fmt::format("timeout 20 /usr/bin/python3 {} stream {} {} {} 2>&1", shellQuote(pythonClient()),
                             shellQuote(url), count, timeout));
  std::vector<json> msgs;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    // Anything else is an error text of the client, which arrives here because its error output is
    // merged. The whole output is reported.
    if (j.is_discarded()) {
      ADD_FAILURE() << "client: " << out;
      break;
      continue;
    }
    msgs.push_back(j);
  }
  return msgs;
}

TEST_F(Controller, WebSocketStreamsWithThePythonClient) {
  const std::string base = "ws://" + TCPAddress();
  auto traffic = streamMessages(base + "/traffic?token=s3cret", 1);
  ASSERT_EQ(traffic.size(), 1u);
  // A little under one second, to allow for the time between the server's start of the stream and
  // the client's.
  EXPECT_GE(traffic[0]["t"].get<double>(), 0.9);  // the first record comes after a second
  auto t = json::parse(traffic[0]["msg"].get<std::string>());
  for (const char* k : {"up", "down", "upTotal", "downTotal"}) EXPECT_TRUE(t.contains(k)) << k;
  EXPECT_TRUE(traffic[0]["msg"].get<std::string>().ends_with("\n"));

  auto memory = streamMessages(base + "/memory?token=s3cret", 2);
  ASSERT_EQ(memory.size(), 2u);
  // The first record is a zero by design, so that a chart can begin at once; the real reading
  // follows in the second.
  EXPECT_EQ(json::parse(memory[0]["msg"].get<std::string>())["inuse"], 0);
  EXPECT_GT(json::parse(memory[1]["msg"].get<std::string>())["inuse"].get<uint64_t>(), 0u);
  EXPECT_EQ(json::parse(memory[1]["msg"].get<std::string>())["oslimit"], 0);

  // The interval of 5 seconds is longer than the client's limit of 3, so a message can arrive in
  // time only if it was sent at the start.
  auto conns = streamMessages(base + "/connections?interval=5000&token=s3cret", 1, 3);
  ASSERT_EQ(conns.size(), 1u);  // the first snapshot at once, well before the interval
  EXPECT_TRUE(json::parse(conns[0]["msg"].get<std::string>()).contains("connections"));

  // Without the token, the handshake is refused with 401.
  auto refused = run(fmt::format("/usr/bin/python3 {} stream {} 1 3 2>&1", shellQuote(pythonClient()),
                                 shellQuote(base + "/traffic")));
  // The client reports the refused handshake as text, so the status is looked for in it.
  EXPECT_NE(refused.find("401"), std::string::npos) << refused;
}

// Runs the raw client in the background; lines come back through a file.
struct RawClient {
  fs::path out;
  std::thread th;
  RawClient(const std::string& hostport, const std::string& path, int count, fs::path file) : out(std::move(file)) {
    auto colon = hostport.rfind(':');
    std::string cmd = fmt::format("timeout 20 /usr/bin/python3 {} raw {} {} {} {} > {} 2>&1", shellQuote(pythonClient()),
                                  hostport.substr(0, colon), hostport.substr(colon + 1), shellQuote(path), count,
                                  shellQuote(out.string()));
    th = std::thread([cmd] { (void)std::system(cmd.c_str()); });
  }
  std::vector<std::string> Lines() {
    std::ifstream in(out);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
  }
  bool WaitReady() {
    return lunvo::common::base::testing::Eventually([&] {
      for (const auto& l : Lines())
        if (l == "ready") return true;
      return false;
    });
  }
  void Join() { th.join(); }
};

// The record {"type":"info","payload":"xxx..."}\n has exactly n bytes.
std::string payloadFor(size_t n) { return std::string(n - std::string(R"({"type":"info","payload":""})").size() - 1, 'x'); }

TEST_F(Controller, LogFramesUseEachLengthForm) {
  RawClient client(TCPAddress(), "/logs?level=info&token=s3cret", 3, home_ / "frames.txt");
  // The subscription exists before the handshake's reply: no wait is needed once it arrived.
  ASSERT_TRUE(client.WaitReady());
  // The text around the payload is 28 bytes and the line feed 1, so a record of 125 bytes has 96
  // times x. Together the three sizes need each way of writing a frame's length.
  for (size_t n : {125, 126, 65536}) log::Infoln("{}", payloadFor(n));
  client.Join();
  auto lines = client.Lines();
  // The handshake line and "ready" come first, then one line for each of the three frames.
  ASSERT_GE(lines.size(), 5u);
  auto head = json::parse(lines[0]);
  EXPECT_EQ(head["status"], "HTTP/1.1 101 Switching Protocols");
  EXPECT_NE(head["head"].get<std::string>().find("Sec-WebSocket-Accept: "), std::string::npos);
  // form is the length code in the frame's second byte: the length itself up to 125, then 126 for
  // two more bytes and 127 for eight.
  struct Want {
    int form;
    size_t len;
  } want[] = {{125, 125}, {126, 126}, {127, 65536}};
  for (size_t i = 0; i < 3; ++i) {
    // Skips the two lines before the frames.
    auto f = json::parse(lines[2 + i]);
    EXPECT_EQ(f["b0"], 0x81);
    EXPECT_EQ(f["masked"], false);
    EXPECT_EQ(f["form"], want[i].form);
    EXPECT_EQ(f["len"], want[i].len);
    EXPECT_EQ(json::parse(f["payload"].get<std::string>())["payload"], payloadFor(want[i].len));
  }
}

TEST_F(Controller, LogLevelsAndFormats) {
  struct Case {
    const char* name;
    std::string query;
    std::string expect;  // the record of the one event that passes
  } cases[] = {
      {"error level drops info and warning", "level=error", R"({"type":"error","payload":"E-mark"})"},
      {"silent only passes silent", "level=silent", R"({"type":"silent","payload":"S-mark"})"},
  };
  for (const auto& c : cases) {
    // A file per case: a later client must never find an earlier one's "ready".
    RawClient client(TCPAddress(), "/logs?" + c.query + "&token=s3cret", 1, home_ / (c.query + ".txt"));
    ASSERT_TRUE(client.WaitReady()) << c.name;
    // The lower levels are logged first. The client takes a single record, so if one of these got
    // through, it would be that record and the comparison would fail.
    log::Infoln("I-mark");
    log::Warnln("W-mark");
    if (c.query == "level=error") log::Errorln("E-mark");
    else log::Print(log::LogLevel::Silent, "S-mark");
    client.Join();
    auto lines = client.Lines();
    // Head, "ready" and one record.
    ASSERT_GE(lines.size(), 3u) << c.name;
    // The record as a whole, with its line feed, is one message.
    EXPECT_EQ(json::parse(lines[2])["payload"], c.expect + "\n") << c.name;
  }
  RawClient structured(TCPAddress(), "/logs?level=warning&format=structured&token=s3cret", 1, home_ / "s.txt");
  ASSERT_TRUE(structured.WaitReady());
  log::Warnln("careful & <b>");
  structured.Join();
  auto lines = structured.Lines();
  ASSERT_GE(lines.size(), 3u);
  // The HTML characters are escaped in the raw text and come back unchanged once it is parsed,
  // which the next lines check.
  const std::string payload = json::parse(lines[2])["payload"];
  EXPECT_NE(payload.find("\\u0026 \\u003cb\\u003e"), std::string::npos) << payload;
  auto rec = json::parse(payload);
  // The structured form has its own names: "warn" where the plain form says "warning", and
  // "message" in place of "payload".
  EXPECT_EQ(rec["level"], "warn");
  EXPECT_EQ(rec["message"], "careful & <b>");
  EXPECT_EQ(rec["fields"], json::array());
  // Eight characters, as a time of day written hh:mm:ss.
  EXPECT_EQ(rec["time"].get<std::string>().size(), 8u);
}

// A client that comes back with its saved session resumes it under a client-certificate policy
// too (OpenSSL ends such a resumption with a fatal alert when the verifying server has no
// session id context).
TEST_F(Controller, TlsResumesSessionsUnderClientCertificatePolicies) {
  namespace tt = component::tls::tlstest;
  auto client = tt::IssueSelfSigned("dashboard");
  tt::TempDir dir;
  const std::string cert = dir.Write("client.pem", client.cert_pem);
  const std::string key = dir.Write("client.key", client.key_pem);
  const std::string sess = dir.path() + "/session.pem", out = dir.path() + "/s_client.txt";
  for (const std::string mode : {"", "request", "require-any"}) {
    for (const std::string version : {"-tls1_2", "-tls1_3"}) {
      Config cfg;
      cfg.Secret = kSecret;
      cfg.TLSAddr = "127.0.0.1:0";
      cfg.ClientAuthType = mode;
      start(cfg);
      ASSERT_FALSE(TLSAddress().empty()) << mode;
      std::filesystem::remove(sess);
      // stdin stays open until what the run waits for is there (a TLS 1.3 ticket comes after
      // the handshake), within the run's own time-out.
      const auto client = [&](const std::string& waitFor, const std::string& rest) {
        return run(fmt::format("(for i in $(seq 100); do {} && break; sleep 0.1; done) | timeout 10 openssl s_client "
                               "-connect {} {} -cert {} -key {} {}",
                               waitFor, TLSAddress(), version, cert, key, rest));
      };
      client("[ -s " + sess + " ]", "-sess_out " + sess + " >/dev/null 2>&1");
      ASSERT_TRUE(std::filesystem::exists(sess)) << mode << " " << version << ": no session saved";
      std::filesystem::remove(out);
      client("grep -qE '^(Reused|New),' " + out, "-sess_in " + sess + " >" + out + " 2>&1");
      const std::string second = run("cat " + out);
      EXPECT_NE(second.find("Reused,"), std::string::npos) << mode << " " << version << ": not resumed\n" << second;
      EXPECT_EQ(second.find("alert"), std::string::npos) << mode << " " << version << "\n" << second;
    }
  }
}

TEST_F(Controller, TlsServesWithEachClientAuthMode) {
  namespace tt = component::tls::tlstest;
  auto pki = tt::MakePki();
  // A CA apart from the one that signed the server's certificate, so trust in one of them cannot
  // pass for trust in the other.
  auto clientCA = tt::IssueSelfSigned("client ca", true);
  tt::CertOptions co;
  co.common_name = "dashboard";
  co.issuer = &clientCA;
  auto trusted = tt::Issue(co);
  // Not signed by the client CA: a certificate that is present and valid in form, but not trusted.
  auto stranger = tt::IssueSelfSigned("stranger");
  tt::TempDir dir;
  const std::string root = dir.Write("root.pem", pki.root.cert_pem);
  const std::string goodCert = dir.Write("good.pem", trusted.cert_pem);
  const std::string goodKey = dir.Write("good.key", trusted.key_pem);
  const std::string badCert = dir.Write("bad.pem", stranger.cert_pem);
  const std::string badKey = dir.Write("bad.key", stranger.key_pem);
  struct Client {
    const char* name;
    std::vector<std::string> args;
  };
  const Client none{"no client certificate", {}};
  const Client good{"trusted client", {"--cert", goodCert, "--key", goodKey}};
  const Client bad{"untrusted client", {"--cert", badCert, "--key", badKey}};
  // The rows separate asking for a certificate from checking it: "require-any" turns away a client
  // without one and yet takes the stranger's, while "verify-if-given" does the opposite.
  struct Case {
    std::string mode;
    bool withCA;
    std::vector<std::pair<Client, bool>> clients;  // client, handshake succeeds
  } cases[] = {
      {"", false, {{none, true}, {bad, true}}},
      {"request", false, {{none, true}, {bad, true}}},
      {"require-any", false, {{none, false}, {bad, true}}},
      {"verify-if-given", true, {{none, true}, {good, true}, {bad, false}}},
      {"require-and-verify", true, {{none, false}, {good, true}, {bad, false}}},
      {"", true, {{none, false}, {good, true}}},  // a client CA alone requires and verifies
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Secret = kSecret;
    cfg.TLSAddr = "127.0.0.1:0";
    cfg.Certificate = pki.leaf.cert_pem + pki.intermediate.cert_pem;
    cfg.PrivateKey = pki.leaf.key_pem;
    cfg.ClientAuthType = c.mode;
    if (c.withCA) cfg.ClientAuthCert = clientCA.cert_pem;
    start(cfg);
    ASSERT_FALSE(TLSAddress().empty()) << c.mode;
    const std::string port = TLSAddress().substr(TLSAddress().rfind(':') + 1);
    Slot tls{"tls", {"--cacert", root}, "https://localhost:" + port};
    for (const auto& [client, ok] : c.clients) {
      // The client's certificate options are copied, so the list without the secret remains for
      // the second request.
      auto args = client.args;
      args.insert(args.end(), {"-H", kAuth});
      auto r = curl(tls, "/version", args);
      // A refused handshake gives curl no HTTP reply, so the status is 0.
      EXPECT_EQ(r.status, ok ? 200 : 0) << c.mode << ": " << client.name;
      // The same secret guards the TLS server.
      if (ok) {
        // A trusted certificate does not take the place of the secret: without the header it is
        // still 401.
        EXPECT_EQ(curl(tls, "/version", client.args).status, 401) << c.mode << ": " << client.name;
      }
    }
  }
  // ALPN: "h2" first, then "http/1.1".
  Config cfg;
  cfg.Secret = kSecret;
  cfg.TLSAddr = "127.0.0.1:0";
  start(cfg);  // both texts empty: a fresh self-signed pair
  // The client's order differs between the first two rows and the result does not, which shows
  // that the server's preference decides.
  struct Alpn {
    std::string offer, chosen;
  } alpns[] = {{"http/1.1,h2", "h2"}, {"h2,http/1.1", "h2"}, {"http/1.1", "http/1.1"}};
  for (const auto& a : alpns) {
    // A loaded machine can let s_client's 5 s run out before the handshake: ask again, bounded.
    std::string out;
    for (int attempt = 0; attempt < 3 && out.find("ALPN protocol") == std::string::npos; ++attempt) {
      out = run(fmt::format(
          "echo | timeout 10 openssl s_client -connect {} -alpn {} 2>/dev/null | grep -i 'ALPN protocol'",
          TLSAddress(), a.offer));
    }
    // grep leaves only the line with the protocol, so an empty output means that no handshake was
    // completed.
    EXPECT_NE(out.find("ALPN protocol: " + a.chosen), std::string::npos) << a.offer << ": " << out;
  }
  // HTTP/2 carries the same routes, authentication, error bodies and plain streams.
  Slot h2{"h2", {"-k", "--http2"}, "https://" + TLSAddress()};
  // The bodies match those over HTTP/1.1 byte for byte, so clients need not care which version was
  // negotiated.
  struct H2Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;
  } h2cases[] = {
      {"version", "/version", {"-H", kAuth}, 200, "{\"ulvi\":true,\"version\":\"1.10.0\"}\n"},
      {"no secret", "/version", {}, 401, errorBody("Unauthorized")},
      {"not found", "/proxies/nope", {"-H", kAuth}, 404, errorBody("Resource not found")},
      {"body", "/rules/disable", {"-H", kAuth, "-X", "PATCH", "--data-binary", "{\"x\":1}"}, 400,
       errorBody("Body invalid")},
  };
  for (const auto& c : h2cases) {
    auto r = curl(h2, c.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // Asks curl which version it really used, because with "--http2" it would quietly fall back to
  // 1.1. The doubled braces become the single ones of curl's variable.
  EXPECT_EQ(run(fmt::format("curl -s -k --http2 -o /dev/null -w '%{{http_version}}' -H {} https://{}/version",
                            shellQuote(kAuth), TLSAddress())),
            "2");
  auto stream = curl(h2, "/memory", {"-H", kAuth, "--max-time", "3.5"});
  EXPECT_EQ(stream.status, 200);
  // Only the first line is compared; how many records follow before curl stops depends on timing.
  EXPECT_EQ(stream.body.substr(0, stream.body.find('\n') + 1), "{\"inuse\":0,\"oslimit\":0}\n");
  if (!std::system("command -v nghttp >/dev/null 2>&1")) {
    const std::string out =
        run(fmt::format("timeout 5 nghttp -H {} https://{}/ 2>/dev/null", shellQuote("authorization: Bearer s3cret"),
                        TLSAddress()));
    EXPECT_EQ(out, "{\"hello\":\"orvane\"}\n");
  }
  // An ECH key that cannot be loaded leaves the kind without a server; the other kinds still run.
  cfg.EchKey = "-----BEGIN ECH KEYS-----\nAA==\n-----END ECH KEYS-----\n";
  start(cfg);
  EXPECT_TRUE(TLSAddress().empty());
  // The TCP server is made by the same call, and the failed TLS server must not take it down.
  EXPECT_EQ(curl(tcp_, "/", {"-H", kAuth}).status, 200);
  // A broken certificate leaves the kind without a server.
  cfg.EchKey.clear();
  cfg.Certificate = "not a certificate";
  cfg.PrivateKey = "nor a key";
  start(cfg);
  EXPECT_TRUE(TLSAddress().empty());
}

// The python client's lines for one WebSocket over HTTP/2 exchange.
std::vector<json> h2WebSocket(const std::string& addr, const std::string& path, int frames,
                              std::vector<std::string> headers = {}) {
  // The script's arguments are the host, the port, the path, the number of frames and then any
  // headers, each quoted for the shell.
  const auto colon = addr.rfind(':');
  std::string cmd = fmt::format("timeout 20 /usr/bin/python3 {} h2 {} {} {} {}", shellQuote(pythonClient()),
                                addr.substr(0, colon), addr.substr(colon + 1), shellQuote(path), frames);
  for (const auto& h : headers) cmd += " " + shellQuote(h);
  std::vector<json> lines;
  std::istringstream in(run(cmd + " 2>&1"));
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    // A line that is not JSON is an error text of the script: it marks the test as failed and is
    // left out of the result.
    EXPECT_FALSE(j.is_discarded()) << line;
    if (!j.is_discarded()) lines.push_back(j);
  }
  return lines;
}

TEST_F(Controller, WebSocketStreamsOverHttp2) {
  Config cfg;
  cfg.Secret = kSecret;
  cfg.TLSAddr = "127.0.0.1:0";
  start(cfg);
  ASSERT_FALSE(TLSAddress().empty());
  const std::string auth = "authorization:Bearer s3cret";
  // The server announces extended CONNECT; the snapshot arrives at once as a text frame.
  auto conns = h2WebSocket(TLSAddress(), "/connections?interval=5000", 1, {auth});
  // Three lines: the server's settings, the reply's status and one frame. ASSERT guards the
  // indexing below.
  ASSERT_EQ(conns.size(), 3u) << json(conns).dump();
  EXPECT_EQ(conns[0]["enable_connect_protocol"], 1);
  EXPECT_EQ(conns[1]["status"], 200);
  EXPECT_EQ(conns[2]["b0"], 0x81);
  EXPECT_EQ(conns[2]["masked"], false);
  auto snapshot = json::parse(conns[2]["payload"].get<std::string>());
  EXPECT_TRUE(snapshot.contains("connections") && snapshot.contains("downloadTotal")) << snapshot.dump();
  // The token query parameter counts for an extended CONNECT as for an upgrade.
  auto memory = h2WebSocket(TLSAddress(), "/memory?token=s3cret", 2);
  // The settings, the status and two frames; for /memory the first frame is the zero record.
  ASSERT_EQ(memory.size(), 4u) << json(memory).dump();
  EXPECT_EQ(memory[2]["payload"], "{\"inuse\":0,\"oslimit\":0}\n");
  EXPECT_GT(json::parse(memory[3]["payload"].get<std::string>())["inuse"].get<uint64_t>(), 0u);
  // Refusals answer like their HTTP/1.1 forms, before any stream starts.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"no secret", "/traffic", {}, 401, errorBody("Unauthorized")},
      {"wrong token", "/traffic?token=nope", {auth}, 401, errorBody("Unauthorized")},
      {"old version", "/traffic", {auth, "sec-websocket-version:8"}, 426,
       "handshake error: bad Sec-WebSocket-Version header"},
      {"no version", "/traffic", {auth, "sec-websocket-version:"}, 400,
       "handshake error: bad Sec-WebSocket-Version header"},
      {"bad level", "/logs?level=loud", {auth}, 400, errorBody("Body invalid")},
      {"bad interval", "/connections?interval=0", {auth}, 400, errorBody("Body invalid")},
      {"unknown path", "/nowhere", {auth}, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto lines = h2WebSocket(TLSAddress(), c.path, 1, c.headers);
    // The settings, the status and the body; no frames, since no stream was opened.
    ASSERT_EQ(lines.size(), 3u) << c.name << ": " << json(lines).dump();
    EXPECT_EQ(lines[1]["status"], c.status) << c.name;
    EXPECT_EQ(lines[2]["body"], c.body) << c.name;
  }
  // Another protocol is no WebSocket: the route knows only GET.
  auto other = h2WebSocket(TLSAddress(), "/traffic", 1, {auth, ":protocol:other"});
  ASSERT_GE(other.size(), 2u) << json(other).dump();
  // 405 rather than 404: the path is known, but a CONNECT for another protocol is not turned into
  // a GET.
  EXPECT_EQ(other[1]["status"], 405);
}

TEST_F(Controller, FailedUIDownloadKeepsTheFolder) {
  const fs::path ui = home_ / "ui-keep";
  fs::create_directories(ui);
  { std::ofstream(ui / "index.html") << "old"; }
  // The download address is port 1 on loopback, where nothing is expected to answer, so the update
  // fails without leaving the machine.
  applyYaml(fmt::format("external-ui: {}\nexternal-ui-url: http://127.0.0.1:1/ui.zip\n{}", ui.string(), kConfig));
  auto r = send("POST", "/upgrade/ui", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(json::parse(r.body)["message"].get<std::string>().empty());
  std::ifstream in(ui / "index.html");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The old page has to survive: a folder that was emptied before the download would leave the
  // user with no dashboard.
  EXPECT_EQ(kept, "old");
  // Without the secret nothing is attempted.
  EXPECT_EQ(curl(tcp_, "/upgrade/ui", {"-X", "POST"}).status, 401);
  applyYaml(kConfig);
}

TEST_F(Controller, EngineApplyStartsTheController) {
  // The process installs the controller into the engine's controller step.
  Install(engine_);
  // Goes through the engine's own options and not through start(), because the step from the
  // engine to the servers is what is tested.
  ControllerOptions o;
  o.Addr = "127.0.0.1:0";
  o.Secret = "other";
  o.AllowOrigins = {"*"};
  engine_->ReCreateController(o);
  // The engine opened a new port, which the fixture's tcp_ does not know.
  Slot s{"tcp", {}, "http://" + TCPAddress()};
  EXPECT_EQ(curl(s, "/", {"-H", "Authorization: Bearer other"}).status, 200);
  // The former secret no longer opens anything once the engine has set its own.
  EXPECT_EQ(curl(s, "/", {"-H", kAuth}).status, 401);
  // Takes the controller out of the engine's step again, so that applying a profile in a later
  // test does not replace the servers under it.
  SetControllerStarter(nullptr);
}

// ---- requests curl cannot shape: a plain blocking socket ----

// A connection to the controller at a "host:port" address; every read waits at most the
// given time.
class PlainClient {
public:
  explicit PlainClient(const std::string& address, int waitMs = 3000) {
    // A text that is no address leaves the descriptor at -1, which tests check through fd() before
    // they go on.
    auto ap = AddrPort::Parse(address);
    if (!ap) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ap->Port());
    std::memcpy(&sa.sin_addr, ap->Addr().As4().data(), 4);
    // The limit is split into seconds and microseconds: 3000 ms is 3 and 0, and 1500 ms would be 1
    // and 500,000.
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PlainClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // MSG_NOSIGNAL, because the server may already have closed the connection, and the signal for
  // that would end the test process.
  void Send(std::string_view data) const { (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // What arrives until the text `until` has arrived (empty: until the peer closes) or a read
  // waits too long; closed tells whether the peer closed.
  std::string Read(std::string_view until = {}) {
    std::string got;
    char buf[4096];
    for (;;) {
      // Tested before each read, so that no read waits once the text is there. More than the text
      // may be returned if it came in the same piece.
      if (!until.empty() && got.find(until) != std::string::npos) return got;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) {
        closed = true;
        return got;
      }
      // A time limit or a reset: what came so far is returned, and closed stays false, so only an
      // orderly end counts as a close.
      if (n < 0) return got;
      got.append(buf, size_t(n));
    }
  }
  bool closed = false;

private:
  int fd_ = -1;
};

std::string getRequest(const std::string& path, const std::string& host, const std::string& extra = "") {
  // extra must consist of whole header lines, each with its CRLF, since the blank line that ends
  // the head is added right after it.
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// What a request read, a reply written and the peer's end look like through the stream
// adaptor, with Beast on top.
namespace http = boost::beast::http;

// Carries the results out of the coroutine, so that the test can check them on its own thread.
struct ConnStreamRun {
  error_code readEc, writeEc, endEc;
  std::string target, body, wire;
};

Task<ConnStreamRun> beastOverNetConn(std::shared_ptr<NetConnStream> stream, std::shared_ptr<NetConn> client) {
  co_await QuietCancellation();
  using lunvo::common::base::testing::bytes;
  ConnStreamRun out;
  const std::string req = "POST /x?y=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  (void)co_await client->Write(bytes(req));
  boost::beast::flat_buffer buf;
  http::request<http::string_body> r;
  auto [rec, rn] = co_await http::async_read(*stream, buf, r, use_result);
  out.readEc = rec;
  out.target = std::string(r.target());
  out.body = r.body();
  http::response<http::string_body> res{http::status::ok, 11};
  res.body() = "ok";
  res.prepare_payload();
  auto [wec, wn] = co_await http::async_write(*stream, res, use_result);
  out.writeEc = wec;
  std::array<std::byte, 256> in;
  while (out.wire.find("\r\n\r\nok") == std::string::npos) {
    auto n = co_await client->Read(in);
    if (!n) break;
    out.wire += lunvo::common::base::testing::text(std::span(in.data(), *n));
  }
  (void)client->Close();
  http::request<http::string_body> none;
  auto [eec, en] = co_await http::async_read(*stream, buf, none, use_result);
  out.endEc = eec;
  co_return out;
}

TEST(RouteConnStream, BeastReadsWritesAndSeesTheEndThroughANetConn) {
  auto [client, server] = lunvo::common::base::testing::tcpPair(DefaultRuntime().io());
  auto stream = std::make_shared<NetConnStream>(std::shared_ptr<NetConn>(std::move(server)));
  const auto ex = stream->get_executor();
  auto out = RunSync(ex, beastOverNetConn(stream, std::shared_ptr<NetConn>(std::move(client))));
  EXPECT_FALSE(out.readEc) << out.readEc.message();
  EXPECT_EQ(out.target, "/x?y=1");
  EXPECT_EQ(out.body, "abc");
  EXPECT_FALSE(out.writeEc) << out.writeEc.message();
  EXPECT_EQ(out.wire, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // The peer's clean end before a request: Beast's end of stream, as on a socket.
  EXPECT_EQ(out.endEc, http::error::end_of_stream) << out.endEc.message();
}

// A read waiting on a silent peer ends with operation_aborted when its handler's cancellation
// slot is emitted, and its handler runs once.
TEST(RouteConnStream, ReadEndsWhenItsSlotIsCancelled) {
  auto [client, server] = lunvo::common::base::testing::tcpPair(DefaultRuntime().io());
  auto stream = std::make_shared<NetConnStream>(std::shared_ptr<NetConn>(std::move(server)));
  const auto ex = stream->get_executor();
  // Shared with the handler, which a failing check could leave behind.
  struct State {
    asio::cancellation_signal sig;
    std::promise<error_code> done;
    std::atomic<int> calls{0};
    std::array<char, 64> buf;
  };
  auto st = std::make_shared<State>();
  asio::post(ex, [st, stream] {
    stream->async_read_some(asio::buffer(st->buf), asio::bind_cancellation_slot(st->sig.slot(), [st](error_code ec, size_t) {
                              if (st->calls++ == 0) st->done.set_value(ec);
                            }));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  asio::post(ex, [st] { st->sig.emit(asio::cancellation_type::total); });
  auto f = st->done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the read was not cancelled";
  EXPECT_EQ(f.get(), asio::error::operation_aborted);
  // Nothing of the cancelled read completes later.
  std::promise<void> flushed;
  asio::post(ex, [&flushed] { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_EQ(st->calls.load(), 1);
  (void)client->Close();
}

TEST(RouteHost, LoopbackHostsOnly) {
  for (const char* ok : {"127.0.0.1", "127.0.0.1:9090", "127.1.2.3:1", "localhost", "LocalHost:80", "[::1]",
                         "[::1]:9090", "localhost:"}) {
    EXPECT_TRUE(IsLoopbackHost(ok)) << ok;
  }
  for (const char* bad : {"", "evil.example", "evil.example:9090", "localhost.evil.example", "127.0.0.1.nip.io",
                          "192.168.1.1:9090", "0.0.0.0:9090", "[::]:9090", "[::1]x", "[fe80::1%lo]:1", "::1",
                          "2130706433", "localhost:80x", "[::ffff:10.0.0.1]"}) {
    EXPECT_FALSE(IsLoopbackHost(bad)) << bad;
  }
}

TEST(RoutePeer, OnlyLoopbackPeersCount) {
  // Includes both ends of the loopback block and IPv4 addresses as a dual-stack socket reports
  // them, mapped into IPv6.
  for (const char* ok : {"127.0.0.1", "127.255.255.254", "::1", "::ffff:127.0.0.1", "::ffff:127.9.9.9"}) {
    EXPECT_TRUE(IsLoopbackPeer(*IpAddr::Parse(ok))) << ok;
  }
  for (const char* bad : {"0.0.0.0", "10.0.0.1", "192.168.1.20", "128.0.0.1", "::", "::ffff:10.0.0.1",
                          "::ffff:0.0.0.0", "fe80::1", "::2", "::127.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackPeer(*IpAddr::Parse(bad))) << bad;
  }
  // An address that was never set is not a loopback one, so an unknown peer is refused.
  EXPECT_FALSE(IsLoopbackPeer(IpAddr()));
}

// An IPv4 address of this machine that is not a loopback one; "" when it has none.
std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // An interface may have no address at all, hence the null test before the family is read.
    // Interfaces that are down are skipped, as they could not be connected to.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // The kernel's value is in network order and V4 is given the host's, hence the conversion.
    const IpAddr ip = IpAddr::V4(ntohl(in->sin_addr.s_addr));
    if (!ip.IsLoopback()) found = ip.String();
  }
  ::freeifaddrs(list);
  return found;
}

// Without a secret a controller on every address still serves only its own machine's
// loopback: a LAN peer that names 127.0.0.1 as Host is refused, over HTTP/1.1 and HTTP/2.
TEST_F(Controller, WithoutSecretOnlyALoopbackPeerIsServed) {
  Config cfg;
  // ReCreateServer is called directly, because start() would replace this with a loopback address.
  cfg.Addr = "0.0.0.0:0";
  cfg.TLSAddr = "0.0.0.0:0";
  ReCreateServer(cfg);
  ASSERT_FALSE(TCPAddress().empty());
  ASSERT_FALSE(TLSAddress().empty());
  // The bound address is of no use to a client here, so only its port is taken and combined with
  // the address to be tried.
  const std::string port = TCPAddress().substr(TCPAddress().rfind(':') + 1);
  const std::string tlsPort = TLSAddress().substr(TLSAddress().rfind(':') + 1);
  // A Host that passes the loopback check, so a refusal below can only come from where the
  // connection arrives from.
  const std::vector<std::string> loopbackHost{"-H", "Host: 127.0.0.1:" + port};
  EXPECT_EQ(curl(Slot{"tcp", {}, "http://127.0.0.1:" + port}, "/version", loopbackHost).status, 200);
  EXPECT_EQ(curl(Slot{"h2", {"-k", "--http2"}, "https://127.0.0.1:" + tlsPort}, "/version").status, 200);
  const std::string lan = nonLoopbackAddress();
  // The loopback half has been checked by then; only the rest is skipped.
  if (lan.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  // The connection's source is the machine's own LAN address, as a LAN host's would be.
  auto plain = curl(Slot{"tcp", {}, "http://" + lan + ":" + port}, "/version", loopbackHost);
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "Forbidden\n");
  auto h2 = curl(Slot{"h2", {"-k", "--http2"}, "https://" + lan + ":" + tlsPort}, "/version",
                 {"-H", "Host: 127.0.0.1:" + tlsPort});
  EXPECT_EQ(h2.status, 403);
  // With a secret, the secret decides.
  cfg.Secret = kSecret;
  ReCreateServer(cfg);
  const std::string guarded = TCPAddress().substr(TCPAddress().rfind(':') + 1);
  EXPECT_EQ(curl(Slot{"tcp", {}, "http://" + lan + ":" + guarded}, "/version", {"-H", kAuth}).status, 200);
}

// Puts a capability reading in place for one test and the process's own back after it.
struct CapabilityReading {
  explicit CapabilityReading(bool holds) {
    // Replaces the process-wide reading, so a test can act as a privileged core without any
    // privilege.
    SetNetworkCapabilityReader([holds] { return holds; });
  }
  // Goes back to the reading that SetUpTestSuite installed, "none held", on which the suite's
  // other tests without a secret depend.
  ~CapabilityReading() { SetNetworkCapabilityReader([] { return false; }); }
};

std::vector<std::string> drainLog(log::Subscription& sub) {
  std::vector<std::string> lines;
  // Takes what is queued and returns at once; it does not wait for lines logged later.
  while (sub->try_receive([&](error_code, log::Event e) { lines.push_back(e.Payload); })) {
  }
  return lines;
}

// A core with network capabilities (one the helper started) opens its TCP and TLS
// controllers only with a secret: without one, every local user could drive it.
TEST_F(Controller, APrivilegedCoreNeedsASecretForTcpAndTls) {
  // Set before the servers are made, and undone by its destructor even when an ASSERT leaves the
  // test early.
  CapabilityReading privileged(true);
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.UnixAddr = (home_ / "ctl" / "api.sock").string();
  ReCreateServer(cfg);
  // An empty address is how a kind without a server shows, whether it was refused or not asked
  // for; the log lines below tell the two apart.
  EXPECT_EQ(TCPAddress(), "");
  EXPECT_EQ(TLSAddress(), "");
  const auto lines = drainLog(*sub);
  log::UnSubscribe(*sub);
  for (const char* want :
       {"External controller listen error: external controller on 127.0.0.1:0 needs a secret: this core holds "
        "network capabilities",
        "External controller tls listen error: external controller on 127.0.0.1:0 needs a secret: this core holds "
        "network capabilities"}) {
    EXPECT_NE(std::ranges::find(lines, want), lines.end()) << want;
  }
  // The Unix socket is this user's alone.
  ASSERT_FALSE(UnixPath().empty());
  // No secret and no header, and still served: the refusal is limited to the kinds that other
  // users can reach.
  EXPECT_EQ(curl(Slot{"unix", {"--unix-socket", UnixPath()}, "http://localhost"}, "/version").status, 200);

  cfg.Secret = kSecret;
  // The very same addresses open once a secret is set, with the capabilities still reported as
  // held.
  ReCreateServer(cfg);
  ASSERT_FALSE(TCPAddress().empty());
  ASSERT_FALSE(TLSAddress().empty());
  EXPECT_EQ(curl(Slot{"tcp", {}, "http://" + TCPAddress()}, "/version", {"-H", kAuth}).status, 200);
  EXPECT_EQ(curl(Slot{"tls", {"-k"}, "https://" + TLSAddress()}, "/version", {"-H", kAuth}).status, 200);
}

// The process's own reading agrees with what the kernel reports in /proc/self/status (held
// when run as root, not held otherwise).
TEST(RouteCapabilities, OwnReadingMatchesTheKernel) {
  // Selects the real reading explicitly, since the suite above works with a replaced one.
  SetNetworkCapabilityReader(nullptr);
  std::ifstream status("/proc/self/status");
  ASSERT_TRUE(status);
  uint64_t eff = 0, prm = 0;
  // Kept apart from the values, because 0 is a proper mask and could not show that a line was
  // missing.
  bool sawEff = false, sawPrm = false;
  for (std::string line; std::getline(status, line);) {
    // The name with its colon has 7 characters; stoull skips the tab after it and reads the mask
    // as hexadecimal.
    if (line.starts_with("CapEff:")) sawEff = true, eff = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("CapPrm:")) sawPrm = true, prm = std::stoull(line.substr(7), nullptr, 16);
  }
  ASSERT_TRUE(sawEff && sawPrm);
  // Each capability is one bit of the mask: number 12 for network administration and number 13 for
  // raw sockets.
  constexpr uint64_t kNetAdmin = 1ull << 12, kNetRaw = 1ull << 13;
  // Either capability in either set is enough. One that is only permitted counts too, because the
  // process could make it effective at any time.
  EXPECT_EQ(HoldsNetworkCapabilities(), ((eff | prm) & (kNetAdmin | kNetRaw)) != 0);
}

// A page rebound to the controller's address sends its own name as Host and Origin, which then
// look like the same origin: without a secret, only a loopback Host is served. Replacing or
// restarting the executable needs a secret in any case.
TEST_F(Controller, WithoutSecretOnlyALoopbackHostIsServed) {
  Config cfg;
  start(cfg);
  const std::string port = TCPAddress().substr(TCPAddress().rfind(':') + 1);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"rebinding", {"-H", "Host: evil.example:" + port, "-H", "Origin: http://evil.example:" + port}, 403},
      {"foreign host", {"-H", "Host: evil.example:" + port}, 403},
      {"private address", {"-H", "Host: 192.168.1.1:" + port}, 403},
      {"no host", {"-H", "Host:"}, 403},
      {"loopback literal", {"-H", "Host: 127.0.0.1:" + port}, 200},
      {"other loopback literal", {"-H", "Host: 127.0.0.2:" + port}, 200},
      {"localhost", {"-H", "Host: localhost:" + port}, 200},
      {"localhost in capitals", {"-H", "Host: LOCALHOST:" + port}, 200},
      {"ipv6 loopback", {"-H", "Host: [::1]:" + port}, 200},
      {"same origin on loopback", {"-H", "Host: localhost:" + port, "-H", "Origin: http://localhost:" + port}, 200},
  };
  for (const auto& c : cases) {
    auto r = curl(tcp_, "/version", c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden\n") << c.name;
    }
  }
  // Posted with curl's ordinary loopback Host, which /version accepts. So the 403 is due to the
  // missing secret and not to the host.
  for (const char* path : {"/upgrade", "/upgrade/ui", "/upgrade/geo", "/restart"}) {
    auto r = curl(tcp_, path, {"-X", "POST"});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "Forbidden\n") << path;
  }
  // The Unix socket is no web page's to reach.
  EXPECT_EQ(curl(unix_, "/version", {"-H", "Host: evil.example"}).status, 200);

  // With a secret, the secret decides.
  Config guarded;
  guarded.Secret = kSecret;
  start(guarded);
  // With a secret set, the Host is no longer judged: the same foreign name gets 200 with the
  // header and 401 without it.
  EXPECT_EQ(curl(tcp_, "/version", {"-H", "Host: evil.example", "-H", kAuth}).status, 200);
  EXPECT_EQ(curl(tcp_, "/version", {"-H", "Host: evil.example"}).status, 401);
}

// A direct outbound's connection as the adapter hands it to the loop-back detector.
class OutboundConn final : public common::net::BasicForwardingConn<constant::Conn, NetConn> {
public:
  using BasicForwardingConn::BasicForwardingConn;
  // The remaining methods of the interface have neutral answers; the detector is given the
  // connection only for its addresses.
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"DIRECT"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return ""; }
};

// A request that the engine's own proxy relays arrives from the local end of one of its
// outbound connections: refused, secret or not.
TEST_F(Controller, RequestsRelayedByTheEnginesProxyAreRefused) {
  // Run both ways, because the right secret must not open the controller to a relayed request
  // either.
  for (const bool secret : {false, true}) {
    SCOPED_TRACE(secret ? "with a secret" : "without a secret");
    Config cfg;
    if (secret) cfg.Secret = kSecret;
    start(cfg);
    const std::string req = getRequest("/version", TCPAddress(), secret ? std::string(kAuth) + "\r\n" : "");
    // A control: the same request over an ordinary connection is served, so the later refusal is
    // due to the recorded connection.
    PlainClient plain(TCPAddress());
    plain.Send(req);
    EXPECT_TRUE(plain.Read("1.10.0").starts_with("HTTP/1.1 200"));

    // The copied socket gets a runtime of its own, so it does not depend on the one that serves
    // the controller.
    Runtime rt{1};
    PlainClient relayed(TCPAddress());
    ASSERT_GE(relayed.fd(), 0);
    // The detector records the connection through a copy of its descriptor; the test talks
    // over the original.
    asio::ip::tcp::socket copy(rt.io());
    copy.assign(asio::ip::tcp::v4(), ::dup(relayed.fd()));
    auto det = component::loopback::Detector::New(false);
    // Kept in a variable until the reply has been read: the connection has to stay open and
    // recorded while the server judges the request.
    auto conn = det.NewConn(std::make_unique<OutboundConn>(std::make_unique<TcpConn>(std::move(copy))));
    // The copy shares the descriptor's flags: the test's reads wait again.
    ::fcntl(relayed.fd(), F_SETFL, ::fcntl(relayed.fd(), F_GETFL) & ~O_NONBLOCK);
    relayed.Send(req);
    // Waits for the body's text and not for a close, so a server that keeps the connection would
    // not make the test wait.
    auto reply = relayed.Read("Forbidden\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << reply;
    // The body follows the head directly, with nothing else before or after it.
    EXPECT_TRUE(reply.ends_with("\r\n\r\nForbidden\n")) << reply;
  }
}

// The engine's proxy does not reach the controller, the engine's listeners or the helper's
// port; other loopback ports it does.
TEST_F(Controller, TheEnginesProxyRefusesItsOwnPorts) {
  auto direct = adapter::outbound::NewDirect();
  // Dials through the engine's direct outbound, the way a proxied connection would go, and waits
  // for the result on this thread.
  auto dial = [&](const std::string& address) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    EXPECT_TRUE(m->SetRemoteAddress(address)) << address;
    return RunSync(DefaultRuntime().executor(), direct->DialContext(Context::Background(), m));
  };
  // A failed dial is not enough: it must fail with the loop-back rejection. A port on which
  // nothing listens would fail as well, but for another reason.
  auto refused = [&](const std::string& address) {
    auto r = dial(address);
    if (r) return false;
    EXPECT_TRUE(r.error().Is(component::loopback::ErrReject())) << address << ": " << r.error().message();
    return r.error().Is(component::loopback::ErrReject());
  };
  const std::string controller = TCPAddress();
  const std::string controllerPort = controller.substr(controller.rfind(':') + 1);
  EXPECT_TRUE(refused(controller));
  // The name has to be caught like the address it stands for.
  EXPECT_TRUE(refused("localhost:" + controllerPort));
  EXPECT_TRUE(refused("127.0.0.1:" + std::to_string(component::loopback::kHelperPort)));

  // Opened through the engine's own Listen, which is what makes the port count as the engine's.
  auto listener = adapter::inbound::Listen(DefaultRuntime().executor(), Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string listening = "127.0.0.1:" + std::to_string((*listener)->ListenAddr().Port());
  EXPECT_TRUE(refused(listening));
  // Closing has to withdraw the port from the refused ones. The dial afterwards still fails, but
  // now as an ordinary connection error.
  ASSERT_TRUE((*listener)->Close());
  auto afterClose = dial(listening);
  ASSERT_FALSE(afterClose) << "nothing listens there any more";
  EXPECT_FALSE(afterClose.error().Is(component::loopback::ErrReject())) << afterClose.error().message();

  // A listener made without the engine, standing for any other local service; the proxy must reach
  // it.
  asio::ip::tcp::acceptor other(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto c = dial("127.0.0.1:" + std::to_string(other.local_endpoint().port()));
  ASSERT_TRUE(c) << c.error().message();

  // A controller that stops gives its port up.
  Config none;
  // The controller's address is given back in the same way when its server stops.
  ReCreateServer(none);
  auto gone = dial(controller);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().Is(component::loopback::ErrReject()));
}

// The head is read and judged before the body: a request refused by authentication is
// answered at once, its body never read; an admitted one that asks for it gets 100 Continue.
TEST_F(Controller, BodyIsReadOnlyAfterTheRequestIsLetIn) {
  // Announces 4,000,000 bytes and sends none of them. A server that read the body first would
  // wait, and no reply would come within the client's limit.
  PlainClient c(TCPAddress());
  c.Send("PUT /storage/k HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 4000000\r\n\r\n");
  // Reads until the peer closes, which the check of closed below depends on.
  auto reply = c.Read();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401")) << reply;
  EXPECT_NE(reply.find(errorBody("Unauthorized")), std::string::npos) << reply;
  EXPECT_TRUE(c.closed) << "the unread body ends the connection with the reply";

  PlainClient ok(TCPAddress());
  ok.Send(std::string("PUT /storage/k HTTP/1.1\r\nHost: 127.0.0.1\r\n") + kAuth +
          "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The interim reply has to arrive before the body is sent, because a client that asks for it
  // holds its body back until then.
  EXPECT_TRUE(ok.Read("\r\n\r\n").starts_with("HTTP/1.1 100 Continue")) << "asked for the body";
  // Four bytes, as announced, and valid JSON by themselves.
  ok.Send("true");
  auto stored = ok.Read("\r\n\r\n");
  EXPECT_TRUE(stored.starts_with("HTTP/1.1 204")) << stored;
  // Read back over another connection, so the value was stored and not only acknowledged.
  EXPECT_EQ(get("/storage/k").body, "true");
}

// A connection that sends no head, stalls a TLS handshake, or stays idle after a reply is
// closed at its deadline.
TEST_F(Controller, SilentConnectionsAreClosedAtTheirDeadlines) {
  // Idle is twice as long as the two others, so a connection closed by the wrong deadline falls
  // outside the expected time.
  ServerTimeouts shortened;
  shortened.Head = std::chrono::milliseconds(300);
  shortened.TLSHandshake = std::chrono::milliseconds(300);
  shortened.Idle = std::chrono::milliseconds(600);
  SetServerTimeouts(shortened);
  Config cfg;
  cfg.Secret = kSecret;
  cfg.TLSAddr = "127.0.0.1:0";
  start(cfg);
  // A server keeps the values it was started with, so the defaults can be restored at once and do
  // not have to wait for the end of the test.
  SetServerTimeouts(ServerTimeouts{});
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::string address;
    std::string send;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {"no head", TCPAddress(), "", shortened.Head},
      {"half a head", TCPAddress(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", shortened.Head},
      {"no handshake", TLSAddress(), "", shortened.TLSHandshake},
      {"idle after a reply", TCPAddress(), getRequest("/version", "127.0.0.1", std::string(kAuth) + "\r\n"),
       shortened.Idle},
  };
  for (const auto& c : cases) {
    // The client's own limit of 5 seconds lies above every deadline plus its tolerance, so it
    // cannot be mistaken for the server's close.
    PlainClient client(c.address, 5000);
    ASSERT_GE(client.fd(), 0) << c.name;
    const auto start = Clock::now();
    client.Send(c.send);
    client.Read();
    const auto took = Clock::now() - start;
    EXPECT_TRUE(client.closed) << c.name;
    // The clock starts after the connection is made, so the server's may already be running; 50 ms
    // allow for that.
    EXPECT_GE(took, c.deadline - std::chrono::milliseconds(50)) << c.name;
    // The upper bound is wide because a loaded machine may be late. It only has to exclude the
    // default deadlines of 10 seconds and more.
    EXPECT_LT(took, c.deadline + std::chrono::seconds(2)) << c.name;
  }
  // The defaults are those of a controller people use.
  EXPECT_EQ(ServerTimeouts{}.Head, std::chrono::seconds(30));
  EXPECT_EQ(ServerTimeouts{}.Idle, std::chrono::seconds(60));
}

// A TLS client (Python's ssl, no verification, ALPN "http/1.1"): after the handshake it writes
// the file READY (when given), sends SEND, reads until the server closes and prints the
// milliseconds that took (-1 when a read waited 10 s) and then what arrived.
constexpr char kTlsClient[] = R"(import socket, ssl, sys, time
host, port = sys.argv[1].rsplit(':', 1)
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(['http/1.1'])
conn = ctx.wrap_socket(socket.create_connection((host, int(port)), timeout=10), server_hostname='localhost')
if len(sys.argv) > 3:
    open(sys.argv[3], 'w').write('ready')
start = time.monotonic()
conn.sendall(sys.argv[2].encode())
got = b''
took = -1
try:
    while True:
        d = conn.recv(4096)
        if not d:
            break
        got += d
    took = int((time.monotonic() - start) * 1000)
except socket.timeout:
    pass
except (ConnectionError, ssl.SSLError):
    took = int((time.monotonic() - start) * 1000)
print(took)
sys.stdout.write(got.decode(errors='replace'))
)";

struct TlsClientRun {
  // Measured inside the script from the end of its handshake, so the start of the interpreter does
  // not count.
  long took = -1;  // ms until the server closed; -1: it did not
  std::string got;
};
TlsClientRun runTlsClient(const std::string& script, const std::string& address, const std::string& send,
                          const std::string& readyFile = "") {
  // The last argument is left out altogether when no file is wanted, since the script goes by the
  // number of its arguments.
  const std::string out = run(fmt::format("timeout 20 /usr/bin/python3 {} {} {} {} 2>&1", shellQuote(script),
                                          shellQuote(address), shellQuote(send), readyFile.empty() ? "" : shellQuote(readyFile)));
  // The first line is the time and everything after it is what the server sent.
  TlsClientRun r;
  const auto nl = out.find('\n');
  // stol throws when the output begins with an error text; the failure then shows that text, and
  // took stays at -1.
  try {
    r.took = std::stol(out.substr(0, nl));
  } catch (...) {
    ADD_FAILURE() << "client: " << out;
  }
  if (nl != std::string::npos) r.got = out.substr(nl + 1);
  return r;
}

// HTTP/1.1 over TLS keeps its connection between requests and streams, and a TLS connection is
// held to the same head, idle and handshake deadlines as a plain one (a client that stops in
// the middle of its hello, one that finishes the handshake and then says nothing or half a
// head, one that stays after its reply).
TEST_F(Controller, TlsConnectionsKeepAliveAndCloseAtTheirDeadlines) {
  component::tls::tlstest::TempDir dir;
  // The script is written to a folder of the test's own, which TempDir provides.
  const std::string script = dir.Write("tls_client.py", kTlsClient);
  ServerTimeouts shortened;
  shortened.Head = std::chrono::milliseconds(300);
  shortened.TLSHandshake = std::chrono::milliseconds(300);
  shortened.Idle = std::chrono::milliseconds(600);
  SetServerTimeouts(shortened);
  Config cfg;
  cfg.Secret = kSecret;
  cfg.TLSAddr = "127.0.0.1:0";
  // Only servers started after the change use the shortened deadlines, so this start must come
  // between the two settings.
  start(cfg);
  SetServerTimeouts(ServerTimeouts{});
  ASSERT_FALSE(TLSAddress().empty());

  // Two requests on one connection: curl reports one new connection for the first, none for
  // the second.
  const std::string version = "{\"ulvi\":true,\"version\":\"1.10.0\"}\n";
  // num_connects is the number of new connections for one transfer: 1 and then 0 means that the
  // second request went over the first one's connection.
  EXPECT_EQ(run(fmt::format("curl -s -k --http1.1 -H {} -w '%{{num_connects}}\\n' https://{}/version https://{}/version",
                            shellQuote(kAuth), TLSAddress(), TLSAddress())),
            version + "1\n" + version + "0\n");
  // A streamed reply over HTTP/1.1 and TLS.
  Slot tls{"tls", {"-k", "--http1.1"}, "https://" + TLSAddress()};
  auto stream = curl(tls, "/memory", {"-H", kAuth, "--max-time", "2.5"});
  EXPECT_EQ(stream.status, 200);
  // The first record is complete although curl cut the stream off, so it was sent at once and not
  // gathered for later.
  EXPECT_EQ(stream.body.substr(0, stream.body.find('\n') + 1), "{\"inuse\":0,\"oslimit\":0}\n");

  struct Case {
    const char* name;
    std::string send;
    std::chrono::milliseconds deadline;
    // Empty where nothing may be expected; every text starts with the empty one, so the check then
    // passes whatever arrived.
    std::string reply;  // the start of what arrives before the close
  } cases[] = {
      {"no head", "", shortened.Head, ""},
      {"half a head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", shortened.Head, ""},
      {"idle after a reply", getRequest("/version", "127.0.0.1", std::string(kAuth) + "\r\n"), shortened.Idle,
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    auto r = runTlsClient(script, TLSAddress(), c.send);
    // A close that was never seen gives -1 and fails here, so no separate check is needed.
    EXPECT_GE(r.took, c.deadline.count() - 50) << c.name;
    EXPECT_LT(r.took, c.deadline.count() + 2000) << c.name;
    EXPECT_TRUE(r.got.starts_with(c.reply)) << c.name << ": " << r.got;
  }
  // Half a ClientHello: a TLS record header announcing 200 bytes, and 6 of them.
  PlainClient half(TLSAddress(), 5000);
  ASSERT_GE(half.fd(), 0);
  const auto began = std::chrono::steady_clock::now();
  // The length is given because the record contains zero bytes: 5 bytes of header, whose length
  // field 00 C8 is 200, and 6 of the announced body.
  half.Send(std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11));
  half.Read();
  const auto took = std::chrono::steady_clock::now() - began;
  // The server gives up the connection itself; without a deadline it would wait for the other 194
  // bytes.
  EXPECT_TRUE(half.closed);
  EXPECT_GE(took, shortened.TLSHandshake - std::chrono::milliseconds(50));
  EXPECT_LT(took, shortened.TLSHandshake + std::chrono::seconds(2));
}

// Closing the TLS server drops a connection that waits for its first request at once, long
// before its head deadline.
TEST_F(Controller, ClosingTheTlsServerDropsItsConnections) {
  component::tls::tlstest::TempDir dir;
  const std::string script = dir.Write("tls_client.py", kTlsClient);
  const std::string ready = dir.path() + "/ready";
  Config cfg;
  cfg.Secret = kSecret;
  cfg.TLSAddr = "127.0.0.1:0";
  start(cfg);
  ASSERT_FALSE(TLSAddress().empty());
  auto client = std::async(std::launch::async, [&, address = TLSAddress()] { return runTlsClient(script, address, "", ready); });
  EXPECT_TRUE(lunvo::common::base::testing::Eventually([&] { return fs::exists(ready); }, std::chrono::seconds(10)));
  ASSERT_TRUE(fs::exists(ready));
  cfg.TLSAddr.clear();
  start(cfg);
  EXPECT_TRUE(TLSAddress().empty());
  auto r = client.get();
  EXPECT_GE(r.took, 0) << "the connection stayed open";
  EXPECT_LT(r.took, 5000);
}

// The socket's folder is the user's own and private before the socket is bound: an existing
// folder of the user is made 0700; a folder of another user, or a shared one, is refused.
TEST_F(Controller, UnixSocketFolderIsPrivateOrRefused) {
  const fs::path dir = home_ / "existing";
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  Config cfg;
  cfg.Secret = kSecret;
  cfg.UnixAddr = (dir / "c.sock").string();
  start(cfg);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The folder was given 0755 above, so the mode found now was set by the server.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(UnixPath(), cfg.UnixAddr);

  struct Refusal {
    const char* name;
    // Receives the fresh folder and spoils it in the row's own way before the server is started.
    std::function<void(const fs::path&)> prepare;
    std::string reason;
  } refusals[] = {
      {"another user's", [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
       "belongs to another user"},
      {"shared", [](const fs::path& d) { ::chmod(d.c_str(), 01777); }, "is a shared folder"},
  };
  // The first half needs no rights and has been checked by now; only the refusals are skipped for
  // an ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  for (const auto& r : refusals) {
    // The two folders get their names from the first letter of the row's name, since that contains
    // a quote and a blank.
    const fs::path other = home_ / (std::string("refused-") + (r.name[0] == 'a' ? "user" : "shared"));
    fs::remove_all(other);
    fs::create_directories(other);
    r.prepare(other);
    auto sub = log::Subscribe();
    ASSERT_TRUE(sub);
    Config c = cfg;
    c.UnixAddr = (other / "c.sock").string();
    // ReCreateServer is used directly, so the address that start() would fill in is set here.
    c.Addr = "127.0.0.1:0";
    ReCreateServer(c);
    EXPECT_TRUE(UnixPath().empty()) << r.name;
    // Refused before binding: no socket may be left in a folder that others control.
    EXPECT_FALSE(fs::exists(other / "c.sock")) << r.name;
    std::vector<std::string> lines;
    while ((*sub)->try_receive([&](error_code, log::Event e) { lines.push_back(e.Payload); })) {
    }
    log::UnSubscribe(*sub);
    const bool logged = std::ranges::any_of(lines, [&](const std::string& l) {
      // The beginning of the line names the kind of controller and the reason is looked for
      // anywhere after it, so the path in between may vary.
      return l.starts_with("External controller unix listen error: ") && l.find(r.reason) != std::string::npos;
    });
    EXPECT_TRUE(logged) << r.name;
  }
}

// A profile that cannot be read is replaced by the defaults under the application's settings,
// which open the controller but name no secret: the secret of the last profile stays.
TEST_F(Controller, FailedProfileReadKeepsTheSecret) {
  // An engine of its own, installed as the one that starts the servers, because the last known
  // secret must come from the profiles applied here.
  auto engine = NewRealEngine();
  Install(engine);
  // Follows the application's way: its settings are laid over the profile, and the result is
  // parsed and applied. raw is a copy, as the overlay changes it.
  auto apply = [&](config::RawConfig raw) {
    config::RawConfig app = config::DefaultRawConfig();
    // The application opens a controller but gives no secret. Only the profile names one, which is
    // what makes a lost profile matter.
    app.ExternalController = "127.0.0.1:0";
    hub::overwriteConfig(raw, app, hub::ConfigExtendedParams{});
    auto cfg = config::ParseRawConfig(raw);
    ASSERT_TRUE(cfg) << cfg.error().message();
    hub::ApplyConfig(*engine, **cfg);
  };
  fs::create_directories(home_ / "profiles");
  { std::ofstream(home_ / "profiles" / "guarded.yaml") << "secret: s\nrules:\n  - MATCH,DIRECT\n"; }
  { std::ofstream(home_ / "profiles" / "broken.yaml") << "rules: [\n"; }
  // getRawConfigWithId finds the profile by its id, the file name without ".yaml", in the
  // "profiles" folder.
  auto guarded = hub::getRawConfigWithId(home_.string(), "guarded");
  ASSERT_FALSE(guarded.Err) << guarded.Err.message();
  apply(guarded.Raw);
  Slot s{"tcp", {}, "http://" + TCPAddress()};
  // Shows that the profile's secret is in force before any reading fails; otherwise the loop below
  // would prove nothing.
  EXPECT_EQ(curl(s, "/version").status, 401);
  EXPECT_EQ(curl(s, "/version", {"-H", "Authorization: Bearer s"}).status, 200);

  // One profile exists but does not parse and the other does not exist. Both return an error
  // together with a configuration that can still be applied.
  for (const char* id : {"broken", "missing"}) {
    auto failed = hub::getRawConfigWithId(home_.string(), id);
    ASSERT_TRUE(failed.Err) << id;
    apply(failed.Raw);
    // Each application opens a new port, so the slot has to follow it.
    s = Slot{"tcp", {}, "http://" + TCPAddress()};
    // Without the kept secret this request would get 200: an unreadable profile would have opened
    // the controller to every local program.
    EXPECT_EQ(curl(s, "/version").status, 401) << id;
    EXPECT_EQ(curl(s, "/version", {"-H", "Authorization: Bearer s"}).status, 200) << id;
  }
  SetControllerStarter(nullptr);
  // The suite's engine takes its place again and gets its profile back, so that later tests do not
  // work on this one.
  SetEngine(engine_);
  applyYaml(kConfig);
}

}  // namespace
}  // namespace lunvo::hub::route
