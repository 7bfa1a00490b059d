#include "hub/hub.h"

#include "hub/executor.h"

namespace lunvo::hub {

ControllerOptions FullControllerOptions(const config::Config& cfg) {
  const auto& c = cfg.Controller;
  ControllerOptions o;
  o.Addr = c.ExternalController;
  o.TLSAddr = c.ExternalControllerTLS;
  o.UnixAddr = c.ExternalControllerUnix;
  o.PipeAddr = c.ExternalControllerPipe;
  o.Secret = c.Secret;
  o.Certificate = cfg.TLS.Certificate;
  o.PrivateKey = cfg.TLS.PrivateKey;
  o.ClientAuthType = cfg.TLS.ClientAuthType;
  o.ClientAuthCert = cfg.TLS.ClientAuthCert;
  o.EchKey = cfg.TLS.EchKey;
  o.DohServer = c.ExternalDohServer;
  o.IsDebug = cfg.General.LogLevel == log::LogLevel::Debug;
  o.AllowOrigins = c.Cors.AllowOrigins;
  o.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  return o;
}

void ApplyConfig(Engine& engine, const config::Config& cfg) {
  if (!cfg.Controller.ExternalUI.empty()) engine.SetExternalUI(cfg.Controller.ExternalUI);
  engine.ReCreateController(FullControllerOptions(cfg));
  executor::ApplyConfig(engine, cfg);
}

}  // namespace lunvo::hub
