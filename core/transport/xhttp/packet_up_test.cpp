// The packet-up writer: batching within the interval, the post size, sequence numbers, a
// refused request failing later writes, and the flush at close.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/base/testing/testing.h"
#include "transport/xhttp/fake_transport_testing.h"
#include "transport/xhttp/packet_up.h"

namespace lunvo::transport::xhttp {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
  return common::base::testing::Eventually(cond, limit);
}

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
  // A later write goes with the next interval's request, which proves an interval passed with
  // nothing else sent.
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), write(w, 7)));
  ASSERT_TRUE(waitFor([&] { return t->Requests().size() >= 2; }));
  auto seen = t->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bodySize, 30u);
  EXPECT_EQ(seen[1].bodySize, 7u);
  EXPECT_EQ(seen[1].path, "/p/sid/1");
}

TEST(XhttpPacketUp, RefusedRequestFailsEveryLaterWrite) {
  auto t = std::make_shared<FakeTransport>(403);
  auto w = PacketUpWriter::New(Context::Background(), config(), "sid", t, 1000000, Range{10, 10});
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), write(w, 5)));
  // The request under way holds later writes until its answer is known.
  ASSERT_TRUE(waitFor([&] { return t->Requests().size() == 1; }));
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

// Records every request's path and payload and holds it until the test lets it answer (or
// answers at once when open), counting how many are under way together.
class GatedTransport final : public RoundTripper {
public:
  explicit GatedTransport(bool open) : open_(open), gate_(std::make_shared<Signal>(DefaultRuntime().executor(), 1024)) {}
  Task<Result<Response>> RoundTrip(Context, Request req) override {
    const int now = ++inFlight_;
    int seen = maxInFlight_.load();
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lk(mu_);
      paths_.push_back(req.Path);
      payloads_.push_back(req.Body.value_or(""));
    }
    if (!open_) (void)co_await gate_->async_receive(use_result);
    --inFlight_;
    Response r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    r.Body = std::make_unique<testing::EmptyBody>();
    co_return r;
  }
  void Close() override {}
  void Release() { gate_->try_send(error_code{}); }
  size_t Count() {
    std::lock_guard lk(mu_);
    return paths_.size();
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lk(mu_);
    return payloads_;
  }
  int MaxInFlight() const { return maxInFlight_.load(); }

private:
  const bool open_;
  std::shared_ptr<Signal> gate_;
  std::atomic<int> inFlight_{0}, maxInFlight_{0};
  std::mutex mu_;
  std::vector<std::string> paths_, payloads_;  // guarded by mu_
};

Task<Result<size_t>> writeText(std::shared_ptr<PacketUpWriter> w, std::string s) {
  co_return co_await w->Write(std::as_bytes(std::span(s)));
}

// The writer is held for the whole request: a write made while one is under way returns only
// once it has been answered, and its bytes go in the next request.
TEST(XhttpPacketUp, WritesWaitWhileARequestIsUnderWay) {
  auto t = std::make_shared<GatedTransport>(false);
  auto w = PacketUpWriter::New(Context::Background(), config(), "sid", t, 1000, Range{1, 1});
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), writeText(w, "first")));
  ASSERT_TRUE(waitFor([&] { return t->Count() == 1; }));
  auto second = std::async(std::launch::async, [&] { return RunSync(DefaultRuntime().executor(), writeText(w, "second")); });
  // Nothing answers the request in this window, so the write must still be waiting at its end.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "a write went ahead of the request under way";
  t->Release();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  ASSERT_TRUE(waitFor([&] { return t->Count() == 2; }));
  t->Release();
  EXPECT_EQ(t->Payloads(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(t->Paths(), (std::vector<std::string>{"/p/sid/0", "/p/sid/1"}));
  (void)w->Close();
}

// Writers on several threads at once: one request at a time, numbered in sending order with no
// gap, and every write's bytes whole and in its writer's order.
TEST(XhttpPacketUp, ConcurrentWritesArriveInOrder) {
  auto t = std::make_shared<GatedTransport>(true);
  auto w = PacketUpWriter::New(Context::Background(), config(), "sid", t, 64, Range{1, 2});
  constexpr int kWriters = 4, kEach = 30;
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int k = 0; k < kWriters; ++k) {
    writers.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i) {
        // 16 bytes each, so four fit one 64-byte post whole.
        auto chunk = fmt::format("<w{}:{:03}________", k, i).substr(0, 15) + ">";
        if (!RunSync(DefaultRuntime().executor(), writeText(w, chunk))) ++failed;
      }
    });
  }
  for (auto& th : writers) th.join();
  EXPECT_EQ(failed.load(), 0);
  (void)w->Close();
  size_t total = 0;
  ASSERT_TRUE(waitFor([&] {
    total = 0;
    for (const auto& p : t->Payloads()) total += p.size();
    return total == size_t(kWriters * kEach * 16);
  }));
  EXPECT_EQ(t->MaxInFlight(), 1);
  const auto paths = t->Paths();
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i], "/p/sid/" + std::to_string(i));
  std::string all;
  for (const auto& p : t->Payloads()) all += p;
  std::vector<int> next(kWriters, 0);
  for (size_t at = 0; at + 16 <= all.size(); at += 16) {
    const auto chunk = all.substr(at, 16);
    ASSERT_EQ(chunk.front(), '<');
    ASSERT_EQ(chunk.back(), '>');
    const int k = chunk[2] - '0';
    ASSERT_GE(k, 0);
    ASSERT_LT(k, kWriters);
    EXPECT_EQ(std::stoi(chunk.substr(4, 3)), next[size_t(k)]++) << "writer " << k << " out of order";
  }
  for (int k = 0; k < kWriters; ++k) EXPECT_EQ(next[size_t(k)], kEach);
}

}  // namespace
}  // namespace lunvo::transport::xhttp
