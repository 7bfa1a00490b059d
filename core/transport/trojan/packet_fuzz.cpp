// Feeds arbitrary bytes to the Trojan UDP frame readers as the server's stream. The first byte
// picks the reader (bit 0: WaitReadFrom, else ReadFrom), the read size of the stream (bits 1-3,
// 0: whole reads) and the ReadFrom buffer (bits 4-7: 259 bytes and up). No datagram may claim
// more bytes than the buffer or a frame holds, and the readers stop at
// the end of the stream or its first error (but the refusal of a name-address frame).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/trojan/trojan.h"

using namespace lunvo;
using namespace lunvo::transport::trojan;
using common::base::testing::FuzzConn;

namespace {

// A frame with a name address is read whole and refused; any other error ends the stream.
bool refused(const Error& e) { return e.message().find("parse addr error") != std::string::npos; }

Task<void> readFrom(PacketConn* pc, size_t bufSize, size_t* total) {
  std::vector<std::byte> buf(bufSize);
  for (int i = 0; i < 10000; ++i) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      if (refused(r.error())) continue;  // the reader stays in step and goes on
      co_return;
    }
    if (r->first > buf.size()) std::abort();
    *total += r->first;
  }
}

Task<void> waitReadFrom(PacketConn* pc, size_t* total) {
  for (int i = 0; i < 10000; ++i) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) {
      if (refused(r.error())) continue;
      co_return;
    }
    if (r->data.Len() > 16384) std::abort();
    *total += r->data.Len();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& io = common::base::testing::FuzzIo();
  const size_t step = (data[0] >> 1) & 7;
  auto conn = std::make_unique<FuzzConn>(std::span(data + 1, size - 1), step, io.get_executor());
  PacketConn pc(std::move(conn));
  size_t total = 0;
  const bool ok = (data[0] & 1) ? common::base::testing::RunToEnd(waitReadFrom(&pc, &total))
                                : common::base::testing::RunToEnd(readFrom(&pc, kMaxAddrLen + (data[0] >> 4) * 700, &total));
  if (!ok) std::abort();
  if (total > size) std::abort();
  return 0;
}
