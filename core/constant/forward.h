#pragma once
// Forward declarations of the helper types the engine interfaces only pass through, so their
// headers need not be pulled into every user of constant.

#include <cstdint>

namespace lunvo::common::net {
class BufferedConn;  // common/net/buffered_conn.h
}  // namespace lunvo::common::net
