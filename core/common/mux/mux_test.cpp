#include "common/mux/mux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "common/net/testing/timing_out_reads.h"

namespace lunvo::common::mux {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::tcpPair;

// A tiny protocol for the tests: a 9-byte header (command, stream id and length, both 32-bit
// big-endian) and, for data and resets, length payload bytes. A credit's length is its increment.
enum Cmd : uint8_t { kOpen = 0, kData = 1, kFin = 2, kClose = 3, kReset = 4, kCredit = 5, kPing = 6, kGoAway = 7 };
constexpr size_t kHeader = 9;

Frame frame(uint8_t cmd, uint32_t id, std::span<const std::byte> payload = {}, uint32_t len = 0) {
  Frame f(kHeader + payload.size());
  f[0] = std::byte(cmd);
  if (!payload.empty()) len = uint32_t(payload.size());
  for (int i = 0; i < 4; ++i) {
    f[1 + i] = std::byte(id >> (24 - 8 * i));
    f[5 + i] = std::byte(len >> (24 - 8 * i));
  }
  if (!payload.empty()) std::memcpy(f.data() + kHeader, payload.data(), payload.size());
  return f;
}
uint32_t be32(const std::byte* p) {
  return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 | uint32_t(uint8_t(p[3]));
}

class TestProtocol final : public Protocol {
public:
  Result<void> Feed(std::span<const std::byte> bytes, Session& s) override {
    partial_.insert(partial_.end(), bytes.begin(), bytes.end());
    size_t off = 0;
    Result<void> result;
    while (result && partial_.size() - off >= kHeader) {
      const std::byte* h = partial_.data() + off;
      const uint8_t cmd = uint8_t(h[0]);
      const uint32_t id = be32(h + 1), len = be32(h + 5);
      const bool payload = cmd == kData || cmd == kReset;
      if (cmd > kGoAway) {
        result = Fail(fmt::format("test: bad command {}", cmd));
        break;
      }
      if (payload && partial_.size() - off < kHeader + len) break;
      Frame data;
      if (payload) data.assign(h + kHeader, h + kHeader + len);
      off += kHeader + (payload ? len : 0);
      result = apply(s, cmd, id, len, std::move(data));
    }
    partial_.erase(partial_.begin(), partial_.begin() + ptrdiff_t(off));
    return result;
  }
  Frame OpenFrame(uint32_t id) const override { return frame(kOpen, id); }
  Frame DataFrame(uint32_t id, std::span<const std::byte> p) const override { return frame(kData, id, p); }
  Frame CreditFrame(uint32_t id, uint64_t increment, uint64_t) const override {
    return frame(kCredit, id, {}, uint32_t(increment));
  }
  Frame CloseWriteFrame(uint32_t id) const override { return frame(kFin, id); }
  void StreamClosed(Session& s, uint32_t id, bool) const override { s.SendLater(frame(kClose, id)); }
  std::optional<Frame> KeepAliveFrame() const override { return frame(kPing, 0); }
  std::optional<Frame> GoAwayFrame(bool protocolError) const override {
    return frame(kGoAway, 0, {}, protocolError ? 1 : 0);
  }

private:
  Result<void> apply(Session& s, uint8_t cmd, uint32_t id, uint32_t len, Frame data) {
    if (cmd == kPing) return {};
    if (cmd == kGoAway) {
      s.PeerGoAway();
      return {};
    }
    if (cmd == kOpen) {
      switch (s.AddIncoming(id)) {
        case Session::Incoming::Added: return {};
        case Session::Incoming::Duplicate: return Fail("test: duplicate stream");
        case Session::Incoming::BacklogFull:
        case Session::Incoming::Refused: s.SendLater(frame(kReset, id, base::testing::bytes("refused"))); return {};
      }
    }
    auto st = s.Find(id);
    if (!st) return {};
    switch (cmd) {
      case kData: return st->Receive(std::move(data));
      case kFin:
      case kClose: st->PeerEnd(); return {};
      case kReset: st->Reset(Error::New(base::testing::text(data))); return {};
      case kCredit: st->GrantSend(len); return {};
      default: return {};
    }
  }
  std::vector<std::byte> partial_;
};

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

SessionConfig capConfig(int64_t cap = 1 << 20) {
  SessionConfig c;
  c.ReceiveCap = cap;
  c.Stream.HalfClose = true;
  c.Stream.WriteAfterPeerEnd = true;
  return c;
}
SessionConfig windowConfig(uint32_t window = 65536) {
  SessionConfig c;
  c.Stream.Window = window;
  c.Stream.SendWindow = window;
  c.Stream.CreditThreshold = window / 2;
  c.Stream.EnforceWindow = true;
  c.Stream.HalfClose = true;
  c.Stream.WriteAfterPeerEnd = true;
  return c;
}

struct Pair {
  std::shared_ptr<Session> client, server;
  ~Pair() {
    if (client) client->Close(errors::ClosedPipe(), false);
    if (server) server->Close(errors::ClosedPipe(), false);
  }
};
Pair sessions(SessionConfig c) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  SessionConfig sc = c;
  c.FirstId = 1;
  sc.FirstId = 2;
  return {Session::Start(std::move(a), std::make_unique<TestProtocol>(), c),
          Session::Start(std::move(b), std::make_unique<TestProtocol>(), sc)};
}

std::vector<std::byte> pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = std::byte(rng());
  return v;
}

Task<Result<void>> writeAll(NetConn& c, std::span<const std::byte> data) {
  size_t off = 0, step = 1000;
  while (off < data.size()) {
    const size_t n = std::min(step, data.size() - off);
    auto w = co_await c.Write(data.subspan(off, n));
    if (!w) co_return Fail(w.error());
    off += n;
    step = step * 7 % 70000 + 1;
  }
  co_return Result<void>{};
}

Task<Result<std::vector<std::byte>>> readN(NetConn& c, size_t n) {
  std::vector<std::byte> got(n);
  auto r = co_await net::ReadFull(c, got);
  if (!r) co_return Fail(r.error());
  co_return got;
}

