#pragma once
// The CONNECT-IP capsules that carry addresses and routes: ADDRESS_ASSIGN and ADDRESS_REQUEST
// (entries of request id, IP version, address and prefix length) and ROUTE_ADVERTISEMENT
// (ranges of IP version, first and last address and IP protocol).
#include <cstdint>
#include <span>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"

namespace lunvo::transport::masque {

inline constexpr uint64_t kCapsuleAddressAssign = 0x01;
inline constexpr uint64_t kCapsuleAddressRequest = 0x02;
inline constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;

struct AddressEntry {
  uint64_t requestId = 0;  // 0 in an assignment nobody asked for
  Prefix prefix;           // an all-zero address in a request: any address of that family
  friend bool operator==(const AddressEntry&, const AddressEntry&) = default;
};

struct AddressRange {
  IpAddr start;
  IpAddr end;  // inclusive, same family as start
  uint8_t ipProtocol = 0;  // 0: every protocol
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// A capsule that breaks its format; the error that reports it carries H3_DATAGRAM_ERROR, the
// code the request stream is aborted with.
Error ErrMalformedCapsule();

// Whole capsules, type and length included. Entries must hold valid prefixes and ranges of one
// family each (the values a parser accepts).
std::vector<uint8_t> EncodeAddressAssign(std::span<const AddressEntry> entries);
std::vector<uint8_t> EncodeAddressRequest(std::span<const AddressEntry> entries);
std::vector<uint8_t> EncodeRouteAdvertisement(std::span<const AddressRange> ranges);

// Capsule values. Every entry needs version 4 or 6, a prefix length within the family and no
// bit set below it. A request needs at least one entry, each with its own non-zero id. Ranges
// need start <= end and the order: version, then protocol, then disjoint ascending ranges.
Result<std::vector<AddressEntry>> ParseAddressAssign(std::span<const uint8_t> value);
Result<std::vector<AddressEntry>> ParseAddressRequest(std::span<const uint8_t> value);
Result<std::vector<AddressRange>> ParseRouteAdvertisement(std::span<const uint8_t> value);

}  // namespace lunvo::transport::masque
