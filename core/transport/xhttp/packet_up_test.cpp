// The packet-up writer: batching within the interval, the post size, sequence numbers, a
// refused request failing later writes, and the flush at close.
#include <gtest/gtest.h>

#include <thread>

#include "transport/xhttp/fake_transport_testing.h"
#include "transport/xhttp/packet_up.h"

namespace lunvo::transport::xhttp {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;

ConfigPtr config() {
  auto c = std::make_shared<Config>();
  c->Host = "h";
  c->Path = "/p";
  return c;
}

Task<Result<size_t>> write(std::shared_ptr<PacketUpWriter> w, size_t n) {
  std::vector<std::byte> b(n, std::byte{'a'});
  co_return co_await w->Write(b);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(XhttpPacketUp, LargeWriteReturnsAfterFullPostsAndRestGoesWithTheTimer) {
  auto t = std::make_shared<FakeTransport>();
  auto w = PacketUpWriter::New(Context::Background(), config(), "sid", t, 1000000, Range{30, 30});
  auto n = RunSync(DefaultRuntime().executor(), write(w, 2500000));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2500000u);
  auto seen = t->Requests();
  ASSERT_EQ(seen.size(), 2u);  // the last 500,000 bytes are still collected
  EXPECT_EQ(seen[0].bodySize, 1000000u);
  EXPECT_EQ(seen[1].bodySize, 1000000u);
  EXPECT_EQ(seen[0].path, "/p/sid/0");
  EXPECT_EQ(seen[1].path, "/p/sid/1");
  ASSERT_TRUE(waitFor([&] { return t->Requests().size() == 3; }));
  seen = t->Requests();
  EXPECT_EQ(seen[2].bodySize, 500000u);
  EXPECT_EQ(seen[2].path, "/p/sid/2");
  // Requests of one connection are at least an interval apart.
  EXPECT_GE(seen[1].at - seen[0].at, 25ms);
  (void)w->Close();
  ASSERT_TRUE(waitFor([&] { return t->closed.load() == 1; }));
}

TEST(XhttpPacketUp, SmallWritesWithinTheIntervalTravelTogether) {
  auto t = std::make_shared<FakeTransport>();
  auto w = PacketUpWriter::New(Context::Background(), config(), "sid", t, 1000000, Range{200, 200});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunSync(DefaultRuntime().executor(), write(w, 10)));
  EXPECT_TRUE(t->Requests().empty());
  ASSERT_TRUE(waitFor([&] { return t->Requests().size() == 1; }));
  std::this_thread::sleep_for(300ms);
  auto seen = t->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bodySize, 30u);
}

TEST(XhttpPacketUp, RefusedRequestFailsEveryLaterWrite) {
  auto t = std::make_shared<FakeTransport>(403);
  auto w = PacketUpWriter::New(Context::Background(), config(), "sid", t, 1000000, Range{10, 10});
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), write(w, 5)));
  ASSERT_TRUE(waitFor([&] { return t->Requests().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 2; ++i) {
    auto r = RunSync(DefaultRuntime().executor(), write(w, 5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "xhttp packet-up bad status: 403 Forbidden");
  }
  EXPECT_EQ(t->Requests().size(), 1u);
}

TEST(XhttpPacketUp, CloseSendsWhatIsCollected) {
  auto t = std::make_shared<FakeTransport>();
  auto w = PacketUpWriter::New(Context::Background(), config(), "sid", t, 1000000, Range{60000, 60000});
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), write(w, 7)));
  (void)w->Close();
  ASSERT_TRUE(waitFor([&] { return t->Requests().size() == 1 && t->closed.load() == 1; }, 2000ms));
  EXPECT_EQ(t->Requests()[0].bodySize, 7u);
  auto after = RunSync(DefaultRuntime().executor(), write(w, 1));
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace lunvo::transport::xhttp
