/*
 * Tests the obfs disguises from the outside: each is picked by name, wrapped around a scripted
 * connection and judged by the raw bytes it writes and the payload it hands back. wrap() builds
 * that arrangement, and read() and write() run one operation to its end. The HTTP tests decode the
 * fake request and check that no data is lost. The random_head and TLS tests follow the opening
 * exchange, in which written data is held back until a read has taken in the server's answer, so
 * there the order of writes and reads matters.
 */
#include "transport/ssr/obfs/obfs.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "common/base/async.h"
#include "common/base/testing/testing.h"
#include "transport/ssr/tools/tools.h"

namespace lunvo::transport::ssr::obfs {
namespace {

using tools::Bytes;

// Keeps every write; reads hand out scripted answers, then a scripted error.
class scriptConn final : public common::base::testing::InertConn<> {
public:
  // One call consumes one answer, like one arriving segment. What does not fit in b is dropped, so
  // a scripted answer must not be longer than the buffer its reader uses.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (answers.empty()) co_return std::unexpected(readError);
    Bytes a = std::move(answers.front());
    answers.pop_front();
    const size_t n = std::min(a.size(), b.size());
    std::memcpy(b.data(), a.data(), n);
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    writes->emplace_back(p, p + b.size());
    co_return b.size();
  }
  // Shared, so that a test can look at the writes without going through the connection, which the
  // disguise owns.
  std::shared_ptr<std::vector<Bytes>> writes = std::make_shared<std::vector<Bytes>>();
  std::deque<Bytes> answers;
  Error readError = errors::EOF_();
};

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

struct wrapped {
  NetConnPtr conn;
  // Not owned: it points into conn and is valid only as long as conn lives. Tests use it to script
  // answers that depend on what was written first.
  scriptConn* raw;
  std::shared_ptr<std::vector<Bytes>> writes;
};
wrapped wrap(const std::string& name, const Base& b, std::deque<Bytes> answers = {}, Error readError = errors::EOF_()) {
  auto s = std::make_unique<scriptConn>();
  s->answers = std::move(answers);
  s->readError = readError;
  // The pointer and the log are taken before the move below, after which s is empty.
  auto* raw = s.get();
  auto writes = s->writes;
  auto o = PickObfs(name, b);
  EXPECT_TRUE(o);
  return {o->obfs->StreamConn(std::move(s)), raw, writes};
}

Result<size_t> write(NetConn& c, const Bytes& d) { return RunSync(ex(), c.Write(std::as_bytes(std::span(d)))); }
Result<size_t> read(NetConn& c, Bytes& into) {
  return RunSync(ex(), c.Read(std::as_writable_bytes(std::span(into))));
}

TEST(PickObfsTest, RegistryAndOverheads) {
  const std::pair<const char*, int> known[] = {{"plain", 0}, {"http_simple", 0}, {"http_post", 0}, {"random_head", 0},
                                               {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}};
  for (auto [name, overhead] : known) {
    auto p = PickObfs(name, {});
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->overhead, overhead) << name;
  }
  // The lookup is case-sensitive, so the capital letter alone makes this name unknown.
  auto bad = PickObfs("Plain", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Obfs Plain not supported");
}

TEST(UserAgentsTest, TwoHundredFiftyDistinctChromeAgents) {
  const auto& list = UserAgents();
  EXPECT_EQ(list.size(), 250u);
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), 250u);
  // The expected counts add up to the whole list: 191 + 45 + 9 + 5 = 250.
  int win = 0, android = 0, linux_ = 0, mac = 0;
  for (const auto& ua : list) {
    win += ua.find("Windows") != std::string::npos;
    android += ua.find("Android") != std::string::npos;
    mac += ua.find("Macintosh") != std::string::npos;
    linux_ += ua.find("X11") != std::string::npos;
    EXPECT_NE(ua.find("Chrome/"), std::string::npos);
  }
  EXPECT_EQ(win, 191);
  EXPECT_EQ(android, 45);
  EXPECT_EQ(linux_, 9);
  EXPECT_EQ(mac, 5);
}

