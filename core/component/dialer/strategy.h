#pragma once
// How a resolved address list is dialled: one address at a time, all at once, or the two
// families raced (happy-eyeballs). Exposed for the dialer's tests.

#include <chrono>
#include <functional>
#include <string>

#include "component/dialer/options.h"
#include "component/resolver/resolver.h"

namespace lunvo::component::dialer {

using resolver::IpList;

inline constexpr std::chrono::milliseconds kDualStackTick{300};

using dialFunc = std::function<Task<Result<NetConnPtr>>(Context ctx, std::string network, IpList ips,
                                                        std::string port, option opt)>;

// One address: IP4P conversion, socket dialer, keep-alive, multipath, interface binding,
// routing mark, Fast Open.
Task<Result<NetConnPtr>> dialContext(Context ctx, std::string network, IpAddr destination, std::string port,
                                     option opt);

// The IPv4 and IPv6 lists raced: the preferred family's connection is taken at once, the other
// family's at the next tick after it arrived or when the preferred family has failed.
Task<Result<NetConnPtr>> dualStackDialContext(Context ctx, dialFunc dialFn, std::string network, IpList ips,
                                              std::string port, option opt,
                                              std::chrono::nanoseconds tick = kDualStackTick);
// Every address at once; the first success wins, losers close their connections.
Task<Result<NetConnPtr>> parallelDialContext(Context ctx, std::string network, IpList ips, std::string port,
                                             option opt);
// One address after another, in list order, on the caller's task.
Task<Result<NetConnPtr>> serialDialContext(Context ctx, std::string network, IpList ips, std::string port,
                                           option opt);

}  // namespace lunvo::component::dialer
