#pragma once
// What a deadline wrapper shares with its background read (R: the result the read leaves in the
// slot), and the two decisions both wrappers make the same way: where a read deadline goes, and
// when a copy loop may read the inner connection directly.

#include <atomic>
#include <memory>

#include "common/base/netconn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/result_slot.h"

namespace lunvo::common::net::deadline {

template <typename Inner, typename R>
struct ReadState {
  explicit ReadState(std::unique_ptr<Inner>&& c)
      : inner(std::move(c)), pipe(inner->GetExecutor()), slot(inner->GetExecutor()) {}

  // The stored read deadline feeds the pipe, unless a direct read is already waiting: only the
  // inner connection can interrupt that one, and from then on every read and deadline goes there.
  Result<void> SetReadDeadline(Deadline t) {
    if (disable_pipe.load()) return inner->SetReadDeadline(t);
    if (in_read.load()) {
      disable_pipe.store(true);
      return inner->SetReadDeadline(t);
    }
    deadline.Store(t);
    pipe.Set(t);
    return {};
  }

  // Only while no background read runs, no result waits and no stored deadline needs the pipe.
  bool ReaderReplaceable() {
    typename ResultSlot<R>::Item item;
    if (!slot.TryTake(item)) return false;  // a background read is running
    const bool pending = item != nullptr;
    slot.Put(std::move(item));
    if (pending) return false;
    return disable_pipe.load() || deadline.Load() == kNoDeadline;
  }

  std::unique_ptr<Inner> inner;
  AtomicDeadline deadline;
  PipeDeadline pipe;
  std::atomic<bool> disable_pipe{false};
  std::atomic<bool> in_read{false};
  ResultSlot<R> slot;
};

}  // namespace lunvo::common::net::deadline
