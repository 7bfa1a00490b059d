#include <gtest/gtest.h>

#include <thread>

#include "common/base/testing/testing.h"
#include "common/net/forwarding_conn.h"
#include "common/net/testing/timing_out_reads.h"
#include "transport/simpleobfs/http.h"
#include "transport/simpleobfs/tls.h"

namespace lunvo::transport::simpleobfs {
namespace {

using common::base::testing::bytes;
using common::base::testing::Eventually;
using common::base::testing::tcpPair;
using common::base::testing::text;
using common::net::testing::ReadThroughTimeouts;
using common::net::testing::TimingOutReads;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

std::vector<std::byte> readN(NetConn& c, size_t n, size_t step = 65536) {
  std::vector<std::byte> v(n);
  size_t got = 0;
  while (got < n) {
    auto r = RunSync(ex(), c.Read(std::span(v).subspan(got, std::min(step, n - got))));
    if (!r || *r == 0) {
      ADD_FAILURE() << (r ? "early end" : r.error().message());
      break;
    }
    got += *r;
  }
  return v;
}

std::vector<std::byte> pattern(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(i * 13 + 1);
  return v;
}

struct Mode {
  std::string name;
  NetConnPtr (*client)(NetConnPtr&&);
  NetConnPtr (*server)(NetConnPtr&&);
};

NetConnPtr httpClient(NetConnPtr&& c) { return NewHTTPObfs(std::move(c), "example.org", "8080"); }
NetConnPtr tlsClient(NetConnPtr&& c) { return NewTLSObfs(std::move(c), "example.org"); }

class RoundTripTest : public ::testing::TestWithParam<Mode> {};

// Both sides of a disguise, both directions, with first writes larger than a record and reads
// smaller than one.
TEST_P(RoundTripTest, BothDirections) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  NetConnPtr client = GetParam().client(std::move(a));
  NetConnPtr server = GetParam().server(std::move(b));
  const auto up = pattern(40000), down = pattern(30000);
  ASSERT_TRUE(RunSync(ex(), client->Write(up)));
  ASSERT_TRUE(RunSync(ex(), client->Write(bytes("more"))));
  EXPECT_TRUE(readN(*server, up.size(), 10) == up);
  EXPECT_EQ(text(readN(*server, 4)), "more");
  ASSERT_TRUE(RunSync(ex(), server->Write(down)));
  EXPECT_TRUE(readN(*client, down.size(), 777) == down);
}

INSTANTIATE_TEST_SUITE_P(SimpleObfs, RoundTripTest,
                         ::testing::Values(Mode{"Http", &httpClient, &NewHTTPObfsServer},
                                           Mode{"Tls", &tlsClient, &NewTLSObfsServer}),
                         [](const auto& info) { return info.param.name; });

TEST(TlsObfsTest, FirstWriteIsAHelloThenRecords) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto client = NewTLSObfs(std::move(a), "host.example");
  auto n = RunSync(ex(), client->Write(pattern(40000)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 40000u);
  const size_t hello = 217 + 16384 + 12;
  auto raw = readN(*b, hello + (5 + 16384) + (5 + 7232));
  auto u = [&](size_t i) { return size_t(uint8_t(raw[i])); };
  EXPECT_EQ(u(0), 0x16u);
  EXPECT_EQ(u(3) << 8 | u(4), 16384 + 12 + 212);
  EXPECT_EQ(u(140) << 8 | u(141), 16384u);  // the session ticket holds the payload
  EXPECT_TRUE(std::equal(raw.begin() + 142, raw.begin() + 142 + 16384, pattern(16384).begin()));
  EXPECT_EQ(text(std::span(raw).subspan(151 + 16384, 12)), "host.example");
  EXPECT_EQ(u(hello), 0x17u);
  EXPECT_EQ(u(hello + 3) << 8 | u(hello + 4), 16384u);
  EXPECT_EQ(u(hello + 5 + 16384 + 3) << 8 | u(hello + 5 + 16384 + 4), 7232u);
}

TEST(TlsObfsTest, ServerHelloFlightYieldsItsPayloadAndEmptyRecordsAreSkipped) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto client = NewTLSObfs(std::move(a), "h");
  auto flight = MakeServerHello(bytes("first"));
  EXPECT_EQ(flight.size(), 107u + 5);
  const std::vector<std::byte> empty = {std::byte{0x17}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{0}};
  flight.insert(flight.end(), empty.begin(), empty.end());
  const std::vector<std::byte> rec = {std::byte{0x17}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{3},
                                      std::byte{'a'},  std::byte{'b'}, std::byte{'c'}};
  flight.insert(flight.end(), rec.begin(), rec.end());
  ASSERT_TRUE(RunSync(ex(), b->Write(flight)));
  EXPECT_EQ(text(readN(*client, 5)), "first");
  EXPECT_EQ(text(readN(*client, 3, 1)), "abc");
}

