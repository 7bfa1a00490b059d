// Feeds arbitrary bytes to the KIP message reader as the peer's stream, then every message's
// payload to the decoder its type names (hellos, a destination address). The first byte gives
// the read size of the stream (0: whole reads). The reader stops at the end of the stream or
// its first error; no payload is longer than its length field allows or than came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/kip.h"

using namespace lunvo;
using namespace lunvo::transport::sudoku;
using common::base::testing::FuzzConn;

namespace {

Task<void> drain(NetConn* c, size_t* total) {
  for (int i = 0; i < 100000; ++i) {
    auto m = co_await ReadKIPMessage(c);
    if (!m) co_return;
    if (m->Payload.size() > 0xffff) std::abort();
    *total += 6 + m->Payload.size();
    switch (m->Type) {
      case KIPTypeClientHello: {
        auto h = DecodeKIPClientHelloPayload(m->Payload);
        if (h && h->HasTableHint != (m->Payload.size() >= kClientHelloWithHintSize)) std::abort();
        if (h && h->EncodePayload().size() != (h->HasTableHint ? kClientHelloWithHintSize : kClientHelloSize)) std::abort();
        break;
      }
      case KIPTypeServerHello: {
        auto h = DecodeKIPServerHelloPayload(m->Payload);
        if (h && h->EncodePayload() != m->Payload) std::abort();
        break;
      }
      case KIPTypeOpenTCP: {
        auto a = DecodeAddress(m->Payload);
        if (a && a->size > m->Payload.size()) std::abort();
        if (a) (void)EncodeAddress(a->hostport);  // any name bytes at all, brackets included
        break;
      }
      default: break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& io = common::base::testing::FuzzIo();
  auto conn = std::make_unique<FuzzConn>(std::span(data + 1, size - 1), data[0], io.get_executor());
  size_t total = 0;
  if (!common::base::testing::RunToEnd(drain(conn.get(), &total))) std::abort();
  if (total > size) std::abort();
  return 0;
}
