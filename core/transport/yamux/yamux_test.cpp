/*
 * Checks the yamux code on two levels. The first tests call the header functions and the frame
 * decoder directly on literal bytes; the later ones run sessions over a connected TCP pair. Where
 * the exact frames matter, one end is a RawPeer, which writes frames by hand and decodes what the
 * session sends, so the order in which a test takes frames is part of what it checks. Coroutines
 * run on the runtime's executor while the test thread blocks in RunSync, on a future or in
 * Eventually.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/base/stream_conn.h"
#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"
#include "common/net/read_full.h"
#include "transport/yamux/frame.h"
#include "transport/yamux/session.h"

namespace lunvo::transport::yamux {
namespace {

using namespace std::chrono_literals;
using common::base::testing::tcpPair;
using common::base::testing::Eventually;
using Bytes = std::vector<std::byte>;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}
// The same n and seed give the same bytes again, so a test can regenerate what it expects instead
// of keeping a copy.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = std::byte(rng());
  return v;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The length goes into the header as given and is not tied to the payload, so a header can
// announce bytes that do not follow: frame(kData, 0, 1, kInitialWindow) is a bare header.
// EncodeFrame, by contrast, fills in the payload's size itself.
Bytes frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, Bytes payload = {}) {
  auto h = EncodeHeader(Header{kVersion, type, flags, id, length});
  return cat({Bytes(h.begin(), h.end()), payload});
}

// ---- the header, byte for byte ----

struct HeaderCase {
  const char* name;
  Header header;
  Bytes wire;
};

// The wire side is spelled out as literal bytes, so an encoder and a decoder that share the same
// mistake still fail. Flags, id and length are big-endian: kFIN | kRST gives 0, 12 and the length
// 0x40000 gives 0, 4, 0, 0.
TEST(YamuxFrame, HeaderTable) {
  const HeaderCase cases[] = {
      {"syn window update", {0, kWindowUpdate, kSYN, 1, 0}, B({0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"data", {0, kData, 0, 0x01020304, 0x0a0b}, B({0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0x0a, 0x0b})},
      {"fin rst", {0, kWindowUpdate, kFIN | kRST, 7, 0x40000}, B({0, 1, 0, 12, 0, 0, 0, 7, 0, 4, 0, 0})},
      {"ping ack", {0, kPing, kACK, 0, 0xdeadbeef}, B({0, 2, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef})},
      {"go away protocol error", {0, kGoAway, 0, 0, 1}, B({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    auto enc = EncodeHeader(c.header);
    EXPECT_EQ(Bytes(enc.begin(), enc.end()), c.wire) << c.name;
    auto dec = DecodeHeader(std::span<const std::byte, kHeaderSize>(c.wire.data(), kHeaderSize));
    ASSERT_TRUE(dec) << c.name << ": " << dec.error().message();
    EXPECT_EQ(*dec, c.header) << c.name;
  }
}

TEST(YamuxFrame, MalformedHeadersAreRefused) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string error;
  };
  // The last case is one byte over the limit: 0, 4, 0, 1 is 4 * 65536 + 1 = 262145, against a
  // window of 262144.
  const Case cases[] = {
      {"version 1", B({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "yamux: invalid protocol version: 1"},
      {"type 4", B({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "yamux: invalid frame type: 4"},
      {"ping on a stream", B({0, 2, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}), "yamux: ping frame on stream 3"},
      {"go away on a stream", B({0, 3, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}), "yamux: go-away frame on stream 5"},
      {"data beyond the window", B({0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 1}),
       "yamux: data frame of 262145 bytes exceeds the receive window"},
  };
  for (const auto& c : cases) {
    auto dec = DecodeHeader(std::span<const std::byte, kHeaderSize>(c.wire.data(), kHeaderSize));
    ASSERT_FALSE(dec) << c.name;
    EXPECT_EQ(dec.error().message(), c.error) << c.name;
    // The decoder stays refused after a bad header.
    FrameDecoder d;
    std::vector<Frame> out;
    EXPECT_FALSE(d.Feed(c.wire, out)) << c.name;
    // This ping is well-formed, so its refusal can only come from the state the bad header left
    // behind.
    EXPECT_FALSE(d.Feed(frame(kPing, kSYN, 0, 1), out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  // A full window is still one frame.
  auto ok = frame(kData, 0, 1, kInitialWindow);
  // Only the header is looked at here, so the announced 262144 bytes need not exist.
  EXPECT_TRUE(DecodeHeader(std::span<const std::byte, kHeaderSize>(ok.data(), kHeaderSize)));
}

// Feeds five frames in three pieces. The first cut visits each byte position and the second moves
// on from it in steps of seven, so cuts fall inside headers, inside the payload and on frame
// borders, and some pieces are empty.
TEST(YamuxFrame, DecoderReassemblesAcrossAnySplit) {
  const Bytes wire = cat({frame(kWindowUpdate, kSYN, 1, 0), EncodeFrame(Header{0, kData, 0, 1, 0}, B({1, 2, 3, 4, 5})),
                          frame(kWindowUpdate, 0, 1, 4096), frame(kPing, kSYN, 0, 9), frame(kData, kFIN, 1, 0)});
  for (size_t cut1 = 0; cut1 <= wire.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= wire.size(); cut2 += 7) {
      FrameDecoder d;
      std::vector<Frame> f;
      ASSERT_TRUE(d.Feed(std::span(wire).first(cut1), f));
      ASSERT_TRUE(d.Feed(std::span(wire).subspan(cut1, cut2 - cut1), f));
      ASSERT_TRUE(d.Feed(std::span(wire).subspan(cut2), f));
      // Feed appends to the vector, so the count covers all three calls together.
      ASSERT_EQ(f.size(), 5u) << cut1 << "/" << cut2;
      EXPECT_EQ(f[1].Data, B({1, 2, 3, 4, 5}));
      // The frame was encoded with a header length of 0; the 5 is the payload size that
      // EncodeFrame put there.
      EXPECT_EQ(f[1].H.Length, 5u);
      EXPECT_EQ(f[2].H.Length, 4096u);
      EXPECT_TRUE(f[2].Data.empty()) << "a window update has no payload";
      EXPECT_EQ(f[3].H.Type, kPing);
      EXPECT_EQ(f[4].H.Flags, kFIN);
      // Nothing may stay buffered once the last frame is complete.
      EXPECT_EQ(d.Pending(), 0u);
    }
  }
}

// ---- sessions ----

Task<Result<Bytes>> readN(NetConn& c, size_t n) {
  // ReadFull fills the span it is given, so the buffer gets its full size first. On failure the
  // bytes already read are dropped and only the error comes back.
  Bytes got(n);
  auto r = co_await common::net::ReadFull(c, got);
  if (!r) co_return Fail(r.error());
  co_return got;
}

// The data is taken by value because callers spawn this coroutine with a temporary, which would be
// gone before the first write resumes. The connection is only referenced and must outlive the
// coroutine.
Task<Result<void>> writeAll(NetConn& c, Bytes data) {
  size_t off = 0;
  while (off < data.size()) {
    // Chunk sizes vary between 10000 and 17776 so that writes do not line up with frames or
    // windows: the first is 10000, the next 10000 + 10000 % 7777 = 12223. The final chunk is
    // whatever is left.
    const size_t n = std::min<size_t>(data.size() - off, 10000 + off % 7777);
    auto w = co_await c.Write(std::span(data).subspan(off, n));
    if (!w) co_return Fail(w.error());
    off += n;
  }
  co_return Result<void>{};
}

// Each stream moves four times its initial window in both directions, so the transfer finishes
// only if window updates flow both ways while the streams share one carrier.
TEST(YamuxSession, StreamsCarryMoreThanAWindowBothWays) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto client = Client(std::move(a));
  auto server = Server(std::move(b));
  constexpr int kStreams = 4;
  const size_t size = 1 << 20;  // four windows each
  std::vector<std::future<Result<void>>> echoes;
  std::vector<NetConnPtr> opened;
  for (int i = 0; i < kStreams; ++i) {
    auto s = RunSync(ex(), client->OpenStream());
    ASSERT_TRUE(s) << s.error().message();
    opened.push_back(std::move(*s));
  }
  // Streams count from the moment they are opened, before the server has accepted them.
  EXPECT_EQ(client->NumStreams(), size_t(kStreams));
  for (int i = 0; i < kStreams; ++i) {
    auto accepted = RunSync(ex(), server->AcceptStream());
    ASSERT_TRUE(accepted) << accepted.error().message();
    // The server echoes what it reads.
    echoes.push_back(asio::co_spawn(ex(), [](NetConnPtr c, size_t n) -> Task<Result<void>> {
      // The connection comes in as a parameter and so lives in the coroutine's frame; a capture
      // would die with the temporary lambda at the first suspension.
      auto got = co_await readN(*c, n);
      if (!got) co_return Fail(got.error());
      co_return co_await writeAll(*c, std::move(*got));
    }(std::move(*accepted), size), asio::use_future));
  }
  std::vector<std::future<Result<void>>> writes;
  // The stream's index is its seed, so bytes delivered to the wrong stream show up as a mismatch.
  // All writes start before any echo is read.
  for (int i = 0; i < kStreams; ++i) writes.push_back(asio::co_spawn(ex(), writeAll(*opened[size_t(i)], randomBytes(size, uint32_t(i))), asio::use_future));
  for (int i = 0; i < kStreams; ++i) {
    // Streams are read one after another, so the echoes of later ones may stand at a full window
    // until their turn. That must not hold up the stream being read.
    auto back = RunSync(ex(), readN(*opened[size_t(i)], size));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == randomBytes(size, uint32_t(i))) << "stream " << i;
  }
  for (auto& w : writes) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  for (auto& e : echoes) {
    ASSERT_EQ(e.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(e.get());
  }
  (void)client->Close();
}

// The peer is a raw byte stream driven by the test: what our session sends is decoded frame by
// frame, and what it gets is written by hand.
struct RawPeer {
  explicit RawPeer(NetConnPtr c) : conn(std::move(c)) {}
  NetConnPtr conn;
  FrameDecoder decoder{1 << 20};
  std::deque<Frame> frames;
  // Gives the oldest queued frame and reads from the carrier only when none is queued. One read
  // can hold several frames, which are kept in order, or part of one, which stays in the decoder
  // for the next read. The wait applies to each read and not to the whole call, and after a
  // timeout the next call sets a new deadline and carries on.
  Result<Frame> next(std::chrono::milliseconds wait = 3s) {
    while (frames.empty()) {
      std::array<std::byte, 4096> buf{};
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + wait);
      auto r = RunSync(ex(), conn->Read(buf));
      if (!r) return Fail(r.error());
      std::vector<Frame> got;
      if (auto fed = decoder.Feed(std::span(buf).first(*r), got); !fed) return Fail(fed.error());
      for (auto& f : got) frames.push_back(std::move(f));
    }
    Frame f = std::move(frames.front());
    frames.pop_front();
    return f;
  }
  // Blocks until everything is written. A failed assertion here leaves only this helper, not the
  // test that called it.
  void send(const Bytes& b) { ASSERT_TRUE(RunSync(ex(), writeAll(*conn, b))); }
};

// The write is 5000 bytes longer than the window. The session must send exactly 262144 bytes,
// stop, and then send only as much as each update allows: 3000 first, then the remaining 2000.
TEST(YamuxSession, SenderStopsAtTheWindowUntilUpdated) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto client = Client(std::move(a));
  RawPeer peer{std::move(b)};
  auto s = RunSync(ex(), client->OpenStream());
  ASSERT_TRUE(s);
  auto syn = peer.next();
  ASSERT_TRUE(syn) << syn.error().message();
  EXPECT_EQ(syn->H, (Header{0, kWindowUpdate, kSYN, 1, 0}));
  // An ACK with length 0 accepts the stream without adding to its send window.
  peer.send(frame(kWindowUpdate, kACK, 1, 0));
  auto w = asio::co_spawn(ex(), writeAll(**s, randomBytes(kInitialWindow + 5000, 1)), asio::use_future);
  size_t got = 0;
  while (got < kInitialWindow) {
    auto f = peer.next();
    ASSERT_TRUE(f) << "after " << got << ": " << f.error().message();
    ASSERT_EQ(f->H.Type, kData);
    // 32768 is the default MaxFrameData of the config.
    ASSERT_LE(f->Data.size(), 32768u);
    got += f->Data.size();
  }
  // The loop stops at or beyond the window, so only this equality shows that the last frame did
  // not overshoot it.
  EXPECT_EQ(got, size_t(kInitialWindow));
  auto more = peer.next(300ms);
  ASSERT_FALSE(more) << "a frame past the window";
  // The error must be the deadline: a closed carrier would also give no frame, but for the wrong
  // reason.
  EXPECT_TRUE(more.error().Is(errors::DeadlineExceeded()));
  EXPECT_NE(w.wait_for(0s), std::future_status::ready);
  peer.send(frame(kWindowUpdate, 0, 1, 3000));
  auto f = peer.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Data.size(), 3000u) << "exactly the increment";
  // This grants far more than is left to send, so the frame size is now set by the data and no
  // longer by the window.
  peer.send(frame(kWindowUpdate, 0, 1, 100000));
  f = peer.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Data.size(), 2000u);
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(w.get());
  (void)client->Close();
}

TEST(YamuxSession, ReaderGrantsTheWindowBack) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto server = Server(std::move(a));
  RawPeer peer{std::move(b)};
  const Bytes data = randomBytes(kInitialWindow, 5);
  peer.send(frame(kWindowUpdate, kSYN, 1, 0));
  auto st = RunSync(ex(), server->AcceptStream());
  ASSERT_TRUE(st);
  // The ACK goes out as part of AcceptStream, so it is taken off the wire here and cannot be
  // mistaken for the window update below.
  auto ack = peer.next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->H, (Header{0, kWindowUpdate, kACK, 1, 0}));
  // A whole window in one frame is allowed; reading half of it grants that half back.
  peer.send(EncodeFrame(Header{0, kData, 0, 1, 0}, data));
  // Half of the window is 131072 bytes, exactly the session's credit threshold, so this read is
  // just enough to trigger an update.
  auto half = RunSync(ex(), readN(**st, kInitialWindow / 2));
  ASSERT_TRUE(half);
  auto upd = peer.next();
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_EQ(upd->H, (Header{0, kWindowUpdate, 0, 1, kInitialWindow / 2}));
  auto rest = RunSync(ex(), readN(**st, kInitialWindow / 2));
  ASSERT_TRUE(rest);
  EXPECT_TRUE(cat({*half, *rest}) == data);
  (void)server->Close();
}

// A stream closed here while its peer still sends, with a whole window in flight, would leave
// the peer waiting for a window that never comes: it is ended with FIN at once and reset after
// the grace period. A peer that had ended its side first gets no reset.
TEST(YamuxSession, ClosedWhileThePeerSendsIsResetAfterTheGrace) {
  for (const bool peerEnded : {false, true}) {
    SCOPED_TRACE(peerEnded ? "peer ended first" : "peer still sending");
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto server = Server(std::move(a));
    RawPeer peer{std::move(b)};
    peer.send(frame(kWindowUpdate, kSYN, 1, 0));
    auto st = RunSync(ex(), server->AcceptStream());
    ASSERT_TRUE(st);
    auto ack = peer.next();
    ASSERT_TRUE(ack);
    // When the peer ends first, its FIN travels in the data frame itself, so the session learns of
    // the data and the end in one step.
    peer.send(EncodeFrame(Header{0, kData, uint16_t(peerEnded ? kFIN : 0), 1, 0}, randomBytes(kInitialWindow, 6)));
    // Getting any bytes proves that the data frame, and the FIN it may carry, was handled before
    // the close. Ten bytes stay far below the credit threshold, so no window update comes ahead of
    // the FIN expected next.
    auto some = RunSync(ex(), readN(**st, 10));
    ASSERT_TRUE(some);
    (void)(*st)->Close();
    auto fin = peer.next();
    ASSERT_TRUE(fin) << fin.error().message();
    EXPECT_EQ(fin->H, (Header{0, kWindowUpdate, kFIN, 1, 0}));
    // The wait outlasts the two-second grace, so silence in the other case means that no reset was
    // scheduled.
    auto rst = peer.next(3500ms);
    if (peerEnded) {
      EXPECT_FALSE(rst) << "no reset for a stream both sides ended";
    } else {
      ASSERT_TRUE(rst) << rst.error().message();
      EXPECT_EQ(rst->H, (Header{0, kWindowUpdate, kRST, 1, 0}));
    }
    (void)server->Close();
  }
}

// Walks one client session through the control frames in sequence. The steps depend on each other:
// each frame the client sends must be taken before the next step, or a later expectation would
// meet the wrong one.
TEST(YamuxSession, PingFinRstAndGoAway) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto client = Client(std::move(a));
  RawPeer peer{std::move(b)};
  peer.send(frame(kPing, kSYN, 0, 0x1234));
  auto pong = peer.next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->H, (Header{0, kPing, kACK, 0, 0x1234}));

  // FIN after data: the data, then end of stream; our side still writes.
  peer.send(frame(kWindowUpdate, kSYN, 2, 0));
  auto st = RunSync(ex(), client->AcceptStream());
  ASSERT_TRUE(st);
  ASSERT_TRUE(peer.next());  // the ACK
  // Both frames go out in one write and may be decoded together; the reader must still get 7 and 8
  // before it sees the end.
  peer.send(cat({EncodeFrame(Header{0, kData, 0, 2, 0}, B({7, 8})), frame(kWindowUpdate, kFIN, 2, 0)}));
  auto two = RunSync(ex(), readN(**st, 2));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, B({7, 8}));
  std::array<std::byte, 8> buf{};
  auto eof = RunSync(ex(), (*st)->Read(buf));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(errors::EOF_()));
  // The stream is half-closed at this point: reading has ended, but a write must still reach the
  // peer.
  ASSERT_TRUE(RunSync(ex(), (*st)->Write(B({9}))));
  auto data = peer.next();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Data, B({9}));
  (void)(*st)->Close();
  // The peer has already ended this stream, so no delayed reset follows that could turn up among
  // the frames read below.
  auto fin = peer.next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->H, (Header{0, kWindowUpdate, kFIN, 2, 0}));

  // RST ends a stream's reads and writes.
  auto opened = RunSync(ex(), client->OpenStream());
  ASSERT_TRUE(opened);
  auto syn = peer.next();
  ASSERT_TRUE(syn);
  // The client numbers its own streams from 1, whatever ids the peer has used.
  EXPECT_EQ(syn->H.StreamID, 1u);
  peer.send(frame(kWindowUpdate, kRST, 1, 0));
  auto r = RunSync(ex(), (*opened)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "yamux: stream reset");
  auto w = RunSync(ex(), (*opened)->Write(B({1})));
  ASSERT_FALSE(w);

  // After a go-away nothing new opens, and the session says so.
  EXPECT_TRUE(client->CanOpen());
  peer.send(frame(kGoAway, 0, 0, kGoAwayNormal));
  // The go-away is handled on the runtime's thread some time after the send returns, so the state
  // is polled.
  EXPECT_TRUE(Eventually([&] { return !client->CanOpen(); }));
  auto refused = RunSync(ex(), client->OpenStream());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "yamux: remote end is not accepting connections");
  // Our own close says goodbye.
  (void)client->Close();
  auto bye = peer.next();
  ASSERT_TRUE(bye) << bye.error().message();
  // The normal code shows that the reset stream and the peer's go-away did not count as protocol
  // errors.
  EXPECT_EQ(bye->H, (Header{0, kGoAway, 0, 0, kGoAwayNormal}));
}

// Frames no peer may send end the session with a protocol-error go-away.
TEST(YamuxSession, ProtocolViolationsEndTheSession) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string error;
  };
  // The session under test is a client, so the peer must use even ids and 3 is refused. In the
  // last case nobody reads: the first frame fills the whole window, and the single byte after it
  // is the 262145th.
  const Case cases[] = {
      {"bad version", B({1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}), "yamux: invalid protocol version: 1"},
      {"unknown type", B({0, 9, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}), "yamux: invalid frame type: 9"},
      {"stream id of our parity", frame(kWindowUpdate, kSYN, 3, 0), "yamux: invalid stream id 3"},
      {"duplicate syn", cat({frame(kWindowUpdate, kSYN, 2, 0), frame(kWindowUpdate, kSYN, 2, 0)}),
       "yamux: duplicate stream declared"},
      {"beyond the window", cat({frame(kWindowUpdate, kSYN, 2, 0), EncodeFrame(Header{0, kData, 0, 2, 0}, Bytes(kInitialWindow)),
                                 EncodeFrame(Header{0, kData, 0, 2, 0}, B({1}))}),
       "yamux: receive window exceeded"},
  };
  for (const auto& c : cases) {
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto client = Client(std::move(a));
    RawPeer peer{std::move(b)};
    peer.send(c.wire);
    // Whatever was accepted before the violation ends with the session.
    Result<NetConnPtr> st = Fail("none");
    // Whether a stream is accepted before the violation ends the session depends on timing, so the
    // loop takes whatever comes until AcceptStream fails. That failure must carry the violation as
    // its reason.
    for (;;) {
      st = RunSync(ex(), client->AcceptStream());
      if (!st) break;
      (void)peer.next();  // its ACK
    }
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_TRUE(client->IsClosed()) << c.name;
    Result<Frame> bye = Fail("none");
    // Other frames may precede the go-away, so they are skipped. The loop also ends on an error,
    // which the assertion below then reports.
    do bye = peer.next();
    while (bye && bye->H.Type != kGoAway);
    ASSERT_TRUE(bye) << c.name << ": " << bye.error().message();
    EXPECT_EQ(bye->H.Length, uint32_t(kGoAwayProtocolError)) << c.name;
  }
}

// A carrier whose writes, once held, wait until the test lets them fail as writes to a carrier
// closed under them do.
class HeldWritesConn : public WrappedConn<> {
public:
  using WrappedConn::WrappedConn;
  // The test thread sets these flags while the session's coroutines read them, hence the atomics.
  // The counter tells the test that a write has arrived and is waiting.
  std::atomic<bool> hold{false}, release{false};
  std::atomic<int> held{0};
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // The flag is looked at once, when a write begins. A write that is held never reaches the
    // inner connection and can only fail.
    if (!hold) co_return co_await inner_->Write(b);
    ++held;
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Waiting on a timer suspends the coroutine and does not block its thread, so the session can
    // go on reading and meet the violation while its ACK is stuck.
    while (!release) {
      t.expires_after(2ms);
      (void)co_await t.async_wait(use_result);
    }
    co_return Fail(errors::NetClosed());
  }
  // Closing leaves a held write waiting, so the test alone decides when it fails.
  Result<void> Close() override { return inner_->Close(); }
};

// An accepted stream whose ACK was still going out when a violation ended the session learns
// the violation, not that the carrier went away under its write.
TEST(YamuxSession, AnAcceptCutByTheSessionsEndGivesTheReason) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto carrier = std::make_unique<HeldWritesConn>(NetConnPtr(std::move(a)));
  // Ownership moves into the session, so this pointer is the test's only way to steer the carrier
  // afterwards.
  HeldWritesConn* held = carrier.get();
  // Set before the session starts, so that its very first write is already held.
  held->hold = true;
  auto client = Client(std::move(carrier));
  RawPeer peer{std::move(b)};
  peer.send(frame(kWindowUpdate, kSYN, 2, 0));
  auto accept = asio::co_spawn(ex(), client->AcceptStream(), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return held->held.load() != 0; }));
  // The one write waiting is the ACK of the accept.
  ASSERT_EQ(held->held, 1);
  // The same id a second time is the violation that ends the session.
  peer.send(frame(kWindowUpdate, kSYN, 2, 0));
  // The session must have ended before the write is let go; otherwise the write error could come
  // first and there would be no violation to report.
  ASSERT_TRUE(Eventually([&] { return client->IsClosed(); }));
  held->release = true;
  ASSERT_EQ(accept.wait_for(3s), std::future_status::ready);
  auto st = accept.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "yamux: duplicate stream declared");
}

// Nobody accepts, so no ACK is sent and the first frame the peer sees is the reset of stream 6.
// The two streams waiting in the backlog stay, and the session goes on.
TEST(YamuxSession, AcceptBacklogRefusesTheSurplus) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto client = Client(std::move(a), Config{.AcceptBacklog = 2});
  RawPeer peer{std::move(b)};
  peer.send(cat({frame(kWindowUpdate, kSYN, 2, 0), frame(kWindowUpdate, kSYN, 4, 0), frame(kWindowUpdate, kSYN, 6, 0)}));
  auto rst = peer.next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->H, (Header{0, kWindowUpdate, kRST, 6, 0}));
  EXPECT_EQ(client->NumStreams(), 2u);
  (void)client->Close();
}

TEST(YamuxSession, CloseEndsWaitingCallers) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto client = Client(std::move(a));
  auto server = Server(std::move(b));
  auto s = RunSync(ex(), client->OpenStream());
  ASSERT_TRUE(s);
  auto pending = asio::co_spawn(ex(), [](NetConn& c) -> Task<Result<size_t>> {
    std::array<std::byte, 4> buf{};
    co_return co_await c.Read(buf);
  }(**s), asio::use_future);
  auto accept = asio::co_spawn(ex(), [](SessionPtr s) -> Task<Result<NetConnPtr>> {
    (void)co_await s->AcceptStream();  // the client's stream
    // The client opened only one stream, so this second accept has nothing to take and waits until
    // the session ends.
    co_return co_await s->AcceptStream();
  }(server), asio::use_future);
  // One thread runs the control executor, in order: the read and the accept have reached their
  // waits before this close runs there.
  RunSync(ex(), [](SessionPtr c) -> Task<void> {
    (void)c->Close();
    // Makes the lambda a coroutine, so that its body runs on the executor and not on the test
    // thread.
    co_return;
  }(client));
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  ASSERT_EQ(accept.wait_for(3s), std::future_status::ready) << "the server sees the carrier end";
  EXPECT_FALSE(accept.get());
  EXPECT_TRUE(server->IsClosed());
}

}  // namespace
}  // namespace lunvo::transport::yamux
