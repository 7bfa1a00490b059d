#pragma once
// The TUIC address field, the same record in both versions: a type byte, the address bytes and
// the port; version 5 adds the type None (the type byte alone) for every fragment but the first.

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/addr.h"
#include "constant/metadata.h"
#include "transport/tuic/types/reader.h"

namespace lunvo::transport::tuic::types {

inline constexpr uint8_t kAddrDomain = 0x00;
inline constexpr uint8_t kAddrIPv4 = 0x01;
inline constexpr uint8_t kAddrIPv6 = 0x02;
inline constexpr uint8_t kAddrNone = 0xFF;  // version 5 only

struct Address {
  uint8_t Type = kAddrDomain;
  // Domain: the length byte followed by the name; IPv4: 4 bytes; IPv6: 16 bytes; None: empty.
  std::vector<uint8_t> Addr;
  uint16_t Port = 0;

  // Appends the type byte, then (unless version 5's None) the address bytes and the port.
  void WriteTo(Writer& w, bool v5) const;
  // The bytes WriteTo appends.
  size_t WireLen(bool v5) const { return (v5 && Type == kAddrNone) ? 1 : 1 + Addr.size() + 2; }
  // "name:port" ("[name]:port" when it holds a colon), "1.2.3.4:port" or "[v6]:port".
  std::string String() const;
  // The SOCKS form: type 0x03/0x01/0x04 (any other TUIC type gives 0x00), the stored bytes,
  // the port.
  std::vector<uint8_t> SocksAddr() const;
  // The destination as an address object of network, decoded from the SOCKS form by the one
  // codec of that form: IPs as IPs, a name as an address object reads it (an IP literal gives
  // the IP); an unset address for any other type and for a short record.
  lunvo::Addr ToAddr(std::string network) const;
  friend bool operator==(const Address&, const Address&) = default;
};

// Reads an address; v5 selects whether 0xFF is None (nothing follows) or an unknown type
// (only the port follows).
Task<Result<Address>> ReadAddress(Reader& r, bool v5);

// From a destination: the host name when set, else the IP, else an empty domain. A host name
// over 255 bytes cannot be carried in the length byte and fails.
Result<Address> NewAddress(const constant::Metadata& m);
// IPv4 (an IPv4-mapped IPv6 address counts as IPv4) or IPv6 with the port.
Address NewAddressAddrPort(const IpAddr& ip, uint16_t port);
// From a network address: its IP and port when it has a valid IP, else its text as an IP and
// port, else its text as host and port.
Result<Address> NewAddressNetAddr(const lunvo::Addr& a);

}  // namespace lunvo::transport::tuic::types
