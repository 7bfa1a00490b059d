/*
 * Reserves decompressed bytes with lock-free counters: TryTake claims them by
 * compare-and-exchange, BudgetLease::Take adds each successful claim to held_, and the lease's
 * destructor returns the sum through Give.
 */
#include "rules/provider/decode_budget.h"

#include <fmt/format.h>

namespace lunvo::rules::provider {

DecodeBudget& DecodeBudget::Process() {
  static auto* b = new DecodeBudget(kProcessBytes);
  return *b;
}

bool DecodeBudget::TryTake(uint64_t n) {
  uint64_t cur = inUse_.load(std::memory_order_relaxed);
  do {
    // Comparing with the remainder avoids a sum that could wrap: with 100 of 256 in use, 157 is
    // refused.
    if (n > capacity_ - cur) return false;
  } while (!inUse_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  const uint64_t now = cur + n;
  uint64_t peak = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop stops once another thread has stored a higher one.
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return true;
}

void DecodeBudget::Give(uint64_t n) {
  if (n > 0) inUse_.fetch_sub(n, std::memory_order_relaxed);
}

const Error& ErrDecodeBudgetExhausted() {
  static const Error& e = *new Error(Error::New(
      fmt::format("rule-set decompression budget of {} bytes is in use by other loads", DecodeBudget::kProcessBytes)));
  return e;
}

Result<void> BudgetLease::Take(uint64_t n) {
  if (!budget_.TryTake(n)) return Fail(ErrDecodeBudgetExhausted());
  held_ += n;
  return {};
}

}  // namespace lunvo::rules::provider
