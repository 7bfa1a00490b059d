// Opens that carry a payload, and caps that reset the stream that passes them (the mode of
// protocols without flow control, whose reader task never waits).
#include <gtest/gtest.h>

#include <cstring>

#include "common/base/testing/testing.h"
#include "common/mux/mux.h"
#include "common/net/read_full.h"

namespace lunvo::common::mux {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::tcpPair;

// A protocol for these tests: command (1 byte), stream id and payload length (both 32-bit
// big-endian), payload. Opens and resets carry a payload; a reset is always followed by a close.
enum Cmd : uint8_t { kOpen = 1, kData = 2, kClose = 3, kReset = 4 };
constexpr size_t kHeader = 9;
constexpr size_t kMaxOpenPayload = 16;

Frame frame(uint8_t cmd, uint32_t id, std::span<const std::byte> payload = {}) {
  Frame f(kHeader + payload.size());
  f[0] = std::byte(cmd);
  for (int i = 0; i < 4; ++i) {
    f[1 + i] = std::byte(id >> (24 - 8 * i));
    f[5 + i] = std::byte(payload.size() >> (24 - 8 * i));
  }
  if (!payload.empty()) std::memcpy(f.data() + kHeader, payload.data(), payload.size());
  return f;
}
Frame frame(uint8_t cmd, uint32_t id, std::string_view payload) { return frame(cmd, id, base::testing::bytes(payload)); }
uint32_t be32(const std::byte* p) {
  return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 | uint32_t(uint8_t(p[3]));
}

class PayloadProtocol final : public Protocol {
public:
  Result<void> Feed(std::span<const std::byte> bytes, Session& s) override {
    partial_.insert(partial_.end(), bytes.begin(), bytes.end());
    size_t off = 0;
    while (partial_.size() - off >= kHeader) {
      const std::byte* h = partial_.data() + off;
      const uint32_t id = be32(h + 1), len = be32(h + 5);
      if (partial_.size() - off < kHeader + len) break;
      Frame payload(h + kHeader, h + kHeader + len);
      off += kHeader + len;
      switch (uint8_t(h[0])) {
        case kOpen:
          if (s.AddIncoming(id, std::move(payload)) == Session::Incoming::Duplicate) s.SendLater(ResetFrame(id, "duplicate"));
          break;
        case kData:
          if (auto st = s.Find(id)) st->ReceiveCapped(std::move(payload));
          break;
        case kClose:
          if (auto st = s.Find(id)) {
            s.Forget(id);
            st->PeerEnd();
          }
          break;
        case kReset:
          if (auto st = s.Find(id)) {
            s.Forget(id);
            st->Reset(Error::New(base::testing::text(payload)));
          }
          break;
        default: return Fail("test: bad command");
      }
    }
    partial_.erase(partial_.begin(), partial_.begin() + ptrdiff_t(off));
    return {};
  }
  Frame OpenFrame(uint32_t id) const override { return frame(kOpen, id); }
  Result<Frame> OpenFrameWithPayload(uint32_t id, std::span<const std::byte> payload) const override {
    if (payload.size() > kMaxOpenPayload) return Fail(fmt::format("test: open payload of {}", payload.size()));
    return frame(kOpen, id, payload);
  }
  Frame DataFrame(uint32_t id, std::span<const std::byte> p) const override { return frame(kData, id, p); }
  void StreamClosed(Session& s, uint32_t id, bool) const override { s.SendLater(frame(kClose, id)); }
  Frame ResetFrame(uint32_t id, std::string_view reason) const override {
    auto f = frame(kReset, id, reason);
    const auto c = frame(kClose, id);
    f.insert(f.end(), c.begin(), c.end());
    return f;
  }

private:
  std::vector<std::byte> partial_;
};

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

struct Wire {
  uint8_t cmd;
  uint32_t id;
  std::string payload;
  bool operator==(const Wire&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Wire& w) {
  return o << "{cmd " << int(w.cmd) << " id " << w.id << " \"" << w.payload << "\"}";
}

// One session of ours on a loopback TCP pair; the test speaks frames by hand on the other end.
struct RawPeer {
  explicit RawPeer(SessionConfig c) {
    auto [a, b] = tcpPair(DefaultRuntime().io());
    peer = std::move(b);
    sess = Session::Start(std::move(a), std::make_unique<PayloadProtocol>(), std::move(c));
  }
  ~RawPeer() { sess->Close(errors::ClosedPipe(), false); }
  void send(const Frame& f) {
    auto w = RunSync(ex(), peer->Write(f));
    ASSERT_TRUE(w) << w.error().message();
  }
  // The next frame our session wrote (bounded by a read deadline).
  Wire next() {
    (void)peer->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    std::vector<std::byte> h(kHeader);
    auto r = RunSync(ex(), net::ReadFull(*peer, h));
    if (!r) return {0, 0, "error: " + r.error().message()};
    std::vector<std::byte> p(be32(h.data() + 5));
    if (!p.empty() && !RunSync(ex(), net::ReadFull(*peer, p))) return {0, 0, "short"};
    return {uint8_t(h[0]), be32(h.data() + 1), base::testing::text(p)};
  }
  Session::Accepted accept() {
    auto a = RunSync(ex(), sess->AcceptWithPayload());
    EXPECT_TRUE(a) << a.error().message();
    return a ? std::move(*a) : Session::Accepted{};
  }
  NetConnPtr peer;
  std::shared_ptr<Session> sess;
};

std::string readText(NetConn& c, size_t n = 1000) {
  auto r = RunSync(ex(), [](NetConn& c, size_t n) -> Task<Result<std::string>> {
    std::vector<std::byte> b(n);
    auto k = co_await c.Read(b);
    if (!k) co_return Fail(k.error());
    co_return base::testing::text(std::span(b).first(*k));
  }(c, n));
  return r ? *r : "error: " + r.error().message();
}

// ---- opens that carry a payload ----

TEST(MuxOpenPayload, OpenSendsItAndAFrameThatCannotCarryItSendsNothing) {
  RawPeer p(SessionConfig{});
  auto a = RunSync(ex(), p.sess->Open(base::testing::bytes("dest:80")));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(p.next(), (Wire{kOpen, 1, "dest:80"}));
  auto big = RunSync(ex(), p.sess->Open(base::testing::bytes(std::string(kMaxOpenPayload + 1, 'x'))));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "test: open payload of 17");
  EXPECT_EQ(p.sess->NumStreams(), 1u);
  EXPECT_FALSE(p.sess->IsClosed());
  // The refused open went nowhere: the next frame on the wire is the next open's.
  auto b = RunSync(ex(), p.sess->Open(base::testing::bytes("other:1")));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(p.next(), (Wire{kOpen, 5, "other:1"}));
  ASSERT_TRUE(RunSync(ex(), (*a)->Write(base::testing::bytes("hi"))));
  EXPECT_EQ(p.next(), (Wire{kData, 1, "hi"}));
}

TEST(MuxOpenPayload, AccepterGetsThePayloadThatCountedUntilThen) {
  RawPeer p(SessionConfig{});
  p.send(frame(kOpen, 2, "target:443"));
  p.send(frame(kData, 2, "early"));
  ASSERT_TRUE(Eventually([&] { return p.sess->Buffered() == 15; }));
  EXPECT_EQ(p.sess->PendingAccepts(), 1u);
  auto a = p.accept();
  ASSERT_TRUE(a.Conn);
  EXPECT_EQ(base::testing::text(a.Payload), "target:443");
  EXPECT_EQ(p.sess->Buffered(), 5);
  EXPECT_EQ(p.sess->PendingAccepts(), 0u);
  EXPECT_EQ(readText(*a.Conn), "early");
  EXPECT_EQ(p.sess->Buffered(), 0);
}

TEST(MuxOpenPayload, PeerEndedStreamLeavesTheTableAndItsCloseSendsNothing) {
  struct Case {
    std::string_view name;
    Frame end;
    std::string_view readError;
  };
  auto closeThenReset = frame(kReset, 2, "refused");
  const auto close = frame(kClose, 2);
  closeThenReset.insert(closeThenReset.end(), close.begin(), close.end());
  for (const Case& c : {Case{"close", frame(kClose, 2), "EOF"}, Case{"reset", closeThenReset, "refused"}}) {
    SCOPED_TRACE(c.name);
    RawPeer p(SessionConfig{});
    p.send(frame(kOpen, 2, "t"));
    auto a = p.accept();
    ASSERT_TRUE(a.Conn);
    p.send(frame(kData, 2, "last"));
    p.send(c.end);
    ASSERT_TRUE(Eventually([&] { return p.sess->NumStreams() == 0; }));
    EXPECT_EQ(readText(*a.Conn), "last");
    EXPECT_EQ(readText(*a.Conn), "error: " + std::string(c.readError));
    ASSERT_TRUE(a.Conn->Close());
    // Our close sent nothing: the next frame is the next stream's data.
    p.send(frame(kOpen, 4, "u"));
    auto b = p.accept();
    ASSERT_TRUE(b.Conn);
    ASSERT_TRUE(RunSync(ex(), b.Conn->Write(base::testing::bytes("x"))));
    EXPECT_EQ(p.next(), (Wire{kData, 4, "x"}));
  }
}

TEST(MuxOpenPayload, AcceptAfterTheSessionEndedGivesItsErrorEvenWithOpensQueued) {
  RawPeer p(SessionConfig{});
  p.send(frame(kOpen, 2, "t"));
  ASSERT_TRUE(Eventually([&] { return p.sess->PendingAccepts() == 1; }));
  p.sess->Close(Error::New("gone"), false);
  auto a = RunSync(ex(), p.sess->AcceptWithPayload());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "gone");
}

