/*
 * Checks the mask's text functions against tables of inputs, along with dial targets, tunnel
 * tokens and early data from the neighbouring auth and client headers. Most tests call a function
 * and compare its result directly. Only the head reader needs a connection: its cases feed
 * scripted bytes through a BufReader and then read on, to prove that the data after the head was
 * not swallowed. The random head is drawn 400 times, and its shape is checked on every draw.
 */
#include "transport/sudoku/httpmask/mask.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"
#include "transport/sudoku/httpmask/auth.h"
#include "transport/sudoku/httpmask/client.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku::httpmask {
namespace {

using sudoku::testing::ex;

TEST(MaskMode, Normalize) {
  struct Case {
    std::string_view in;
    TunnelMode want;
  };
  // Blanks and capitals are forgiven, but a near name such as "websocket" is not.
  for (const Case& c : {Case{" STREAM ", TunnelMode::Stream}, Case{"", TunnelMode::Legacy},
                        Case{"websocket", TunnelMode::Legacy}, Case{"Poll", TunnelMode::Poll},
                        Case{"auto", TunnelMode::Auto}, Case{"\tws\n", TunnelMode::WS},
                        Case{"legacy", TunnelMode::Legacy}}) {
    EXPECT_EQ(NormalizeTunnelMode(c.in), c.want) << c.in;
  }
}

TEST(MaskPathRoot, NormalizeJoinStrip) {
  struct Norm {
    std::string_view in, want;
  };
  // The empty results come from two causes: nothing left after the slashes are cut, or a character
  // outside letters, digits, "_" and "-" somewhere inside.
  for (const Norm& c : {Norm{"", ""}, Norm{"/", ""}, Norm{"//edge//", "/edge"}, Norm{" /edge/ ", "/edge"},
                        Norm{"ed ge", ""}, Norm{"a/b", ""}, Norm{"x.y", ""}, Norm{"A_b-9", "/A_b-9"}}) {
    EXPECT_EQ(NormalizePathRoot(c.in), c.want) << c.in;
  }
  EXPECT_EQ(JoinPathRoot("edge", "session"), "/edge/session");
  EXPECT_EQ(JoinPathRoot("/edge", "/session"), "/edge/session");
  EXPECT_EQ(JoinPathRoot("/edge", ""), "/edge");
  EXPECT_EQ(JoinPathRoot("", "/session"), "/session");
  struct Strip {
    std::string_view root, path, want;
    bool ok;
  };
  // The slash after the root decides: "/edge/" leaves "/", while "/edge" alone and "/edgex/stream"
  // are not under the root. Without a root, any path passes unchanged.
  for (const Strip& c : {Strip{"/edge", "/edge/stream", "/stream", true}, Strip{"/edge", "/edge/", "/", true},
                         Strip{"/edge", "/edge", "", false}, Strip{"/edge", "/edgex/stream", "", false},
                         Strip{"", "/any/thing", "/any/thing", true}}) {
    auto [got, ok] = StripPathRoot(c.root, c.path);
    EXPECT_EQ(ok, c.ok) << c.root << " " << c.path;
    EXPECT_EQ(got, c.want) << c.root << " " << c.path;
  }
}

TEST(MaskRequestStart, FourBytesOnly) {
  using common::base::testing::bytes;
  struct Case {
    std::string_view in;
    bool want;
  };
  // "GET" is too short, "POSTXX" too long, and "get " fails because case counts.
  for (const Case& c : {Case{"GET ", true}, Case{"PATC", true}, Case{"POST", true}, Case{"DELE", true},
                        Case{"GET", false}, Case{"get ", false}, Case{"POSTXX", false}, Case{"\x16\x03\x01\x00", false}}) {
    EXPECT_EQ(LooksLikeHTTPRequestStart(bytes(c.in)), c.want) << c.in;
  }
}

// The legacy head read back line by line: one request line, one Host carrying the port, a
// length in range for the POST form, the WebSocket fields for the GET form.
TEST(MaskLegacyHead, ShapeOfManyDraws) {
  int posts = 0, gets = 0;
  for (int i = 0; i < 400; ++i) {
    // The port is not the https default, which lets the checks below tell fields that carry it
    // from fields that drop it.
    const std::string h = RandomRequestHeader("example.com:8443", "/edge");
    ASSERT_TRUE(h.ends_with("\r\n\r\n"));
    // The first blank line is also the end of the text, so the head is complete and carries no
    // body.
    ASSERT_EQ(h.find("\r\n\r\n"), h.size() - 4);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(h, m, std::regex("^(POST|GET) (/edge/[a-z0-9/]+) HTTP/1.1\r\n")));
    // Stripping the root has to give back an entry of the path table exactly.
    auto [path, ok] = StripPathRoot("/edge", m[2].str());
    EXPECT_TRUE(ok && IsMaskPath(path)) << m[2];
    size_t hosts = 0;
    for (size_t p = h.find("\r\nHost: "); p != std::string::npos; p = h.find("\r\nHost: ", p + 1)) ++hosts;
    EXPECT_EQ(hosts, 1u);
    EXPECT_NE(h.find("\r\nHost: example.com:8443\r\n"), std::string::npos);
    if (m[1] == "POST") {
      ++posts;
      // This reuses m, so from here on m[1] is the length and no longer the method. The path and
      // method must be read before this point.
      ASSERT_TRUE(std::regex_search(h, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n")));
      const long n = std::stol(m[1]);
      EXPECT_GE(n, 4096);
      EXPECT_LE(n, 10485760);
      // The field is optional, so only its form is checked when it appears: the name without the
      // port.
      if (h.find("Referer") != std::string::npos) {
        EXPECT_NE(h.find("Referer: https://example.com/\r\n"), std::string::npos);
      }
    } else {
      ++gets;
      // 16 bytes are five groups of three and one byte over: 20 characters, then 2 more and "==",
      // which gives 22 before the padding.
      EXPECT_TRUE(std::regex_search(h, std::regex("\r\nSec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n")));
      EXPECT_NE(h.find("\r\nOrigin: https://example.com\r\n"), std::string::npos);
      // The GET form has two Connection lines, one from the common block and one for the upgrade,
      // and both are expected.
      EXPECT_NE(h.find("Connection: keep-alive\r\n"), std::string::npos);
      EXPECT_NE(h.find("Connection: Upgrade\r\n"), std::string::npos);
    }
  }
  // Eight in ten are POSTs; both forms show up in 400 draws.
  EXPECT_GT(posts, 250);
  EXPECT_GT(gets, 30);
}

struct ConsumeCase {
  std::string name;
  std::string input;
  size_t consumed;           // bytes the result holds
  std::string err;           // "" for success
};

class ConsumeHeaderTest : public ::testing::TestWithParam<ConsumeCase> {};

TEST_P(ConsumeHeaderTest, Table) {
  const auto& c = GetParam();
  auto [a, b] = common::net::deadline::Pipe(ex());
  auto src = std::make_shared<sudoku::testing::Wire>();
  src->Feed(std::span(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()), 7);
  sudoku::testing::ScriptConn conn(src);
  common::net::BufReader r(conn);
  // Success and failure both return bytes, so the size is checked in either case.
  auto [got, err] = RunSync(ex(), ConsumeHeader(r));
  EXPECT_EQ(got.size(), c.consumed);
  EXPECT_EQ(err ? err.message() : "", c.err);
  if (!err) {
    // What follows the head stays unread.
    std::string rest;
    std::vector<std::byte> buf(64);
    // A read may return fewer bytes than asked for, hence the loop. It reads through r and not
    // conn, because the reader may already have buffered the text after the head.
    while (rest.size() < 6) {
      auto n = RunSync(ex(), r.Read(buf));
      ASSERT_TRUE(n);
      rest += common::base::testing::text(std::span(buf).first(*n));
    }
    EXPECT_EQ(rest, "SUDOKU");
  }
}

// The sizes count through the blank line: "crlf" is 18 + 9 + 2 = 29 and "bare_lf" is 16 + 8 + 1 =
// 25. A refused method stops after its first line, 22 + 2 = 24 bytes, and leaves the blank line
// unread. The long line has 5005 bytes and relies on the reader's buffer being smaller than that.
// The case names become test names, so they hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Mask, ConsumeHeaderTest,
    ::testing::Values(ConsumeCase{"crlf", "POST /x HTTP/1.1\r\nHost: a\r\n\r\nSUDOKU", 29, ""},
                      ConsumeCase{"bare_lf", "GET /x HTTP/1.1\nHost: a\n\nSUDOKU", 25, ""},
                      ConsumeCase{"connect_refused", "CONNECT a:443 HTTP/1.1\r\n\r\n", 24,
                                  "invalid method or garbage: CONNECT a:443 HTTP/1.1"},
                      ConsumeCase{"ends_early", "GET / HTTP/1.1\r\nHost", 20, "EOF"},
                      ConsumeCase{"long_line", "GET /" + std::string(5000, 'a'), 0, "bufio: buffer full"}),
    [](const auto& i) { return i.param.name; });

TEST(MaskHosts, TrimAndCanonical) {
  EXPECT_EQ(TrimPortForHost("example.com:443"), "example.com");
  EXPECT_EQ(TrimPortForHost("[::1]:443"), "::1");
  EXPECT_EQ(TrimPortForHost("example.com"), "example.com");
  EXPECT_EQ(TrimPortForHost(""), "");
  EXPECT_EQ(CanonicalHeaderHost("example.com:80", "http"), "example.com");
  // Port 443 is the default of https only, so under http it has to stay.
  EXPECT_EQ(CanonicalHeaderHost("example.com:443", "http"), "example.com:443");
  EXPECT_EQ(CanonicalHeaderHost("[::1]:443", "https"), "[::1]");
  EXPECT_EQ(CanonicalHeaderHost("example.com", "https"), "example.com");
}

TEST(MaskDialTarget, HTTPAndWS) {
  // The host given last replaces both the name and the port: the address dialled keeps its IP but
  // takes 8443.
  auto t = NormalizeHTTPDialTarget("1.2.3.4:443", true, "cdn.example:8443");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->urlHost, "cdn.example:8443");
  EXPECT_EQ(t->headerHost, "cdn.example:8443");
  EXPECT_EQ(t->serverName, "cdn.example");
  EXPECT_EQ(t->dialAddr, "1.2.3.4:8443");
  // Without a port of its own, the given host uses the server's 443, which the Host value then
  // leaves out as the https default.
  t = NormalizeHTTPDialTarget("1.2.3.4:443", true, "cdn.example");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->headerHost, "cdn.example");
  EXPECT_EQ(t->dialAddr, "1.2.3.4:443");
  // The default port goes from the Host value but stays in the URL host, and the IPv6 brackets
  // remain in both.
  t = NormalizeHTTPDialTarget("[2001:db8::1]:80", false, "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->urlHost, "[2001:db8::1]:80");
  EXPECT_EQ(t->headerHost, "[2001:db8::1]");
  EXPECT_FALSE(NormalizeHTTPDialTarget("nohost", false, ""));

  // The scheme in the address wins over the false flag, and the missing port becomes 443.
  auto w = NormalizeWSDialTarget("wss://edge.example", false, "");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->scheme, "wss");
  EXPECT_EQ(w->dialAddr, "edge.example:443");
  EXPECT_EQ(w->headerHost, "edge.example");
  // With no scheme in the address, the flag alone makes it wss.
  w = NormalizeWSDialTarget("edge.example:8080", true, "");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->scheme, "wss");
  EXPECT_EQ(w->headerHost, "edge.example:8080");
  w = NormalizeWSDialTarget("[2001:db8::1]:443", true, "");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->headerHost, "[2001:db8::1]");
  // The server name is the bare IPv6 address, while the Host value keeps its brackets.
  EXPECT_EQ(w->serverName, "2001:db8::1");
  w = NormalizeWSDialTarget("1.2.3.4:443", true, "cdn.example:8443");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->urlHost, "cdn.example:8443");
  EXPECT_EQ(w->dialAddr, "1.2.3.4:8443");
  EXPECT_EQ(w->serverName, "cdn.example");
  auto bad = NormalizeWSDialTarget("a:b:c", false, "");
  ASSERT_FALSE(bad);
  // Only the start of the message is compared; the reason after the colon is left open.
  EXPECT_TRUE(bad.error().message().starts_with("invalid server address \"a:b:c\": ")) << bad.error().message();
  EXPECT_FALSE(NormalizeWSDialTarget("http://x:1:2", false, ""));
}

