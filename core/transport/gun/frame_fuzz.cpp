// Feeds arbitrary bytes to the gRPC tunnel's message reader as the body the peer sends. The
// first byte picks the read size of the body (bits 1-3, 0: whole reads) and, with bit 0, builds
// the body instead: the rest is cut into 16-bit length-prefixed payloads, each framed as the
// writer frames it, and reading must give back exactly those payloads' bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/gun/gun_conn.h"

using namespace lunvo;
using namespace lunvo::transport::gun;
using common::base::testing::FuzzConn;

namespace {

Task<Result<NetConnPtr>> body(std::vector<uint8_t> bytes, size_t step, asio::any_io_executor ex) {
  co_return NetConnPtr(std::make_unique<FuzzConn>(bytes, step, ex));
}

Task<void> readAll(Conn* conn, std::vector<std::byte>* out) {
  std::vector<std::byte> buf(777);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    out->insert(out->end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    // A zero-length read is allowed only for a zero-length message, which cannot be most reads.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool build = data[0] & 1;
  const size_t step = (data[0] >> 1) & 7;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> stream;
  std::vector<std::byte> want;
  if (build) {
    for (auto piece : common::base::testing::SplitPieces(rest)) {
      std::array<std::byte, kFrontHeadroom> h{};
      const size_t hn = EncodeHeader(h, piece.size());
      for (size_t i = 0; i < hn; ++i) stream.push_back(uint8_t(h[i]));
      stream.insert(stream.end(), piece.begin(), piece.end());
      for (uint8_t b : piece) want.push_back(std::byte(b));
    }
  } else {
    stream.assign(rest.begin(), rest.end());
  }
  auto& io = common::base::testing::FuzzIo();
  auto ex = io.get_executor();
  std::vector<std::byte> got;
  {
    Conn conn([stream, step, ex](common::httputils::NetAddr&) { return body(stream, step, ex); },
              std::make_unique<common::base::testing::FuzzConn>(std::span<const uint8_t>(), 0, ex), ex);
    if (!common::base::testing::RunToEnd(readAll(&conn, &got))) std::abort();
    (void)conn.Close();
    common::base::testing::RunToEnd([]() -> Task<void> { co_return; }());
  }
  if (build && got != want) std::abort();
  if (got.size() > stream.size()) std::abort();
  return 0;
}