NetConnPtr open(Session& s) {
  auto st = RunSync(ex(), s.Open());
  EXPECT_TRUE(st) << st.error().message();
  return st ? std::move(*st) : nullptr;
}
NetConnPtr accept(Session& s) {
  auto st = RunSync(ex(), s.Accept());
  EXPECT_TRUE(st) << st.error().message();
  return st ? std::move(*st) : nullptr;
}

// The error of a result that must have failed.
template <typename T>
Error errorOf(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? Error::New("(no error)") : r.error();
}

Result<size_t> readSome(NetConn& c, size_t n = 100) {
  std::vector<std::byte> b(n);
  return RunSync(ex(), c.Read(b));
}

std::string readText(NetConn& c) {
  auto r = RunSync(ex(), [](NetConn& c) -> Task<Result<std::string>> {
    std::vector<std::byte> b(1000);
    auto n = co_await c.Read(b);
    if (!n) co_return Fail(n.error());
    co_return base::testing::text(std::span(b).first(*n));
  }(c));
  return r ? *r : "error: " + r.error().message();
}

void write(NetConn& c, std::string_view s) {
  auto w = RunSync(ex(), c.Write(base::testing::bytes(s)));
  ASSERT_TRUE(w) << w.error().message();
}

// Runs op on ex() with a cancellation slot, cancels it once it waits (the control executor
// runs one handler at a time, so the posted cancel runs after the op suspended), and gives
// its result.
template <typename T>
Result<T> cancelWhileWaiting(std::function<Task<Result<T>>()> op) {
  std::promise<Result<T>> p;
  asio::cancellation_signal sig;
  asio::co_spawn(ex(), op(), asio::bind_cancellation_slot(sig.slot(), [&p](std::exception_ptr, Result<T> r) {
    p.set_value(std::move(r));
  }));
  asio::post(ex(), [&sig] { sig.emit(asio::cancellation_type::terminal); });
  return p.get_future().get();
}

// ---- ordering and flow ----

struct FlowCase {
  std::string name;
  SessionConfig config;
};
class MuxFlowTest : public ::testing::TestWithParam<FlowCase> {};

// Streams opened from several threads at once each carry their own bytes, whole and in order,
// with the inbox bounded by the session's cap or by the streams' windows.
TEST_P(MuxFlowTest, ConcurrentStreamsKeepTheirBytesInOrder) {
  auto p = sessions(GetParam().config);
  constexpr int kStreams = 6;
  constexpr size_t kBytes = 600000;
  std::vector<std::thread> writers;
  for (int i = 0; i < kStreams; ++i) {
    writers.emplace_back([&, i] {
      auto st = open(*p.client);
      ASSERT_TRUE(st);
      // Deadlines far off: the reads and writes take their armed paths.
      (void)st->SetDeadline(std::chrono::steady_clock::now() + 60s);
      // The first byte names the stream, as the server cannot tell their order of arrival.
      auto data = pattern(kBytes, uint32_t(i));
      data[0] = std::byte(i);
      auto w = RunSync(ex(), writeAll(*st, data));
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(readText(*st), "done");
    });
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    auto st = accept(*p.server);
    ASSERT_TRUE(st);
    (void)st->SetDeadline(std::chrono::steady_clock::now() + 60s);
    readers.emplace_back([st = std::move(st)]() mutable {
      auto got = RunSync(ex(), readN(*st, kBytes));
      ASSERT_TRUE(got) << got.error().message();
      auto want = pattern(kBytes, uint32_t((*got)[0]));
      want[0] = (*got)[0];
      EXPECT_TRUE(*got == want) << "stream " << int((*got)[0]) << " garbled";
      write(*st, "done");
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(p.client->IsClosed());
  EXPECT_EQ(p.server->Buffered(), 0);
}

INSTANTIATE_TEST_SUITE_P(Mux, MuxFlowTest,
                         ::testing::Values(FlowCase{"Cap", capConfig(100000)}, FlowCase{"Window", windowConfig(40000)},
                                           FlowCase{"WindowAndCap", [] {
                                             auto c = windowConfig(30000);
                                             c.ReceiveCap = 70000;
                                             return c;
                                           }()}),
                         [](const auto& info) { return info.param.name; });

// Nobody reads: the session stops reading its carrier once the streams hold its cap (plus at
// most one carrier read), so the sender's write stays pending; reading lets it all through.
TEST(MuxBackpressure, CapStopsReadingTheCarrier) {
  constexpr int64_t kCap = 128 * 1024;
  auto p = sessions(capConfig(kCap));
  auto a = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(a && b);
  // Far more than the kernel's socket buffers hold.
  const auto data = pattern(64 << 20, 7);
  auto done = asio::co_spawn(ex(), writeAll(*a, data), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return p.server->Buffered() >= kCap; }));
  EXPECT_LE(p.server->Buffered(), kCap + 65536);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  auto got = RunSync(ex(), readN(*b, data.size()));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
  EXPECT_TRUE(done.get());
}

// Nobody reads: the sender stops at the window it was granted; a data frame past it would end
// the receiving session (the window is enforced), so the session still running shows it held.
TEST(MuxBackpressure, WindowHoldsTheSenderUntilReadsGiveCredit) {
  constexpr uint32_t kWindow = 65536;
  auto p = sessions(windowConfig(kWindow));
  auto a = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(a && b);
  const auto data = pattern(1 << 20, 9);
  auto done = asio::co_spawn(ex(), writeAll(*a, data), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return p.server->Buffered() == kWindow; }));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  auto got = RunSync(ex(), readN(*b, data.size()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == data);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(p.server->IsClosed());
}

// A peer that sends past the window it was granted breaks the protocol: its session ends.
TEST(MuxBackpressure, DataPastTheWindowEndsTheSession) {
  auto p = sessions(windowConfig(1000));
  auto a = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(a && b);
  auto w = RunSync(ex(), p.client->Send(frame(kData, 1, pattern(1001, 1))));
  ASSERT_TRUE(w);
  ASSERT_TRUE(Eventually([&] { return p.server->IsClosed(); }));
  EXPECT_EQ(p.server->CloseError().message(), "receive window exceeded");
  EXPECT_EQ(errorOf(readSome(*b)).message(), "receive window exceeded");
}

// ---- ends of streams ----

