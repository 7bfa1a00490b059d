/*
 * Implements one-shot timers twice: over QTimer objects on the event loop, and over a map whose
 * clock moves only in advance(). In both, an entry leaves the map before its function runs, so
 * that function may start or cancel timers freely, and cancelling its own id does nothing.
 */
#include "common/timers.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

namespace lunvo::app {
namespace {

class QtTimers final : public Timers {
public:
  DateTime now() const override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }

  Id start(std::chrono::milliseconds delay, std::function<void()> fn) override {
    Id id = m_next++;
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    m_timers.emplace(id, timer);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, fn = std::move(fn)]() {
      auto it = m_timers.find(id);
      if (it == m_timers.end()) { return; }
      // Deletion must wait: this lambda, with the fn about to run, belongs to the timer's own
      // connection.
      it->second->deleteLater();
      m_timers.erase(it);
      fn();
    });
    timer->start(delay);
    return id;
  }

  void cancel(Id id) override {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) { return; }
    it->second->stop();
    it->second->deleteLater();
    m_timers.erase(it);
  }

private:
  Id m_next = 1;
  std::map<Id, QTimer*> m_timers;
};

}  // namespace

Timers& systemTimers() {
  static QtTimers timers;
  return timers;
}

Timers::Id FakeTimers::start(std::chrono::milliseconds delay, std::function<void()> fn) {
  Id id = m_next++;
  m_timers.emplace(id, Entry{m_now + delay, std::move(fn)});
  return id;
}

void FakeTimers::cancel(Id id) { m_timers.erase(id); }

void FakeTimers::advance(std::chrono::milliseconds by) {
  DateTime end = m_now + by;
  for (;;) {
    auto best = m_timers.end();
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
      // The strict comparison keeps the lowest id among equal due times, since the map iterates in
      // id order.
      if (it->second.due <= end && (best == m_timers.end() || it->second.due < best->second.due)) {
        best = it;
      }
    }
    if (best == m_timers.end()) { break; }
    // A negative delay gives a due time in the past; the clock must not run backwards for it.
    m_now = std::max(m_now, best->second.due);
    auto fn = std::move(best->second.fn);
    m_timers.erase(best);
    fn();
  }
  m_now = end;
}

}  // namespace lunvo::app
