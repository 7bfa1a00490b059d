#pragma once
// An X server of the test's own: Xvfb picks a free display number and reports it on its
// standard output (-displayfd), so parallel tests never collide. Bounded start; killed at the end.
#include <QProcess>
#include <QString>

#include "testing/wait.h"

namespace lunvo::app::desktop::testing {

class Xvfb {
public:
  Xvfb() {
    m_process.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    QByteArray out;
    lunvo::app::testing::waitFor(
        [&] {
          out += m_process.readAllStandardOutput();
          if (out.contains('\n')) { m_display = ":" + QString::fromLatin1(out.trimmed()); }
          return !m_display.isEmpty() || m_process.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(10));
  }
  ~Xvfb() { stop(); }
  void stop() {
    if (m_process.state() == QProcess::NotRunning) { return; }
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
      m_process.kill();
      m_process.waitForFinished(3000);
    }
  }
  // ":<n>", or empty when the server did not start.
  const QString& display() const { return m_display; }

private:
  QProcess m_process;
  QString m_display;
};

}  // namespace lunvo::app::desktop::testing
