#include "listener/front/front.h"

namespace lunvo::listener::front {

Result<ConnWrapper> NewTLSWrapper(const config::AuthServer& cfg) {
  if (cfg.Certificate.empty() || cfg.PrivateKey.empty()) return ConnWrapper{};
  return Fail("TLS front is not available yet");
}

}  // namespace lunvo::listener::front
