#pragma once
// Lists of domains or addresses that mix plain entries with "geosite:", "geoip:" and
// "rule-set:" references (any letter case), turned into matchers that carry the adapter name
// of the key they serve.

#include <string>
#include <vector>

#include "common/base/error.h"
#include "component/trie/domain.h"
#include "constant/rule.h"
#include "tunnel/tunnel.h"

namespace lunvo::config {

// Plain entries go into trie (a new one when null), which becomes the last matcher when it
// holds any pattern; geosite and rule-set matchers come first, in entry order.
Result<std::vector<constant::DomainMatcherPtr>> parseDomain(const std::vector<std::string>& entries,
                                                            component::trie::DomainTrie<component::trie::Empty>* trie,
                                                            const std::string& adapterName,
                                                            const tunnel::RuleProviders& ruleProviders);
// Plain entries are CIDR texts gathered into one range set, the last matcher.
Result<std::vector<constant::IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& entries,
                                                        const std::string& adapterName,
                                                        const tunnel::RuleProviders& ruleProviders);
Result<constant::DomainMatcherPtr> parseDomainRuleSet(const std::string& name, const std::string& adapterName,
                                                      const tunnel::RuleProviders& ruleProviders);
Result<constant::IpMatcherPtr> parseIPRuleSet(const std::string& name, const std::string& adapterName,
                                              const tunnel::RuleProviders& ruleProviders);

}  // namespace lunvo::config
