#pragma once
// Exact-length reads over a stream, as the framed transports need them.

#include <span>

#include "common/base/netconn.h"

namespace lunvo::common::net {

// Reads until buf is full. A stream that ends before the first byte gives errors::EOF_(); one
// that ends part-way gives errors::UnexpectedEOF(); other errors pass unchanged.
Task<Result<void>> ReadFull(NetConn& conn, std::span<std::byte> buf);

}  // namespace lunvo::common::net
