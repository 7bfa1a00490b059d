#pragma once
// IpCidrSet: a set of IP address ranges. Filled from prefixes, merged once into sorted,
// disjoint, non-adjacent ranges, then asked for membership with a binary search. After Merge
// (or when read from the binary form) it is read-only and may be read by any number of tasks.
//
// Address order puts every IPv4 address before every IPv6 address; an IPv4-mapped IPv6
// address is an IPv6 address here, so 10.0.0.0/8 does not hold ::ffff:10.0.0.1.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"
#include "constant/rule.h"

namespace lunvo::component::cidr {

struct IpRange {
  IpAddr first;
  IpAddr last;
  friend bool operator==(const IpRange&, const IpRange&) = default;
};

class IpCidrSet final : public constant::IpMatcher {
public:
  IpCidrSet() = default;
  explicit IpCidrSet(std::vector<IpRange> ranges) : rr_(std::move(ranges)) {}

  // Parses "address/length" (no zone) and adds it; the parser's error otherwise.
  Result<void> AddIpCidrForString(std::string_view text);
  // Adds the range from the prefix's first address to its last; "not valid ipcidr range: %s"
  // for an invalid prefix.
  Result<void> AddIpCidr(const Prefix& prefix);
  // Sorts and joins the ranges. A range that is not valid (mixed families, first after last)
  // fails the whole merge and leaves the list as it was.
  Result<void> Merge();

  // Membership on a merged set; the address's zone is ignored.
  bool IsContain(const IpAddr& ip) const;
  // False for a set with no ranges, else IsContain.
  bool MatchIp(const IpAddr& ip) const override { return !rr_.empty() && IsContain(ip); }

  const std::vector<IpRange>& Ranges() const { return rr_; }
  // The binary form (version 1, count, ranges as 16-byte IPv6 addresses); the set must be
  // merged and not empty for the reader to take it back.
  std::vector<uint8_t> MarshalBinary() const;

private:
  std::vector<IpRange> rr_;
};

using IpCidrSetPtr = std::shared_ptr<const IpCidrSet>;

// False for an absent set, else set->MatchIp(ip).
bool MatchIp(const IpCidrSet* set, const IpAddr& ip);

// Reads the binary form from the front of in and advances in past it: version byte 1 (else
// "version is invalid"), a signed 64-bit big-endian count (0 or less: "length is invalid"),
// then count ranges of two 16-byte addresses (IPv4-mapped ones read back as IPv4). The count
// never sizes an allocation up front: data that ends before count ranges fails with "length is
// invalid". Ranges must be valid, strictly ascending and disjoint, as a merged set writes
// them; otherwise the read fails rather than giving a set whose lookups answer wrongly.
Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t>& in);

// The ranges of the binary form read as they arrive, a few records at a time, with
// ReadIpCidrSet's checks and error texts: a reader of a stream keeps only the ranges, never
// the records' bytes.
class IpCidrSetReader {
public:
  // Whole 32-byte records (a trailing part of one is ignored).
  [[nodiscard]] Result<void> Add(std::span<const uint8_t> records);
  std::shared_ptr<IpCidrSet> Finish() { return std::make_shared<IpCidrSet>(std::move(ranges_)); }

private:
  friend Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t>& in);
  std::vector<IpRange> ranges_;
};

const Error& ErrVersionInvalid();
const Error& ErrLengthInvalid();

}  // namespace lunvo::component::cidr
