/*
 * Follows one request object through stopped, running, a changed port and stopped again, asking
 * each time which proxy it would use for an address service. Nothing is sent.
 */
#include "home/ip_check_route.h"

#include <QNetworkProxy>
#include <QUrl>

#include <gtest/gtest.h>

#include "bridge/request.h"
#include "testing/controller_fixture.h"

namespace lunvo::app::home {
namespace {

class IpCheckRouteTest : public testing::ControllerFixture {};

TEST_F(IpCheckRouteTest, ThroughTheMixedPortOnlyWhileRunning) {
  // Installed once for the whole test; the later answers can differ only because the function
  // reads the holders on each call.
  request.setLocalProxyPort(localProxyPortFor(*holders));
  const QUrl ipService = defaultIpServices().front().url;
  EXPECT_EQ(request.proxyFor(ipService).type(), QNetworkProxy::NoProxy) << "stopped: direct";

  controller->updateStatus(true);
  QNetworkProxy through = request.proxyFor(ipService);
  EXPECT_NE(through.type(), QNetworkProxy::NoProxy);
  EXPECT_EQ(through.port(), holders->patchTarvoConfigProvider.value().mixedPort);

  // Changes the port while running and without a restart, so a port remembered from the start
  // would show up as the old number.
  holders->patchTarvoConfigProvider.updateState([](TarvoConfig c) -> std::optional<TarvoConfig> {
    c.mixedPort = 17999;
    return c;
  });
  EXPECT_EQ(request.proxyFor(ipService).port(), 17999) << "a changed port is followed";

  controller->updateStatus(false);
  EXPECT_EQ(request.proxyFor(ipService).type(), QNetworkProxy::NoProxy);
}

}  // namespace
}  // namespace lunvo::app::home
