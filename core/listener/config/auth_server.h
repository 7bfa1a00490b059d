#pragma once
// The settings a local HTTP, SOCKS or mixed listener is started with.

#include <cstdint>
#include <string>
#include <vector>

#include "listener/auth/auth.h"
#include "listener/reality/config.h"

namespace lunvo::listener::config {

struct AuthServer {
  bool Enable = false;
  std::string Listen;
  auth::AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  reality::Config RealityConfig;
};

}  // namespace lunvo::listener::config

namespace lunvo::listener::config {

// One port forward of the top-level list.
struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
};

}  // namespace lunvo::listener::config
