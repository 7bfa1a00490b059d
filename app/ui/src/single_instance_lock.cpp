#include "single_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>

namespace lunvo::app::ui {

SingleInstanceLock::~SingleInstanceLock() {
  if (m_fd >= 0) { ::close(m_fd); }
}

bool SingleInstanceLock::acquire(const QString& path) {
  if (m_fd >= 0) { return true; }
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QByteArray native = QFile::encodeName(path);
  int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) { return false; }
  // Non-blocking: a second start must end at once, not wait for the first to exit.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

}  // namespace lunvo::app::ui