class MuxHalfCloseTest : public ::testing::TestWithParam<bool> {};

// Either side ends its writes: the other reads what came before, then end of stream, and still
// writes back until it ends too.
TEST_P(MuxHalfCloseTest, EndOfWritesDrainsThenEndsOneDirection) {
  auto p = sessions(windowConfig());
  auto a = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(a && b);
  NetConn& closer = GetParam() ? *a : *b;
  NetConn& other = GetParam() ? *b : *a;
  write(closer, "last words");
  auto* wc = dynamic_cast<WriteCloser*>(&closer);
  ASSERT_NE(wc, nullptr);
  ASSERT_TRUE(wc->CloseWrite());
  EXPECT_TRUE((errorOf(RunSync(ex(), closer.Write(base::testing::bytes("x"))))).Is(errors::ClosedPipe()));
  EXPECT_EQ(readText(other), "last words");
  EXPECT_TRUE((errorOf(readSome(other))).Is(errors::EOF_()));
  write(other, "reply");
  EXPECT_EQ(readText(closer), "reply");
  ASSERT_TRUE(other.Close());
  EXPECT_TRUE((errorOf(readSome(closer))).Is(errors::EOF_()));
}

INSTANTIATE_TEST_SUITE_P(Mux, MuxHalfCloseTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Opener" : "Acceptor"; });

// A reset ends both halves with its error once the bytes before it are read, whether a read
// waits when it comes or not.
TEST(MuxReset, EndsBothHalvesWithItsErrorAfterTheData) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "read waiting" : "no read waiting");
    auto p = sessions(windowConfig());
    auto a = open(*p.client);
    auto b = accept(*p.server);
    ASSERT_TRUE(a && b);
    std::future<Result<size_t>> pending;
    std::vector<std::byte> buf(100);
    if (waiting) pending = asio::co_spawn(ex(), b->Read(buf), asio::use_future);
    write(*a, "before");
    if (waiting) {
      ASSERT_TRUE(pending.get());
      EXPECT_EQ(base::testing::text(std::span(buf).first(6)), "before");
      pending = asio::co_spawn(ex(), b->Read(buf), asio::use_future);
    }
    ASSERT_TRUE(RunSync(ex(), p.client->Send(frame(kReset, 1, base::testing::bytes("test: gone")))));
    if (waiting) {
      auto r = pending.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "test: gone");
    } else {
      EXPECT_EQ(readText(*b), "before");
      EXPECT_EQ(errorOf(readSome(*b)).message(), "test: gone");
    }
    EXPECT_EQ(errorOf(RunSync(ex(), b->Write(base::testing::bytes("x")))).message(), "test: gone");
  }
}

// A stream closed here tells the peer (its reads end) and frees its id in the table.
TEST(MuxClose, ClosingAStreamEndsThePeersReadsAndLeavesTheTable) {
  auto p = sessions(capConfig());
  auto a = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(p.client->NumStreams(), 1u);
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(p.client->NumStreams(), 0u);
  EXPECT_TRUE((errorOf(readSome(*b))).Is(errors::EOF_()));
  EXPECT_TRUE((errorOf(readSome(*a))).Is(errors::ClosedPipe()));
}

// A stream destroyed while its read and write wait ends them as closed; they touch nothing
// freed.
TEST(MuxClose, DestroyingAStreamEndsItsWaitingReadAndWrite) {
  auto p = sessions(windowConfig(1024));
  auto a = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(RunSync(ex(), a->Write(pattern(1024, 1))));
  std::vector<std::byte> buf(10);
  auto reading = asio::co_spawn(ex(), a->Read(buf), asio::use_future);
  auto writing = asio::co_spawn(ex(), a->Write(base::testing::bytes("held")), asio::use_future);
  // Both have started waiting once a later step of the same executor ran.
  RunSync(ex(), []() -> Task<void> { co_return; }());
  a.reset();
  EXPECT_TRUE(errorOf(reading.get()).Is(errors::ClosedPipe()));
  EXPECT_TRUE(errorOf(writing.get()).Is(errors::ClosedPipe()));
  ASSERT_TRUE(RunSync(ex(), readN(*b, 1024)));
  EXPECT_TRUE(errorOf(readSome(*b)).Is(errors::EOF_()));
}

// ---- deadlines ----

enum class Side { Read, Write };
class MuxDeadlineTest : public ::testing::TestWithParam<Side> {};

// A deadline ends a read on a quiet stream, or a write held by the window, with "i/o timeout";
// the stream stays usable (nothing was moved), and cleared it lets the operation through.
TEST_P(MuxDeadlineTest, PassedDeadlineEndsTheWaitAndLeavesTheStreamUsable) {
  auto p = sessions(windowConfig(1024));
  auto a = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(a && b);
  const bool reading = GetParam() == Side::Read;
  const auto fill = pattern(1024, 3);
  if (!reading) ASSERT_TRUE(RunSync(ex(), a->Write(fill)));  // uses up the window
  auto op = [&]() -> Result<size_t> {
    if (reading) return readSome(*a);
    return RunSync(ex(), a->Write(base::testing::bytes("more")));
  };
  auto set = [&](Deadline t) { return reading ? a->SetReadDeadline(t) : a->SetWriteDeadline(t); };
  for (auto at : {std::chrono::steady_clock::now() - 1s, std::chrono::steady_clock::now() + 50ms}) {
    ASSERT_TRUE(set(at));
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_TRUE((r.error()).Is(errors::DeadlineExceeded())) << r.error().message();
  }
  ASSERT_TRUE(set(kNoDeadline));
  if (reading) {
    write(*b, "late");
    EXPECT_EQ(readText(*a), "late");
  } else {
    auto got = RunSync(ex(), readN(*b, fill.size()));
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == fill);
    EXPECT_TRUE(op());
    EXPECT_EQ(readText(*b), "more");
  }
}

