#include "common/net/read_full.h"

namespace lunvo::common::net {

Task<Result<void>> ReadFull(NetConn& conn, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn.Read(buf.subspan(got));
    if (!n || *n == 0) {
      bool eof = !n ? n.error().Is(errors::EOF_()) : true;
      if (eof) co_return Fail(got == 0 ? errors::EOF_() : errors::UnexpectedEOF());
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

}  // namespace lunvo::common::net
