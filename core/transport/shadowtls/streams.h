#pragma once
// The proxy streams a finished ShadowTLS handshake hands over, made without the handshake: for
// the record readers' fuzz target. The engine reaches them only through NewShadowTLS.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/base/netconn.h"

namespace lunvo::transport::shadowtls {

// Version 2: application-data records, the first one written behind proof.
NetConnPtr NewV2Stream(NetConnPtr&& raw, std::array<uint8_t, 8> proof);
// Version 3: tagged application-data records chained from the server random; records tagged
// under the handshake's chain (seeded from the random alone) are passed over first.
Result<NetConnPtr> NewV3Stream(NetConnPtr&& raw, const std::string& password, std::span<const uint8_t, 32> serverRandom);

}  // namespace lunvo::transport::shadowtls
