/*
 * Debouncer and Throttler both hold one pending timer id per key; a repeated call replaces the
 * timer in the first and is dropped by the second. A firing timer removes its entry before the
 * task runs, so the task may call in again under the same key. The callbacks capture this, which
 * is why the destructors cancel whatever is still pending.
 */
#include "common/timing.h"

#include "platform/log.h"

namespace lunvo::app {

Debouncer::~Debouncer() {
  for (auto& [tag, id] : m_pending) { m_timers.cancel(id); }
}

void Debouncer::call(const std::string& tag, Task fn, std::chrono::milliseconds duration) {
  // Otherwise the earlier timer would still fire, run the outdated function and erase the id of
  // the newer one.
  cancel(tag);
  m_pending[tag] = m_timers.start(duration, [this, tag, fn = std::move(fn)]() {
    m_pending.erase(tag);
    if (auto err = fn()) { commonPrint().log("防抖任务执行失败[" + tag + "]: " + *err); }
  });
}

void Debouncer::callAsync(const std::string& tag, AsyncTask fn, std::chrono::milliseconds duration) {
  cancel(tag);
  m_pending[tag] = m_timers.start(duration, [this, tag, fn = std::move(fn)]() {
    m_pending.erase(tag);
    // The outcome may arrive after this debouncer has gone (the process-wide one never goes):
    // the log line needs nothing of it.
    fn([tag](std::optional<std::string> err) {
      if (err) { commonPrint().log("防抖任务执行失败[" + tag + "]: " + *err); }
    });
  });
}

void Debouncer::cancel(const std::string& tag) {
  auto it = m_pending.find(tag);
  if (it == m_pending.end()) { return; }
  m_timers.cancel(it->second);
  m_pending.erase(it);
}

Throttler::~Throttler() {
  for (auto& [key, id] : m_pending) { m_timers.cancel(id); }
}

bool Throttler::call(const std::string& key, std::function<void()> fn,
                     std::chrono::milliseconds duration) {
  if (m_pending.contains(key)) { return true; }
  m_pending[key] = m_timers.start(duration, [this, key, fn = std::move(fn)]() {
    m_pending.erase(key);
    fn();
  });
  return false;
}

Debouncer& debouncer() {
  static Debouncer d;
  return d;
}

Throttler& throttler() {
  static Throttler t;
  return t;
}

}  // namespace lunvo::app
