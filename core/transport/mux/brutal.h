#pragma once
// Brutal congestion control on a carrier's TCP socket: the kernel's "brutal" congestion module
// with a fixed send rate. Where the kernel has no such module the first socket option fails and
// that error is returned.

#include <cstdint>

#include "common/base/netconn.h"

namespace lunvo::transport::mux {

// The gain of the congestion window over the bandwidth-delay product, in tenths.
inline constexpr uint32_t kBrutalCwndGain = 20;
// The module's own socket option for its parameters.
inline constexpr int kTcpBrutalParams = 23301;

// Finds the TCP socket under conn (through Upstream) and sets TCP_CONGESTION "brutal", then
// the rate. "brutal: the carrier has no TCP socket" when none is below.
Result<void> SetBrutalOptions(NetConn& conn, uint64_t sendBPS);

}  // namespace lunvo::transport::mux
