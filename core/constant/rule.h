#pragma once
// Routing rules and the matchers rules and filters are built from. Rules are shared by every
// connection: Match may run on many tasks at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/clock.h"
#include "common/base/netip.h"
#include "constant/metadata.h"
#include "constant/rule_type.h"

namespace lunvo::constant {

// Handed to every match by the dispatcher, for facts that cost a lookup. A rule calls them
// only when its matching needs the fact; each does its lookup at most once per match and
// stores the result in the Metadata being matched, then returns. Rule matching is synchronous,
// so the dispatcher runs it where these lookups may wait (or has done them beforehand).
struct RuleMatchHelper {
  std::function<void()> ResolveIP;    // fills DstIP from Host
  std::function<void()> FindProcess;  // fills Uid, Process and ProcessPath
  // Set by a caller whose callbacks only note the request and ask the same rule again once
  // the fact is in: true after such a request, meaning this evaluation will be repeated and
  // must not be counted (hit and miss counters count the repeat).
  std::function<bool()> Repeat;
};

class Rule {
public:
  virtual ~Rule() = default;
  // The name of the target proxy or group.
  virtual std::string Adapter() const = 0;
  // Matched or not, and the target to use: normally Adapter(); for rules that hold other rules
  // the target of the inner rule that matched. Rules may fill GeoIP and ASN facts in metadata.
  virtual std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The rule's argument as configured.
  virtual std::string Payload() const = 0;
  // The rule providers it reads.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule as the dispatcher keeps it, with hit and miss counters. Every Match of an enabled
// wrapper counts one hit or one miss and records its time, atomically; a disabled wrapper never
// matches and counts nothing.
class RuleWrapper : public Rule {
public:
  virtual WallTime HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual WallTime MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};
using RuleWrapperPtr = std::shared_ptr<RuleWrapper>;

// A rule backed by a database (GEOIP, GEOSITE, the DNS fallback filter).
class RuleGroup : public Rule {
public:
  // The number of entries behind the matcher; 0 when it failed to load or names "lan".
  virtual int64_t GetRecodeSize() const = 0;
};

class DomainMatcher {
public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IpMatcher {
public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const IpAddr& ip) const = 0;
};
using IpMatcherPtr = std::shared_ptr<const IpMatcher>;

}  // namespace lunvo::constant
