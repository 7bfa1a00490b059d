// Feeds arbitrary bytes to the record reader as the peer's stream, under fixed base keys. The
// first byte picks the method (bit 0: AES-128-GCM, else ChaCha20-Poly1305) and the read size
// of the stream (bits 1-7, 0: whole reads). Inputs may hold real records: the seeds are sealed
// under the same keys. No read may give more bytes than asked or than came in, and the reader
// stops at the end of the stream or its first error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/sudoku/record_conn.h"

using namespace lunvo;
using namespace lunvo::transport::sudoku;
using common::base::testing::FuzzConn;

namespace {

Task<void> drain(NetConn* c, size_t* total) {
  std::vector<std::byte> buf(70000);
  for (int i = 0; i < 100000; ++i) {
    const size_t ask = 1 + (static_cast<size_t>(i) * 7919) % buf.size();
    auto r = co_await c->Read(std::span(buf).first(ask));
    if (!r) co_return;
    if (*r > ask) std::abort();
    *total += *r;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& io = common::base::testing::FuzzIo();
  const size_t step = data[0] >> 1;
  auto conn = std::make_unique<FuzzConn>(std::span(data + 1, size - 1), step, io.get_executor());
  const std::vector<uint8_t> send(32, 0x22), recv(32, 0x11);
  auto rc = NewRecordConn(std::move(conn), (data[0] & 1) ? "aes-128-gcm" : "chacha20-poly1305", send, recv);
  if (!rc) std::abort();
  size_t total = 0;
  if (!common::base::testing::RunToEnd(drain(rc->get(), &total))) std::abort();
  if (total > size) std::abort();
  return 0;
}
