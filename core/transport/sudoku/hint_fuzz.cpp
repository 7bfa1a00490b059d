// Feeds arbitrary bytes to the two hint decoders as the peer's stream. The first byte picks the
// decoder (bit 0: packed downlink, else grouped uplink), the table (bits 1-2: ASCII, entropy,
// a custom pattern, a mixed pair's downlink) and the read size of the stream (bits 3-7, 0:
// whole reads). No read may give more bytes than asked, every decoded byte comes from at
// least one raw byte, and the reader stops at the end of the stream or its first error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/sudoku/obfs_conn.h"

using namespace lunvo;
using namespace lunvo::transport::sudoku;
using common::base::testing::FuzzConn;

namespace {

const TablePtr& table(int which) {
  static const std::vector<TablePtr> t = {
      *NewTableWithCustom("fuzz", "prefer_ascii", ""),
      *NewTableWithCustom("fuzz", "prefer_entropy", ""),
      *NewTableWithCustom("fuzz", "prefer_entropy", "xpxvvpvv"),
      (*NewTableWithCustom("fuzz", "up_ascii_down_entropy", "vvppxxvv"))->Opposite(),
  };
  return t[static_cast<size_t>(which)];
}

Task<void> drain(NetConn* c, size_t* total) {
  std::vector<std::byte> buf(4096);
  for (int i = 0; i < 100000; ++i) {
    const size_t ask = 1 + static_cast<size_t>(i) % buf.size();
    auto r = co_await c->Read(std::span(buf).first(ask));
    if (!r) co_return;
    if (*r > ask || *r == 0) std::abort();
    *total += *r;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& io = common::base::testing::FuzzIo();
  const size_t step = data[0] >> 3;
  auto conn = std::make_unique<FuzzConn>(std::span(data + 1, size - 1), step, io.get_executor());
  const TablePtr& t = table((data[0] >> 1) & 3);
  NetConnPtr c;
  if (data[0] & 1) {
    c = NewPackedConn(std::move(conn), t, 0, 0);
  } else {
    c = NewConn(std::move(conn), t, 0, 0, true);
  }
  size_t total = 0;
  if (!common::base::testing::RunToEnd(drain(c.get(), &total))) std::abort();
  if (total > size) std::abort();
  return 0;
}
