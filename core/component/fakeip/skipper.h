#pragma once
// Skipper: decides which names the fake-IP step must leave to the real resolver.

#include <string_view>
#include <vector>

#include "constant/dns.h"
#include "constant/rule.h"

namespace lunvo::component::fakeip {

struct Skipper {
  // Matched in order when not empty (the configuration fills them in rule mode only).
  std::vector<constant::RulePtr> Rules;
  std::vector<constant::DomainMatcherPtr> Host;
  constant::FilterMode Mode = constant::FilterMode::BlackList;

  // True when the name must get a real answer. With rules: the first rule that matches a
  // metadata holding only the name decides ("real-ip" target: skipped); none matching: not
  // skipped. Otherwise the Host matchers: in whitelist mode skipped when none matches, in the
  // other modes when one does.
  bool ShouldSkipped(std::string_view domain) const;
};

}  // namespace lunvo::component::fakeip