// One read that times out with nothing to take; the deadline then moves out of the way.
void timeOutOneRead(NetConn& c) {
  using namespace std::chrono_literals;
  std::vector<std::byte> buf(1);
  ASSERT_TRUE(c.SetReadDeadline(std::chrono::steady_clock::now() + 100ms));
  auto r = RunSync(ex(), c.Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded())) << r.error().message();
  ASSERT_TRUE(c.SetReadDeadline(std::chrono::steady_clock::now() + 3s));
}

// A read that times out moves no byte, wherever the server's bytes stopped (before the flight,
// inside the ServerHello, inside the length of the flight's payload, inside a later record's
// head): the next read finds the stream as it was.
TEST(TlsObfsTest, AReadThatTimesOutLeavesTheStreamAsItWas) {
  for (const size_t cut : {size_t(0), size_t(50), size_t(106), size_t(112 + 2)}) {
    SCOPED_TRACE(cut);
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto client = NewTLSObfs(std::move(a), "h");
    auto flight = MakeServerHello(bytes("first"));
    const size_t payloadEnd = flight.size();
    const std::vector<std::byte> rec = {std::byte{0x17}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{3},
                                        std::byte{'a'},  std::byte{'b'}, std::byte{'c'}};
    flight.insert(flight.end(), rec.begin(), rec.end());
    if (cut > 0) {
      ASSERT_TRUE(RunSync(ex(), b->Write(std::span(flight).first(cut))));
    }
    std::string first;
    if (cut >= payloadEnd) first = text(readN(*client, 5));
    ASSERT_NO_FATAL_FAILURE(timeOutOneRead(*client));
    ASSERT_TRUE(RunSync(ex(), b->Write(std::span(flight).subspan(cut))));
    if (cut < payloadEnd) first = text(readN(*client, 5, 2));
    EXPECT_EQ(first, "first");
    EXPECT_EQ(text(readN(*client, 3)), "abc");
  }
}