TEST(MuxOpenPayload, NumberingWrapsOnlyWhenAskedTo) {
  for (bool wrap : {false, true}) {
    SCOPED_TRACE(wrap);
    SessionConfig c;
    c.FirstId = 1;
    c.IdStep = 1;
    c.LastId = 3;
    c.IdsWrap = wrap;
    RawPeer p(c);
    std::vector<NetConnPtr> held;
    for (uint32_t want : {1u, 2u, 3u}) {
      auto s = RunSync(ex(), p.sess->Open(base::testing::bytes("t")));
      ASSERT_TRUE(s) << s.error().message();
      held.push_back(std::move(*s));
      EXPECT_EQ(p.next(), (Wire{kOpen, want, "t"}));
    }
    auto s = RunSync(ex(), p.sess->Open(base::testing::bytes("t")));
    if (!wrap) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "streams exhausted");
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(p.next(), (Wire{kOpen, 1, "t"}));
    // The new stream holds the id now: the peer's data for it reaches the new one.
    p.send(frame(kData, 1, "new"));
    EXPECT_EQ(readText(**s), "new");
  }
}

// ---- caps that reset the stream that passes them ----

SessionConfig resetCaps() {
  SessionConfig c;
  c.Stream.ResetCap = 100;
  c.Stream.ResetCapError = "stream full";
  c.SessionResetCap = 150;
  c.SessionResetCapError = "session full";
  return c;
}

