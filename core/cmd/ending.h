#pragma once
// How the process ends: the clean-up before the exit runs bounded in time, and the termination
// signals lead to the same clean-up as the end of the command channel.

#include <chrono>
#include <functional>

#include "common/base/error.h"

namespace lunvo::cmd {

// Runs work on a thread of its own and waits for it at most limit; true when it finished. A
// late work goes on running (the caller is about to end the process).
bool RunWithin(std::function<void()> work, std::chrono::milliseconds limit);

// From now on SIGTERM and SIGINT call onSignal with the signal's number on a thread of its own,
// outside any signal handler. Later signals while onSignal runs are ignored.
Result<void> WatchTerminationSignals(std::function<void(int)> onSignal);

// Ends the process the way the signal does by default (its default action, raised again).
[[noreturn]] void DieOf(int signal);

}  // namespace lunvo::cmd
