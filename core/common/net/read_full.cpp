#include "common/net/read_full.h"

namespace lunvo::common::net {

namespace {

// What a read that moved nothing means while filling a buffer: the stream's end is EOF_ before
// the buffer's first byte and UnexpectedEOF inside it; other errors pass unchanged.
Error fillError(const Result<size_t>& n, size_t got) {
  const bool eof = !n ? n.error().Is(errors::EOF_()) : true;
  if (eof) return got == 0 ? errors::EOF_() : errors::UnexpectedEOF();
  return n.error();
}

}  // namespace

Task<Result<void>> ReadFull(NetConn& conn, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn.Read(buf.subspan(got));
    if (!n || *n == 0) co_return Fail(fillError(n, got));
    got += *n;
  }
  co_return Result<void>{};
}

Task<Result<void>> ReadFullFrom(NetConn& conn, std::span<std::byte> buf, size_t& got) {
  while (got < buf.size()) {
    auto n = co_await conn.Read(buf.subspan(got));
    if (!n || *n == 0) co_return Fail(fillError(n, got));
    got += *n;
  }
  co_return Result<void>{};
}

}  // namespace lunvo::common::net