// A read of the server side that times out inside the rest of the client's hello (the server
// name's head, the host, the fixed extensions after them) takes none of it: the next read goes
// on from the same place and the records after the hello come out whole.
TEST(TlsObfsTest, ServerReadThatTimesOutInsideTheHelloKeepsItsPlace) {
  // Read by read (one byte each): 0-141 the hello up to the ticket's length, 142-146 the ticket
  // ("hello"), 147-155 the server name's head, 156-166 the host, 167-232 the fixed extensions,
  // then the record that carries "world".
  struct Case {
    std::string name;
    std::vector<size_t> fail;  // the reads of the connection below that time out
  } cases[] = {
      {"at the server name", {147}},
      {"inside the server name's head", {152}},
      {"inside the host", {160}},
      {"inside the fixed extensions", {200}},
      {"in each part", {150, 161, 230}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto client = NewTLSObfs(std::move(a), "example.org");
    auto server = NewTLSObfsServer(std::make_unique<TimingOutReads>(std::move(b), c.fail));
    ASSERT_TRUE(RunSync(ex(), client->Write(bytes("hello"))));
    ASSERT_TRUE(RunSync(ex(), client->Write(bytes("world"))));
    (void)client->Close();  // a reader out of step ends rather than waits
    auto r = RunSync(ex(), ReadThroughTimeouts(*server, 10, c.fail.size()));
    EXPECT_FALSE(r.other) << r.other->message();
    EXPECT_EQ(r.timeouts, c.fail.size());
    EXPECT_EQ(r.got, "helloworld");
  }
}

TEST(HttpObfsTest, RequestCarriesTheFirstWriteAndTheHostLine) {
  for (auto [port, host] : {std::pair<std::string, std::string>{"80", "Host: a.example\r\n"},
                            {"8080", "Host: a.example:8080\r\n"}}) {
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto client = NewHTTPObfs(std::move(a), "a.example", port);
    ASSERT_TRUE(RunSync(ex(), client->Write(bytes("body!"))));
    (void)client->Close();
    std::string all;
    std::array<std::byte, 4096> buf{};
    for (;;) {
      auto r = RunSync(ex(), b->Read(buf));
      if (!r || *r == 0) break;
      all += text(std::span(buf).first(*r));
    }
    EXPECT_TRUE(all.starts_with("GET / HTTP/1.1\r\n" + host)) << all;
    EXPECT_NE(all.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_NE(all.find("Upgrade: websocket\r\n"), std::string::npos);
    EXPECT_NE(all.find("Connection: Upgrade\r\n"), std::string::npos);
    EXPECT_TRUE(all.ends_with("\r\n\r\nbody!"));
  }
}

// Counts the reads asked of the carrier: a new read means the bytes before it were taken.
class ReadProbe final : public common::net::ForwardingConn {
public:
  ReadProbe(NetConnPtr&& c, std::shared_ptr<std::atomic<int>> reads)
      : BasicForwardingConn(std::move(c)), reads_(std::move(reads)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    ++*reads_;
    return inner_->Read(b);
  }

private:
  std::shared_ptr<std::atomic<int>> reads_;
};

TEST(HttpObfsTest, ResponseHeadInPiecesAndNothingAfterIt) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto client = NewHTTPObfs(std::make_unique<ReadProbe>(std::move(a), reads), "h", "80");
  ASSERT_TRUE(RunSync(ex(), b->Write(bytes("HTTP/1.1 101 Switching Protocols\r\nUpgr"))));
  // Each piece goes once the client asks for more than it has.
  std::thread later([&b = b, reads] {
    if (!Eventually([&] { return reads->load() >= 2; })) ADD_FAILURE() << "the first piece was not taken";
    (void)RunSync(ex(), b->Write(bytes("ade: websocket\r\n\r\n")));
    if (!Eventually([&] { return reads->load() >= 3; })) ADD_FAILURE() << "the second piece was not taken";
    (void)RunSync(ex(), b->Write(bytes("data")));
  });
  EXPECT_EQ(text(readN(*client, 4)), "data");
  later.join();
}

// A read that times out moves no byte, wherever the response stopped (before it, inside its
// head, inside the empty line that ends it): the next read still finds the data after the head.
TEST(HttpObfsTest, AReadThatTimesOutLeavesTheStreamAsItWas) {
  const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\ndata";
  for (const size_t cut : {size_t(0), size_t(20), response.find("\r\n\r\n") + 2}) {
    SCOPED_TRACE(cut);
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto client = NewHTTPObfs(std::move(a), "h", "80");
    if (cut > 0) {
      ASSERT_TRUE(RunSync(ex(), b->Write(bytes(response.substr(0, cut)))));
    }
    ASSERT_NO_FATAL_FAILURE(timeOutOneRead(*client));
    ASSERT_TRUE(RunSync(ex(), b->Write(bytes(response.substr(cut)))));
    EXPECT_EQ(text(readN(*client, 4)), "data");
  }
}

// The first response's head is outside input: a head past the bound or one that is not HTTP
// ends the read with its own text, and a stream that ends inside the head ends as a stream does.
TEST(HttpObfsTest, BrokenResponseHeadsFailTheRead) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // "": the end of the stream
  } cases[] = {
      {"OverTheBound", "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(40000, 'a') + "\r\n\r\n",
       "simple-obfs: response head too large"},
      {"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "simple-obfs: malformed response head"},
      {"EndsInsideTheHead", "HTTP/1.1 101 Switching Protocols\r\nUpgr", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto client = NewHTTPObfs(std::move(a), "h", "80");
    std::thread peer([&b = b, answer = c.answer] {
      (void)RunSync(ex(), b->Write(bytes(answer)));
      (void)b->Close();
    });
    std::array<std::byte, 16> buf{};
    auto r = RunSync(ex(), client->Read(buf));
    peer.join();
    ASSERT_FALSE(r);
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().Is(errors::EOF_())) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

struct RefusedCase {
  std::string name;
  std::string request;
};

class HttpServerRefusesTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HttpServerRefusesTest, EndsTheStream) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto server = NewHTTPObfsServer(std::move(b));
  std::thread writer([&a = a, req = GetParam().request] { (void)RunSync(ex(), a->Write(bytes(req))); });
  std::array<std::byte, 64> buf{};
  auto r = RunSync(ex(), server->Read(buf));
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::EOF_())) << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    SimpleObfs, HttpServerRefusesTest,
    ::testing::Values(
        RefusedCase{"Post", "POST / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 1\r\n\r\nx"},
        RefusedCase{"KeepAlive", "GET / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx"},
        // A body that cannot fit the 64 KiB bound is refused before it is read.
        RefusedCase{"BodyOverBound", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 70000\r\n\r\nx"},
        RefusedCase{"HeadOverBound", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

// What the peer sends before it closes, and how the server's first read ends: the peer's end
// inside the request is an unexpected end, a refused head ends the stream like the peer's end.
struct CutCase {
  std::string name;
  std::string request;
  std::string error;  // "" for the end of the stream
  bool unexpected = false;
};

class HttpServerCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(HttpServerCutTest, FirstReadFails) {
  const auto& c = GetParam();
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto server = NewHTTPObfsServer(std::move(b));
  std::thread peer([&a = a, req = c.request] {
    if (!req.empty()) (void)RunSync(ex(), a->Write(bytes(req)));
    (void)a->Close();
  });
  std::array<std::byte, 64> buf{};
  auto r = RunSync(ex(), server->Read(buf));
  peer.join();
  ASSERT_FALSE(r);
  if (!c.error.empty()) {
    EXPECT_EQ(r.error().message(), c.error);
  } else if (c.unexpected) {
    EXPECT_TRUE(r.error().Is(errors::UnexpectedEOF())) << r.error().message();
  } else {
    EXPECT_TRUE(r.error().Is(errors::EOF_())) << r.error().message();
    EXPECT_FALSE(r.error().Is(errors::UnexpectedEOF())) << r.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    SimpleObfs, HttpServerCutTest,
    ::testing::Values(CutCase{"NothingSent", "", "", false},
                      CutCase{"InTheHead", "GET / HTTP/1.1\r\nConnection: Upg", "", true},
                      CutCase{"InTheBody", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 10\r\n\r\nabc", "", true},
                      CutCase{"BadRequestLine", "GET\r\nConnection: Upgrade\r\n\r\n", "", false},
                      CutCase{"BadContentLength", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 1x\r\n\r\nx",
                              "simple-obfs: bad Content-Length", false}),
    [](const auto& info) { return info.param.name; });

// The body and what follows it, sent with the head in one write, come out in order: the bytes the
// head's reader took beyond the head are not lost.
TEST(HttpObfsServerTest, BytesBehindTheHeadInOneWrite) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto server = NewHTTPObfsServer(std::move(b));
  const std::string req =
      "GET / HTTP/1.1\r\nHost: h\r\ncontent-length: 4\r\nCONNECTION: Upgrade\r\n\r\nbodyafter";
  ASSERT_TRUE(RunSync(ex(), a->Write(bytes(req))));
  // A bound, so bytes that were lost fail the read instead of leaving it waiting.
  ASSERT_TRUE(server->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(text(readN(*server, 9, 3)), "bodyafter");
}

}  // namespace
}  // namespace lunvo::transport::simpleobfs