// The request's path, URL-decoded, and what follows the head.
std::pair<Bytes, Bytes> splitRequest(const Bytes& req, std::string* head) {
  const std::string s(req.begin(), req.end());
  const size_t end = s.find("\r\n\r\n");
  *head = s.substr(0, end + 4);
  Bytes path;
  // Decodes "%0a" to 10, three characters at a time, and stops at the space before "HTTP/1.1", the
  // first character that is not a percent sign.
  for (size_t i = s.find('/') + 1; s[i] == '%'; i += 3) path.push_back(uint8_t(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
  return {path, Bytes(req.begin() + std::ptrdiff_t(end + 4), req.end())};
}

struct HttpCase {
  std::string name, obfs, param;
  int64_t port;
  size_t size;
  // Bounds for the number of bytes found in the path; equal bounds mean the length is not random
  // for that size.
  size_t minEncoded, maxEncoded;
  std::vector<std::string> want;    // substrings of the head
  std::vector<std::string> absent;  // not in the head
};
class HttpObfsTest : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpObfsTest, RequestMatchesTable) {
  const auto& c = GetParam();
  // Repeated because the encoded length, the host and the user agent are drawn at random; one
  // round could miss a bad draw.
  for (int i = 0; i < 20; ++i) {
    auto w = wrap(c.obfs, Base{"server.example", c.port, Bytes(16, 1), 16, c.param});
    Bytes data(c.size);
    // Consecutive bytes differ, and the pattern repeats only after 256 bytes, so a lost or doubled
    // byte at the join of path and body would show.
    for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(k * 7 + 3);
    ASSERT_EQ(write(*w.conn, data).value(), data.size());
    // Head and remaining data have to leave in a single write.
    ASSERT_EQ(w.writes->size(), 1u);
    std::string head;
    auto [path, rest] = splitRequest(w.writes->at(0), &head);
    EXPECT_GE(path.size(), c.minEncoded);
    EXPECT_LE(path.size(), c.maxEncoded);
    // Whatever the random split was, the path followed by the body must equal the data.
    path.insert(path.end(), rest.begin(), rest.end());
    EXPECT_EQ(path, data);
    EXPECT_TRUE(head.starts_with(c.obfs == "http_post" ? "POST /" : "GET /"));
    for (const auto& s : c.want) EXPECT_NE(head.find(s), std::string::npos) << s << " in " << head;
    for (const auto& s : c.absent) EXPECT_EQ(head.find(s), std::string::npos) << s << " in " << head;
    // Later writes pass unchanged.
    ASSERT_TRUE(write(*w.conn, {1, 2, 3}));
    EXPECT_EQ(w.writes->at(1), (Bytes{1, 2, 3}));
  }
}

// With an IV of 16 bytes, data of up to 110 bytes is encoded whole; the 200-byte case goes over
// that and encodes 46 to 110. Port 80 must not appear in the Host header, other ports must. In the
// last case the parameter replaces both the server's name and the built-in headers.
INSTANTIATE_TEST_SUITE_P(
    Obfs, HttpObfsTest,
    ::testing::Values(
        HttpCase{"ShortDataAllEncoded", "http_simple", "", 8388, 100, 100, 100,
                 {"Host: server.example:8388\r\n", "User-Agent: Mozilla/5.0", "DNT: 1\r\nConnection: keep-alive\r\n\r\n"},
                 {"Content-Type"}},
        HttpCase{"LongDataPartlyEncoded", "http_simple", "", 80, 200, 46, 110, {"Host: server.example\r\n"}, {":80"}},
        HttpCase{"PostHasBoundary", "http_post", "", 443, 50, 50, 50, {"Content-Type: multipart/form-data; boundary="}, {}},
        HttpCase{"ParamHostsAndHeaders", "http_simple", "a.example,b.example#X-One: 1\\nX-Two: 2", 80, 10, 10, 10,
                 {"\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"}, {"User-Agent", "Accept:", "DNT", "server.example"}}),
    [](const auto& info) { return info.param.name; });

TEST(HttpObfsTest, ResponseHeadSkippedAndPayloadKeptAcrossReads) {
  const std::string head = "HTTP/1.1 200 OK\r\nX: y\r\n\r\n";
  Bytes first(head.begin(), head.end());
  Bytes payload(5000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  first.insert(first.end(), payload.begin(), payload.end());
  auto w = wrap("http_simple", Base{"h", 80, Bytes{}, 0, ""}, {first, {9, 9}});
  Bytes got, buf(3000);
  // The reads return 3000, 2000 and 2 bytes: the payload that came with the head needs two calls,
  // and only then is the connection read again. An early return to the connection would lose the
  // remaining 2000.
  while (got.size() < 5002) {
    auto n = read(*w.conn, buf);
    ASSERT_TRUE(n) << n.error().message();
    got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
  payload.insert(payload.end(), {9, 9});
  EXPECT_EQ(got, payload);
}

TEST(HttpObfsTest, FirstAnswerWithoutHeadEndsTheStream) {
  auto w = wrap("http_simple", Base{"h", 80, Bytes{}, 0, ""}, {Bytes{'x', 'y'}});
  Bytes buf(100);
  auto n = read(*w.conn, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(errors::EOF_()));
}

TEST(RandomHeadTest, PreambleAloneThenHeldDataAfterTheServersPreamble) {
  for (int i = 0; i < 30; ++i) {
    // The first answer plays the server's preamble, whose content does not matter and which must
    // not reach the caller. The second is real payload.
    auto w = wrap("random_head", {}, {Bytes(20, 7), Bytes{4, 5}});
    ASSERT_EQ(write(*w.conn, {1, 2, 3}).value(), 3u);
    // A second write before any read is held as well and sends nothing, so the log still contains
    // the preamble alone.
    ASSERT_EQ(write(*w.conn, {4}).value(), 1u);
    ASSERT_EQ(w.writes->size(), 1u);
    const Bytes& pre = w.writes->at(0);
    ASSERT_GE(pre.size(), 8u);
    ASSERT_LE(pre.size(), 103u);
    // The last four bytes are the complement, in little-endian order, of the CRC-32 of all bytes
    // before them.
    EXPECT_EQ(tools::LE32(pre.data() + pre.size() - 4), ~tools::Crc32(std::span(pre).first(pre.size() - 4)));
    Bytes buf(10);
    auto n = read(*w.conn, buf);  // swallows the server's preamble, flushes, reads on
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), (Bytes{4, 5}));
    ASSERT_EQ(w.writes->size(), 2u);
    // Both held writes leave together, in order, as one write.
    EXPECT_EQ(w.writes->at(1), (Bytes{1, 2, 3, 4}));
    ASSERT_TRUE(write(*w.conn, {8}));
    // After the flush nothing is held any more and writes pass through unchanged.
    EXPECT_EQ(w.writes->at(2), (Bytes{8}));
  }
}

// The first read of random_head and of the TLS disguise fails with the connection's error
// instead of reporting an empty success.
TEST(ObfsReadErrorTest, FirstReadReportsTheConnectionsError) {
  const Error broken = Error::New("connection reset by peer");
  for (const char* name : {"random_head", "tls1.2_ticket_auth"}) {
    auto w = wrap(name, Base{"h", 443, Bytes(16, 2), 0, ""}, {}, broken);
    // Writing first puts the disguise in the state where it waits for the server; the script has
    // no answers, so the read meets the error at once.
    ASSERT_TRUE(write(*w.conn, {1, 2, 3}));
    Bytes buf(100);
    auto n = read(*w.conn, buf);
    ASSERT_FALSE(n) << name;
    EXPECT_TRUE(n.error().Is(broken)) << name << ": " << n.error().message();
  }
}

// The authenticator used throughout the TLS disguise: HMAC-SHA1 keyed with the proxy key followed
// by the client ID, cut from 20 bytes to 10.
Bytes hmac10(const Bytes& key, const Bytes& clientID, std::span<const uint8_t> d) {
  Bytes k = key;
  k.insert(k.end(), clientID.begin(), clientID.end());
  Bytes h = tools::HmacSHA1(k, d);
  h.resize(10);
  return h;
}

struct HelloCase {
  std::string name, host, param;
  // More than one entry where the name is drawn at random from a list; an empty string means the
  // name field is present but has length 0.
  std::vector<std::string> names;  // allowed server names
};
class TlsHelloTest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(TlsHelloTest, LayoutMatchesTable) {
  const auto& c = GetParam();
  const Bytes key(16, 0x42);
  auto w = wrap("tls1.2_ticket_auth", Base{c.host, 443, key, 0, c.param});
  ASSERT_EQ(write(*w.conn, Bytes(10, 1)).value(), 10u);
  ASSERT_EQ(write(*w.conn, Bytes(5, 2)).value(), 5u);
  ASSERT_EQ(w.writes->size(), 1u);  // the hello only; records wait for the handshake
  const Bytes& h = w.writes->at(0);
  ASSERT_GT(h.size(), 110u);
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 3), (Bytes{0x16, 0x03, 0x01}));
  EXPECT_EQ(tools::BE16(&h[3]), h.size() - 5);
  // The record header takes 5 bytes and the handshake header 4, so the body is the size less 9.
  // The handshake length has three bytes, of which h[7] and h[8] are the lower two.
  const size_t body = h.size() - 9;
  EXPECT_EQ(h[5], 0x01);
  EXPECT_EQ(tools::BE16(&h[7]), body);
  EXPECT_EQ(h[43], 0x20);
  // The client ID travels as the 32-byte session ID, announced by the 0x20 before it.
  const Bytes clientID(h.begin() + 44, h.begin() + 76);
  // The hello's 32-byte random is not all random: bytes 11 to 32 are covered by the authenticator
  // in bytes 33 to 42.
  EXPECT_EQ(hmac10(key, clientID, std::span(h).subspan(11, 22)), Bytes(h.begin() + 33, h.begin() + 43));
  EXPECT_EQ(Bytes(h.begin() + 76, h.begin() + 80), (Bytes{0x00, 0x1C, 0xC0, 0x2B}));
  // The extensions start at 110, after their two-byte length, and run to the end of the hello.
  EXPECT_EQ(tools::BE16(&h[108]), h.size() - 110);
  EXPECT_EQ(body, 101 + h.size() - 110);
  // The server name extension follows renegotiation info.
  EXPECT_EQ(Bytes(h.begin() + 110, h.begin() + 117), (Bytes{0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}));
  const size_t n = tools::BE16(&h[122]);
  // The extension holds the name plus 5 bytes: a two-byte list length, a one-byte name type and a
  // two-byte name length.
  EXPECT_EQ(tools::BE16(&h[117]), n + 5);
  const std::string name(h.begin() + 124, h.begin() + 124 + std::ptrdiff_t(n));
  EXPECT_NE(std::find(c.names.begin(), c.names.end(), name), c.names.end()) << name;
  // The name starts at 124 and n bytes later come four more bytes, then the ticket extension. With
  // "proxy.example" n is 13 and the ticket starts at 141.
  const size_t ticketAt = 124 + n + 4;
  EXPECT_EQ(Bytes(h.begin() + std::ptrdiff_t(ticketAt), h.begin() + std::ptrdiff_t(ticketAt + 2)), (Bytes{0x00, 0x23}));
  const size_t t = tools::BE16(&h[ticketAt + 2]);
  // The ticket's length is random, in steps of 16 from 128 to 384.
  EXPECT_TRUE(t >= 128 && t <= 384 && t % 16 == 0) << t;
  EXPECT_EQ(Bytes(h.end() - 10, h.end()), (Bytes{0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18}));
}

