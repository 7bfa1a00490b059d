/*
 * Tests which requests take the local proxy, using two real HTTP servers in a Python child
 * process. One plays the IP service and the other the proxy, and the answer's "ip" field tells how
 * the request arrived. The fixture reads both ports from the child's output and points a Request
 * at them. The running flag then switches the proxy on and off between checks.
 */
#include "bridge/request.h"

#include <QProcess>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "testing/wait.h"

namespace lunvo::app {
namespace {

using testing::waitFor;

// An IP-check service on 127.0.0.2 and an HTTP proxy on 127.0.0.1; each answers which of the
// two it is, the proxy with the absolute address it was asked for.
constexpr const char* kServers = R"(
import http.server, json, threading
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        via = 'proxy' if self.path.startswith('http://') else 'direct'
        body = json.dumps({'ip': via, 'countryCode': self.path}).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
service = http.server.ThreadingHTTPServer(('127.0.0.2', 0), H)
proxy = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
for s in (service, proxy): threading.Thread(target=s.serve_forever, daemon=True).start()
print(service.server_address[1], proxy.server_address[1], flush=True)
threading.Event().wait()
)";

// Puts the server's "direct" or "proxy" marker into ip and the requested path into countryCode, so
// the tests can read both from an ordinary IpInfo.
Result<IpInfo> readVia(const Json& j) { return IpInfo{j.at("ip").get<std::string>(), j.at("countryCode").get<std::string>()}; }

class IpCheckProxyTest : public ::testing::Test {
protected:
  void SetUp() override {
    servers.start("python3", {"-c", kServers});
    // The child prints its ports after both sockets are bound, so a complete line means that
    // connections will be accepted.
    ASSERT_TRUE(waitFor([&] { return servers.canReadLine(); }));
    auto ports = QString::fromUtf8(servers.readLine()).trimmed().split(' ');
    ASSERT_EQ(ports.size(), 2);
    servicePort = ports[0].toInt();
    proxyPort = ports[1].toInt();
    serviceUrl = QUrl(QString("http://127.0.0.2:%1/json").arg(servicePort));
    request.setIpServices({{serviceUrl, readVia}});
    // Reads running at each call, so a test can flip the flag without setting the callback again.
    request.setLocalProxyPort([this] { return running ? std::optional<std::int64_t>(proxyPort) : std::nullopt; });
  }
  void TearDown() override {
    servers.kill();
    servers.waitForFinished(5000);
  }
  // Runs one check to its end. An error and an empty result both come back as none.
  std::optional<IpInfo> check() {
    std::optional<Result<std::optional<IpInfo>>> out;
    request.checkIp(std::make_shared<CancelToken>(), [&](auto r) { out = r; });
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }));
    return out && *out ? **out : std::nullopt;
  }

  QProcess servers;
  int servicePort = 0;
  int proxyPort = 0;
  QUrl serviceUrl;
  bool running = false;
  // Declared last and so destroyed first, while the fields its port callback reads still exist.
  Request request{[] { return std::string("Lunvo/v1"); }};
};

// Goes from stopped to running and back on one Request, which shows that the port is asked for
// anew and not remembered from the previous check.
TEST_F(IpCheckProxyTest, ThroughTheMixedPortOnlyWhileRunning) {
  auto stopped = check();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->ip, "direct");
  running = true;
  auto proxied = check();
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->ip, "proxy");
  // A client sends a proxy the absolute address in the request line, so the path seen there is the
  // whole service URL.
  EXPECT_EQ(proxied->countryCode, serviceUrl.toString().toStdString());
  running = false;
  EXPECT_EQ(check()->ip, "direct");
}

// Checks the rule through proxyFor() first, then with a real download while the proxy is running.
TEST_F(IpCheckProxyTest, OtherRequestsAndLoopbackStayDirect) {
  running = true;
  QUrl profile("https://sub.example.com/profile.yaml");
  EXPECT_EQ(request.proxyFor(profile).type(), QNetworkProxy::NoProxy) << "not an IP-check service";
  EXPECT_EQ(request.proxyFor(QUrl("http://127.0.0.1:53725/ping")).type(), QNetworkProxy::NoProxy);
  QNetworkProxy p = request.proxyFor(serviceUrl);
  EXPECT_EQ(p.type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(p.hostName(), "localhost");
  EXPECT_EQ(p.port(), proxyPort);
  std::optional<Result<HttpResponse>> out;
  // Aims at the proxy server's own port. A direct request carries the path "/sub" and is answered
  // "direct"; one sent through the proxy would carry the full address and be answered "proxy".
  request.getFileResponseForUrl(QUrl(QString("http://127.0.0.1:%1/sub").arg(proxyPort)), [&](auto r) { out = r; });
  ASSERT_TRUE(waitFor([&] { return out.has_value(); }));
  ASSERT_TRUE(*out) << out->error();
  EXPECT_TRUE((*out)->body.contains("\"direct\"")) << "a download from 127.0.0.1 never takes the local proxy";
}

}  // namespace
}  // namespace lunvo::app