TEST(MaskAuth, TokenWindowAndBinding) {
  // Blanks around the key do not count: this key and "key" must give the same token further down,
  // and a key of blanks alone is refused.
  auto a = TunnelAuth::New(" key ", std::chrono::seconds(0));
  ASSERT_TRUE(a);
  EXPECT_FALSE(TunnelAuth::New("   ", std::chrono::seconds(0)));
  // A fixed time instead of the clock makes the edges of the window exact to the second.
  const int64_t t = 1'700'000'000;
  const std::string tok = a->Token("stream", "GET", "/session", t);
  EXPECT_EQ(tok.size(), 32u);
  struct Case {
    std::string name, value, mode, method, path;
    int64_t now;
    bool want;
  };
  // Nearly every case changes one thing from the accepted call. The token holds 60 seconds to
  // either side and fails at 61 after; it is tied to mode, method and path. The bearer case also
  // shows that the word's case, extra blanks and a lower-case method are accepted.
  const std::vector<Case> cases{
      {"same_second", tok, "stream", "GET", "/session", t, true},
      {"minus_60", tok, "stream", "GET", "/session", t - 60, true},
      {"plus_60", tok, "stream", "GET", "/session", t + 60, true},
      {"plus_61", tok, "stream", "GET", "/session", t + 61, false},
      {"bearer_any_case", "bEaReR  " + tok, "stream", "get", "/session", t, true},
      {"other_mode", tok, "poll", "GET", "/session", t, false},
      {"other_method", tok, "stream", "POST", "/session", t, false},
      {"other_path", tok, "stream", "GET", "/stream", t, false},
      {"short", tok.substr(0, 31), "stream", "GET", "/session", t, false},
      {"long", tok + "A", "stream", "GET", "/session", t, false},
      {"empty", "", "stream", "GET", "/session", t, false},
      {"bearer_only", "Bearer  ", "stream", "GET", "/session", t, false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->VerifyValue(c.value, c.mode, c.method, c.path, c.now), c.want) << c.name;
  // The same key gives the same tag: both ends agree.
  auto b = TunnelAuth::New("key", std::chrono::seconds(0));
  EXPECT_EQ(b->Token("stream", "GET", "/session", t), tok);
  // A different key has to change the token even when all other inputs are equal.
  EXPECT_NE(TunnelAuth::New("other", std::chrono::seconds(0))->Token("stream", "GET", "/session", t), tok);
}

TEST(MaskAuth, PlacementSortsQuery) {
  auto a = TunnelAuth::New("key", std::chrono::seconds(0));
  Fields f;
  // The keys start out of order, so the test can see them sorted: auth is added and the result
  // reads auth, close, token.
  std::string target = "/api/v1/upload?token=abc&close=1";
  ApplyTunnelAuth(f, target, a, "stream", "POST", "/api/v1/upload");
  // Looked up in lower case to show that the field's spelling does not matter.
  const std::string auth = GetField(f, "authorization");
  ASSERT_TRUE(auth.starts_with("Bearer "));
  EXPECT_TRUE(std::regex_match(target, std::regex("/api/v1/upload\\?auth=[A-Za-z0-9_-]{32}&close=1&token=abc")))
      << target;
  EXPECT_TRUE(VerifyToken(a, auth, "stream", "POST", "/api/v1/upload"));
  std::string plain = "/x";
  Fields none;
  // With no auth object, neither the target nor the fields may change.
  ApplyTunnelAuth(none, plain, nullptr, "stream", "GET", "/x");
  EXPECT_EQ(plain, "/x");
  EXPECT_TRUE(none.empty());
}

TEST(MaskAuthorizeResponse, Table) {
  struct Case {
    std::string name, body, token;
    std::vector<uint8_t> early;
    std::string err;
  };
  // "AAEC" decodes to the bytes 0, 1 and 2. An empty ed value is accepted as no payload, whereas
  // one outside the alphabet fails the whole response even though its token is good.
  const std::vector<Case> cases{
      {"token_and_ed", "token=abc_DEF-1\ned=AAEC", "abc_DEF-1", {0, 1, 2}, ""},
      {"cut_at_blank", "token=abc more text", "abc", {}, ""},
      {"ed_empty", "token=abc\ned=", "abc", {}, ""},
      {"ed_bad", "token=abc\ned=*!", "", {}, "decode early authorize payload failed: illegal base64 data"},
      {"missing", "hello", "", {}, "missing token"},
      {"empty", "token=\n", "", {}, "empty token"},
  };
  for (const auto& c : cases) {
    auto r = ParseAuthorizeResponse(c.body);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      // A failed result has no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->token, c.token) << c.name;
    EXPECT_EQ(r->earlyPayload, c.early) << c.name;
  }
}

TEST(MaskEarlyData, QueryRoundTrip) {
  // The first bytes are chosen to need both special characters: fb ff 00 splits into 62, 63, 60
  // and 0, which is "-_8A". The last byte adds "EA" without padding.
  const std::vector<uint8_t> p{0xfb, 0xff, 0x00, 0x10};
  auto u = SetEarlyDataQuery("/edge/session", p);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "/edge/session?ed=-_8AEA");
  auto t = ParseRequestTarget(*u);
  ASSERT_TRUE(t);
  auto back = ParseEarlyDataQuery(ParseQuery(t->rawQuery));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // An empty payload adds no query at all.
  EXPECT_EQ(*SetEarlyDataQuery("/x", {}), "/x");
  // "%2A%2A" decodes to two asterisks, which base64url does not have, so it is an error. A lone
  // plus decodes to a blank and counts as an empty payload.
  EXPECT_FALSE(ParseEarlyDataQuery(ParseQuery("ed=%2A%2A")));
  EXPECT_TRUE(ParseEarlyDataQuery(ParseQuery("ed=+"))->empty());
}

}  // namespace
}  // namespace lunvo::transport::sudoku::httpmask
