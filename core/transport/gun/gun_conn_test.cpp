/*
 * Checks message framing and the lazily started tunnel connection against in-memory bodies, a
 * recording writer and, in one test, a TCP pair. A start function hands Conn its body, the writer
 * keeps the frames Conn sends, and the fixture runs tasks to their end from the test's thread.
 * Earlier tests pin header bytes, payload delivery and malformed input; later ones hold the start
 * back, time reads out or cancel them, then check that the stream goes on or ends with the
 * expected error. Wire data comes from EncodeHeader, which is itself checked against literal
 * bytes, so a framing mistake cannot cancel itself out.
 */
#include "transport/gun/gun_conn.h"

#include <atomic>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "common/net/testing/timing_out_reads.h"

namespace lunvo::transport::gun {
namespace {

using namespace common::base::testing;

std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}

// A body that hands out its bytes in reads of at most `chunk` bytes, then EOF.
class ChunkedBody final : public InertConn<> {
public:
  ChunkedBody(std::vector<std::byte> data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (pos_ >= data_.size()) co_return std::unexpected(errors::EOF_());
    // The smallest of the caller's room, the chunk limit and what is left, so a chunk of 1 forces
    // a separate read for every byte of a message head.
    const size_t n = std::min({b.size(), chunk_, data_.size() - pos_});
    std::memcpy(b.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  int closes = 0;

private:
  std::vector<std::byte> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A writer that records every write call.
class RecordingWriter final : public InertConn<> {
public:
  // With no error given, fail_ tests false and writes are recorded; otherwise each write fails and
  // records nothing. The vector belongs to the test and must outlive the connection that owns this
  // writer.
  explicit RecordingWriter(std::vector<std::vector<std::byte>>* calls, Error fail = {}) : calls_(calls), fail_(fail) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (fail_) co_return std::unexpected(fail_);
    calls_->emplace_back(b.begin(), b.end());
    co_return b.size();
  }

private:
  std::vector<std::vector<std::byte>>* calls_;
  Error fail_;
};

// Builds one wire message. The header length is known only after encoding, so the buffer starts
// with the full 16 bytes EncodeHeader needs, the payload goes right behind the real header, and
// the resize cuts the slack: 5 payload bytes give 7 + 5 = 12.
std::vector<std::byte> message(std::span<const std::byte> payload) {
  std::vector<std::byte> m(kFrontHeadroom + payload.size());
  const size_t hn = EncodeHeader(m, payload.size());
  std::copy(payload.begin(), payload.end(), m.begin() + hn);
  m.resize(hn + payload.size());
  return m;
}

class GunConnTest : public testing::Test {
protected:
  Runtime rt{2};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  static Conn::InitFn body(std::vector<std::byte> data, size_t chunk) {
    // Held through a shared pointer so that copies of the returned std::function share one vector;
    // each call of the start copies it into a new body that begins at byte 0.
    auto shared = std::make_shared<std::vector<std::byte>>(std::move(data));
    return [shared, chunk](common::httputils::NetAddr&) -> Task<Result<NetConnPtr>> {
      co_return NetConnPtr(std::make_unique<ChunkedBody>(*shared, chunk));
    };
  }
};

struct VarintCase {
  size_t n;
  std::vector<std::byte> header;
};

class GunHeader : public testing::TestWithParam<VarintCase> {};

// The cases sit on both sides of each varint growth step. The prefix counts the tag and varint
// too: 127 gives 1 + 1 + 127 = 0x81, while 128 needs a two-byte varint and gives 1 + 2 + 128 =
// 0x83. At 16384 the varint takes three bytes, so the length is 16388, or 0x4004.
TEST_P(GunHeader, Boundaries) {
  const auto& c = GetParam();
  std::array<std::byte, kFrontHeadroom> h{};
  const size_t hn = EncodeHeader(h, c.n);
  EXPECT_EQ(std::vector<std::byte>(h.begin(), h.begin() + hn), c.header);
}

INSTANTIATE_TEST_SUITE_P(Varints, GunHeader,
                         testing::Values(VarintCase{0, B({0, 0, 0, 0, 2, 0x0A, 0})},
                                         VarintCase{127, B({0, 0, 0, 0, 0x81, 0x0A, 0x7F})},
                                         VarintCase{128, B({0, 0, 0, 0, 0x83, 0x0A, 0x80, 0x01})},
                                         VarintCase{16383, B({0, 0, 0, 0x40, 0x02, 0x0A, 0xFF, 0x7F})},
                                         VarintCase{16384, B({0, 0, 0, 0x40, 0x04, 0x0A, 0x80, 0x80, 0x01})}),
                         [](const auto& i) { return "n" + std::to_string(i.param.n); });

TEST_F(GunConnTest, WriteIsOneCallPerMessage) {
  std::vector<std::vector<std::byte>> calls;
  Conn c(body({}, 1), std::make_unique<RecordingWriter>(&calls), rt.executor());
  std::vector<std::byte> p127(127, std::byte{7}), p128(128, std::byte{8});
  ASSERT_EQ(*run(c.Write(p127)), 127u);
  ASSERT_EQ(*run(c.Write(p128)), 128u);
  auto buf = buf::NewPacket();
  // The header goes in front of the payload in this same buffer, so the room must be reserved
  // before any payload is written.
  buf.Reserve(kFrontHeadroom);
  buf.Write(p128);
  ASSERT_TRUE(run(c.WriteBuffer(std::move(buf))));
  ASSERT_EQ(calls.size(), 3u);
  // 5 prefix bytes, 1 tag byte, 1 varint byte and 127 payload bytes make 134.
  EXPECT_EQ(calls[0].size(), 134u);
  EXPECT_EQ(calls[0], message(p127));
  EXPECT_EQ(calls[1], message(p128));
  EXPECT_EQ(calls[2], calls[1]) << "the buffer form writes the same bytes from its headroom";
}

TEST_F(GunConnTest, SplitReadsAcrossEveryBoundary) {
  std::vector<std::byte> wire;
  std::vector<std::byte> want;
  // The empty message sits between full ones, so a reader that took its zero length for the end of
  // the stream would lose everything after it.
  for (size_t n : {size_t(100), size_t(0), size_t(127), size_t(128), size_t(16383), size_t(16384)}) {
    std::vector<std::byte> p(n);
    // The value depends on both position and message size, so a shifted or dropped byte shows up
    // in the comparison.
    for (size_t i = 0; i < n; ++i) p[i] = std::byte(i * 31 + n);
    auto m = message(p);
    wire.insert(wire.end(), m.begin(), m.end());
    want.insert(want.end(), p.begin(), p.end());
  }
  // Chunk 1 splits every head at every byte, 2, 5 and 7 move the splits around, and 100000 is more
  // than the whole wire, so there only the reader's own request sizes limit a read.
  for (size_t chunk : {size_t(1), size_t(2), size_t(5), size_t(7), size_t(100000)}) {
    SCOPED_TRACE(chunk);
    std::vector<std::vector<std::byte>> calls;
    Conn c(body(wire, chunk), std::make_unique<RecordingWriter>(&calls), rt.executor());
    std::vector<std::byte> got;
    std::array<std::byte, 30> b{};
    for (;;) {
      auto n = run(c.Read(b));
      if (!n) {
        EXPECT_TRUE(n.error().Is(errors::EOF_())) << n.error().message();
        break;
      }
      got.insert(got.end(), b.begin(), b.begin() + *n);
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(GunConnTest, HundredBytesInThirtyByteReads) {
  std::vector<std::vector<std::byte>> calls;
  Conn c(body(message(std::vector<std::byte>(100, std::byte{1})), 1 << 20), std::make_unique<RecordingWriter>(&calls),
         rt.executor());
  std::array<std::byte, 30> b{};
  std::vector<size_t> sizes;
  // The last read comes back short with the 10 bytes left over instead of waiting to fill the
  // buffer.
  for (int i = 0; i < 4; ++i) sizes.push_back(*run(c.Read(b)));
  EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 30, 10}));
}

TEST_F(GunConnTest, MalformedBodies) {
  struct Case {
    const char* name;
    std::vector<std::byte> wire;
    bool eof;  // else "invalid length"
  } cases[] = {
      {"EndsInsidePrefix", B({0, 0, 0}), true},
      {"EndsInsideVarint", B({0, 0, 0, 0, 3, 0x0A, 0x80}), false},
      {"VarintPast64Bits", B({0, 0, 0, 0, 12, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), false},
      {"LengthBeyondMessage", B({0, 0, 0, 0, 3, 0x0A, 0x05, 'a', 'b', 'c', 'd', 'e'}), false},
  };
  // An end inside the prefix counts as EOF, but one inside the varint is an invalid length. In the
  // 64-bit case nine 0xFF bytes already carry 63 bits, so a tenth byte of 2 overflows. In the last
  // case the message length 3 leaves one byte for payload after tag and varint, yet the field
  // claims 5; it must fail even though five bytes do follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::byte>> calls;
    Conn conn(body(c.wire, 1), std::make_unique<RecordingWriter>(&calls), rt.executor());
    std::array<std::byte, 8> b{};
    auto r = run(conn.Read(b));
    ASSERT_FALSE(r);
    if (c.eof) EXPECT_TRUE(r.error().Is(errors::EOF_())) << r.error().message();
    else EXPECT_EQ(r.error().message(), "invalid length");
  }
}

TEST_F(GunConnTest, StartRunsOnceAndItsFailureReachesReadersAndWriters) {
  std::atomic<int> starts{0};
  auto init = [&starts](common::httputils::NetAddr& addr) -> Task<Result<NetConnPtr>> {
    ++starts;
    // Set before the failure, so the test can check that the address survives a start that gives
    // no body.
    addr.SetRemote(Addr::Socks("192.0.2.1", 443));
    // Keeps the start running for a while, so the two readers and the writer can meet it in
    // progress and have to share its outcome.
    co_await Sleep(std::chrono::milliseconds(20));
    co_return std::unexpected(Error::New("dial failed"));
  };
  std::vector<std::vector<std::byte>> calls;
  Conn c(init, std::make_unique<RecordingWriter>(&calls, errors::ClosedPipe()), rt.executor());
  auto readTask = [](Conn& c) -> Task<Result<size_t>> {
    std::array<std::byte, 4> b{};
    co_return co_await c.Read(b);
  };
  auto f1 = std::async(std::launch::async, [&] { return run(readTask(c)); });
  auto f2 = std::async(std::launch::async, [&] { return run(readTask(c)); });
  // The temporary vector lives until the end of the full expression, and run blocks until the
  // write is done, so the span stays valid.
  auto w = run(c.Write(B({1})));
  for (auto* f : {&f1, &f2}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "dial failed");
  }
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "dial failed") << "a write that found the pipe closed reports the start's error";
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(c.RemoteAddr().String(), "192.0.2.1:443");
}

Task<Result<size_t>> quietRead(Conn& c, std::span<std::byte> b) {
  // Comes before the read so that it is already in force when the timer of a race cancels this
  // coroutine.
  co_await QuietCancellation();
  co_return co_await c.Read(b);
}

// A read that waits for a start run by another task and loses a race ends with the
// cancellation; the stream stays usable and the next read gets the message once the start is
// done.
TEST_F(GunConnTest, ReadCancelledWhileTheStartRunsElsewhere) {
  // Room for one signal lets try_send succeed even when the start is not yet waiting on the gate.
  auto gate = std::make_shared<Signal>(rt.executor(), 1);
  auto wire = std::make_shared<std::vector<std::byte>>(message(B({'h', 'i'})));
  auto init = [gate, wire](common::httputils::NetAddr&) -> Task<Result<NetConnPtr>> {
    (void)co_await gate->async_receive(use_result);
    co_return NetConnPtr(std::make_unique<ChunkedBody>(*wire, 100));
  };
  std::vector<std::vector<std::byte>> calls;
  Conn c(init, std::make_unique<RecordingWriter>(&calls), rt.executor());
  // The start gets its own task here. If the raced read ran it, the cancellation would hit the
  // start itself and not just a wait for it.
  c.StartInit();
  auto raced = [](Conn& c) -> Task<std::optional<Result<size_t>>> {
    using namespace asio::experimental::awaitable_operators;
    std::array<std::byte, 4> b{};
    // The relay's copy loops read with exceptions on cancellation turned off.
    auto r = co_await OnStrand(quietRead(c, b) || Sleep(std::chrono::milliseconds(20)));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(r));
  };
  auto lost = run(raced(c));
  EXPECT_FALSE(lost) << "the start is held back, so the timer wins";
  ASSERT_TRUE(gate->try_send(error_code{}));
  std::array<std::byte, 4> b{};
  auto n = run(c.Read(b));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), *n), "hi");
}