// A host that ends in a digit counts as an IP address and gives an empty name. In the last case
// this applies to the parameter as a whole: the list ends in a digit, so even "a.example" is not
// an allowed outcome.
INSTANTIATE_TEST_SUITE_P(Obfs, TlsHelloTest,
                         ::testing::Values(HelloCase{"HostName", "proxy.example", "", {"proxy.example"}},
                                           HelloCase{"IPv4HostGivesEmptyName", "10.0.0.1", "", {""}},
                                           HelloCase{"ParamList", "1.2.3.4", "a.example,b.example", {"a.example", "b.example"}},
                                           HelloCase{"ListEndingInDigit", "h", "a.example,10.0.0.2", {""}}),
                         [](const auto& info) { return info.param.name; });

// A server reply the client accepts: authenticated random at 11..42, authenticator at the end.
Bytes serverReply(const Bytes& key, const Bytes& clientID) {
  // The reply is built in order, since each authenticator covers bytes already in place: 11 filler
  // bytes, 22 random ones and their 10-byte authenticator make 43, padding brings it to 90, and
  // the final authenticator over all 90 makes 100.
  Bytes r(11, 0x16);
  auto rnd = tools::SecureRandomBytes(22);
  r.insert(r.end(), rnd.begin(), rnd.end());
  auto m = hmac10(key, clientID, std::span(r).subspan(11, 22));
  r.insert(r.end(), m.begin(), m.end());
  r.resize(90, 0x01);
  m = hmac10(key, clientID, r);
  r.insert(r.end(), m.begin(), m.end());
  return r;
}

