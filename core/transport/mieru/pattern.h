#pragma once
// The traffic pattern of the mieru profiles: standard base64 with padding of a protocol-buffer
// message (field numbers in brackets; every field optional):
//   TrafficPattern { seed int32 [1]; unlock_all bool [2]; tcp_fragment TCPFragment [3];
//                    nonce NoncePattern [4] }
//   TCPFragment    { enable bool [1]; max_sleep_ms int32 [2] }
//   NoncePattern   { type enum [1] (0 default, 1 printable, 2 printable subset, 3 custom);
//                    apply_to_all_udp_packet bool [2]; min_len int32 [3]; max_len int32 [4];
//                    custom_hex_strings string [5], repeated }
// Unknown fields are skipped as the protocol-buffer rules allow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::transport::mieru {

struct TCPFragment {
  bool enable = false;
  int32_t max_sleep_ms = 0;
  bool operator==(const TCPFragment&) const = default;
};
struct NoncePattern {
  int32_t type = 0;
  bool apply_to_all_udp_packet = false;
  int32_t min_len = 0;
  int32_t max_len = 0;
  std::vector<std::string> custom_hex_strings;
  bool operator==(const NoncePattern&) const = default;
};
struct TrafficPattern {
  std::optional<int32_t> seed;
  bool unlock_all = false;
  std::optional<TCPFragment> tcp_fragment;
  std::optional<NoncePattern> nonce;
  bool operator==(const TrafficPattern&) const = default;
};

inline constexpr int32_t kMaxFragmentSleepMs = 100;
inline constexpr int32_t kMaxNoncePatternLen = 12;

// The base64 errors ("illegal base64 data at input byte %d", "illegal base64 data: length is
// not a multiple of 4") or "invalid protobuf message: %s".
Result<TrafficPattern> DecodeTrafficPattern(std::string_view encoded);
// The pattern's own checks: "TCP fragment max sleep %d is out of range [0, 100]", "invalid
// nonce type %d", "nonce min length %d is out of range [0, 12]", "nonce max length %d is out
// of range [0, 12]", "nonce min length %d is larger than max length %d", "custom nonce %q is
// not valid hex", "custom nonce %q is longer than 12 bytes", "custom nonce type needs at least
// one custom hex string".
Result<void> ValidateTrafficPattern(const TrafficPattern& p);
// The message in its wire form (fields in number order), for tests and tools.
std::string EncodeTrafficPattern(const TrafficPattern& p);

}  // namespace lunvo::transport::mieru
