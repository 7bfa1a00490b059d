#pragma once
// The core service as the controller's core process.
#include "bridge/tarvo_service.h"
#include "controller/controller_services.h"

namespace lunvo::app {

class ServiceCoreProcess final : public CoreProcess {
public:
  explicit ServiceCoreProcess(TarvoService& service) : m_service(service) {}
  void reStart() override { m_service.reStart(); }
  bool shutdown() override { return m_service.shutdown(); }
  bool destroy() override { return m_service.destroy(); }

private:
  TarvoService& m_service;
};

}  // namespace lunvo::app
