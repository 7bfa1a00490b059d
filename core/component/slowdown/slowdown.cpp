#include "component/slowdown/slowdown.h"

#include <cmath>
#include <mutex>
#include <random>

namespace lunvo::component::slowdown {

namespace {
constexpr Duration kDefaultMin = std::chrono::milliseconds(100);
constexpr Duration kDefaultMax = std::chrono::seconds(10);
// The largest double below 2^63: anything above does not fit a duration.
constexpr double kMaxDuration = 9223372036854774784.0;

// A uniform real in [0, 1) from 53 random bits of the process-wide generator.
double random53() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return static_cast<double>(gen() >> 11) / static_cast<double>(1ULL << 53);
}
}  // namespace

Duration Backoff::ForAttempt(double attempt) const {
  const Duration mn = Min.count() <= 0 ? kDefaultMin : Min;
  const Duration mx = Max.count() <= 0 ? kDefaultMax : Max;
  if (mn >= mx) return mx;
  const double factor = Factor > 0 ? Factor : 2;  // NaN fails the test too
  const double minf = static_cast<double>(mn.count());
  double d = minf * std::pow(factor, attempt);
  if (Jitter) d = random53() * (d - minf) + minf;
  if (!(d <= kMaxDuration)) return mx;  // also an infinite or NaN product
  const Duration r{static_cast<int64_t>(d)};
  if (r < mn) return mn;
  if (r > mx) return mx;
  return r;
}

Task<Error> SlowDown::Wait(const Context& ctx) {
  const Duration d = backoff_.ForAttempt(static_cast<double>(backoff_.takeAttempt()));
  if (Error e = ctx.Err()) co_return e;
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await OnStrand(Sleep(d) || ctx.Done());
  if (r.index() == 1) co_return std::get<1>(r) ? std::get<1>(r) : errors::Canceled();
  co_return Error{};
}

SlowDown New() {
  return SlowDown(Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)));
}

}  // namespace lunvo::component::slowdown
