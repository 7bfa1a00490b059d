#pragma once
// The process-wide reader of nameserver lists, installed by the configuration package at start
// so that outbounds with DNS server lists of their own read them with the profile's grammar
// without depending on the configuration package.

#include <functional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "dns/config.h"

namespace lunvo::dns {

using NameServerParser = std::function<Result<std::vector<NameServer>>(const std::vector<std::string>&)>;

void SetNameServerParser(NameServerParser parser);
// The installed parser's result; "nameserver parser is not installed" before one is set.
Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& servers);

}  // namespace lunvo::dns