std::vector<std::byte> pattern(size_t n) {
  std::vector<std::byte> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = std::byte('a' + i % 26);
  return p;
}
std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A read that times out inside a message head (the gRPC prefix, the tag, the length varint)
// takes none of it: the next read goes on from there and every payload comes out whole.
TEST_F(GunConnTest, TimedOutReadInsideAMessageHeadKeepsTheStreamInStep) {
  // "hello" is a 12-byte message; the second message's head is bytes 12 to 19 (a 2-byte varint).
  auto wire = message(bytes("hello"));
  const auto second = message(pattern(128));
  wire.insert(wire.end(), second.begin(), second.end());
  const std::string want = "hello" + text(pattern(128));
  std::vector<size_t> every_other;
  // Twenty odd indexes, 1 to 39. The twenty even reads between them take bytes 0 to 19, which is
  // the whole first message and the whole second head.
  for (size_t i = 1; i < 40; i += 2) every_other.push_back(i);
  struct Case {
    const char* name;
    std::vector<size_t> fail;  // the reads of the body that time out (one byte per read)
  } cases[] = {
      {"inside the prefix", {1}},
      {"before the tag", {5}},
      {"before the length", {6}},
      {"inside a two-byte length", {19}},
      {"every other read", every_other},
  };
  // Read indexes count from 0. In the two-byte length case reads 0 to 18 take the first message,
  // the second prefix, its tag and the varint byte 0x80; read 19 then times out just before 0x01.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<std::vector<std::byte>>(wire);
    auto fail = c.fail;
    auto init = [shared, fail](common::httputils::NetAddr&) -> Task<Result<NetConnPtr>> {
      co_return NetConnPtr(std::make_unique<common::net::testing::TimingOutReads>(
          std::make_unique<ChunkedBody>(*shared, 1 << 20), fail));
    };
    std::vector<std::vector<std::byte>> calls;
    Conn conn(init, std::make_unique<RecordingWriter>(&calls), rt.executor());
    auto r = run(common::net::testing::ReadThroughTimeouts(conn, want.size(), c.fail.size()));
    EXPECT_FALSE(r.other) << r.other->message();
    EXPECT_EQ(r.timeouts, c.fail.size());
    EXPECT_EQ(r.got, want);
  }
}

