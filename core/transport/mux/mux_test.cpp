/*
 * Checks the multiplexer from its wire bytes up to whole client sessions. The first tests compare
 * encoders with hand-written bytes and then feed those bytes to the readers over a loopback TCP
 * pair. The padding tests take apart what PaddingConn writes and give it hand-built frames to
 * read. The client tests run against a small echo service in the same process: a dialer hands one
 * end of a TCP pair to the client and serves the other end in a coroutine. The test thread drives
 * the coroutines through RunSync, and both sides report through a shared Service whose counters
 * are atomic.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"
#include "common/net/read_full.h"
#include "transport/mux/brutal.h"
#include "transport/mux/client.h"
#include "transport/mux/padding.h"
#include "transport/mux/protocol.h"
#include "transport/mux/session.h"

namespace lunvo::transport::mux {
namespace {

using namespace std::chrono_literals;
using common::base::testing::tcpPair;
using common::base::testing::Eventually;
using Bytes = std::vector<std::byte>;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// Takes ints so that tables can hold plain literals; each is narrowed to one byte.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}
// The view's length is used, so a literal's terminating zero is not part of the bytes.
Bytes S(std::string_view s) { return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The same size and seed give the same bytes again, so a test can rebuild the expected data
// instead of keeping it. Each byte is the low eight bits of one generator draw.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = std::byte(rng());
  return v;
}
// The data is taken by value and so lives in the coroutine frame until the write ends, even when
// the call was spawned with a temporary. The connection is only referenced and must outlive the
// task.
Task<Result<void>> writeAll(NetConn& c, Bytes data) {
  auto w = co_await c.Write(data);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}
Task<Result<Bytes>> readN(NetConn& c, size_t n) {
  Bytes got(n);
  auto r = co_await common::net::ReadFull(c, got);
  if (!r) co_return Fail(r.error());
  co_return got;
}
// Bytes from a fixed script, given out a few at a time: every read boundary a peer may cause.
Task<Result<Bytes>> readAll(NetConn& c) {
  // An end of stream is the normal way out and returns what was gathered; another error fails the
  // whole read, so a broken stream is not mistaken for a short one.
  Bytes got;
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) {
      if (r.error().Is(errors::EOF_())) co_return got;
      co_return Fail(r.error());
    }
    got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*r));
  }
}

// The dialer may be left empty by tests that create a client but do not dial.
ClientOptions opts(std::string protocol, CarrierDialer dialer = {}) {
  ClientOptions o;
  o.Protocol = std::move(protocol);
  o.Dialer = std::move(dialer);
  return o;
}

// ---- the wire format ----

TEST(MuxProtocol, Names) {
  // Names are matched exactly, so "SMUX" is refused, while the empty name selects h2mux.
  const std::pair<const char*, std::optional<Protocol>> cases[] = {
      {"smux", Protocol::kSmux}, {"yamux", Protocol::kYamux}, {"h2mux", Protocol::kH2Mux},
      {"", Protocol::kH2Mux},    {"mux", std::nullopt},       {"SMUX", std::nullopt}};
  for (const auto& [name, want] : cases) {
    auto p = ParseProtocol(name);
    ASSERT_EQ(p.has_value(), want.has_value()) << name;
    if (want) EXPECT_EQ(*p, *want) << name;
    else EXPECT_EQ(p.error().message(), std::string("unknown protocol: ") + name);
  }
}

// Each request is checked in both directions: encoded against the expected bytes, then those bytes
// are sent through a socket and parsed.
TEST(MuxProtocol, SessionRequestBytes) {
  struct Case {
    const char* name;
    SessionRequest req;
    uint16_t padding;
    Bytes wire;
  };
  // Version 0 is two bytes, version and protocol. Version 1 adds a padding flag and, when it is
  // set, a big-endian length and that many zero bytes: 300 is 0x012c, so 0x01 0x2c and 300 zeros
  // follow. The unpadded row passes 500 to show that the length is ignored when the flag is off.
  const Case cases[] = {
      {"v0 smux", {0, 0, false}, 0, B({0, 0})},
      {"v0 yamux", {0, 1, false}, 0, B({0, 1})},
      {"v1 h2mux unpadded", {1, 2, false}, 500, B({1, 2, 0})},
      {"v1 smux padded", {1, 0, true}, 300, cat({B({1, 0, 1, 0x01, 0x2c}), Bytes(300)})},
      {"v1 yamux padded", {1, 1, true}, 767, cat({B({1, 1, 1, 0x02, 0xff}), Bytes(767)})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeSessionRequest(c.req, c.padding), c.wire) << c.name;
    // Read back as the service reads it, followed by a marker that must stay unread.
    auto [a, b] = tcpPair(DefaultRuntime().io());
    // The marker 0x5a comes directly after the request. If the reader took one byte too many or
    // too few, the single byte read afterwards would not be the marker.
    ASSERT_TRUE(RunSync(ex(), writeAll(*a, cat({c.wire, B({0x5a})}))));
    auto got = RunSync(ex(), ReadSessionRequest(*b));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Version, c.req.Version) << c.name;
    EXPECT_EQ(got->Protocol, c.req.Protocol) << c.name;
    EXPECT_EQ(got->Padding, c.req.Padding) << c.name;
    auto marker = RunSync(ex(), readN(*b, 1));
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, B({0x5a})) << c.name << ": the padding block is passed over exactly";
  }
  // The length is random, so the half-open range from 256 to 768 is checked over many draws.
  for (int i = 0; i < 200; ++i) {
    const uint16_t n = RandomPaddingLength();
    ASSERT_GE(n, 256);
    ASSERT_LT(n, 768);
  }
}

TEST(MuxProtocol, StreamRequestBytes) {
  struct Case {
    const char* name;
    uint16_t flags;
    Addr dest;
    Bytes wire;
  };
  // The layout is two flag bytes, an address type (1 IPv4, 3 name, 4 IPv6), the address and a
  // big-endian port. A name has a length byte before it, 11 for "example.org"; port 443 is 0x01
  // 0xbb. The two UDP flags together give 3. The IPv6 address is 4 written bytes, 11 zeros and a
  // final 1, sixteen in all.
  const Case cases[] = {
      {"tcp ipv4", 0, Addr::Socks("10.1.2.3", 443, "tcp"), B({0, 0, 1, 10, 1, 2, 3, 0x01, 0xbb})},
      {"tcp name", 0, Addr::Socks("example.org", 80, "tcp"), cat({B({0, 0, 3, 11}), S("example.org"), B({0, 80})})},
      {"udp with addresses ipv6", kFlagUDP | kFlagAddr, Addr::Socks("2001:db8::1", 53, "udp"),
       cat({B({0, 3, 4, 0x20, 0x01, 0x0d, 0xb8}), Bytes(11), B({1, 0, 53})})},
      {"brutal exchange", 0, Addr::Socks(kBrutalExchangeDomain, 0, "tcp"),
       cat({B({0, 0, 3, 17}), S("_BrutalBwExchange"), B({0, 0})})},
  };
  for (const auto& c : cases) {
    auto enc = EncodeStreamRequest(c.flags, c.dest);
    ASSERT_TRUE(enc) << c.name;
    EXPECT_EQ(*enc, c.wire) << c.name;
    auto [a, b] = tcpPair(DefaultRuntime().io());
    ASSERT_TRUE(RunSync(ex(), writeAll(*a, c.wire)));
    auto got = RunSync(ex(), ReadStreamRequest(*b));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->UDP, (c.flags & kFlagUDP) != 0) << c.name;
    EXPECT_EQ(got->PacketAddr, (c.flags & kFlagAddr) != 0) << c.name;
    EXPECT_EQ(got->Destination.String(), c.dest.String()) << c.name;
  }
  // A name's length has one byte on the wire, so 255 characters is the most it can say and 256
  // must be refused instead of wrapping to 0.
  auto bad = EncodeStreamRequest(0, Addr::Socks(std::string(256, 'a'), 1, "tcp"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid address: ")) << bad.error().message();
}

TEST(MuxProtocol, StatusAndBrutalAnswers) {
  struct Case {
    const char* name;
    Bytes wire;
    std::optional<uint64_t> rate;  // nullopt: the error below
    std::string error;
  };
  // A status of 1 is followed by a varint length and the message. 0xac gives 44 with the
  // continuation bit set, and 0x02 adds 2 * 128, so 44 + 256 = 300; a reader that took a single
  // length byte would fail here.
  Bytes long300 = B({1, 0xac, 0x02});  // varint 300
  long300.resize(long300.size() + 300, std::byte{'x'});
  const Case cases[] = {
      {"ok", cat({B({0}), EncodeBrutalResponse(true, 0x0102030405060708, "")}), 0x0102030405060708, ""},
      {"refused", cat({B({0}), EncodeBrutalResponse(false, 0, "brutal is not enabled by the server")}), std::nullopt,
       "remote error: brutal is not enabled by the server"},
      {"stream error", cat({B({1, 3}), S("bad")}), std::nullopt, "remote error: bad"},
      {"long stream error", long300, std::nullopt, "remote error: " + std::string(300, 'x')},
      {"unknown status", B({7}), std::nullopt, "unexpected stream status: 7"},
  };
  // A granted answer is one success byte and the rate as eight big-endian bytes; a request is the
  // rate alone, 125000000 being 0x07735940.
  EXPECT_EQ(EncodeBrutalResponse(true, 1, ""), B({1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(EncodeBrutalRequest(125000000), B({0, 0, 0, 0, 0x07, 0x73, 0x59, 0x40}));
  for (const auto& c : cases) {
    auto [a, b] = tcpPair(DefaultRuntime().io());
    ASSERT_TRUE(RunSync(ex(), writeAll(*a, c.wire)));
    auto st = RunSync(ex(), ReadStreamStatus(*b));
    // The Brutal answer is read only after a successful stream status. A refusal by the server
    // therefore arrives behind status 0, inside the answer, while a failed stream ends at the
    // status itself.
    Result<uint64_t> got = st ? RunSync(ex(), ReadBrutalResponse(*b)) : Result<uint64_t>(Fail(st.error()));
    ASSERT_EQ(got.has_value(), c.rate.has_value()) << c.name;
    if (c.rate) EXPECT_EQ(*got, *c.rate) << c.name;
    else EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

// ---- padding ----

// Splits what a PaddingConn wrote into its frames: (data, padding length) for each padded one,
// then the raw rest.
struct Dissected {
  std::vector<std::pair<Bytes, size_t>> frames;
  Bytes rest;
};
// A frame is a four-byte header (data length, then padding length, both big-endian), the data and
// the padding. Parsing stops after kFirstPaddings frames, since raw bytes after them have no
// header.
Dissected dissect(const Bytes& wire) {
  Dissected d;
  size_t at = 0;
  while (d.frames.size() < size_t(kFirstPaddings) && at + 4 <= wire.size()) {
    const size_t n = size_t(uint8_t(wire[at])) << 8 | uint8_t(wire[at + 1]);
    const size_t pad = size_t(uint8_t(wire[at + 2])) << 8 | uint8_t(wire[at + 3]);
    // A frame that is cut short is not counted; its bytes stay in rest, where the caller's
    // comparison shows them.
    if (at + 4 + n + pad > wire.size()) break;
    Bytes data(wire.begin() + ptrdiff_t(at + 4), wire.begin() + ptrdiff_t(at + 4 + n));
    d.frames.emplace_back(std::move(data), pad);
    // The padding's content is checked here too: it must be all zeros.
    for (size_t i = at + 4 + n; i < at + 4 + n + pad; ++i) EXPECT_EQ(wire[i], std::byte{0});
    at += 4 + n + pad;
  }
  d.rest.assign(wire.begin() + ptrdiff_t(at), wire.end());
  return d;
}

TEST(MuxPadding, FirstSixteenWritesArePaddedAndSplitAt65535) {
  // The header reads 0x0003 for the data and 0x0102 for the padding, which is 1 * 256 + 2 = 258.
  EXPECT_EQ(EncodePaddedFrame(B({7, 8, 9}), 258), cat({B({0, 3, 1, 2, 7, 8, 9}), Bytes(258)}));
  // 14 small writes, one of 100,000 bytes (two frames: 65,535 and 34,465), then raw.
  auto [a, b] = tcpPair(DefaultRuntime().io());
  PaddingConn pc(NetConnPtr(std::move(a)));
  Bytes sent;
  std::vector<Bytes> writes;
  // The lengths run from 1 to 482 bytes (1 + 13 * 37), each small enough for a single frame.
  for (int i = 0; i < 14; ++i) writes.push_back(randomBytes(size_t(1 + i * 37), uint32_t(i)));
  writes.push_back(randomBytes(100000, 99));
  writes.push_back(randomBytes(500, 100));
  writes.push_back(randomBytes(70000, 101));
  // The reader must already run while the test writes. RunSync waits for each write, and with
  // nobody emptying the socket a large one could block once the buffers are full.
  auto reader = asio::co_spawn(ex(), readAll(*b), asio::use_future);
  for (auto& w : writes) {
    auto r = RunSync(ex(), pc.Write(w));
    ASSERT_TRUE(r);
    // The count returned is that of the caller's bytes; headers and padding are not included.
    EXPECT_EQ(*r, w.size());
    sent.insert(sent.end(), w.begin(), w.end());
  }
  (void)pc.Close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto wire = reader.get();
  ASSERT_TRUE(wire);
  auto d = dissect(*wire);
  // Fourteen small writes give fourteen frames and the large one gives the last two, so the limit
  // is reached exactly at the end of that write.
  ASSERT_EQ(d.frames.size(), 16u);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(d.frames[size_t(i)].first, writes[size_t(i)]) << i;
  EXPECT_EQ(d.frames[14].first.size(), 65535u);
  EXPECT_EQ(d.frames[15].first.size(), 100000u - 65535u);
  for (const auto& [data, pad] : d.frames) {
    EXPECT_GE(pad, 256u);
    EXPECT_LT(pad, 768u);
  }
  EXPECT_EQ(d.rest, cat({writes[15], writes[16]})) << "after sixteen frames the bytes go as they are";
}

TEST(MuxPadding, ReaderStripsFramesAcrossAnyReadBoundary) {
  // Frames as a peer sends them, one of padding alone among them, then raw bytes.
  Bytes wire;
  Bytes want;
  for (int i = 0; i < kFirstPaddings; ++i) {
    // Frame 3 carries padding and no data. The reader has to go on to the next frame, because
    // handing back an empty read or an end of stream there would lose the rest.
    const Bytes data = i == 3 ? Bytes{} : randomBytes(size_t(10 + i * 50), uint32_t(i));
    const auto f = EncodePaddedFrame(data, uint16_t(256 + i));
    wire.insert(wire.end(), f.begin(), f.end());
    want.insert(want.end(), data.begin(), data.end());
  }
  const Bytes raw = randomBytes(3000, 77);
  wire.insert(wire.end(), raw.begin(), raw.end());
  want.insert(want.end(), raw.begin(), raw.end());
  // One-byte and three-byte writes let a read end inside the four-byte header, 700 can cut data or
  // padding, and the last step sends everything at once. TCP may join small writes, so these steps
  // invite the boundaries without forcing them.
  for (size_t step : {size_t(1), size_t(3), size_t(700), wire.size()}) {
    auto [a, b] = tcpPair(DefaultRuntime().io());
    // The lambda captures nothing and gets everything as by-value parameters. Those move into the
    // coroutine frame, whereas captures would vanish with the temporary lambda while the coroutine
    // still runs.
    auto writer = asio::co_spawn(ex(), [](NetConnPtr a, Bytes wire, size_t step) -> Task<Result<void>> {
      for (size_t at = 0; at < wire.size(); at += step) {
        auto w = co_await a->Write(std::span(wire).subspan(at, std::min(step, wire.size() - at)));
        if (!w) co_return Fail(w.error());
      }
      (void)a->Close();
      co_return Result<void>{};
    }(NetConnPtr(std::move(a)), wire, step), asio::use_future);
    PaddingConn pc(NetConnPtr(std::move(b)));
    auto got = RunSync(ex(), readAll(pc));
    ASSERT_TRUE(got) << step << ": " << got.error().message();
    EXPECT_TRUE(*got == want) << "step " << step;
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  }
}

// ---- pooling ----

TEST(MuxPool, ReuseRule) {
  struct Case {
    const char* name;
    size_t sessions, streams;
    int64_t maxConn, minStreams, maxStreams;
    bool reuse;
  };
  // The columns are sessions, streams on the least loaded one, max-connections, min-streams,
  // max-streams and the result. With one session, one stream and max-connections 2, the pool is
  // not full and 1 is not below min-streams 0, so a new carrier is dialled. With two sessions the
  // pool is full and even 50 streams do not prevent reuse.
  const Case cases[] = {
      {"an idle session is always taken", 1, 0, 0, 0, 1, true},
      {"default: below min-streams", 1, 7, 0, 8, 0, true},
      {"default: at min-streams", 1, 8, 0, 8, 0, false},
      {"max-streams: below", 3, 3, 0, 0, 4, true},
      {"max-streams: at", 3, 4, 0, 0, 4, false},
      {"max-connections: not yet reached", 1, 1, 2, 0, 0, false},
      {"max-connections: reached", 2, 50, 2, 0, 0, true},
      {"max-connections with min-streams: below", 1, 3, 4, 4, 0, true},
      {"max-connections with min-streams: at", 1, 4, 4, 4, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReuseSession(c.sessions, c.streams, c.maxConn, c.minStreams, c.maxStreams), c.reuse) << c.name;
}

TEST(MuxClient, Options) {
  auto bad = Client::New(opts("mux"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown protocol: mux");
  struct Case {
    int64_t maxConn, minStreams, maxStreams, wantMin;
  };
  // With neither max-connections nor max-streams, min-streams becomes 8 even when 3 was given. As
  // soon as one of the two limits is set, the given value stands: {2, 3, 0} keeps 3 and {0, 0, 5}
  // keeps 0.
  for (const auto& c : {Case{0, 0, 0, 8}, Case{0, 3, 0, 8}, Case{2, 0, 0, 0}, Case{0, 0, 5, 0}, Case{2, 3, 0, 3}}) {
    auto o = opts("smux");
    o.MaxConnections = c.maxConn;
    o.MinStreams = c.minStreams;
    o.MaxStreams = c.maxStreams;
    auto cl = Client::New(o);
    ASSERT_TRUE(cl);
    EXPECT_EQ((*cl)->Options().MinStreams, c.wantMin) << c.maxConn << "/" << c.minStreams << "/" << c.maxStreams;
  }
}

// ---- the client against a service in the test ----

// The service side of one carrier, as small as the test needs: streams echo (TCP after the
// status byte, UDP datagram by datagram with their addresses), and the Brutal exchange is
// answered with brutalAnswer.
struct Service {
  // Counts dials, one per carrier, which is how the tests see whether the pool reused a session.
  // It is atomic because dials run on the runtime's threads while the test thread reads it.
  std::atomic<int> carriers{0};
  // A plain bool, so it has to be set before the first dial.
  bool brutalOk = false;
  // The rate the client sent in its last Brutal request; 0 until one arrives.
  std::atomic<uint64_t> brutalAsked{0};
  std::atomic<bool> chargenEnded{false};
};

// A stream to this port is not echoed: echoStream sends on it until a write fails.
constexpr uint16_t kChargenPort = 19;

// Built outside the coroutine: g++ 12 cannot keep an initializer list in a coroutine frame.
Bytes withStatus(const Bytes& b) { return cat({B({kStatusSuccess}), b}); }
// Rebuilds a datagram in the layout it came in: address, two-byte length, body. The address is
// dereferenced without a check because it was just decoded from the same wire form.
Bytes datagram(const Addr& from, const Bytes& len, const Bytes& body) { return cat({*EncodeSocksAddr(from), len, body}); }

// Serves one stream in the protocol's order: read the request, answer with the status, then
// exchange data. Returning destroys the stream, since the coroutine owns it.
Task<void> echoStream(std::shared_ptr<Service> svc, NetConnPtr st) {
  auto req = co_await ReadStreamRequest(*st);
  if (!req) co_return;
  // The reserved name alone marks a Brutal exchange, so it is tested before the ordinary path
  // sends its status and starts to echo.
  if (req->Destination.IsFqdn() && req->Destination.Fqdn() == kBrutalExchangeDomain) {
    auto asked = co_await ReadBrutalRequest(*st);
    if (!asked) co_return;
    svc->brutalAsked = *asked;
    // The status is success even when Brutal is refused; the refusal travels in the answer after
    // it. The status and the answer go out in one write.
    auto out = withStatus(EncodeBrutalResponse(svc->brutalOk, 1 << 20, "brutal is not enabled by the server"));
    (void)co_await st->Write(out);
    co_return;
  }
  const Bytes ok = withStatus({});
  // The status must come before any echoed byte, because the client takes the first byte it
  // receives as the status.
  if (auto w = co_await st->Write(ok); !w) co_return;
  if (req->Destination.Port() == kChargenPort) {
    // Sends until the stream breaks, whatever the client does with its side.
    const Bytes chunk(16384, std::byte{'c'});
    for (;;) {
      auto w = co_await st->Write(chunk);
      if (!w) break;
    }
    // Reached only when a write fails, so the flag proves that the stream was ended from outside.
    svc->chargenEnded = true;
    co_return;
  }
  std::vector<std::byte> buf(65536);
  for (;;) {
    // The UDP branch handles one whole datagram per turn: address, big-endian length, body. The
    // plain Read below must not run on such a stream, as it would ignore these bounds.
    if (req->UDP) {
      auto from = co_await ReadSocksAddr(*st, "udp");
      if (!from) co_return;
      auto len = co_await readN(*st, 2);
      if (!len) co_return;
      auto body = co_await readN(*st, size_t(uint8_t((*len)[0])) << 8 | uint8_t((*len)[1]));
      if (!body) co_return;
      auto out = datagram(*from, *len, *body);
      if (auto w = co_await st->Write(out); !w) co_return;
      continue;
    }
    auto n = co_await st->Read(buf);
    if (!n) co_return;
    if (auto w = co_await st->Write(std::span(buf).first(*n)); !w) co_return;
  }
}

// Serves one carrier until Accept fails. The session lives in this frame, so it is destroyed when
// the loop ends.
Task<void> serveCarrier(std::shared_ptr<Service> svc, NetConnPtr c) {
  auto req = co_await ReadSessionRequest(*c);
  if (!req) co_return;
  NetConnPtr conn = std::move(c);
  // The session request is read from the bare connection and PaddingConn is put on afterwards: the
  // request itself is not framed, and it is what tells whether frames follow.
  if (req->Padding) conn = std::make_unique<PaddingConn>(std::move(conn));
  auto s = NewServerSession(std::move(conn), Protocol(req->Protocol));
  if (!s) co_return;
  for (;;) {
    auto st = co_await (*s)->Accept();
    if (!st) break;
    // Each stream gets its own coroutine, so a slow or endless one does not keep the loop from
    // accepting the next.
    asio::co_spawn(ex(), echoStream(svc, std::move(*st)), logOnError);
  }
}

// Stands in for dialing a proxy: one end of a fresh TCP pair goes to the service coroutine, the
// other is returned as the carrier. The context is ignored because nothing here waits.
Task<Result<NetConnPtr>> dialService(std::shared_ptr<Service> svc, Context) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  ++svc->carriers;
  asio::co_spawn(ex(), serveCarrier(svc, NetConnPtr(std::move(b))), logOnError);
  co_return NetConnPtr(std::move(a));
}

CarrierDialer dialerFor(std::shared_ptr<Service> svc) {
  // The bound object keeps the Service alive, and dialService takes the pointer by value, so each
  // carrier holds its own share for as long as it is served.
  return std::bind(&dialService, svc, std::placeholders::_1);
}

struct EndToEndCase {
  const char* name;
  // An empty string is a valid choice here and runs the default protocol.
  const char* protocol;
  bool padding;
};

class MuxClientTest : public testing::TestWithParam<EndToEndCase> {};

TEST_P(MuxClientTest, ConcurrentStreamsAndDatagramsRoundTrip) {
  auto svc = std::make_shared<Service>();
  auto o = opts(GetParam().protocol, dialerFor(svc));
  o.Padding = GetParam().padding;
  o.StreamTimeout = 5s;
  auto cl = Client::New(o);
  ASSERT_TRUE(cl) << cl.error().message();
  constexpr int kStreams = 4;
  const size_t size = 600000;
  std::vector<NetConnPtr> streams;
  // DialContext succeeds without any data being exchanged on the stream; the request goes out with
  // the first write and the status is read before the first bytes.
  for (int i = 0; i < kStreams; ++i) {
    auto c = RunSync(ex(), (*cl)->DialContext(Context::Background(), Addr::Socks("example.org", 80, "tcp")));
    ASSERT_TRUE(c) << c.error().message();
    streams.push_back(std::move(*c));
  }
  std::vector<std::future<Result<void>>> writes;
  // All the writes are started before the first read. The service sends back what it gets, so
  // finishing a 600,000-byte write before reading its echo could stall both directions once the
  // buffers and windows are full.
  for (int i = 0; i < kStreams; ++i)
    writes.push_back(asio::co_spawn(ex(), writeAll(*streams[size_t(i)], randomBytes(size, uint32_t(i))), asio::use_future));
  for (int i = 0; i < kStreams; ++i) {
    auto back = RunSync(ex(), readN(*streams[size_t(i)], size));
    ASSERT_TRUE(back) << i << ": " << back.error().message();
    EXPECT_TRUE(*back == randomBytes(size, uint32_t(i))) << "stream " << i;
  }
  for (auto& w : writes) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(svc->carriers.load(), 1) << "min-streams 8 by default: one carrier for four streams";

  auto pc = RunSync(ex(), (*cl)->ListenPacket(Context::Background(), Addr::Socks("10.0.0.1", 53, "udp")));
  ASSERT_TRUE(pc) << pc.error().message();
  // An IP and a name are sent over the same UDP session, though it was opened for the first alone.
  // Each reply must carry the address its datagram was sent to.
  for (const auto& to : {Addr::Socks("10.0.0.1", 53, "udp"), Addr::Socks("dns.example", 5353, "udp")}) {
    const Bytes payload = randomBytes(1200, to.Port());
    ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, to)));
    std::array<std::byte, 2048> buf{};
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto got = RunSync(ex(), (*pc)->ReadFrom(buf));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->second.String(), to.String());
    EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + ptrdiff_t(got->first)) == payload);
  }
  // A short buffer gets the datagram's head; the next datagram is intact.
  ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(S("0123456789"), Addr::Socks("10.0.0.1", 53, "udp"))));
  ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(S("next"), Addr::Socks("10.0.0.1", 53, "udp"))));
  // Four bytes of room for a ten-byte datagram: "0123" is delivered and "456789" must be
  // discarded, or the next read would start in the middle of it.
  std::array<std::byte, 4> small{};
  auto head = RunSync(ex(), (*pc)->ReadFrom(small));
  ASSERT_TRUE(head);
  EXPECT_EQ(Bytes(small.begin(), small.end()), S("0123"));
  std::array<std::byte, 16> rest{};
  auto next = RunSync(ex(), (*pc)->ReadFrom(rest));
  ASSERT_TRUE(next);
  EXPECT_EQ(Bytes(rest.begin(), rest.begin() + ptrdiff_t(next->first)), S("next"));

  // Reset ends every session and the streams on them; the next dial makes a new one.
  (*cl)->Reset();
  EXPECT_EQ((*cl)->NumSessions(), 0u);
  std::array<std::byte, 8> buf{};
  (void)streams[0]->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  // The three-second deadline only keeps a failing test from hanging. The read must fail for
  // another reason, which shows that Reset itself ended the stream.
  auto r = RunSync(ex(), streams[0]->Read(buf));
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.error().Timeout()) << "the stream ended with its session: " << r.error().message();
  auto again = RunSync(ex(), (*cl)->DialContext(Context::Background(), Addr::Socks("10.0.0.2", 22, "tcp")));
  ASSERT_TRUE(again);
  ASSERT_TRUE(RunSync(ex(), writeAll(**again, S("hi"))));
  auto hi = RunSync(ex(), readN(**again, 2));
  ASSERT_TRUE(hi) << hi.error().message();
  EXPECT_EQ(*hi, S("hi"));
  EXPECT_EQ(svc->carriers.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Protocols, MuxClientTest,
                         testing::Values(EndToEndCase{"Smux", "smux", false}, EndToEndCase{"SmuxPadded", "smux", true},
                                         EndToEndCase{"Yamux", "yamux", false},
                                         EndToEndCase{"YamuxPadded", "yamux", true},
                                         EndToEndCase{"H2mux", "h2mux", false},
                                         EndToEndCase{"DefaultIsH2muxPadded", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MuxClient, PoolingFollowsTheLimits) {
  struct Case {
    const char* name;
    int64_t maxConn, minStreams, maxStreams;
    int streams;
    int wantCarriers;
  };
  // With the default of 8, ten streams split 8 + 2 on two carriers; max-streams 3 splits seven as
  // 3 + 3 + 1. With max-connections 2, the first two streams each dial and the other four share.
  // With 3 and min-streams 2, the first two streams fill one carrier, the next two a second, and
  // the fifth opens the third.
  const Case cases[] = {
      {"default min-streams 8", 0, 0, 0, 10, 2},
      {"max-streams 3", 0, 0, 3, 7, 3},
      {"max-connections 2", 2, 0, 0, 6, 2},
      {"max-connections 3 min-streams 2", 3, 2, 0, 5, 3},
  };
  for (const auto& c : cases) {
    auto svc = std::make_shared<Service>();
    auto o = opts("yamux", dialerFor(svc));
    o.MaxConnections = c.maxConn;
    o.MinStreams = c.minStreams;
    o.MaxStreams = c.maxStreams;
    auto cl = Client::New(o);
    ASSERT_TRUE(cl);
    // Holding the streams keeps their places taken; a stream destroyed at the end of its turn
    // would leave its session idle and every dial would reuse it.
    std::vector<NetConnPtr> held;
    for (int i = 0; i < c.streams; ++i) {
      auto s = RunSync(ex(), (*cl)->DialContext(Context::Background(), Addr::Socks("10.0.0.1", 80, "tcp")));
      ASSERT_TRUE(s) << c.name;
      held.push_back(std::move(*s));
    }
    EXPECT_EQ(svc->carriers.load(), c.wantCarriers) << c.name;
    EXPECT_EQ((*cl)->NumSessions(), size_t(c.wantCarriers)) << c.name;
    // Closed streams free their place at once: the next stream reuses a carrier.
    held.clear();
    // The sessions remain after their streams are gone, and an idle session takes a stream under
    // any of these limits, so the carrier count must not grow.
    auto s = RunSync(ex(), (*cl)->DialContext(Context::Background(), Addr::Socks("10.0.0.1", 80, "tcp")));
    ASSERT_TRUE(s);
    EXPECT_EQ(svc->carriers.load(), c.wantCarriers) << c.name;
  }
}

// A stream whose peer keeps sending after we closed ours does not stay open for good.
TEST(MuxClient, ClosedStreamsEndAtThePeerThatKeepsSending) {
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    auto svc = std::make_shared<Service>();
    auto cl = Client::New(opts(protocol, dialerFor(svc)));
    ASSERT_TRUE(cl);
    auto c = RunSync(ex(), (*cl)->DialContext(Context::Background(), Addr::Socks("10.0.0.1", kChargenPort, "tcp")));
    ASSERT_TRUE(c);
    // This read sends the request and waits for data, so the service is known to be in its sending
    // loop before the stream is closed.
    auto some = RunSync(ex(), readN(**c, 1000));
    ASSERT_TRUE(some) << protocol << ": " << some.error().message();
    (void)(*c)->Close();
    EXPECT_TRUE(Eventually([&] { return svc->chargenEnded.load(); })) << protocol << ": the peer's writes still go on";
  }
}

// Ends only when the context does, and then passes on the context's error, or a cancellation if
// there is none.
Task<Result<NetConnPtr>> neverConnects(Context ctx) {
  auto e = co_await ctx.Done();
  co_return Fail(e ? e : errors::Canceled());
}

TEST(MuxClient, StreamTimeoutBoundsTheCarrierDial) {
  auto o = opts("smux", &neverConnects);
  o.StreamTimeout = 300ms;
  auto cl = Client::New(o);
  ASSERT_TRUE(cl);
  const auto start = std::chrono::steady_clock::now();
  // The background context has no deadline of its own, so the end of this dial must come from
  // StreamTimeout.
  auto c = RunSync(ex(), (*cl)->DialContext(Context::Background(), Addr::Socks("10.0.0.1", 80, "tcp")));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  // The lower limit shows that the dial really waited, with 50 ms of slack for timing; the upper
  // one is wide enough for a loaded machine.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(MuxClient, BrutalExchange) {
  for (bool serverOk : {false, true}) {
    auto svc = std::make_shared<Service>();
    svc->brutalOk = serverOk;
    auto o = opts("smux", dialerFor(svc));
    // The send rate is 1 << 21 and the receive rate 12345678. They differ so that sending the
    // wrong one to the server would be noticed.
    o.Brutal = BrutalOptions{true, 1 << 21, 12345678};
    auto cl = Client::New(o);
    ASSERT_TRUE(cl);
    auto c = RunSync(ex(), (*cl)->DialContext(Context::Background(), Addr::Socks("10.0.0.1", 80, "tcp")));
    // Checked before the two outcomes part, since the service records the rate before it answers
    // and so has it even when it refuses.
    EXPECT_EQ(svc->brutalAsked.load(), 12345678u) << "our receive rate reaches the server";
    if (!serverOk) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), "brutal exchange: remote error: brutal is not enabled by the server");
      // A session whose exchange failed must not stay in the pool, where a later dial could pick
      // it.
      EXPECT_EQ((*cl)->NumSessions(), 0u);
      continue;
    }
    // The carrier here is a plain TCP socket: where the kernel lacks the module, setting it
    // fails and the session goes on without it.
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(RunSync(ex(), writeAll(**c, S("ping"))));
    auto back = RunSync(ex(), readN(**c, 4));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, S("ping"));
  }
}

TEST(MuxBrutal, SocketOption) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto r = SetBrutalOptions(*a, 1 << 20);
  // Both outcomes are accepted because they depend on the kernel. Linux answers an unknown
  // congestion control name with ENOENT, so no other code may appear.
  if (!r) {
    EXPECT_TRUE(r.error().HasCode(std::errc::no_such_file_or_directory)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("set TCP_CONGESTION: ")) << r.error().message();
  }
  // The pipe has no socket under it, so this error does not depend on whether the kernel has the
  // module.
  auto [p, q] = common::net::deadline::Pipe(ex());
  auto none = SetBrutalOptions(*p, 1 << 20);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "brutal: the carrier has no TCP socket");
}

}  // namespace
}  // namespace lunvo::transport::mux
