#pragma once
// Reading an exact number of bytes from a stream, as protocol codecs need.

#include <span>

#include "common/base/netconn.h"

namespace lunvo::common::net {

// Fills all of buf from conn. A stream that ends before the first byte gives errors::EOF_(),
// one that ends inside buf errors::UnexpectedEOF(); other read errors pass unchanged.
Task<Result<void>> ReadFull(NetConn& conn, std::span<std::byte> buf);

}  // namespace lunvo::common::net
