#pragma once
// DecodeBudget: the decompressed bytes that binary rule-set loads may hold at once, shared by
// every load of the process. A load takes from it, through its BudgetLease, each piece of
// decompressed data it is about to keep, before reading it, and gives everything back when it
// ends, whatever its outcome; a load whose next piece does not fit fails with
// ErrDecodeBudgetExhausted() and holds nothing. Loads run on the blocking pool inside their
// provider's serialised load, so a wait there would hold a pool thread while others finish:
// failing is the choice, and the provider's next pull or file change loads again. The process
// budget is as large as one stream's output cap, so a file that fits alone always loads alone.

#include <atomic>
#include <cstdint>

#include "common/base/error.h"
#include "rules/provider/zstd_stream.h"

namespace lunvo::rules::provider {

class DecodeBudget {
public:
  // 256 MiB, the same as ZstdStream::kMaxOutput.
  static constexpr uint64_t kProcessBytes = ZstdStream::kMaxOutput;
  static_assert(kProcessBytes >= ZstdStream::kMaxOutput, "a file that fits the stream cap must fit the budget alone");

  explicit DecodeBudget(uint64_t capacity) : capacity_(capacity) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // The one budget every provider's load takes from.
  static DecodeBudget& Process();

  // Takes n bytes when they fit, all or nothing.
  bool TryTake(uint64_t n);
  void Give(uint64_t n);

  uint64_t Capacity() const { return capacity_; }
  uint64_t InUse() const { return inUse_.load(std::memory_order_relaxed); }
  // The most bytes ever held at once (for tests and benchmarks).
  uint64_t Peak() const { return peak_.load(std::memory_order_relaxed); }

private:
  const uint64_t capacity_;
  std::atomic<uint64_t> inUse_{0};
  std::atomic<uint64_t> peak_{0};
};

// "rule-set decompression budget of %d bytes is in use by other loads"
const Error& ErrDecodeBudgetExhausted();

// The bytes one load holds of a budget; all given back when the lease ends.
class BudgetLease {
public:
  explicit BudgetLease(DecodeBudget& budget) : budget_(budget) {}
  ~BudgetLease() { budget_.Give(held_); }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;

  [[nodiscard]] Result<void> Take(uint64_t n);
  uint64_t Held() const { return held_; }

private:
  DecodeBudget& budget_;
  uint64_t held_ = 0;
};

}  // namespace lunvo::rules::provider
