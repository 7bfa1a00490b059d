#pragma once
// The helper service as the core service's way to start the core: only when the helper runs,
// with the installed core (the helper refuses any other).
#include "bridge/tarvo_service.h"
#include "helper/helper_client.h"
#include "helper/helper_install.h"

namespace lunvo::app {

class HelperCoreStarter final : public CoreHelper {
public:
  HelperCoreStarter(HelperInstaller& installer, HelperClient& client) : m_installer(installer), m_client(client) {}
  void startCore(const QString& target, std::function<void(bool)> done) override {
    m_installer.checkIsAdmin([this, target, done = std::move(done)](bool running) mutable {
      if (!running) {
        done(false);
        return;
      }
      m_client.startCoreByHelper(m_installer.installedCorePath(), target, std::move(done));
    });
  }
  // Whoever started the core, the helper is asked to stop its own; the answer does not matter.
  void stopCore() override {
    m_client.stopCoreByHelper([](bool) {});
  }

private:
  HelperInstaller& m_installer;
  HelperClient& m_client;
};

}  // namespace lunvo::app
