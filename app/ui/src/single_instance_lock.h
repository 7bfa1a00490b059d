#pragma once
// Only one copy of the application runs per user: the first process holds an exclusive lock on
// a file in the data folder for its whole life, and every later one fails to take it at once.
// The kernel drops the lock when the holder ends, however it ends, so a crash never leaves a
// stale lock behind.
#include <QString>

namespace lunvo::app::ui {

class SingleInstanceLock {
public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // True when this process now holds the lock on path: the file is created when missing,
  // opened for writing (emptied) and locked without waiting. Any failure gives false.
  bool acquire(const QString& path);
  bool held() const { return m_fd >= 0; }

private:
  int m_fd = -1;
};

}  // namespace lunvo::app::ui
