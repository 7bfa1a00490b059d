#pragma once
// RuleType: the kind of a routing rule, printed in dispatcher logs and in the connection list.

#include <cstdint>
#include <string_view>

#include "constant/enum_format.h"

namespace lunvo::constant {

enum class RuleType : int64_t {
  Domain,
  DomainSuffix,
  DomainKeyword,
  DomainRegex,
  DomainWildcard,
  GeoSite,
  GeoIP,
  SrcGeoIP,
  IPASN,
  SrcIPASN,
  IPCIDR,
  SrcIPCIDR,
  IPSuffix,
  SrcIPSuffix,
  SrcPort,
  DstPort,
  InPort,
  DSCP,
  InUser,
  InName,
  InType,
  ProcessName,
  ProcessPath,
  ProcessNameRegex,
  ProcessPathRegex,
  ProcessNameWildcard,
  ProcessPathWildcard,
  RuleSet,
  Network,
  Uid,
  SubRules,
  Match,
  AND,
  OR,
  NOT,
};

// "Domain", "IPCIDR", "NOT" ...; "Unknown" outside the list.
std::string_view String(RuleType t);

}  // namespace lunvo::constant
