#pragma once
// Certificate compression (RFC 8879) as browsers offer it: brotli (Chrome) and zlib (Safari).

#include <cstdint>
#include <span>

#include "common/base/error.h"
#include "component/tlsclient/wire.h"

namespace lunvo::component::tlsclient {

inline constexpr uint16_t kCertCompressionZlib = 1;
inline constexpr uint16_t kCertCompressionBrotli = 2;

// The certificate message compressed with alg; it must come out at exactly `length` bytes
// (the caller bounds `length` before calling).
[[nodiscard]] Result<Bytes> DecompressCertificate(uint16_t alg, std::span<const uint8_t> data, size_t length);

}  // namespace lunvo::component::tlsclient
