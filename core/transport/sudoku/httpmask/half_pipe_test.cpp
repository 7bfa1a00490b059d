/*
 * Drives both ends of a pipe on the shared test executor and checks blocking, partial reads,
 * separate closing and deadlines. A write cannot finish without a reader, so writeLater starts it
 * in the background and returns a future, while the test thread runs reads to completion with
 * RunSync. A short timeout on the future shows that a write is still waiting, and a longer one
 * bounds how long it may take to end.
 */
#include "transport/sudoku/httpmask/half_pipe.h"

#include <gtest/gtest.h>

#include <future>

#include "common/base/testing/testing.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;
using common::base::testing::bytes;
using common::base::testing::text;
using sudoku::testing::ex;

// The string is taken by value so that it lives in the coroutine frame: the reader copies straight
// from it while the write is suspended. The connection is a plain pointer and must outlive the
// write.
Task<Result<size_t>> writeTask(NetConn* c, std::string s) { co_return co_await c->Write(bytes(s)); }

std::future<Result<size_t>> writeLater(NetConn& c, std::string s) {
  auto p = std::make_shared<std::promise<Result<size_t>>>();
  auto f = p->get_future();
  // The handler's copy of p keeps the promise alive after writeLater has returned.
  asio::co_spawn(ex(), writeTask(&c, std::move(s)), [p](std::exception_ptr, Result<size_t> r) { p->set_value(r); });
  return f;
}

// Eleven bytes are taken as 5 and then 6, and the write reports the sum.
TEST(HalfPipe, WriteReturnsOnceAllIsTaken) {
  auto [a, b] = NewHalfPipe(ex());
  auto w = writeLater(*a, "hello world");
  EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout) << "no reader yet";
  std::vector<std::byte> buf(5);
  auto r1 = RunSync(ex(), b->Read(buf));
  ASSERT_TRUE(r1);
  EXPECT_EQ(text(std::span(buf).first(*r1)), "hello");
  // The buffer is larger than the 6 bytes left: a read returns what the current chunk holds and
  // does not wait to fill the buffer.
  std::vector<std::byte> rest(64);
  auto r2 = RunSync(ex(), b->Read(rest));
  ASSERT_TRUE(r2);
  EXPECT_EQ(text(std::span(rest).first(*r2)), " world");
  ASSERT_EQ(w.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(*w.get(), 11u);
}

TEST(HalfPipe, DirectionsCloseSeparately) {
  auto [a, b] = NewHalfPipe(ex());
  ASSERT_TRUE(a->CloseWrite());
  std::vector<std::byte> buf(4);
  auto r = RunSync(ex(), b->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::EOF_()));
  // The other direction still works.
  auto w = writeLater(*b, "back");
  auto r2 = RunSync(ex(), a->Read(buf));
  ASSERT_TRUE(r2);
  EXPECT_EQ(text(std::span(buf).first(*r2)), "back");
  ASSERT_EQ(w.wait_for(2s), std::future_status::ready);
  // A closed read side fails the peer's writes and its own reads.
  ASSERT_TRUE(a->CloseRead());
  auto w2 = RunSync(ex(), b->Write(bytes("x")));
  ASSERT_FALSE(w2);
  EXPECT_TRUE(w2.error().Is(errors::ClosedPipe()));
  auto r3 = RunSync(ex(), a->Read(buf));
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().Is(errors::ClosedPipe()));
}

// Here the write is already suspended when the peer closes, so the close has to wake it; the test
// above closes before the write begins.
TEST(HalfPipe, WaitingWriterEndsOnPeerReadClose) {
  auto [a, b] = NewHalfPipe(ex());
  auto w = writeLater(*a, "stuck");
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(b->CloseRead());
  ASSERT_EQ(w.wait_for(2s), std::future_status::ready);
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::ClosedPipe()));
}

TEST(HalfPipe, Deadlines) {
  auto [a, b] = NewHalfPipe(ex());
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
  std::vector<std::byte> buf(4);
  auto r = RunSync(ex(), b->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded()));
  // A deadline in the past fails at once; clearing it lets reads wait again.
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
  EXPECT_FALSE(RunSync(ex(), b->Read(buf)));
  ASSERT_TRUE(b->SetReadDeadline(kNoDeadline));
  auto w = writeLater(*a, "ok");
  auto r2 = RunSync(ex(), b->Read(buf));
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, 2u);
  // Nobody reads from b any more, so only the deadline can end this write.
  ASSERT_TRUE(a->SetWriteDeadline(std::chrono::steady_clock::now() + 50ms));
  auto w2 = RunSync(ex(), a->Write(bytes("x")));
  ASSERT_FALSE(w2);
  EXPECT_TRUE(w2.error().Is(errors::DeadlineExceeded()));
  EXPECT_EQ(a->LocalAddr().String(), "pipe");
}

}  // namespace
}  // namespace lunvo::transport::sudoku::httpmask
