#pragma once
// Random padding of random length, which keeps the sizes of the authentication exchange and of
// the TCP request and response from telling them apart; receivers ignore it.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace lunvo::transport::hysteria2 {

struct PaddingRange {
  size_t min;  // inclusive
  size_t max;  // exclusive; above min
};

inline constexpr PaddingRange kAuthRequestPadding{256, 2048};
inline constexpr PaddingRange kAuthResponsePadding{256, 2048};
inline constexpr PaddingRange kTcpRequestPadding{64, 512};
inline constexpr PaddingRange kTcpResponsePadding{128, 1024};

// Random bytes, for the stream messages.
std::vector<std::byte> RandomPaddingBytes(PaddingRange range);
// Random letters and digits, for a header value.
std::string RandomPaddingText(PaddingRange range);

}  // namespace lunvo::transport::hysteria2
