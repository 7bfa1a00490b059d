#pragma once
// Pool: a bounded pool of reusable elements. Get hands out an idle element that has not been
// idle longer than the maximum age, else a new one from the factory; Put keeps an element for
// reuse, or evicts it when the pool is full. Elements found too old, and those still idle when
// the pool is destroyed, go to the evict function. Taking and offering never wait; the factory
// and the evict function run in the caller's task with no lock held.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/base/error.h"

namespace lunvo::component::pool {

template <typename T>
struct Settings {
  std::size_t size = 10;                // room for idle elements
  int64_t max_age_ms = 0;               // 0: no limit
  std::function<void(T)> evict;         // absent: dropped
  std::shared_ptr<const Clock> clock;   // absent: the process clock
};

inline auto WithAge(int64_t ms) { return [ms](auto& s) { s.max_age_ms = ms; }; }
inline auto WithSize(int n) { return [n](auto& s) { s.size = n > 0 ? static_cast<std::size_t>(n) : 0; }; }
template <typename F>
auto WithEvict(F f) { return [f = std::move(f)](auto& s) { s.evict = f; }; }
inline auto WithClock(std::shared_ptr<const Clock> c) { return [c = std::move(c)](auto& s) { s.clock = c; }; }

template <typename T>
class Pool {
public:
  using Factory = std::function<Task<Result<T>>(const Context&)>;

  template <typename... Opts>
  explicit Pool(Factory factory, Opts&&... opts) : factory_(std::move(factory)) {
    (opts(s_), ...);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Every element still idle goes to the evict function.
  ~Pool() {
    std::deque<Idle> left;
    {
      std::lock_guard lk(mu_);
      left.swap(idle_);
    }
    for (auto& e : left) evict(std::move(e.elm));
  }

  Task<Result<T>> Get() { return GetContext(Context::Background()); }

  // An idle element young enough, else the factory's result (its error unchanged). The
  // context goes only to the factory.
  Task<Result<T>> GetContext(const Context& ctx) {
    const MonoTime now = clock().Mono();
    for (;;) {
      std::optional<Idle> e = take();
      if (!e) co_return co_await factory_(ctx);
      const auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
      if (s_.max_age_ms != 0 && idleMs > s_.max_age_ms) {
        evict(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
  }

  // Keeps x for reuse, or evicts it when there is no room.
  void Put(T x) {
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < s_.size) {
        idle_.push_back(Idle{std::move(x), clock().Mono()});
        return;
      }
    }
    evict(std::move(x));
  }

private:
  struct Idle {
    T elm;
    MonoTime time;  // when it was put into the pool
  };

  const Clock& clock() const { return s_.clock ? *s_.clock : ProcessClock(); }

  std::optional<Idle> take() {
    std::lock_guard lk(mu_);
    if (idle_.empty()) return std::nullopt;
    Idle e = std::move(idle_.front());
    idle_.pop_front();
    return e;
  }

  void evict(T x) {
    if (s_.evict) s_.evict(std::move(x));
  }

  Settings<T> s_;
  Factory factory_;
  std::mutex mu_;
  std::deque<Idle> idle_;  // guarded by mu_: oldest first
};

// A pool with room for 10 idle elements, then the options in order.
template <typename T, typename... Opts>
std::unique_ptr<Pool<T>> New(typename Pool<T>::Factory factory, Opts&&... opts) {
  return std::make_unique<Pool<T>>(std::move(factory), std::forward<Opts>(opts)...);
}

}  // namespace lunvo::component::pool
