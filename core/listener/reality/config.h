#pragma once
// The REALITY server settings of an inbound ("reality-config"), as the listener records carry
// them. Build (reality.h, package listener/reality) turns them into a listener wrapper.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace lunvo::constant {
class Tunnel;
}

namespace lunvo::listener::reality {

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

class Builder;

struct Config {
  std::string Dest;
  std::string PrivateKey;  // X25519, unpadded URL-safe Base64
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  // Stored profiles count it in microseconds: the value x 1000 is taken as nanoseconds.
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;

  // Fallback connections reach Dest through tunnel with Proxy as the special proxy.
  [[nodiscard]] Result<std::shared_ptr<const Builder>> Build(std::shared_ptr<constant::Tunnel> tunnel) const;
};

}  // namespace lunvo::listener::reality
