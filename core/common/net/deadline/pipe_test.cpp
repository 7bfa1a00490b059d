#include "common/net/deadline/pipe.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "common/base/testing/testing.h"

namespace lunvo::common::net::deadline {
namespace {

using namespace std::chrono_literals;

using base::testing::bytes;
using base::testing::text;

class PipeTest : public testing::Test {
protected:
  // Declared before the ends and so destroyed after them: their channels and timers use its
  // executor.
  Runtime rt{4};
  std::unique_ptr<PipeEnd> a, b;
  void SetUp() override { std::tie(a, b) = Pipe(rt.executor()); }

  // Starts a write on its own task; the future gives its result.
  std::future<Result<size_t>> writeAsync(PipeEnd& end, std::string data) {
    // Shared by the future's creator and the spawned task, so it lives until the write has stored
    // its result. The end itself is held by reference and must outlive the write.
    auto p = std::make_shared<std::promise<Result<size_t>>>();
    auto f = p->get_future();
    asio::co_spawn(rt.executor(), writeTo(end, std::move(data), p), logOnError);
    return f;
  }
  // Takes data by value so the coroutine frame owns it: the reader copies straight out of this
  // memory until Write returns.
  static Task<void> writeTo(PipeEnd& end, std::string data, std::shared_ptr<std::promise<Result<size_t>>> p) {
    p->set_value(co_await end.Write(bytes(data)));
  }
  Result<size_t> read(PipeEnd& end, std::span<std::byte> buf) { return RunSync(rt.executor(), end.Read(buf)); }
};

TEST_F(PipeTest, WriteIsTakenInReadSizedChunks) {
  auto w = writeAsync(*a, "0123456789");
  std::array<std::byte, 4> buf{};
  std::string got;
  // The writer cuts its remainder by the count each read returns: 10 bytes become 6, then 2, then
  // 0, which ends the write.
  for (size_t want : {4u, 4u, 2u}) {
    EXPECT_NE(w.wait_for(0ms), std::future_status::ready);  // the write waits for its bytes to be taken
    auto n = read(*b, buf);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, want);
    got += text(std::span(buf).first(*n));
  }
  EXPECT_EQ(got, "0123456789");
  auto wr = w.get();
  ASSERT_TRUE(wr);
  EXPECT_EQ(*wr, 10u);
}

TEST_F(PipeTest, EmptyWriteAndEmptyReadMeet) {
  // The write loop offers its chunk once even when it is empty, so this write also needs a reader
  // to finish.
  auto w = writeAsync(*a, "");
  std::array<std::byte, 4> buf{};
  auto n = read(*b, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(w.get());

  // A read into an empty buffer takes nothing: the write keeps its bytes for the next read.
  auto w2 = writeAsync(*a, "xy");
  // The reader hands back a count of 0, so the writer's remainder is still "xy" and it offers the
  // same chunk again.
  n = read(*b, std::span<std::byte>());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  n = read(*b, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span(buf).first(*n)), "xy");
  EXPECT_EQ(*w2.get(), 2u);
}

TEST_F(PipeTest, CloseErrors) {
  std::array<std::byte, 4> buf{};
  ASSERT_TRUE(b->Close());
  auto r = read(*a, buf);  // the peer closed: end of stream
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(errors::EOF_()));
  auto w = RunSync(rt.executor(), a->Write(bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().SameAs(errors::ClosedPipe()));
  EXPECT_EQ(w.error().message(), "io: read/write on closed pipe");
  // Both ends could report an error here; an end checks its own closed flag before the peer's, so
  // b gets ClosedPipe where a got EOF.
  r = read(*b, buf);  // own end closed
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(errors::ClosedPipe()));
  w = RunSync(rt.executor(), b->Write(bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().SameAs(errors::ClosedPipe()));
  EXPECT_TRUE(b->Close());  // a second close is fine
  // Deadlines are refused once either end is closed, so this fails on a although only b was
  // closed.
  auto d = a->SetReadDeadline(std::chrono::steady_clock::now());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().SameAs(errors::ClosedPipe()));
}

TEST_F(PipeTest, WaitingWriteFailsWhenPeerCloses) {
  auto w = writeAsync(*a, "pending");
  // Lets the write get as far as waiting for a reader. A close before that gives the same error
  // from the check at the start, without testing the wake-up.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(b->Close());
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(errors::ClosedPipe()));
}

