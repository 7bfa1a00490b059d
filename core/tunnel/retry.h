/*
 * Repeats an asynchronous attempt, with growing pauses, until it succeeds, hits an error that ends
 * retrying, or has failed ten times.
 */
#pragma once
// The dial retry loop of the dispatcher (included by tunnel.h).

#include "component/slowdown/slowdown.h"

namespace lunvo::tunnel {

template <typename T>
Task<Result<T>> retry(Context ctx, std::function<Task<Result<T>>(Context)> attempt,
                      std::function<void(const Error&)> onError) {
  component::slowdown::SlowDown s(
      component::slowdown::Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)));
  // A starting value only; the first pass overwrites it.
  Result<T> last = Fail(errors::Canceled());
  for (int i = 0; i < 10; ++i) {
    last = co_await WithContext(ctx, attempt(ctx));
    if (last) co_return last;
    if (onError) onError(last.error());
    if (shouldStopRetry(last.error())) co_return last;
    // If the wait fails, the caller gets the attempt's own error, not waitErr.
    Error waitErr = co_await s.Wait(ctx);
    if (waitErr) co_return last;
  }
  co_return last;
}

}  // namespace lunvo::tunnel