TEST(TlsTicketTest, HandshakeFinishesAndRecordsFlow) {
  const Bytes key(16, 0x42);
  auto w = wrap("tls1.2_ticket_auth", Base{"h", 443, key, 0, ""});
  ASSERT_TRUE(write(*w.conn, Bytes(10, 1)));
  // The ID is made by the client and known only from its hello, so the reply can be scripted only
  // after the first write.
  const Bytes clientID(w.writes->at(0).begin() + 44, w.writes->at(0).begin() + 76);
  // A record split across two reads is handed out whole once complete.
  Bytes rec = {0x17, 0x03, 0x03, 0x00, 0x04, 'd', 'a', 't', 'a'};
  // The cut after 6 bytes leaves the 5-byte record header and one byte of payload in the first
  // part. The read must wait for the rest instead of handing out "d".
  w.raw->answers = {serverReply(key, clientID), Bytes(rec.begin(), rec.begin() + 6), Bytes(rec.begin() + 6, rec.end())};
  Bytes buf(100);
  auto n = read(*w.conn, buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), "data");
  ASSERT_EQ(w.writes->size(), 2u);
  // This refers into the log, which may move its elements when it grows, so it has to be read out
  // before the next write.
  const Bytes& fin = w.writes->at(1);
  // The finishing step takes 43 bytes, and the 10 held bytes follow in a record with a 5-byte
  // header.
  ASSERT_EQ(fin.size(), 43u + 15u);
  // A one-byte record of 6 bytes in all, then the header of a 32-byte record: 22 random bytes and
  // the 10-byte authenticator, which covers the 33 bytes before it.
  EXPECT_EQ(Bytes(fin.begin(), fin.begin() + 11), (Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20}));
  EXPECT_EQ(hmac10(key, clientID, std::span(fin).first(33)), Bytes(fin.begin() + 33, fin.begin() + 43));
  EXPECT_EQ(Bytes(fin.begin() + 43, fin.begin() + 48), (Bytes{0x17, 0x03, 0x03, 0x00, 0x0A}));
  // Established: 5,000 bytes become records of at most 4,195 bytes in one write; 2,048 one record.
  Bytes big(5000, 3);
  ASSERT_TRUE(write(*w.conn, big));
  ASSERT_EQ(w.writes->size(), 3u);
  const Bytes& out = w.writes->at(2);
  size_t off = 0, total = 0, records = 0;
  // Steps from header to header; ending exactly at out.size() shows that the lengths agree with
  // the bytes sent.
  while (off < out.size()) {
    ASSERT_EQ(out[off], 0x17);
    const size_t len = tools::BE16(&out[off + 3]);
    EXPECT_LE(len, 4195u);
    total += len;
    ++records;
    off += 5 + len;
  }
  EXPECT_EQ(off, out.size());
  EXPECT_EQ(total, 5000u);
  // One record carries at most 4195 bytes, so 5000 need two or more. The sizes are random, hence
  // only a lower bound.
  EXPECT_GE(records, 2u);
  ASSERT_TRUE(write(*w.conn, Bytes(2048, 4)));
  EXPECT_EQ(w.writes->at(3).size(), 2048u + 5);
}

