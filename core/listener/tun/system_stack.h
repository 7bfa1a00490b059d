#pragma once
// The "system" network stack: the kernel's own TCP serves the adapter's streams. Each TCP flow
// read from the adapter is translated (addresses and ports rewritten both ways, keyed by the
// flow) so that it arrives at a kernel listener on the adapter's address; the accepted
// connection goes to the handler with the flow's real source and destination. UDP datagrams
// and ICMP echoes are parsed and answered by the engine itself.

#include "listener/tun/device.h"

namespace lunvo::listener::tun {

Result<StackPtr> NewSystemStack(StackOptions options);

}  // namespace lunvo::listener::tun
