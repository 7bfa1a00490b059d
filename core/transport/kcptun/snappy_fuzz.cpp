// Feeds arbitrary bytes to the Snappy framing reader as the peer's stream. The first byte picks
// the read size of the stream (bits 0-2, 0: whole reads) and, with bit 3, builds the stream
// instead: the rest is cut into 16-bit length-prefixed writes, framed as the writer frames them
// (the stream identifier with the first), and reading must give back exactly their bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/kcptun/snappy_stream.h"

using namespace lunvo;
using namespace lunvo::transport::kcptun;
using common::base::testing::FuzzConn;

namespace {

Task<void> readAll(CompStream* c, std::vector<std::byte>* out) {
  std::vector<std::byte> buf(3000);
  for (int i = 0; i < 1000000; ++i) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    out->insert(out->end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  const bool build = data[0] & 8;
  std::vector<uint8_t> stream;
  std::vector<std::byte> want;
  if (build) {
    bool first = true;
    for (auto piece : common::base::testing::SplitPieces(rest)) {
      auto b = std::as_bytes(piece);
      auto framed = SnappyFrame(b, first);
      first = false;
      stream.insert(stream.end(), framed.begin(), framed.end());
      want.insert(want.end(), b.begin(), b.end());
    }
  } else {
    stream.assign(rest.begin(), rest.end());
  }
  auto& io = common::base::testing::FuzzIo();
  CompStream c(std::make_unique<FuzzConn>(stream, data[0] & 7, io.get_executor()));
  std::vector<std::byte> got;
  if (!common::base::testing::RunToEnd(readAll(&c, &got))) std::abort();
  if (build && got != want) std::abort();
  // A chunk holds at most 65536 bytes; a stored or compressed one cannot give more than that
  // for every 4 bytes of header and checksum it carries.
  if (got.size() > 65536 * (stream.size() / 8 + 1)) std::abort();
  return 0;
}