// A deadline brought forward while the operation waits ends it at the new time.
TEST_P(MuxDeadlineTest, DeadlineMovedWhileWaitingApplies) {
  auto p = sessions(windowConfig(1024));
  auto a = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(a && b);
  const bool reading = GetParam() == Side::Read;
  if (!reading) ASSERT_TRUE(RunSync(ex(), a->Write(pattern(1024, 3))));
  std::vector<std::byte> buf(10);
  const auto far = std::chrono::steady_clock::now() + 1h;
  ASSERT_TRUE(reading ? a->SetReadDeadline(far) : a->SetWriteDeadline(far));
  auto pending = reading ? asio::co_spawn(ex(), a->Read(buf), asio::use_future)
                         : asio::co_spawn(ex(), a->Write(base::testing::bytes("x")), asio::use_future);
  const auto soon = std::chrono::steady_clock::now() + 20ms;
  ASSERT_TRUE(reading ? a->SetReadDeadline(soon) : a->SetWriteDeadline(soon));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE((r.error()).Is(errors::DeadlineExceeded()));
}

INSTANTIATE_TEST_SUITE_P(Mux, MuxDeadlineTest, ::testing::Values(Side::Read, Side::Write),
                         [](const auto& info) { return info.param == Side::Read ? "Read" : "Write"; });

// ---- sessions ----

// Streams past the accept backlog are refused (the test protocol resets them); the queued ones
// are accepted in order.
TEST(MuxSession, StreamsPastTheBacklogAreRefused) {
  auto c = capConfig();
  c.AcceptBacklog = 2;
  auto p = sessions(c);
  std::vector<NetConnPtr> opened;
  for (int i = 0; i < 3; ++i) {
    opened.push_back(open(*p.client));
    if (i < 2) write(*opened.back(), "stream " + std::to_string(i));
  }
  EXPECT_EQ(errorOf(readSome(*opened[2])).message(), "refused");
  for (int i = 0; i < 2; ++i) {
    auto st = accept(*p.server);
    ASSERT_TRUE(st);
    EXPECT_EQ(readText(*st), "stream " + std::to_string(i));
  }
}

// After a go-away neither side opens streams; the streams open before carry on both ways.
TEST(MuxSession, GoAwayStopsNewStreamsAndLetsOldOnesFinish) {
  auto p = sessions(windowConfig());
  auto a = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(a && b);
  p.server->GoAway();
  EXPECT_FALSE(p.server->CanOpen());
  ASSERT_TRUE(Eventually([&] { return !p.client->CanOpen(); }));
  for (Session* s : {p.client.get(), p.server.get()}) {
    auto r = RunSync(ex(), s->Open());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "remote end is not accepting streams");
  }
  write(*a, "still");
  EXPECT_EQ(readText(*b), "still");
  write(*b, "here");
  EXPECT_EQ(readText(*a), "here");
  EXPECT_FALSE(p.client->IsClosed());
}

// Closing the session ends the waits under way (a read, a write held by the window, an accept)
// and later calls with its error.
TEST(MuxSession, CloseEndsWaitingReadsWritesAndAccepts) {
  auto p = sessions(windowConfig(1024));
  auto a = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(RunSync(ex(), a->Write(pattern(1024, 1))));
  std::vector<std::byte> buf(10);
  auto reading = asio::co_spawn(ex(), a->Read(buf), asio::use_future);
  auto writing = asio::co_spawn(ex(), a->Write(base::testing::bytes("held")), asio::use_future);
  auto accepting = asio::co_spawn(ex(), p.client->Accept(), asio::use_future);
  const auto why = Error::New("test: session over");
  p.client->Close(why, true);
  EXPECT_EQ(errorOf(reading.get()).message(), "test: session over");
  EXPECT_EQ(errorOf(writing.get()).message(), "test: session over");
  EXPECT_EQ(errorOf(accepting.get()).message(), "test: session over");
  EXPECT_EQ(errorOf(RunSync(ex(), p.client->Open())).message(), "test: session over");
  EXPECT_EQ(p.client->NumStreams(), 0u);
  // The peer hears the go-away, then the carrier's end; what came before still reads.
  ASSERT_TRUE(Eventually([&] { return p.server->IsClosed(); }));
  ASSERT_TRUE(RunSync(ex(), readN(*b, 1024)));
  EXPECT_TRUE((errorOf(readSome(*b))).Is(errors::EOF_()));
}

struct CancelCase {
  std::string name;
  std::function<Result<size_t>(Pair&, NetConn& a)> run;
};
class MuxCancelTest : public ::testing::TestWithParam<CancelCase> {};

// Every wait ends at once with errors::Canceled() when its awaiter is cancelled, and the
// session and stream go on working.
TEST_P(MuxCancelTest, CancelledWaitEndsAndLeavesThingsUsable) {
  auto p = sessions(windowConfig(1024));
  auto a = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(a && b);
  auto r = GetParam().run(p, *a);
  ASSERT_FALSE(r);
  EXPECT_TRUE((r.error()).Is(errors::Canceled())) << r.error().message();
  write(*b, "after");
  EXPECT_EQ(readText(*a), "after");
  auto c = open(*p.client);
  ASSERT_TRUE(c);
  write(*c, "new");
  auto d = accept(*p.server);
  ASSERT_TRUE(d);
  EXPECT_EQ(readText(*d), "new");
}

INSTANTIATE_TEST_SUITE_P(
    Mux, MuxCancelTest,
    ::testing::Values(
        CancelCase{"Read",
                   [](Pair&, NetConn& a) {
                     return cancelWhileWaiting<size_t>([&a]() -> Task<Result<size_t>> {
                       std::vector<std::byte> b(10);
                       co_return co_await a.Read(b);
                     });
                   }},
        CancelCase{"ReadWithDeadline",
                   [](Pair&, NetConn& a) {
                     (void)a.SetReadDeadline(std::chrono::steady_clock::now() + 1h);
                     auto r = cancelWhileWaiting<size_t>([&a]() -> Task<Result<size_t>> {
                       std::vector<std::byte> b(10);
                       co_return co_await a.Read(b);
                     });
                     (void)a.SetReadDeadline(kNoDeadline);
                     return r;
                   }},
        CancelCase{"WriteHeldByWindow",
                   [](Pair&, NetConn& a) {
                     auto fill = pattern(1024, 2);
                     EXPECT_TRUE(RunSync(ex(), a.Write(fill)));
                     return cancelWhileWaiting<size_t>(
                         [&a]() -> Task<Result<size_t>> { co_return co_await a.Write(base::testing::bytes("x")); });
                   }},
        CancelCase{"Accept", [](Pair& p, NetConn&) -> Result<size_t> {
                     auto r = cancelWhileWaiting<NetConnPtr>([&p]() { return p.server->Accept(); });
                     if (r) return 0;
                     return Fail(r.error());
                   }}),
    [](const auto& info) { return info.param.name; });

