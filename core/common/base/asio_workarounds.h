#pragma once
// Everything the engine does only because of a fault in Boost 1.81's Asio or in g++ 12's
// coroutines, in one place. Each item names the fault it works around; when a newer Boost or
// compiler mends one, its item goes and the plain Asio or C++ form takes its place.
//
// 1. AwaitOn (Asio 1.81, co_spawn): awaiting `co_spawn(ex, op, use_awaitable)` from another
//    executor forwards a cancellation that arrives on another thread by posting a raw pointer
//    to the operation's cancellation signal; the operation may have ended and freed it before
//    the post runs. AwaitOn forwards the cancellation through shared state on ex instead and
//    drops it once op has ended. A cancellation the awaiter's state already recorded (it came
//    while the awaiter ran, between two awaits) is handed on as op starts: op runs with a fresh
//    state, and the operations that look at their state first would not see it there.
// 2. QuietCancellation (Asio 1.81, awaitable): a cancelled coroutine throws operation_aborted
//    at its next co_await unless it has turned that off; our operations end with
//    errors::Canceled() and throw nothing, so every one that awaits Asio directly starts with
//    `co_await QuietCancellation();`.
// 3. Channel<T> / Signal (Asio 1.81, experimental::concurrent_channel): cancelling a receive
//    that waits on an empty buffered channel leaves the channel refusing try_send until the
//    next receive starts, so a message sent in between is lost. The engine's own channel with
//    the same interface is in channel.h; it is named here.
// 4. The g++ 12 coroutine rules (every coroutine of the engine follows them):
//    - a temporary with a non-trivial destructor made inside a co_await expression (a lambda
//      capturing a std::string by value, for one) may be destroyed twice: name it first;
//    - a lambda coroutine that captures by value may lose its captures: use a function
//      (template) with by-value parameters (detail::callOnce below is one);
//    - no co_await inside `?:`, and none inside a condition (`if (!co_await x)` crashed in an
//      inline header coroutine): name the result first.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base/channel.h"

namespace lunvo {

namespace asio = boost::asio;
template <typename T>
using Task = asio::awaitable<T>;

// (3) A channel of T values (Go's chan T). Thread-safe; capacity is given at construction.
template <typename T>
using Channel = BasicChannel<T>;
// A channel that only signals.
using Signal = BasicChannel<>;

// (2) Makes the awaiting coroutine return from awaits after a cancellation instead of throwing
// operation_aborted at its next co_await.
inline auto QuietCancellation() { return asio::this_coro::throw_if_cancelled(false); }

namespace detail {
// (1) The forwarding state of AwaitOn; touched only on the executor the operation runs on.
struct CancelForward {
  asio::cancellation_signal sig;
  bool done = false;
};
// Forwards the awaiter's cancellation (arriving on slot, from any thread) to fwd->sig on ex,
// the executor the operation runs on, until the operation is done.
template <typename Executor>
void forwardCancellation(asio::cancellation_slot slot, std::shared_ptr<CancelForward> fwd, Executor ex) {
  if (!slot.is_connected()) return;
  slot.assign([fwd = std::move(fwd), ex](asio::cancellation_type t) {
    asio::dispatch(ex, [fwd, t] {
      if (!fwd->done) fwd->sig.emit(t);
    });
  });
}
template <typename T>
Task<T> runForwarded(Task<T> op, std::shared_ptr<CancelForward> fwd, asio::cancellation_type recorded) {
  co_await QuietCancellation();
  struct MarkDone {
    CancelForward& f;
    ~MarkDone() { f.done = true; }
  } mark{*fwd};
  // On ex, inside the spawned thread: the emit is recorded in its state before op's first await.
  if (recorded != asio::cancellation_type::none) fwd->sig.emit(recorded);
  co_return co_await std::move(op);
}

// (4) A plain function template, not a capturing lambda: g++ 12 loses by-value captures of
// lambda coroutines, while by-value parameters of a coroutine are copied into its frame.
template <typename F>
Task<std::invoke_result_t<F&>> callOnce(std::shared_ptr<F> f) {
  co_return (*f)();
}
}  // namespace detail

// (1) Awaits op on ex (another io thread, the blocking pool), forwarding the awaiter's
// cancellation to it. Exceptions from op are rethrown to the awaiter.
template <typename Executor, typename T>
Task<T> AwaitOn(Executor ex, Task<T> op) {
  co_await QuietCancellation();
  auto fwd = std::make_shared<detail::CancelForward>();
  auto cs = co_await asio::this_coro::cancellation_state;
  const auto recorded = cs.cancelled();
  auto slot = cs.slot();
  detail::forwardCancellation(slot, fwd, ex);
  auto token = asio::bind_cancellation_slot(fwd->sig.slot(), asio::as_tuple(asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    auto [e] = co_await asio::co_spawn(ex, detail::runForwarded(std::move(op), fwd, recorded), token);
    if (slot.is_connected()) slot.clear();
    if (e) std::rethrow_exception(e);
  } else {
    auto [e, r] = co_await asio::co_spawn(ex, detail::runForwarded(std::move(op), fwd, recorded), token);
    if (slot.is_connected()) slot.clear();
    if (e) std::rethrow_exception(e);
    co_return std::move(r);
  }
}

}  // namespace lunvo