struct CapCase {
  std::string_view name;
  size_t toA, toB;  // bytes held by streams A (id 2) and B (id 4), each at or under its cap
  std::string_view reason;  // what the next byte for B passes
};
class MuxResetCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(MuxResetCapTest, OffendingStreamIsResetAndTheReaderGoesOn) {
  const auto& c = GetParam();
  RawPeer p(resetCaps());
  p.send(frame(kOpen, 2, "a"));
  p.send(frame(kOpen, 4, "b"));
  auto a = p.accept();
  auto b = p.accept();
  ASSERT_TRUE(a.Conn && b.Conn);
  p.send(frame(kData, 2, std::string(c.toA, 'a')));
  p.send(frame(kData, 4, std::string(c.toB, 'b')));
  ASSERT_TRUE(Eventually([&] { return p.sess->Buffered() == int64_t(c.toA + c.toB); }));
  // One byte past a cap: the stream is reset at once, nothing of it is kept.
  p.send(frame(kData, 4, "!"));
  EXPECT_EQ(p.next(), (Wire{kReset, 4, std::string(c.reason)}));
  EXPECT_EQ(p.next(), (Wire{kClose, 4, ""}));
  EXPECT_EQ(p.sess->Buffered(), int64_t(c.toA));
  EXPECT_EQ(p.sess->NumStreams(), 1u);
  EXPECT_EQ(readText(*b.Conn), "error: " + std::string(c.reason));
  auto w = RunSync(ex(), b.Conn->Write(base::testing::bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), c.reason);
  // Frames for the reset id are dropped; the other stream keeps its bytes and takes more.
  p.send(frame(kData, 4, "late"));
  p.send(frame(kData, 2, "+"));
  ASSERT_TRUE(Eventually([&] { return p.sess->Buffered() == int64_t(c.toA + 1); }));
  EXPECT_EQ(readText(*a.Conn), std::string(c.toA, 'a') + "+");
  EXPECT_EQ(p.sess->Buffered(), 0);
  // Closing the reset stream sends nothing: the next frame is A's.
  ASSERT_TRUE(b.Conn->Close());
  ASSERT_TRUE(RunSync(ex(), a.Conn->Write(base::testing::bytes("y"))));
  EXPECT_EQ(p.next(), (Wire{kData, 2, "y"}));
  EXPECT_FALSE(p.sess->IsClosed());
}

