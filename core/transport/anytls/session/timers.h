#pragma once
// The one-shot watcher of the session's open acknowledgement: runs a callback once a time has
// passed unless it is stopped first; and the session's times, which tests shorten or whose
// watchers they start by hand.

#include <chrono>
#include <functional>

#include "common/base/async.h"

namespace lunvo::transport::anytls::session {

// Starts the watcher on ex; the returned stop function (safe from any thread, callable more
// than once) keeps f from running if it has not run yet.
std::function<void()> NewDeadlineWatcher(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d,
                                         std::function<void()> f);

// Starts a watcher the way NewDeadlineWatcher does.
using WatcherStarter = std::function<std::function<void()>(const asio::any_io_executor&,
                                                           std::chrono::steady_clock::duration, std::function<void()>)>;

struct Timers {
  // How long a second or later open may wait for the server's acknowledgement.
  std::chrono::steady_clock::duration openAck = std::chrono::seconds(3);
  WatcherStarter watcher = NewDeadlineWatcher;
};

}  // namespace lunvo::transport::anytls::session