// A carrier the peer broke ends the session with the protocol's error, and the go-away for a
// protocol error goes out before the carrier closes.
TEST(MuxSession, ProtocolErrorSendsGoAwayAndEnds) {
  auto [raw, b] = tcpPair(DefaultRuntime().io());
  auto s = Session::Start(std::move(b), std::make_unique<TestProtocol>(), capConfig());
  const Frame bad = frame(99, 0);
  ASSERT_TRUE(RunSync(ex(), raw->Write(bad)));
  auto got = RunSync(ex(), readN(*raw, kHeader));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == frame(kGoAway, 0, {}, 1));
  EXPECT_TRUE((errorOf(readSome(*raw))).Is(errors::EOF_()));
  EXPECT_TRUE(s->IsClosed());
  EXPECT_EQ(s->CloseError().message(), "test: bad command 99");
}

// A peer that says nothing for a whole keep-alive timeout ends the session; the keep-alive
// frames go out meanwhile.
TEST(MuxSession, SilentPeerEndsByKeepAliveTimeout) {
  auto [raw, b] = tcpPair(DefaultRuntime().io());
  auto c = capConfig();
  c.KeepAliveInterval = 20ms;
  c.KeepAliveTimeout = 60ms;
  c.KeepAliveTimeoutError = "test: peer silent";
  auto s = Session::Start(std::move(b), std::make_unique<TestProtocol>(), c);
  auto ping = RunSync(ex(), readN(*raw, kHeader));
  ASSERT_TRUE(ping);
  EXPECT_TRUE(*ping == frame(kPing, 0));
  ASSERT_TRUE(Eventually([&] { return s->IsClosed(); }));
  EXPECT_EQ(s->CloseError().message(), "test: peer silent");
}

// Opens, writes, closes and accepts from several threads while the session closes under them:
// every call ends with a result or the session's error, and the table ends empty.
TEST(MuxSession, ConcurrentOpensAndClosesFromManyThreads) {
  Runtime rt(4);
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto cc = windowConfig(4096);
  auto sc = cc;
  sc.FirstId = 2;
  auto client = Session::Start(std::move(a), std::make_unique<TestProtocol>(), cc);
  auto server = Session::Start(std::move(b), std::make_unique<TestProtocol>(), sc);
  // Shared with the tasks through their parameters (a coroutine lambda's captures die with
  // the lambda).
  struct Shared {
    std::shared_ptr<Session> client, server;
    asio::any_io_executor readers;
    std::atomic<int> opened{0}, accepted{0};
    std::atomic<bool> unexpected{false};
    void check(const Error& e) {
      if (e.message() != "test: stop" && !e.Is(errors::ClosedPipe()) && !e.Is(errors::EOF_())) unexpected = true;
    }
  } sh{client, server, rt.IoExecutors()[1]};
  auto acceptor = asio::co_spawn(rt.IoExecutors()[0], [](Shared* sh) -> Task<void> {
    for (;;) {
      auto st = co_await sh->server->Accept();
      if (!st) co_return;
      ++sh->accepted;
      asio::co_spawn(sh->readers, [](NetConnPtr c) -> Task<void> {
        std::vector<std::byte> buf(512);
        while (co_await c->Read(buf)) {
        }
      }(std::move(*st)), logOnError);
    }
  }(&sh), asio::use_future);
  std::vector<std::future<void>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(asio::co_spawn(rt.IoExecutors()[size_t(t)], [](Shared* sh, int t) -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        auto st = co_await sh->client->Open();
        if (!st) {
          sh->check(st.error());
          co_return;
        }
        ++sh->opened;
        auto w = co_await (*st)->Write(pattern(size_t(100 + 97 * i), uint32_t(t)));
        if (!w) sh->check(w.error());
        (void)(*st)->Close();
      }
    }(&sh, t), asio::use_future));
  }
  EXPECT_TRUE(Eventually([&] { return sh.opened.load() >= 60; }));
  std::thread closer([&] { client->Close(Error::New("test: stop"), false); });
  closer.join();
  for (auto& w : workers) w.get();
  ASSERT_TRUE(Eventually([&] { return server->IsClosed(); }));
  acceptor.get();
  EXPECT_FALSE(sh.unexpected.load());
  EXPECT_EQ(client->NumStreams(), 0u);
  EXPECT_EQ(server->NumStreams(), 0u);
  EXPECT_GE(sh.accepted.load(), 1);
}

// ---- message boundaries (datagram streams) ----

uint32_t idOf(const NetConnPtr& c) { return static_cast<const Stream&>(*c).Id(); }

// One read takes one received chunk: a shorter one is not topped up from the next, the part of
// a longer one past the buffer is dropped (and leaves the session's cap), and a chunk that finds
// the stream's queue full is dropped.
TEST(MuxMessages, OneReadTakesOneChunkWhole) {
  auto p = sessions(capConfig());
  auto a = open(*p.client);
  auto b = accept(*p.server);
  auto marker = open(*p.client);
  auto m = accept(*p.server);
  ASSERT_TRUE(a && b && marker && m);
  p.server->Find(idOf(b))->KeepMessageBoundaries(3);
  for (auto d : {"aaaa", "bb", "cccccc"}) write(*a, d);
  ASSERT_TRUE(Eventually([&] { return p.server->Buffered() == 12; }));
  const struct {
    size_t buffer;
    std::string want;
  } reads[] = {{4, "aaaa"}, {4, "bb"}, {4, "cccc"}};
  for (const auto& r : reads) {
    std::vector<std::byte> buf(r.buffer);
    auto n = RunSync(ex(), b->Read(buf));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(base::testing::text(std::span(buf).first(*n)), r.want);
  }
  EXPECT_EQ(p.server->Buffered(), 0);
  // Four datagrams for a queue of three; the marker on another stream comes after all of them
  // on the carrier, so once it is here the fourth was dealt with.
  for (auto d : {"1", "2", "3", "4"}) write(*a, d);
  write(*marker, "done");
  EXPECT_EQ(readText(*m), "done");
  for (auto want : {"1", "2", "3"}) EXPECT_EQ(readText(*b), want);
  EXPECT_EQ(p.server->Buffered(), 0) << "the datagram past the queue was kept";
}

