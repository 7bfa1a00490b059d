#pragma once
// The gost relay protocol (version 1), client side, as pure functions over bytes.
//
// Request: version 1, command (1 connect, 129 = connect with the UDP flag), the features'
// total length (2 bytes), then each feature as type (1 byte), payload length (2 bytes), payload:
// user (type 1: name length, name, password length, password) when either is set, address
// (type 2: address type 1/3/4 as in SOCKS, address, port) unless the server forwards on its
// own, network (type 4: 0 TCP, 1 UDP) always. All integers are big-endian.
// Response: version 1, status (0 ok), the features' total length (2 bytes), features.
// UDP datagrams on the connection, both ways: a 2-byte length, then the payload.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::transport::gost {

inline constexpr uint8_t kRelayVersion = 1;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kFlagUDP = 0x80;
inline constexpr uint8_t kFeatureUser = 1;
inline constexpr uint8_t kFeatureAddr = 2;
inline constexpr uint8_t kFeatureNetwork = 4;

struct RelayRequest {
  bool udp = false;
  std::string username;
  std::string password;
  std::optional<std::string> target;  // "host:port"; absent in forward mode
};

// The address feature's payload for "host:port". Errors: "invalid relay target address %q: %w",
// "invalid relay target port in %q", "relay target host too long".
Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view target);

// The whole request. Errors: "gost relay username or password too long", "gost relay feature
// payload too large", "gost relay feature list too large", and those of EncodeRelayAddr.
Result<std::vector<uint8_t>> EncodeRelayRequest(const RelayRequest& request);

// The text of a response status: "ok", "bad request", ..., "unknown" past the table.
std::string_view RelayStatusText(uint8_t status);

struct RelayResponseHead {
  uint8_t status = 0;
  uint16_t features_length = 0;
};
// Checks the 4-byte response head: a version other than 1 fails with "gost relay bad version:
// %d", a status other than 0 with "gost relay connect failed with status 0x%02x (%s)".
Result<RelayResponseHead> ParseRelayResponseHead(std::span<const uint8_t, 4> head);

}  // namespace lunvo::transport::gost