// Before the handshake ends each write becomes records of its own; with cipher "none" the
// protocol hands over a whole relay read at once, so one write can pass the 16-bit length.
TEST(TlsTicketTest, LargeWritesBeforeTheServersHelloKeepTheirFraming) {
  const Bytes key(16, 0x42);
  auto w = wrap("tls1.2_ticket_auth", Base{"h", 443, key, 0, ""});
  // A record length has 16 bits and ends at 65535. The first write, 204800 bytes, needs four
  // records (3 * 65535 = 196605, with 8195 left), and the second is one byte too long for a single
  // one.
  Bytes first(200 * 1024), second(65536);
  // The i / 251 term keeps the pattern from repeating every 256 bytes, so that a block shifted by
  // a multiple of 256 would still be noticed.
  for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i * 31 + i / 251);
  for (size_t i = 0; i < second.size(); ++i) second[i] = uint8_t(i * 7 + 3);
  ASSERT_EQ(write(*w.conn, first).value(), first.size());
  ASSERT_EQ(write(*w.conn, second).value(), second.size());
  ASSERT_EQ(w.writes->size(), 1u);  // the hello alone so far
  const Bytes clientID(w.writes->at(0).begin() + 44, w.writes->at(0).begin() + 76);
  w.raw->answers = {serverReply(key, clientID), {0x17, 0x03, 0x03, 0x00, 0x01, 'z'}};
  Bytes buf(100);
  ASSERT_TRUE(read(*w.conn, buf));
  ASSERT_EQ(w.writes->size(), 2u);
  const Bytes& out = w.writes->at(1);
  ASSERT_GT(out.size(), 43u);
  Bytes payload;
  size_t off = 43, records = 0;  // after the finishing step
  while (off < out.size()) {
    ASSERT_LE(off + 5, out.size());
    ASSERT_EQ(Bytes(out.begin() + std::ptrdiff_t(off), out.begin() + std::ptrdiff_t(off + 3)), (Bytes{0x17, 0x03, 0x03}));
    const size_t len = tools::BE16(&out[off + 3]);
    // A length cut to 16 bits would show up here: 65536 would be written as 0.
    ASSERT_GT(len, 0u) << "record " << records;
    ASSERT_LE(off + 5 + len, out.size());
    payload.insert(payload.end(), out.begin() + std::ptrdiff_t(off + 5), out.begin() + std::ptrdiff_t(off + 5 + len));
    off += 5 + len;
    ++records;
  }
  EXPECT_EQ(records, 6u);  // 200 KiB in four records; 64 KiB is one byte past one record
  Bytes want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_TRUE(payload == want) << payload.size() << " bytes framed of " << want.size();
}

