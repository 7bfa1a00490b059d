// The upload queue: payloads out of order, repeated, over the limit, and the stream-up reader.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <future>

#include "common/net/deadline/pipe.h"
#include "transport/xhttp/upload_queue.h"

namespace lunvo::transport::xhttp {
namespace {

using namespace std::chrono_literals;

asio::any_io_executor ex() { return DefaultRuntime().IoExecutors().front(); }

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

Task<Result<void>> push(std::shared_ptr<UploadQueue> q, uint64_t seq, std::string payload) {
  Packet p{.Seq = seq, .Payload = bytes(payload), .Reader = nullptr};
  co_return co_await q->Push(std::move(p));
}

Task<Result<std::string>> read(std::shared_ptr<UploadQueue> q, size_t n) {
  std::vector<std::byte> b(n);
  auto r = co_await q->Read(b);
  if (!r) co_return Fail(r.error());
  co_return std::string(reinterpret_cast<const char*>(b.data()), *r);
}

// A push or read started on its own task, to see whether it waits.
template <typename T>
std::future<T> start(Task<T> t) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(ex(), std::move(t), [p](std::exception_ptr, T v) { p->set_value(std::move(v)); });
  return f;
}

TEST(XhttpUploadQueue, OutOfOrderPayloadsReadInOrderByteByByte) {
  auto q = std::make_shared<UploadQueue>(30);
  ASSERT_TRUE(RunSync(ex(), push(q, 2, "cc")));
  ASSERT_TRUE(RunSync(ex(), push(q, 0, "a")));
  ASSERT_TRUE(RunSync(ex(), push(q, 1, "")));  // an empty payload only advances the order
  ASSERT_TRUE(RunSync(ex(), push(q, 3, "dd")));
  std::string got;
  for (int i = 0; i < 5; ++i) {
    auto r = RunSync(ex(), read(q, 1));
    ASSERT_TRUE(r) << r.error().message();
    got += *r;
  }
  EXPECT_EQ(got, "accdd");
}

TEST(XhttpUploadQueue, SameNumberTwiceKeepsTheLaterContent) {
  auto q = std::make_shared<UploadQueue>(30);
  ASSERT_TRUE(RunSync(ex(), push(q, 0, "old")));
  ASSERT_TRUE(RunSync(ex(), push(q, 0, "new")));
  EXPECT_EQ(RunSync(ex(), read(q, 16)).value_or("?"), "new");
  (void)q->Close();
  auto end = RunSync(ex(), read(q, 16));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(errors::EOF_()));
}

TEST(XhttpUploadQueue, PayloadsAlreadyReadAreDroppedAndNeverFillTheQueue) {
  auto q = std::make_shared<UploadQueue>(2);
  for (uint64_t s = 0; s < 4; ++s) {
    ASSERT_TRUE(RunSync(ex(), push(q, s, std::to_string(s))));
    EXPECT_EQ(RunSync(ex(), read(q, 8)).value_or("?"), std::to_string(s));
  }
  // A client repeating uploads that were already read (a retried request): every repeat is
  // taken at once and nothing is held, so the table keeps room for what comes next.
  for (uint64_t s = 0; s < 4; ++s) {
    auto f = start(push(q, s, "again"));
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready) << "repeat of " << s << " waited for room";
    EXPECT_TRUE(f.get());
  }
  EXPECT_EQ(q->PendingForTest(), 0u);
  ASSERT_TRUE(RunSync(ex(), push(q, 5, "5")));
  ASSERT_TRUE(RunSync(ex(), push(q, 4, "4")));
  EXPECT_EQ(RunSync(ex(), read(q, 8)).value_or("?"), "4");
  EXPECT_EQ(RunSync(ex(), read(q, 8)).value_or("?"), "5");
  (void)q->Close();
}

TEST(XhttpUploadQueue, GapOverTheLimitFailsTheReadAndPushesWait) {
  auto q = std::make_shared<UploadQueue>(2);
  for (uint64_t s : {1, 2, 3}) ASSERT_TRUE(RunSync(ex(), push(q, s, "p")));
  auto r = RunSync(ex(), read(q, 8));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrQueueTooLarge()));
  EXPECT_EQ(r.error().message(), "packet queue is too large");
  auto fourth = start(push(q, 4, "p"));
  EXPECT_EQ(fourth.wait_for(200ms), std::future_status::timeout);
  (void)q->Close();
  ASSERT_EQ(fourth.wait_for(2s), std::future_status::ready);
  auto pushed = fourth.get();
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "io: read/write on closed pipe");
}

TEST(XhttpUploadQueue, LimitAdmitsOneMoreThanMaxThenWaitsForARead) {
  auto q = std::make_shared<UploadQueue>(30);
  for (uint64_t s = 1; s <= 31; ++s) ASSERT_TRUE(RunSync(ex(), push(q, s, std::to_string(s))));
  auto extra = start(push(q, 0, "0"));
  EXPECT_EQ(extra.wait_for(200ms), std::future_status::timeout);
  // Reading is what makes room; here the missing first payload is the one waiting, so the
  // reader sees the gap.
  auto r = RunSync(ex(), read(q, 8));
  ASSERT_FALSE(r);
  (void)q->Close();
  ASSERT_EQ(extra.wait_for(2s), std::future_status::ready);
}

