#pragma once
// How the process ends: the clean-up before the exit runs bounded in time, and the termination
// signals lead to the same clean-up as the end of the command channel.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/signal_set.hpp>

#include "common/base/async.h"
#include "common/base/error.h"

namespace lunvo::cmd {

// Runs work on pool (a runtime's blocking pool) and waits for it at most limit; true when it
// finished. A late work goes on running (the caller is about to end the process). The caller
// is a thread of none of the runtime's executors and pools (main).
bool RunWithin(asio::thread_pool& pool, std::function<void()> work, std::chrono::milliseconds limit);

// From now on SIGTERM and SIGINT are caught by a signal set on ex (the control executor) for as
// long as the set lives, outside any signal handler. Those that come while nothing waits on the
// set are kept for the next wait; once the process is ending nothing waits again, so later
// signals are ignored.
Result<std::unique_ptr<asio::signal_set>> CatchTerminationSignals(asio::any_io_executor ex);

// The number of the next signal the set catches; 0 when the wait is cancelled or fails.
Task<int> NextTerminationSignal(asio::signal_set& signals);

// Ends the process the way the signal does by default (its default action, raised again).
[[noreturn]] void DieOf(int signal);

}  // namespace lunvo::cmd
