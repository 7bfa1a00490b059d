/*
 * Waits out a delay on a child context's timeout, so that ending stop cuts the wait short.
 */
#include "component/resource/fetcher.h"

namespace lunvo::component::resource {

Task<bool> DefaultWait(Duration d, Context stop) {
  if (d <= Duration::zero()) co_return !stop.IsDone();
  auto [timer, cancel] = Context::WithTimeout(stop, d);
  co_await timer.Done();
  cancel();
  co_return !stop.IsDone();
}

}  // namespace lunvo::component::resource