// ---- carrier read failures the session outlives ----

// The test protocol, with timed-out carrier reads told to one stream instead of ending the
// session.
class OutlivingProtocol final : public Protocol {
public:
  explicit OutlivingProtocol(uint32_t id) : id_(id) {}
  Result<void> Feed(std::span<const std::byte> b, Session& s) override { return inner_.Feed(b, s); }
  Frame OpenFrame(uint32_t id) const override { return inner_.OpenFrame(id); }
  Frame DataFrame(uint32_t id, std::span<const std::byte> p) const override { return inner_.DataFrame(id, p); }
  void StreamClosed(Session& s, uint32_t id, bool e) const override { inner_.StreamClosed(s, id, e); }
  std::optional<Error> CarrierReadFailed(const Error& e, Session& s) override {
    auto st = s.Find(id_);
    if (!st || !e.Is(errors::DeadlineExceeded())) return e;
    st->Interrupt(e);
    ++told;
    return std::nullopt;
  }
  std::atomic<int> told{0};  // failures told to the stream

private:
  TestProtocol inner_;
  const uint32_t id_;
};

// The client's carrier hands over one byte per read; reads 0-8 bring the open frame of the
// server's first stream (id 2), 9-17 the head of its data frame "abc", and then its data.
struct Outliving {
  std::shared_ptr<Session> client, server;
  const OutlivingProtocol* protocol;
  ~Outliving() {
    client->Close(errors::ClosedPipe(), false);
    server->Close(errors::ClosedPipe(), false);
  }
};
Outliving outliving(std::vector<size_t> fail) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  SessionConfig sc = capConfig();
  sc.FirstId = 2;
  auto protocol = std::make_unique<OutlivingProtocol>(2);
  const OutlivingProtocol* seen = protocol.get();
  return {Session::Start(std::make_unique<net::testing::TimingOutReads>(std::move(a), std::move(fail)),
                         std::move(protocol), capConfig()),
          Session::Start(std::move(b), std::make_unique<TestProtocol>(), sc), seen};
}

// Each timed-out carrier read fails one read of the stream after the data received before it;
// the session stays in step, and every byte comes through once.
TEST(MuxInterrupt, TimedOutCarrierReadsFailReadsAndLoseNothing) {
  const struct {
    std::string name;
    std::vector<size_t> fail;
  } cases[] = {{"inside a head", {12}}, {"inside the data and a head", {13, 20, 27}}, {"in a row", {21, 22}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = outliving(c.fail);
    auto out = open(*p.server);
    ASSERT_TRUE(out);
    write(*out, "abc");
    write(*out, "def");
    auto in = accept(*p.client);
    ASSERT_TRUE(in);
    auto r = RunSync(ex(), net::testing::ReadThroughTimeouts(*in, 6, c.fail.size()));
    EXPECT_FALSE(r.other) << r.other->message();
    EXPECT_EQ(r.timeouts, c.fail.size());
    EXPECT_EQ(r.got, "abcdef");
    EXPECT_FALSE(p.client->IsClosed());
  }
}

// A failure nobody will take (its stream closed) no longer holds the reader task: the next
// stream's data still comes.
TEST(MuxInterrupt, ClosingTheStreamReleasesTheReader) {
  auto p = outliving({12, 13});
  auto first = open(*p.server);
  ASSERT_TRUE(first);
  write(*first, "abc");
  auto in = accept(*p.client);
  ASSERT_TRUE(in);
  std::vector<std::byte> buf(10);
  auto r = RunSync(ex(), in->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded()));
  // The second failure waits for a read that never comes; after the close the reader goes on.
  ASSERT_TRUE(Eventually([&] { return p.protocol->told.load() == 2; }));
  ASSERT_TRUE(in->Close());
  auto second = open(*p.server);
  ASSERT_TRUE(second);
  write(*second, "xyz");
  auto next = asio::co_spawn(ex(), p.client->Accept(), asio::use_future);
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready) << "the reader task stayed held";
  auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(readText(**got), "xyz");
}

// ---- opening without a frame ----

// A stream opened without a frame takes its id and sends nothing: the peer's first stream is
// the one opened after it.
TEST(MuxSession, OpenWithoutFrameSendsNothing) {
  auto p = sessions(capConfig());
  auto silent = p.client->OpenWithoutFrame();
  ASSERT_TRUE(silent) << silent.error().message();
  EXPECT_EQ(idOf(*silent), 1u);
  EXPECT_EQ(p.client->NumStreams(), 1u);
  auto loud = open(*p.client);
  auto b = accept(*p.server);
  ASSERT_TRUE(loud && b);
  EXPECT_EQ(idOf(b), 3u);
  // Once the session ended, the stream comes ended with it.
  p.client->Close(Error::New("gone"), false);
  auto late = p.client->OpenWithoutFrame();
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(errorOf(readSome(**late)).message(), "gone");
  EXPECT_EQ(errorOf(RunSync(ex(), (*late)->Write(base::testing::bytes("x")))).message(), "gone");
  EXPECT_TRUE((*late)->Close());
  EXPECT_EQ(p.client->NumStreams(), 0u);  // the end emptied the table; the ended one never joined
}

// ---- carrier writes and batched data frames ----

