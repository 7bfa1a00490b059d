#pragma once
// Timing helpers on one-shot timers: per-tag debouncing, per-key trailing throttling, a
// completion with a time-out, and a bounded retry. All of it runs on the event loop.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/timers.h"

namespace lunvo::app {

using namespace std::chrono_literals;

class Debouncer {
public:
  // A task reports a failure as its text; it is logged with the tag.
  using Task = std::function<std::optional<std::string>()>;
  explicit Debouncer(Timers& timers = systemTimers()) : m_timers(timers) {}
  ~Debouncer();
  // Only the last call within the quiet time runs, with its own function.
  void call(const std::string& tag, Task fn, std::chrono::milliseconds duration = 600ms);
  void call(DebounceTag tag, Task fn, std::chrono::milliseconds duration = 600ms) {
    call(std::string(enumName(tag)), std::move(fn), duration);
  }
  // An asynchronous task: it is started when the quiet time ends and reports its outcome
  // later through the callback (none: success); a failure is logged with the tag.
  using AsyncTask = std::function<void(std::function<void(std::optional<std::string>)> done)>;
  void callAsync(const std::string& tag, AsyncTask fn, std::chrono::milliseconds duration = 600ms);
  void callAsync(DebounceTag tag, AsyncTask fn, std::chrono::milliseconds duration = 600ms) {
    callAsync(std::string(enumName(tag)), std::move(fn), duration);
  }
  void cancel(const std::string& tag);
  void cancel(DebounceTag tag) { cancel(std::string(enumName(tag))); }

private:
  Timers& m_timers;
  std::map<std::string, Timers::Id> m_pending;
};

class Throttler {
public:
  explicit Throttler(Timers& timers = systemTimers()) : m_timers(timers) {}
  ~Throttler();
  // True when the key's window is open (the call is dropped); otherwise opens a window at
  // whose end fn runs, and returns false.
  bool call(const std::string& key, std::function<void()> fn,
            std::chrono::milliseconds duration = 600ms);

private:
  Timers& m_timers;
  std::map<std::string, Timers::Id> m_pending;
};

Debouncer& debouncer();
Throttler& throttler();

// A one-time result that callers wait for; completing twice is refused.
template <class T>
class Completer {
public:
  Completer() : m_state(std::make_shared<State>()) {}
  bool isCompleted() const { return m_state->value.has_value(); }
  // False when the completer had already completed.
  bool complete(T value) {
    if (m_state->value) { return false; }
    m_state->value = std::move(value);
    auto waiters = std::move(m_state->waiters);
    m_state->waiters.clear();
    for (auto& w : waiters) { w(*m_state->value); }
    return true;
  }
  void then(std::function<void(const T&)> fn) const {
    if (m_state->value) {
      fn(*m_state->value);
    } else {
      m_state->waiters.push_back(std::move(fn));
    }
  }

private:
  struct State {
    std::optional<T> value;
    std::vector<std::function<void(const T&)>> waiters;
  };
  std::shared_ptr<State> m_state;
};

// The completer's result, or onTimeout()'s when it has not completed within the time-out.
template <class T>
void withTimeout(Timers& timers, const Completer<T>& completer, std::chrono::milliseconds timeout,
                 std::function<T()> onTimeout, std::function<void(T)> done) {
  auto finished = std::make_shared<bool>(false);
  auto shared = std::make_shared<std::function<void(T)>>(std::move(done));
  Timers::Id id = timers.start(timeout, [finished, shared, onTimeout = std::move(onTimeout)]() {
    if (*finished) { return; }
    *finished = true;
    (*shared)(onTimeout());
  });
  completer.then([&timers, id, finished, shared](const T& v) {
    if (*finished) { return; }
    *finished = true;
    timers.cancel(id);
    (*shared)(v);
  });
}

// withTimeout plus a last step that always runs at the time-out plus 300 ms, whether or not
// the completer completed earlier (the protocol client drops its pending entry there).
template <class T>
void safeFuture(Timers& timers, const Completer<T>& completer, std::chrono::milliseconds timeout,
                std::function<void()> lastStep, std::function<T()> onTimeout,
                std::function<void(T)> done) {
  timers.start(timeout + 300ms, std::move(lastStep));
  withTimeout<T>(timers, completer, timeout, std::move(onTimeout), std::move(done));
}

// Up to three attempts without pause; the first result that needs no retry wins; the third
// that still asks for one fails with "unknown error".
template <class T>
void retry(std::function<void(std::function<void(Result<T>)>)> task,
           std::function<bool(const T&)> needRetry, std::function<void(Result<T>)> done,
           int attempt = 1) {
  task([task, needRetry, done, attempt](Result<T> r) {
    if (!r) {
      done(std::move(r));
      return;
    }
    if (!needRetry(*r)) {
      done(std::move(r));
      return;
    }
    if (attempt >= 3) {
      done(std::unexpected(std::string("unknown error")));
      return;
    }
    retry<T>(task, needRetry, done, attempt + 1);
  });
}

}  // namespace lunvo::app