TEST_F(PipeTest, WaitingReadWakesOnPeerClose) {
  // Closes from a second thread, because read blocks this one until the pipe wakes it.
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    (void)a->Close();
  });
  std::array<std::byte, 4> buf{};
  auto r = read(*b, buf);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // thread ends the process.
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(errors::EOF_()));
}

// Deadline matrix: which deadline is set, and what each operation then gives.
struct DeadlineCase {
  std::string name;
  bool read_deadline_past;
  bool write_deadline_past;
  bool op_is_read;
  // When false, the test also runs the matching operation on the other end so that this one can
  // finish.
  bool times_out;
};

class PipeDeadlineTest : public PipeTest, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(PipeDeadlineTest, Matrix) {
  const auto& c = GetParam();
  // A time already past sets the signal inside the call, with no timer, so the operation fails on
  // its first check.
  auto past = std::chrono::steady_clock::now() - 1ms;
  if (c.read_deadline_past) {
    ASSERT_TRUE(a->SetReadDeadline(past));
  }
  if (c.write_deadline_past) {
    ASSERT_TRUE(a->SetWriteDeadline(past));
  }
  std::array<std::byte, 4> buf{};
  Result<size_t> r;
  std::future<Result<size_t>> peer;
  if (c.op_is_read) {
    // Skipped when the read should time out: nobody would take the bytes, and the write would
    // still be waiting at teardown.
    if (!c.times_out) peer = writeAsync(*b, "ok");
    r = read(*a, buf);
  } else {
    auto w = writeAsync(*a, "ok");
    if (!c.times_out) {
      ASSERT_TRUE(read(*b, buf));
    }
    r = w.get();
  }
  if (!c.times_out) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 2u);
    if (peer.valid()) {
      // Waits for the spawned write to return before the fixture destroys the ends it refers to.
      EXPECT_TRUE(peer.get());  // the writer has finished with the pipe
    }
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(c.op_is_read ? "read" : "write") + " pipe: i/o timeout");
  EXPECT_TRUE(r.error().Timeout());
  // The time-out is wrapped to add the "read pipe" or "write pipe" text, so the cause is looked up
  // with Is.
  EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded()));
}

// The last two cases show that each direction has its own deadline: a past one on the other side
// changes nothing.
INSTANTIATE_TEST_SUITE_P(Deadlines, PipeDeadlineTest,
                         testing::Values(DeadlineCase{"read_past_read_fails", true, false, true, true},
                                         DeadlineCase{"write_past_write_fails", false, true, false, true},
                                         DeadlineCase{"write_past_read_works", false, true, true, false},
                                         DeadlineCase{"read_past_write_works", true, false, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PipeTest, PendingReadEndsAtItsDeadlineAndALaterOneWaitsAgain) {
  std::array<std::byte, 4> buf{};
  ASSERT_TRUE(a->SetReadDeadline(std::chrono::steady_clock::now() + 30ms));
  auto start = std::chrono::steady_clock::now();
  auto r = read(*a, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
  // The clock was started just after the deadline was set, so slightly less than 30ms may be
  // measured.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
  // The expired signal stays set until a later deadline replaces it; without this call the next
  // read would fail at once.
  ASSERT_TRUE(a->SetReadDeadline(std::chrono::steady_clock::now() + 10s));
  auto w = writeAsync(*b, "late");
  r = read(*a, buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(text(std::span(buf).first(*r)), "late");
  EXPECT_TRUE(w.get());
}

TEST_F(PipeTest, ReadWaiterSplitsIntoDefaultSizedBuffers) {
  EXPECT_FALSE(b->InitializeReadWaiter({}));
  // With no mtu given a buffer holds 32768 bytes, so 40000 bytes arrive as 32768 and 7232.
  auto w = writeAsync(*a, std::string(40000, 'z'));
  auto first = RunSync(rt.executor(), b->WaitReadBuffer());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Len(), 32768u);
  auto second = RunSync(rt.executor(), b->WaitReadBuffer());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Len(), 7232u);
  EXPECT_EQ(*w.get(), 40000u);
}

TEST_F(PipeTest, ReadWaiterKeepsHeadrooms) {
  // Each buffer has 8 + 100 + 16 = 124 bytes. The rear 16 are held back while the chunk is copied,
  // which limits it to 100, and are then given back as free space.
  b->InitializeReadWaiter({.front_headroom = 8, .rear_headroom = 16, .mtu = 100});
  auto w = writeAsync(*a, std::string(200, 'q'));
  auto first = RunSync(rt.executor(), b->WaitReadBuffer());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Start(), 8u);
  EXPECT_EQ(first->Len(), 100u);
  EXPECT_EQ(first->FreeLen(), 16u);  // the rear headroom is room to append
  auto second = RunSync(rt.executor(), b->WaitReadBuffer());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Len(), 100u);
  EXPECT_EQ(*w.get(), 200u);
}

