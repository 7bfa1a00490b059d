#pragma once
// Reading an exact number of bytes from a stream, as protocol codecs need.

#include <span>

#include "common/base/netconn.h"

namespace lunvo::common::net {

// Fills all of buf from conn. A stream that ends before the first byte gives errors::EOF_(),
// one that ends inside buf errors::UnexpectedEOF(); other read errors pass unchanged.
Task<Result<void>> ReadFull(NetConn& conn, std::span<std::byte> buf);

// The same, for a buffer filled over several calls: reads from byte `got` on and advances `got`
// as bytes come. A read that timed out or was cancelled moves no byte, so after such a failure
// the next call with the same buffer and count goes on where this one stopped.
Task<Result<void>> ReadFullFrom(NetConn& conn, std::span<std::byte> buf, size_t& got);

}  // namespace lunvo::common::net
