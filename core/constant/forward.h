#pragma once
// Forward declarations of the shared helper types the engine interfaces mention. The interfaces
// only pass these through, so their headers need not be pulled into every user of constant.

#include <cstdint>

namespace lunvo::common::callback {
template <typename T>
class Callback;  // common/callback/callback.h
}  // namespace lunvo::common::callback

namespace lunvo::common::net {
class BufferedConn;  // common/net/bufio.h
}  // namespace lunvo::common::net
