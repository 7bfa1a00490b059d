#include "common/net/read_full.h"

namespace lunvo::common::net {

Task<Result<void>> ReadFull(NetConn& conn, std::span<std::byte> buf) {
  size_t got = 0;
  int empty = 0;
  while (got < buf.size()) {
    auto n = co_await conn.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(errors::EOF_())) co_return std::unexpected(errors::UnexpectedEOF());
      co_return std::unexpected(n.error());
    }
    if (*n == 0 && ++empty >= 100) co_return std::unexpected(Error::New("read made no progress"));
    if (*n > 0) empty = 0;
    got += *n;
  }
  co_return Result<void>{};
}

}  // namespace lunvo::common::net