TEST(XhttpUploadQueue, ReadWaitsUntilPushOrClose) {
  auto q = std::make_shared<UploadQueue>(30);
  auto r = start(read(q, 8));
  EXPECT_EQ(r.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(RunSync(ex(), push(q, 0, "hi")));
  ASSERT_EQ(r.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(r.get().value_or("?"), "hi");
  auto r2 = start(read(q, 8));
  EXPECT_EQ(r2.wait_for(100ms), std::future_status::timeout);
  (void)q->Close();
  ASSERT_EQ(r2.wait_for(2s), std::future_status::ready);
  auto end = r2.get();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(errors::EOF_()));
  auto late = RunSync(ex(), push(q, 1, "x"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(errors::ClosedPipe()));
}

Task<Result<void>> writeAndClose(std::shared_ptr<NetConn> c, std::string s) {
  auto w = co_await c->Write(std::as_bytes(std::span(s)));
  (void)c->Close();
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

TEST(XhttpUploadQueue, ReaderAfterPayloadsIsReadAfterThem) {
  auto q = std::make_shared<UploadQueue>(30);
  ASSERT_TRUE(RunSync(ex(), push(q, 0, "a")));
  ASSERT_TRUE(RunSync(ex(), push(q, 1, "b")));
  auto [w, r] = common::net::deadline::Pipe(ex());
  std::shared_ptr<NetConn> reader(std::move(r)), writer(std::move(w));
  ASSERT_TRUE(RunSync(ex(), q->Push(Packet{.Seq = 0, .Payload = {}, .Reader = reader})));
  Packet again{.Seq = 0, .Payload = {}, .Reader = reader};
  auto second = RunSync(ex(), q->Push(std::move(again)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "uploadQueue.reader already exists");
  auto payloadAfter = RunSync(ex(), push(q, 2, "c"));
  ASSERT_FALSE(payloadAfter);
  EXPECT_TRUE(payloadAfter.error().Is(ErrReaderExists()));
  auto wrote = start(writeAndClose(writer, "stream"));
  std::string got;
  for (;;) {
    auto n = RunSync(ex(), read(q, 64));
    if (!n) break;
    got += *n;
  }
  EXPECT_EQ(got, "abstream");
  ASSERT_EQ(wrote.wait_for(2s), std::future_status::ready);
}


Task<Result<Reservation>> reserve(std::shared_ptr<UploadQueue> q, uint64_t seq, size_t n) {
  co_return co_await q->Reserve(seq, n);
}

Task<Result<void>> pushReserved(std::shared_ptr<UploadQueue> q, uint64_t seq, std::string payload, Reservation r) {
  Packet p{.Seq = seq, .Payload = bytes(payload), .Reader = nullptr};
  co_return co_await q->Push(std::move(p), r);
}

// Room for bytes: stored payloads and reservations count; past the bound a reservation waits,
// but the next payload in order always fits once, and a read or a give-back makes room.
TEST(XhttpUploadQueue, ReservationsWaitPastTheByteBoundExceptTheNextInOrder) {
  auto q = std::make_shared<UploadQueue>(30, 10);
  auto one = RunSync(ex(), reserve(q, 1, 6));
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->Next);
  ASSERT_TRUE(RunSync(ex(), pushReserved(q, 1, "bbbbbb", *one)));
  EXPECT_EQ(q->BufferedBytes(), 6);
  auto two = start(reserve(q, 2, 6));
  EXPECT_EQ(two.wait_for(200ms), std::future_status::timeout) << "6 + 6 is past 10";
  auto zero = RunSync(ex(), reserve(q, 0, 6));
  ASSERT_TRUE(zero) << "the next in order fits past the bound";
  EXPECT_TRUE(zero->Next);
  auto zeroAgain = start(reserve(q, 0, 6));
  EXPECT_EQ(zeroAgain.wait_for(200ms), std::future_status::timeout) << "only one upload holds the next place";
  EXPECT_EQ(q->BufferedBytes(), 12);
  q->Release(*zero);  // that upload failed: its room and its place are free again
  ASSERT_EQ(zeroAgain.wait_for(2s), std::future_status::ready);
  auto z = zeroAgain.get();
  ASSERT_TRUE(z);
  ASSERT_TRUE(RunSync(ex(), pushReserved(q, 0, "aa", *z)));
  EXPECT_EQ(q->BufferedBytes(), 8) << "a stored payload counts its own size, not its reservation";
  EXPECT_EQ(RunSync(ex(), read(q, 16)).value_or("?"), "aa");
  EXPECT_EQ(RunSync(ex(), read(q, 16)).value_or("?"), "bbbbbb");
  ASSERT_EQ(two.wait_for(2s), std::future_status::ready) << "reads made room";
  ASSERT_TRUE(two.get());
  EXPECT_EQ(q->BufferedBytes(), 6);
  auto late = start(reserve(q, 5, 6));
  EXPECT_EQ(late.wait_for(200ms), std::future_status::timeout);
  (void)q->Close();
  ASSERT_EQ(late.wait_for(2s), std::future_status::ready);
  auto closed = late.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(errors::ClosedPipe()));
}

}  // namespace
}  // namespace lunvo::transport::xhttp
