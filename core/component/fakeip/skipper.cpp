/*
 * Runs a name through the rules or, without any, through the domain matchers, and turns the
 * outcome into one yes or no.
 */
#include "component/fakeip/skipper.h"

#include <string>

#include "constant/metadata.h"

namespace lunvo::component::fakeip {

bool Skipper::ShouldSkipped(std::string_view domain) const {
  if (!Rules.empty()) {
    constant::Metadata metadata;
    metadata.Host = std::string(domain);
    // No resolving and no process lookup: the filter decides on the name alone.
    const constant::RuleMatchHelper helper;
    for (const auto& rule : Rules) {
      auto [matched, target] = rule->Match(metadata, helper);
      if (matched) return target == "real-ip";
    }
    return false;
  }
  bool matched = false;
  for (const auto& matcher : Host) {
    // A null matcher counts as no match.
    if (matcher && matcher->MatchDomain(domain)) {
      matched = true;
      break;
    }
  }
  // With no matchers at all, whitelist mode skips each name and the other modes skip none.
  return Mode == constant::FilterMode::WhiteList ? !matched : matched;
}

}  // namespace lunvo::component::fakeip
