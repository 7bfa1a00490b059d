#pragma once
// The destination address inside Sudoku session messages, datagrams and multiplexed streams:
// a type byte (1 IPv4, 3 domain, 4 IPv6), the address, the port in two big-endian bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/netconn.h"

namespace lunvo::transport::sudoku {

inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrDomain = 3;
inline constexpr uint8_t kAddrIPv6 = 4;

// "host:port" (IPv6 in brackets, a zone dropped) to its encoding; a host longer than 255 bytes
// fails with "domain too long".
Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport);

struct DecodedAddress {
  std::string hostport;  // "host:port", an IPv6 host in brackets
  size_t size = 0;       // bytes the encoding took
};
// One address from the front of b. Data that ends before a field gives errors::EOF_() when
// nothing of the field is there, errors::UnexpectedEOF() when part of it is; an unknown type
// "unknown address type: %d".
Result<DecodedAddress> DecodeAddress(std::span<const uint8_t> b);
// The same, read from a stream with exact reads.
Task<Result<std::string>> ReadAddress(NetConn& conn);

}  // namespace lunvo::transport::sudoku