// One read raced against a short timer: none when the timer won.
Task<std::optional<Result<size_t>>> readOrGiveUp(Conn& c, std::span<std::byte> b) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await OnStrand(quietRead(c, b) || Sleep(std::chrono::milliseconds(20)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

// A read cancelled while a message head has come in part keeps what came: once the rest
// arrives, the next read gives the payload.
TEST_F(GunConnTest, ReadCancelledInsideAMessageHeadKeepsItsPlace) {
  const auto m = message(pattern(200));  // 00 00 00 00 CB 0A C8 01, then the payload
  // Cut 3 stops inside the prefix, 6 right after the tag, and 7 between the two varint bytes C8
  // and 01.
  for (size_t cut : {size_t(3), size_t(6), size_t(7)}) {
    SCOPED_TRACE(cut);
    auto [x, y] = tcpPair(rt.io());
    // The shared holder keeps the lambda copyable, as std::function requires. The start moves the
    // connection out, so it can hand it over only once.
    auto body = std::make_shared<NetConnPtr>(std::move(x));
    auto init = [body](common::httputils::NetAddr&) -> Task<Result<NetConnPtr>> { co_return std::move(*body); };
    std::vector<std::vector<std::byte>> calls;
    Conn conn(init, std::make_unique<RecordingWriter>(&calls), rt.executor());
    ASSERT_TRUE(run(y->Write(std::span(m).first(cut))));
    std::array<std::byte, 256> b{};
    auto lost = run(readOrGiveUp(conn, b));
    ASSERT_FALSE(lost) << "only part of the head is there, so the timer wins";
    ASSERT_TRUE(run(y->Write(std::span(m).subspan(cut))));
    (void)y->Close();  // a reader that lost its place meets the end instead of waiting
    auto got = run(common::net::testing::ReadThroughTimeouts(conn, 200, 0));
    EXPECT_FALSE(got.other) << got.other->message();
    EXPECT_EQ(got.got, text(pattern(200)));
  }
}

// Close ends a read that waits for a start which has not finished (a server that never
// answers the call), as it ends every other read.
TEST_F(GunConnTest, CloseEndsAReadWaitingForTheStart) {
  auto gate = std::make_shared<Signal>(rt.executor(), 1);
  auto init = [gate](common::httputils::NetAddr&) -> Task<Result<NetConnPtr>> {
    (void)co_await gate->async_receive(use_result);
    co_return NetConnPtr(std::make_unique<ChunkedBody>(std::vector<std::byte>{}, 1));
  };
  std::vector<std::vector<std::byte>> calls;
  Conn c(init, std::make_unique<RecordingWriter>(&calls), rt.executor());
  c.StartInit();
  auto readTask = [](Conn& c) -> Task<Result<size_t>> {
    std::array<std::byte, 4> b{};
    co_return co_await c.Read(b);
  };
  // Spawned without waiting, so Close may come before or after the read begins to wait; both
  // orders must end in the same error.
  auto reader = asio::co_spawn(rt.executor(), readTask(c), asio::use_future);
  ASSERT_TRUE(c.Close());
  // The bounded wait turns a read that never ends into a failed assertion instead of a hung test.
  const bool ended = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ASSERT_TRUE(gate->try_send(error_code{}));  // lets the start finish in any case
  ASSERT_TRUE(ended) << "the read still waits after Close";
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::NetClosed())) << r.error().message();
}

TEST_F(GunConnTest, CloseOnceAndDeadlineInThePastCloses) {
  std::vector<std::vector<std::byte>> calls;
  // Closed from the io thread when the deadline fires, counted on the test's thread.
  std::atomic<int> closes = 0;
  Conn c(body(message(B({1, 2})), 100), std::make_unique<RecordingWriter>(&calls), rt.executor());
  c.SetOnClose([&closes] { ++closes; });
  ASSERT_TRUE(run(c.Init()));
  // A time already past makes the timer fire at once, but on the runtime, so the test has to poll
  // for the close.
  ASSERT_TRUE(c.SetDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  ASSERT_TRUE(common::base::testing::Eventually([&closes] { return closes.load() > 0; }));
  EXPECT_EQ(closes, 1);
  std::array<std::byte, 4> b{};
  auto r = run(c.Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::NetClosed()));
  EXPECT_TRUE(c.Close());
  EXPECT_EQ(closes, 1) << "the second close does nothing";
}

}  // namespace
}  // namespace lunvo::transport::gun
