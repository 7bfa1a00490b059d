#include "common/net/deadline/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"

namespace lunvo::common::net::deadline {
namespace {

using namespace std::chrono_literals;

using base::testing::bytes;
using base::testing::text;

// The inner connection is a pipe end whose own deadlines are never set: a stream that does not
// honour the wrapper's read deadline by itself.
class DeadlineConnTest : public testing::Test {
protected:
  Runtime rt{4};
  std::unique_ptr<Conn> conn;
  std::unique_ptr<PipeEnd> peer;
  PipeEnd* inner = nullptr;

  void SetUp() override {
    auto [a, b] = Pipe(rt.executor());
    inner = a.get();
    conn = std::make_unique<Conn>(std::move(a));
    peer = std::move(b);
  }
  Result<size_t> read(std::span<std::byte> buf) { return RunSync(rt.executor(), conn->Read(buf)); }
  Result<size_t> write(std::string_view s) { return RunSync(rt.executor(), peer->Write(bytes(s))); }
  Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
  // Waits until the background read's result has reached the slot.
  void waitPending() {
    (void)base::testing::Eventually([&] { return conn->ReaderReplaceable(); });
  }
};

TEST_F(DeadlineConnTest, TimedOutReadKeepsTheLateResultForTheNextRead) {
  std::array<std::byte, 16> buf{};
  ASSERT_TRUE(conn->SetReadDeadline(in(50ms)));
  auto start = std::chrono::steady_clock::now();
  auto r = read(buf);
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_TRUE(r.error().SameAs(errors::DeadlineExceeded()));
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_FALSE(conn->ReaderReplaceable());  // a background read is running

  ASSERT_TRUE(write("abc"));  // taken by the background read
  ASSERT_TRUE(conn->SetReadDeadline(kNoDeadline));
  EXPECT_FALSE(conn->ReaderReplaceable());  // its result is pending
  r = read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(text(std::span(buf).first(*r)), "abc");
  EXPECT_TRUE(conn->ReaderReplaceable());
}

TEST_F(DeadlineConnTest, PendingResultIsDeliveredInPieces) {
  std::array<std::byte, 16> big{};
  ASSERT_TRUE(conn->SetReadDeadline(in(20ms)));
  ASSERT_FALSE(read(big));
  ASSERT_TRUE(write("0123456789"));
  std::array<std::byte, 4> buf{};
  std::string got;
  for (size_t want : {4u, 4u, 2u}) {
    auto r = read(buf);  // the passed deadline does not hide a pending result forever
    if (!r) {
      // Either may be taken when both are ready; retry with no deadline.
      ASSERT_TRUE(r.error().Timeout());
      ASSERT_TRUE(conn->SetReadDeadline(kNoDeadline));
      r = read(buf);
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(*r, want);
    got += text(std::span(buf).first(*r));
  }
  EXPECT_EQ(got, "0123456789");
}

TEST_F(DeadlineConnTest, PassedDeadlineFailsAtOnce) {
  std::array<std::byte, 4> buf{};
  ASSERT_TRUE(conn->SetReadDeadline(in(-1ms)));
  EXPECT_FALSE(conn->ReaderReplaceable());  // a deadline is stored
  auto start = std::chrono::steady_clock::now();
  auto r = read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "waited instead of failing at once";
}

TEST_F(DeadlineConnTest, ClearingTheDeadlineKeepsAWaitingReadWaiting) {
  std::array<std::byte, 8> buf{};
  ASSERT_TRUE(conn->SetReadDeadline(in(40ms)));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    (void)conn->SetReadDeadline(kNoDeadline);
    std::this_thread::sleep_for(60ms);  // past the old deadline
    (void)RunSync(rt.executor(), peer->Write(bytes("hi")));
  });
  auto r = read(buf);
  t.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text(std::span(buf).first(*r)), "hi");
}

TEST_F(DeadlineConnTest, DeadlineSetDuringADirectReadReachesTheInnerConnection) {
  std::array<std::byte, 8> buf{};
  Result<size_t> r = 0;
  // The deadline must come while the read already waits on the inner pipe. Nothing shows when
  // it does, so a loaded machine can start the read late: then the wrapper itself timed the
  // read out ("i/o timeout" without the pipe's prefix), and the case runs again on fresh ends,
  // with a longer wait before the deadline.
  for (auto wait = 20ms; wait <= 640ms; wait *= 2) {
    std::thread t([&] {
      std::this_thread::sleep_for(wait);
      (void)conn->SetReadDeadline(in(10ms));
    });
    r = read(buf);
    t.join();
    ASSERT_FALSE(r);
    if (r.error().message() != "i/o timeout") break;
    SetUp();
  }
  EXPECT_EQ(r.error().message(), "read pipe: i/o timeout");  // the inner pipe's own time-out
  EXPECT_TRUE(conn->ReaderReplaceable());
  // From now on deadlines go to the inner connection: a passed one fails the inner read.
  ASSERT_TRUE(conn->SetReadDeadline(kNoDeadline));
  EXPECT_TRUE(conn->ReaderReplaceable());
  ASSERT_TRUE(conn->SetReadDeadline(in(-1ms)));
  EXPECT_TRUE(conn->ReaderReplaceable());
  r = read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read pipe: i/o timeout");
}

TEST_F(DeadlineConnTest, SetDeadlineOnlyChangesTheInnerConnection) {
  std::array<std::byte, 8> buf{};
  ASSERT_TRUE(conn->SetDeadline(in(-1ms)));
  EXPECT_TRUE(conn->ReaderReplaceable());  // nothing stored in the wrapper
  auto r = read(buf);  // a direct read, failed by the inner pipe's deadline
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read pipe: i/o timeout");
}

TEST_F(DeadlineConnTest, UnwrapAnswers) {
  EXPECT_EQ(conn->Upstream(), inner);
  EXPECT_TRUE(conn->WriterReplaceable());
  EXPECT_TRUE(conn->ReaderReplaceable());
}

}  // namespace
}  // namespace lunvo::common::net::deadline