INSTANTIATE_TEST_SUITE_P(Mux, MuxResetCapTest,
                         ::testing::Values(CapCase{"stream_cap", 10, 100, "stream full"},
                                           CapCase{"session_cap", 80, 70, "session full"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MuxResetCap, OpenPayloadsCountAgainstTheSessionCap) {
  RawPeer p(resetCaps());
  p.send(frame(kOpen, 2, std::string(140, 'p')));
  p.send(frame(kOpen, 4, std::string(11, 'q')));  // 151: refused with a reset
  EXPECT_EQ(p.next(), (Wire{kReset, 4, "session full"}));
  EXPECT_EQ(p.next(), (Wire{kClose, 4, ""}));
  EXPECT_EQ(p.sess->PendingAccepts(), 1u);
  EXPECT_EQ(p.sess->NumStreams(), 1u);
  EXPECT_EQ(p.sess->Buffered(), 140);
  // Data that would pass the cap resets the pending stream too; its open payload stays
  // counted until it is accepted.
  p.send(frame(kData, 2, std::string(11, 'd')));
  EXPECT_EQ(p.next(), (Wire{kReset, 2, "session full"}));
  EXPECT_EQ(p.next(), (Wire{kClose, 2, ""}));
  auto a = p.accept();
  ASSERT_TRUE(a.Conn);
  EXPECT_EQ(a.Payload.size(), 140u);
  EXPECT_EQ(p.sess->Buffered(), 0);
  EXPECT_EQ(readText(*a.Conn), "error: session full");
  // With the room back, an open as large as the refused one is taken.
  p.send(frame(kOpen, 6, std::string(11, 'q')));
  auto b = p.accept();
  ASSERT_TRUE(b.Conn);
  EXPECT_EQ(base::testing::text(b.Payload), std::string(11, 'q'));
}

}  // namespace
}  // namespace lunvo::common::mux
