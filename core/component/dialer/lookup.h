#pragma once
// The dialer's view of the resolver front: the lookup functions it resolves host names with,
// the IP4P conversion and the process-wide proxy-server resolver. They are reached through one
// replaceable table so tests can script resolution.

#include <functional>
#include <string>
#include <utility>

#include "component/resolver/resolver.h"

namespace lunvo::component::dialer {

using resolver::IpList;
using resolver::ResolverPtr;

struct LookupFunctions {
  using Lookup = std::function<Task<Result<IpList>>(Context ctx, std::string host, ResolverPtr r)>;
  Lookup LookupIPv4WithResolver;
  Lookup LookupIPv6WithResolver;
  Lookup LookupIPWithResolver;
  std::function<std::pair<IpAddr, std::string>(const IpAddr& ip, std::string port)> LookupIP4P;
  std::function<ResolverPtr()> ProxyServerResolver;
};

// The resolver front's functions.
LookupFunctions DefaultLookupFunctions();
const LookupFunctions& CurrentLookupFunctions();
// Replaces the table (tests); gives the previous one. Not for use while dials run.
LookupFunctions SetLookupFunctions(LookupFunctions fns);

}  // namespace lunvo::component::dialer
