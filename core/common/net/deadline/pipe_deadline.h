#pragma once
// PipeDeadline: a deadline as a signal that readers can wait on. The signal is set when the
// deadline passes (by a timer, or at once when set in the past) and replaced by a fresh open one
// when the deadline is moved later or cleared, so a reader waiting on the signal it got is woken
// exactly when its deadline passes.

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/deferred.hpp>

#include "common/base/netconn.h"

namespace lunvo::common::net::deadline {

// A one-shot event: open until Set; waiting on a set event completes at once.
class Event {
public:
  explicit Event(const asio::any_io_executor& ex) : ch_(ex, 0) {}
  void Set() {
    if (!set_.exchange(true)) ch_.close();
  }
  bool IsSet() const { return set_.load(); }
  // A deferred wait for parallel groups: completes (with an error code) once set or cancelled.
  auto AsyncWait() { return ch_.async_receive(asio::deferred); }
  Task<void> Wait() {
    if (IsSet()) co_return;
    (void)co_await ch_.async_receive(use_result);
  }

private:
  std::atomic<bool> set_{false};
  Signal ch_;
};
using EventPtr = std::shared_ptr<Event>;

class PipeDeadline {
public:
  explicit PipeDeadline(asio::any_io_executor ex);
  ~PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // kNoDeadline clears the deadline.
  void Set(Deadline t);
  // The current signal.
  EventPtr Wait() const;

private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace lunvo::common::net::deadline
