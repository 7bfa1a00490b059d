// Parses the input as a varint at once and from a stream in chunks (the first byte gives the read
// size); both must agree, take no more than the input, and the value must encode again in no more
// bytes than it took.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/quic/varint/varint.h"

using namespace lunvo;
using namespace lunvo::transport::quic;
using common::base::testing::FuzzConn;

namespace {

struct Outcome {
  bool ok = false;
  uint64_t value = 0;
};

Task<void> readOne(FuzzConn* conn, Outcome* out) {
  auto r = co_await ReadVarint(*conn);
  if (r) *out = {true, *r};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] % 9;
  std::span<const uint8_t> in(data + 1, size - 1);
  const auto parsed = ParseVarint(std::as_bytes(in));
  if (parsed) {
    if (parsed->len > in.size() || parsed->value > kMaxVarint) std::abort();
    std::vector<std::byte> again;
    if (!AppendVarint(again, parsed->value) || again.size() > parsed->len) std::abort();
    const auto back = ParseVarint(again);
    if (!back || back->value != parsed->value || back->len != again.size()) std::abort();
  }
  FuzzConn conn(in, step, common::base::testing::FuzzIo().get_executor());
  Outcome out;
  if (!common::base::testing::RunToEnd(readOne(&conn, &out))) std::abort();
  if (out.ok != parsed.has_value()) std::abort();
  if (parsed && (out.value != parsed->value || conn.Consumed() != parsed->len)) std::abort();
  return 0;
}
