#pragma once
// The application's own services as the controller's: the desktop's system-proxy switch and
// the helper service's authorisation of the core.
#include "controller/controller_services.h"
#include "helper/helper_install.h"
#include "platform/system_proxy.h"

namespace lunvo::app {

class PlatformProxyChannel final : public SystemProxyChannel {
public:
  explicit PlatformProxyChannel(ProxyPlatform& platform) : m_platform(platform) {}
  void stopProxy(std::function<void(bool)> done) override { m_platform.stopProxy(std::move(done)); }

private:
  ProxyPlatform& m_platform;
};

class HelperCoreAuthorizer final : public CoreAuthorizer {
public:
  explicit HelperCoreAuthorizer(HelperInstaller& installer) : m_installer(installer) {}
  void authorizeCore(std::function<void(AuthorizeCode)> done) override { m_installer.authorizeCore(std::move(done)); }

private:
  HelperInstaller& m_installer;
};

}  // namespace lunvo::app