// The test protocol, with its carrier writes going through a hook that records how many data
// frames each one carried (or fails them once told to), and DataFramesPerWrite frames per write.
class HookedProtocol final : public Protocol {
public:
  struct Log {
    std::mutex mu;
    std::vector<size_t> dataFrames;  // per carrier write
    bool fail = false;
  };
  HookedProtocol(size_t perWrite, std::shared_ptr<Log> log) : perWrite_(perWrite), log_(std::move(log)) {}
  Result<void> Feed(std::span<const std::byte> bytes, Session& s) override { return inner_.Feed(bytes, s); }
  Frame OpenFrame(uint32_t id) const override { return inner_.OpenFrame(id); }
  Frame DataFrame(uint32_t id, std::span<const std::byte> p) const override { return inner_.DataFrame(id, p); }
  void StreamClosed(Session& s, uint32_t id, bool peerEnded) const override { inner_.StreamClosed(s, id, peerEnded); }
  size_t DataFramesPerWrite() const override { return perWrite_; }
  Task<Result<size_t>> WriteCarrier(NetConn& carrier, std::span<const std::byte> bytes) override {
    size_t frames = 0;
    for (size_t at = 0; at + kHeader <= bytes.size();) {
      const uint32_t len = be32(bytes.data() + at + 5);
      const bool data = uint8_t(bytes[at]) == kData;
      frames += data;
      at += kHeader + (data ? len : 0);
    }
    {
      std::lock_guard lk(log_->mu);
      if (log_->fail) co_return Fail("hook: refused");
      log_->dataFrames.push_back(frames);
    }
    co_return co_await carrier.Write(bytes);
  }

private:
  TestProtocol inner_;
  const size_t perWrite_;
  std::shared_ptr<Log> log_;
};

struct BatchCase {
  std::string name;
  SessionConfig config;
  size_t perWrite;
  size_t bytes;
  std::vector<size_t> writes;  // data frames per carrier write of the one stream write
};
class MuxBatchTest : public ::testing::TestWithParam<BatchCase> {};

// One stream write leaves in carrier writes of up to DataFramesPerWrite frames, each through
// the protocol's hook, and the peer gets the bytes whole and in order.
TEST_P(MuxBatchTest, OneWritesFramesShareCarrierWritesThroughTheHook) {
  const auto& c = GetParam();
  auto log = std::make_shared<HookedProtocol::Log>();
  auto [a, b] = tcpPair(DefaultRuntime().io());
  SessionConfig cc = c.config, sc = c.config;
  cc.Stream.MaxFrameData = sc.Stream.MaxFrameData = 1000;
  sc.FirstId = 2;
  Pair p{Session::Start(std::move(a), std::make_unique<HookedProtocol>(c.perWrite, log), cc),
         Session::Start(std::move(b), std::make_unique<TestProtocol>(), sc)};
  auto out = open(*p.client);
  ASSERT_TRUE(out);
  write(*out, "x");  // the open and the first byte
  auto in = accept(*p.server);
  ASSERT_TRUE(in);
  ASSERT_EQ(readText(*in), "x");
  {
    std::lock_guard lk(log->mu);
    log->dataFrames.clear();
  }
  const auto data = pattern(c.bytes, 7);
  auto w = RunSync(ex(), out->Write(data));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, c.bytes);
  if (c.bytes > 0) {
    auto got = RunSync(ex(), readN(*in, c.bytes));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data);
  }
  std::lock_guard lk(log->mu);
  EXPECT_EQ(log->dataFrames, c.writes);
}

INSTANTIATE_TEST_SUITE_P(
    Mux, MuxBatchTest,
    ::testing::Values(BatchCase{"ThreeAtATime", capConfig(), 3, 10005, {3, 3, 3, 2}},
                      BatchCase{"ExactBatches", capConfig(), 3, 6000, {3, 3}},
                      BatchCase{"UnderASendWindow", windowConfig(2500), 3, 2400, {3}},
                      BatchCase{"EmptyWriteIsOneEmptyFrame", capConfig(), 3, 0, {1}},
                      BatchCase{"OneFrameAtATime", capConfig(), 1, 2500, {1, 1, 1}}),
    [](const auto& info) { return info.param.name; });

// A carrier write the hook fails ends the session with the hook's error, as any failed
// carrier write does.
TEST(MuxBatch, FailedHookWriteEndsTheSession) {
  auto log = std::make_shared<HookedProtocol::Log>();
  auto [a, b] = tcpPair(DefaultRuntime().io());
  SessionConfig sc = capConfig();
  sc.FirstId = 2;
  Pair p{Session::Start(std::move(a), std::make_unique<HookedProtocol>(4, log), capConfig()),
         Session::Start(std::move(b), std::make_unique<TestProtocol>(), sc)};
  auto out = open(*p.client);
  ASSERT_TRUE(out);
  {
    std::lock_guard lk(log->mu);
    log->fail = true;
  }
  auto w = RunSync(ex(), out->Write(pattern(5000, 1)));
  EXPECT_EQ(errorOf(w).message(), "hook: refused");
  EXPECT_TRUE(p.client->IsClosed());
  EXPECT_EQ(p.client->CloseError().message(), "hook: refused");
}

// ---- lent reads (zero-copy delivery) ----

// The test protocol's frames, with data handed to the streams as views into the reader task's
// buffer, piece by piece as it arrives (opens, data and closes only).
class LendingProtocol final : public Protocol {
public:
  Result<void> Feed(std::span<const std::byte> bytes, Session& s) override {
    while (!bytes.empty()) {
      if (dataLeft_ > 0) {
        const size_t k = std::min<size_t>(dataLeft_, bytes.size());
        if (auto st = s.Find(id_)) st->ReceiveView(bytes.first(k));
        bytes = bytes.subspan(k);
        dataLeft_ -= k;
        continue;
      }
      const size_t k = std::min(kHeader - have_, bytes.size());
      std::memcpy(hdr_.data() + have_, bytes.data(), k);
      have_ += k;
      bytes = bytes.subspan(k);
      if (have_ < kHeader) break;
      have_ = 0;
      id_ = be32(hdr_.data() + 1);
      const uint32_t len = be32(hdr_.data() + 5);
      switch (uint8_t(hdr_[0])) {
        case kOpen: (void)s.AddIncoming(id_); break;
        case kData: dataLeft_ = len; break;
        case kClose:
          if (auto st = s.Find(id_)) st->PeerEnd();
          break;
        default: return Fail("test: unexpected command");
      }
    }
    return {};
  }
  Frame OpenFrame(uint32_t id) const override { return frame(kOpen, id); }
  Frame DataFrame(uint32_t id, std::span<const std::byte> p) const override { return frame(kData, id, p); }
  void StreamClosed(Session& s, uint32_t id, bool) const override { s.SendLater(frame(kClose, id)); }

private:
  std::array<std::byte, kHeader> hdr_{};
  size_t have_ = 0;
  uint32_t id_ = 0;
  size_t dataLeft_ = 0;
};

