#pragma once
// Spins the Qt event loop until a condition holds or a real-time bound passes.
#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace lunvo::app::testing {

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > bound.count()) { return false; }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace lunvo::app::testing
