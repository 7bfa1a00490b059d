#pragma once
// The messages of the GeoIP and GeoSite list files (protocol-buffers wire format) and a decoder
// of our own for them. The files are downloaded, so every length is checked against the bytes
// that are really there before anything is read or allocated.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace lunvo::component::geodata {

struct CIDR {
  std::vector<uint8_t> ip;  // 4 or 16 bytes in network order
  uint32_t prefix = 0;
};

struct GeoIP {
  std::string country_code;
  std::vector<CIDR> cidr;
  bool reverse_match = false;
};

enum class DomainType : int32_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };
std::string DomainTypeText(DomainType t);

struct DomainAttribute {
  std::string key;
  bool bool_value = false;
  int64_t int_value = 0;
};

struct Domain {
  DomainType type = DomainType::Plain;
  std::string value;
  std::vector<DomainAttribute> attribute;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

// Every decode failure wraps this error.
const Error& ErrInvalidWireFormat();

Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> b);
Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> b);
Result<std::vector<GeoIP>> DecodeGeoIPList(std::span<const uint8_t> b);
Result<std::vector<GeoSite>> DecodeGeoSiteList(std::span<const uint8_t> b);

// A base-128 varint read from the front of b; the bytes it took in *used. Nothing for a varint
// longer than 10 bytes or cut off by the end of b.
std::optional<uint64_t> ReadVarint(std::span<const uint8_t> b, size_t* used);

}  // namespace lunvo::component::geodata
