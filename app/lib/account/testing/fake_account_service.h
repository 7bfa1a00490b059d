/*
 * Runs a scripted account server as a child process and lets a test steer and inspect it over
 * HTTP. The constructor learns the port from the script's first output line, and both the client's
 * base address and the control calls are built on it. Canned replies go in before the client makes
 * its request; the request log is read back afterwards. Check running() first, since a failed
 * start leaves the port at 0.
 */
#pragma once
// Starts fake_account_service.py on a loopback port for one test and talks to its control API.
// Every wait is bounded; the process stops with the fixture (its standard input closes).
#include <chrono>
#include <optional>
#include <string>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include "common/json.h"
#include "testing/wait.h"

#ifndef LUNVO_APP_SOURCE_DIR
#error "tests are built with LUNVO_APP_SOURCE_DIR"
#endif

namespace lunvo::app::account::testing {

class FakeAccountService {
public:
  explicit FakeAccountService(QStringList args = {}) {
    m_process.setProgram("python3");
    m_process.setArguments(QStringList{QStringLiteral(LUNVO_APP_SOURCE_DIR "/lib/account/testing/fake_account_service.py")} + args);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(5000)) { return; }
    // Waits for a whole line or for the process to end, so a script that fails at start does not
    // use up the ten seconds.
    lunvo::app::testing::waitFor([&] { return m_process.canReadLine() || m_process.state() != QProcess::Running; },
                                 std::chrono::seconds(10));
    const QByteArray line = m_process.readLine().trimmed();
    // A line "PORT 8123" gives 8123; other output leaves 0.
    if (line.startsWith("PORT ")) { m_port = line.mid(5).toInt(); }
  }
  ~FakeAccountService() {
    m_process.closeWriteChannel();
    // A script that outlives its closed input by three seconds is killed and then waited for.
    if (!m_process.waitForFinished(3000)) {
      m_process.kill();
      m_process.waitForFinished(3000);
    }
  }
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  bool running() const { return m_port > 0; }
  int port() const { return m_port; }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

  // Queues a canned reply: {"method", "path", "status", "body" | "raw", "times", "fault", "hold_ms"}.
  void reply(const Json& spec) { control("/__control/reply", spec); }
  void expire() { control("/__control/expire", Json::object()); }
  void reset() { control("/__control/reset", Json::object()); }
  // Every request seen, oldest first.
  Json log() { return control("/__control/log", std::nullopt).value("requests", Json::array()); }
  // The requests to one path.
  Json requestsTo(const std::string& path) {
    Json out = Json::array();
    for (const Json& r : log()) {
      if (r.value("path", "") == path) { out.push_back(r); }
    }
    return out;
  }

private:
  // With a body the call is a POST, without one a GET. An answer that is not a JSON object, or
  // none within five seconds, becomes an empty object, so a failed log() looks like an empty list
  // of requests rather than an error.
  Json control(const char* path, std::optional<Json> body) {
    QNetworkRequest req(QUrl(base() + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* r = body ? m_manager.post(req, QByteArray::fromStdString(body->dump())) : m_manager.get(req);
    lunvo::app::testing::waitFor([&] { return r->isFinished(); }, std::chrono::seconds(5));
    const QByteArray bytes = r->readAll();
    r->deleteLater();
    auto j = json::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    return j && j->is_object() ? *j : Json::object();
  }

  QProcess m_process;
  QNetworkAccessManager m_manager;
  int m_port = 0;
};

}  // namespace lunvo::app::account::testing