// A carrier that counts the bytes its reads gave.
class CountingConn final : public base::testing::InertConn<> {
public:
  CountingConn(NetConnPtr inner, std::shared_ptr<std::atomic<uint64_t>> count) : inner_(std::move(inner)), count_(std::move(count)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto r = co_await inner_->Read(b);
    if (r) *count_ += *r;
    co_return r;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Result<void> Close() override { return inner_->Close(); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

private:
  NetConnPtr inner_;
  std::shared_ptr<std::atomic<uint64_t>> count_;
};

SessionConfig lentConfig(size_t buffer, size_t idle) {
  SessionConfig c;
  c.FirstId = 2;
  c.LendReads = true;
  c.ReadBuffer = buffer;
  c.IdleReadBuffer = idle;
  return c;
}

struct LentCase {
  std::string name;
  size_t buffer, idle;
};
class MuxLentTest : public ::testing::TestWithParam<LentCase> {};

// Streams read their bytes in place from the session's buffer: each gets its own, whole and in
// order, however the buffer cuts the frames.
TEST_P(MuxLentTest, StreamsGetTheirBytesInOrder) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  SessionConfig cc = capConfig();
  cc.Stream.HalfClose = false;
  Pair p{Session::Start(std::move(a), std::make_unique<TestProtocol>(), cc),
         Session::Start(std::move(b), std::make_unique<LendingProtocol>(), lentConfig(GetParam().buffer, GetParam().idle))};
  constexpr int kStreams = 3;
  constexpr size_t kBytes = 300000;
  std::vector<NetConnPtr> outs;
  for (int i = 0; i < kStreams; ++i) {
    outs.push_back(open(*p.client));
    ASSERT_TRUE(outs.back());
    write(*outs.back(), "#");  // the open reaches the peer before the next stream's
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kStreams; ++i) {
    writers.emplace_back([&, i] { EXPECT_TRUE(RunSync(ex(), writeAll(*outs[i], pattern(kBytes, i)))); });
  }
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < kStreams; ++i) {
    auto in = accept(*p.server);
    ASSERT_TRUE(in);
    readers.push_back(std::async(std::launch::async, [in = std::shared_ptr<NetConn>(std::move(in)), i] {
      auto got = RunSync(ex(), readN(*in, kBytes + 1));
      if (!got) return false;
      auto want = pattern(kBytes, i);
      want.insert(want.begin(), std::byte{'#'});
      return *got == want;
    }));
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(readers[i].get()) << "stream " << i;
}

INSTANTIATE_TEST_SUITE_P(Mux, MuxLentTest,
                         ::testing::Values(LentCase{"OneSize", 65536, 0}, LentCase{"IdleThenLarge", 262144, 4096},
                                           LentCase{"SmallerThanAHeader", 5, 0}),
                         [](const auto& info) { return info.param.name; });

// A reader that takes its bytes slowly holds up the session: it reads from the carrier no more
// than its buffer beyond what the reader took.
TEST(MuxLent, SlowReaderBoundsWhatTheSessionReads) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto count = std::make_shared<std::atomic<uint64_t>>(0);
  SessionConfig cc = capConfig();
  cc.Stream.HalfClose = false;
  constexpr size_t kBuffer = 65536;
  Pair p{Session::Start(std::move(a), std::make_unique<TestProtocol>(), cc),
         Session::Start(std::make_unique<CountingConn>(std::move(b), count), std::make_unique<LendingProtocol>(),
                        lentConfig(kBuffer, 0))};
  auto out = open(*p.client);
  ASSERT_TRUE(out);
  constexpr size_t kBytes = 4 << 20, kPiece = 32768;  // one frame per write
  std::thread writer([&] {
    const auto data = pattern(kBytes, 9);
    for (size_t at = 0; at < kBytes; at += kPiece) {
      auto w = RunSync(ex(), out->Write(std::span(data).subspan(at, kPiece)));
      ASSERT_TRUE(w) << w.error().message();
    }
  });
  auto in = accept(*p.server);
  ASSERT_TRUE(in);
  uint64_t taken = 0, most = 0;
  std::vector<std::byte> buf(1024);
  while (taken < kBytes) {
    auto n = readSome(*in, 1024);
    ASSERT_TRUE(n) << n.error().message();
    taken += *n;
    most = std::max(most, count->load() - taken);
  }
  writer.join();
  // The buffer, and the headers of every frame so far (counted as read, never taken).
  EXPECT_LE(most, kBuffer + kHeader * (kBytes / kPiece + 1));
  EXPECT_GT(most, 0u);
}

// A stream closed with lent bytes unread gives them back: the session reads on for the others.
TEST(MuxLent, ClosedStreamReleasesItsLentBytes) {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto count = std::make_shared<std::atomic<uint64_t>>(0);
  SessionConfig cc = capConfig();
  cc.Stream.HalfClose = false;
  Pair p{Session::Start(std::move(a), std::make_unique<TestProtocol>(), cc),
         Session::Start(std::make_unique<CountingConn>(std::move(b), count), std::make_unique<LendingProtocol>(),
                        lentConfig(4096, 0))};
  auto first = open(*p.client);
  auto second = open(*p.client);
  ASSERT_TRUE(first && second);
  auto in1 = accept(*p.server);
  auto in2 = accept(*p.server);
  ASSERT_TRUE(in1 && in2);
  write(*first, "unread");
  // Read by the session (two opens, then the data frame) and lent to the first stream, which
  // does not read: the session reads no more until that stream goes.
  ASSERT_TRUE(Eventually([&] { return count->load() == 3 * kHeader + 6; }));
  write(*second, "wanted");
  in1.reset();
  (void)in2->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(readText(*in2), "wanted");
}

}  // namespace
}  // namespace lunvo::common::mux