// Each direction closes on its own: a closed write side is the peer's end of stream while the
// other direction carries on; a closed read side fails the peer's writes (a waiting one too)
// and this end's reads, and neither half alone stops the deadline setters.
TEST_F(PipeTest, DirectionsCloseSeparately) {
  std::tie(a, b) = Pipe(rt.executor(), Halves::Separate);
  std::array<std::byte, 8> buf{};
  ASSERT_TRUE(a->CloseWrite());
  auto r = read(*b, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(errors::EOF_()));
  auto w = RunSync(rt.executor(), a->Write(bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().SameAs(errors::ClosedPipe()));

  auto back = writeAsync(*b, "back");
  r = read(*a, buf);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text(std::span(buf).first(*r)), "back");
  ASSERT_TRUE(back.get());
  EXPECT_TRUE(a->SetReadDeadline(kNoDeadline)) << "a half-closed end refused a deadline";

  // Started before or after the close, a write to a closed read side fails.
  auto stuck = writeAsync(*b, "stuck");
  ASSERT_TRUE(a->CloseRead());
  auto sr = stuck.get();
  ASSERT_FALSE(sr);
  EXPECT_TRUE(sr.error().SameAs(errors::ClosedPipe()));
  r = read(*a, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(errors::ClosedPipe()));
  // Both halves closed are a close: the deadline setters refuse now.
  auto d = b->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().SameAs(errors::ClosedPipe()));
}

// A read waiting for the peer's bytes ends at the peer's CloseWrite, not at its CloseRead.
TEST_F(PipeTest, WaitingReadEndsAtPeerWriteCloseOnly) {
  std::tie(a, b) = Pipe(rt.executor(), Halves::Separate);
  std::array<std::byte, 4> buf{};
  auto reading = std::async(std::launch::async, [&] { return read(*b, buf); });
  ASSERT_TRUE(a->CloseRead());
  // The read is still waiting: bytes written now reach it.
  auto w = RunSync(rt.executor(), a->Write(bytes("ok")));
  ASSERT_TRUE(w) << w.error().message();
  auto r = reading.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text(std::span(buf).first(*r)), "ok");
  reading = std::async(std::launch::async, [&] { return read(*b, buf); });
  ASSERT_TRUE(a->CloseWrite());
  r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(errors::EOF_()));
}

// A pipe whose halves go together ends at either half's close, as a relay that half-closes after
// one direction's end of stream expects of a pipe standing in for a whole connection: the peer's
// read sees the end and its write fails, whichever half was closed.
TEST_F(PipeTest, HalvesTogetherCloseAsOne) {
  for (bool closeWrite : {true, false}) {
    SCOPED_TRACE(closeWrite ? "CloseWrite" : "CloseRead");
    std::tie(a, b) = Pipe(rt.executor());
    std::array<std::byte, 4> buf{};
    auto reading = std::async(std::launch::async, [&] { return read(*b, buf); });
    ASSERT_TRUE(closeWrite ? a->CloseWrite() : a->CloseRead());
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(errors::EOF_()));
    auto w = RunSync(rt.executor(), b->Write(bytes("x")));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().SameAs(errors::ClosedPipe()));
    r = read(*a, buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(errors::ClosedPipe()));
  }
}

TEST_F(PipeTest, Addresses) {
  for (auto* e : {a.get(), b.get()}) {
    EXPECT_EQ(e->LocalAddr().Network(), "pipe");
    EXPECT_EQ(e->LocalAddr().String(), "pipe");
    EXPECT_EQ(e->RemoteAddr().String(), "pipe");
  }
}

}  // namespace
}  // namespace lunvo::common::net::deadline
