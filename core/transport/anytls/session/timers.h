#pragma once
// The one-shot watcher of the session's open acknowledgement: runs a callback once a time has
// passed unless it is stopped first.

#include <chrono>
#include <functional>

#include "common/base/async.h"

namespace lunvo::transport::anytls::session {

// Starts the watcher on ex; the returned stop function (safe from any thread, callable more
// than once) keeps f from running if it has not run yet.
std::function<void()> NewDeadlineWatcher(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d,
                                         std::function<void()> f);

}  // namespace lunvo::transport::anytls::session
