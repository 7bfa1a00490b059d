// The counting step of a tracked connection runs on every relayed read and write: these tests
// hold it to what that asks (no allocation, exact counts from several threads at once).

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include <nlohmann/json.hpp>

#include "adapter/outbound/base.h"
#include "common/base/testing/testing.h"
#include "statistic/statistic.h"

// Every allocation of this test program passes here; a thread counts its own while it asks.
namespace {
thread_local bool tCountAllocations = false;
thread_local long tAllocations = 0;

void* allocate(std::size_t n, std::size_t align = 0) noexcept {
  if (tCountAllocations) ++tAllocations;
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  void* p = nullptr;
  return ::posix_memalign(&p, align, n) == 0 ? p : nullptr;
}
void* allocateOrThrow(std::size_t n, std::size_t align = 0) {
  if (void* p = allocate(n, align)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocateOrThrow(n); }
void* operator new[](std::size_t n) { return allocateOrThrow(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, std::size_t(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, std::size_t(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace lunvo::statistic {
namespace {

using common::base::testing::InertConn;

// Counts the allocations the calling thread makes while it lives.
class AllocationCount {
public:
  AllocationCount() {
    tAllocations = 0;
    tCountAllocations = true;
  }
  ~AllocationCount() { tCountAllocations = false; }
  long Get() const { return tAllocations; }
};

// An outbound connection as the adapters hand it back: the chain is held by the adapter's
// wrapper, which the tracker asks on every count.
constant::ConnPtr outboundConn(const std::string& name) {
  adapter::outbound::BaseOption o;
  o.Name = name;
  adapter::outbound::Base node(o);
  return adapter::outbound::NewConnKeepDeadlines(std::make_unique<InertConn<NetConn>>(), node);
}

TEST(CountingStep, AllocatesNothing) {
  {
    AllocationCount probe;
    auto p = std::make_unique<int>(1);
    ASSERT_EQ(probe.Get(), 1) << "the allocation probe sees allocations";
  }
  for (const std::string name : {"DIRECT", "node-1"}) {
    Manager m;
    auto t = NewTCPTracker(outboundConn(name), m, nullptr, nullptr, 0, 0, true);
    auto up = t->WriteCounters();
    auto down = t->ReadCounters();
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(down.size(), 1u);
    long allocations = 0;
    {
      AllocationCount probe;
      for (int i = 0; i < 1000; ++i) {
        up[0](3);
        down[0](5);
      }
      allocations = probe.Get();
    }
    EXPECT_EQ(allocations, 0) << name << ": allocations in 2,000 counted steps";
    EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{3000, 5000})) << name;
    const int64_t proxied = name == "DIRECT" ? 0 : 1;
    EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{3000 * proxied, 5000 * proxied})) << name;
  }
}

// A proxied connection whose reads give 7 bytes and whose writes take everything, with a chain
// it holds itself.
class SevenConn final : public InertConn<constant::Conn> {
public:
  explicit SevenConn(std::string first) : chain_{std::move(first)} {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { co_return std::min<size_t>(7, b.size()); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return chain_; }
  bool ChainStartsWith(std::string_view name) const override { return chain_.front() == name; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return ""; }

private:
  const constant::Chain chain_;
};

Task<void> readLoop(TCPTracker* t, int times) {
  std::array<std::byte, 64> b{};
  for (int i = 0; i < times; ++i) (void)co_await t->Read(b);
}

Task<void> writeLoop(TCPTracker* t, int times) {
  std::array<std::byte, 11> b{};
  for (int i = 0; i < times; ++i) (void)co_await t->Write(b);
}

// One direct and one proxied connection, each read on one io thread and written on another
// while relay-style count functions run on plain threads and the control side lists, rolls and
// reads the counters: no count is lost and each lands on its side.
TEST(CountingStep, ExactUnderConcurrentReadsAndWrites) {
  Manager m;
  auto direct = NewTCPTracker(std::make_unique<SevenConn>("DIRECT"), m, nullptr, nullptr, 0, 0, true);
  auto proxied = NewTCPTracker(std::make_unique<SevenConn>("node-1"), m, nullptr, nullptr, 0, 0, true);
  const auto& io = DefaultRuntime().IoExecutors();
  ASSERT_GE(io.size(), 1u);
  auto on = [&io](size_t i) { return io[i % io.size()]; };
  constexpr int kLoops = 2000, kCounts = 20000, kCounterThreads = 4;

  std::atomic<bool> stop{false};
  int64_t rolled = 0;
  const TrackerPtr listed = m.Get(direct->ID());
  ASSERT_NE(listed, nullptr);
  std::thread control([&] {
    while (!stop.load()) {
      auto s = m.GetSnapshot();
      for (const auto& info : s.Connections) (void)info->UploadTotal.load();
      (void)TrackerJSON(*listed);
      (void)listed->Chains();
      m.Roll();
      rolled += m.Now().first;
    }
  });
  std::vector<std::thread> counters;
  for (int k = 0; k < kCounterThreads; ++k) {
    counters.emplace_back([&, k] {
      TCPTracker* t = k % 2 ? proxied.get() : direct.get();
      auto up = t->WriteCounters();
      auto down = t->ReadCounters();
      for (int i = 0; i < kCounts; ++i) {
        up[0](1);
        down[0](2);
      }
    });
  }
  std::vector<std::future<void>> loops;
  for (auto* t : {direct.get(), proxied.get()}) {
    loops.push_back(asio::co_spawn(on(loops.size()), readLoop(t, kLoops), asio::use_future));
    loops.push_back(asio::co_spawn(on(loops.size()), writeLoop(t, kLoops), asio::use_future));
  }
  for (auto& c : counters) c.join();
  for (auto& f : loops) ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  stop.store(true);
  control.join();

  const int64_t perTrackerUp = int64_t(kLoops) * 11 + int64_t(kCounterThreads / 2) * kCounts;
  const int64_t perTrackerDown = int64_t(kLoops) * 7 + int64_t(kCounterThreads / 2) * kCounts * 2;
  for (auto* t : {direct.get(), proxied.get()}) {
    EXPECT_EQ(t->Info()->UploadTotal.load(), perTrackerUp);
    EXPECT_EQ(t->Info()->DownloadTotal.load(), perTrackerDown);
  }
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{2 * perTrackerUp, 2 * perTrackerDown}));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{perTrackerUp, perTrackerDown}));
  m.Roll();
  EXPECT_EQ(rolled + m.Now().first, 2 * perTrackerUp) << "every upload byte passed through one second";
  nlohmann::ordered_json j;
  to_json(j, m.GetSnapshot());
  EXPECT_EQ(j["uploadTotal"], 2 * perTrackerUp);
  EXPECT_EQ(j["connections"].size(), 2u);
}

}  // namespace
}  // namespace lunvo::statistic
