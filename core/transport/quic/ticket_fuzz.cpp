// libFuzzer target: the NewSessionTicket reader over arbitrary server bytes (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/quic/ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the end is caught.
  std::vector<uint8_t> in(data, data + size);
  auto r = lunvo::transport::quic::TicketMaxEarlyData(in);
  // A ticket is at least lifetime, age_add, the nonce's length, a one-byte ticket and the
  // extensions' length.
  if (r && size < 4 + 4 + 1 + 3 + 2) __builtin_trap();
  return 0;
}