TEST(TlsTicketTest, ServerNameThatOverflowsTheHelloIsRefused) {
  const Bytes key(16, 0x42);
  // The name has 70000 bytes, more than the 16-bit lengths in the hello can state. The write must
  // fail before anything is sent.
  auto w = wrap("tls1.2_ticket_auth", Base{"h", 443, key, 0, std::string(70000, 'a')});
  auto n = write(*w.conn, Bytes(10, 1));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "tls1.2_ticket_auth server name too long");
  EXPECT_TRUE(w.writes->empty());
}

TEST(TlsTicketTest, RepliesThatFailTheChecks) {
  const Bytes key(16, 0x42);
  struct row {
    const char* name;
    // Built from the client ID, since a reply can only be made, or spoiled, once the hello is
    // known.
    std::function<Bytes(const Bytes&)> reply;
    const char* error;
  } rows[] = {
      {"short", [](const Bytes&) { return Bytes(75, 1); }, "tls1.2_ticket_auth too short data"},
      {"tampered", [&](const Bytes& id) { auto r = serverReply(key, id); r[40] ^= 1; return r; },
       "tls1.2_ticket_auth hmac verifying failed"},
      {"wrongKey", [](const Bytes& id) { return serverReply(Bytes(16, 9), id); }, "tls1.2_ticket_auth hmac verifying failed"},
  };
  for (const auto& r : rows) {
    auto w = wrap("tls1.2_ticket_auth", Base{"h", 443, key, 0, ""});
    ASSERT_TRUE(write(*w.conn, Bytes(10, 1)));
    const Bytes clientID(w.writes->at(0).begin() + 44, w.writes->at(0).begin() + 76);
    w.raw->answers = {r.reply(clientID)};
    Bytes buf(100);
    auto n = read(*w.conn, buf);
    ASSERT_FALSE(n) << r.name;
    EXPECT_EQ(n.error().message(), r.error) << r.name;
    // Only the hello was written: a reply that fails its check must not trigger the finishing step
    // or release the held data.
    EXPECT_EQ(w.writes->size(), 1u) << r.name;  // no finishing step
    // The handshake is still open: a good reply then finishes it.
    w.raw->answers = {serverReply(key, clientID), {0x17, 0x03, 0x03, 0x00, 0x01, 'z'}};
    n = read(*w.conn, buf);
    ASSERT_TRUE(n) << r.name << ": " << n.error().message();
    EXPECT_EQ(buf[0], 'z');
  }
}

TEST(PlainTest, TheConnectionItself) {
  auto s = std::make_unique<scriptConn>();
  NetConn* raw = s.get();
  auto o = PickObfs("plain", {});
  ASSERT_TRUE(o);
  // The same pointer comes back, so "plain" adds no wrapper and no cost per read or write.
  EXPECT_EQ(o->obfs->StreamConn(std::move(s)).get(), raw);
}

}  // namespace
}  // namespace lunvo::transport::ssr::obfs
