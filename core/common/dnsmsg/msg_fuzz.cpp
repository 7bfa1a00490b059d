// libFuzzer target: DNS message parsing over arbitrary bytes (scripts/fuzz.sh). A message that
// parses must pack again, and the packed form must parse to the same message.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/dnsmsg/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the end is caught.
  std::vector<uint8_t> in(data, data + size);
  auto m = lunvo::dns::Unpack(in);
  if (!m) return 0;
  for (bool compress : {false, true}) {
    m->compress = compress;
    auto packed = lunvo::dns::Pack(*m);
    if (!packed) continue;  // e.g. an OPT-borne rcode cannot always be written back
    auto again = lunvo::dns::Unpack(*packed);
    if (!again) __builtin_trap();
    again->compress = compress;
    if (!(*again == *m)) __builtin_trap();
  }
  // Truncation keeps the header and the questions; every record it keeps must fit.
  auto t = *m;
  lunvo::dns::Truncate(t, 512);
  const bool records = !t.answer.empty() || !t.ns.empty() || !t.extra.empty();
  if (records && lunvo::dns::PackedLen(t) > 512) __builtin_trap();
  return 0;
}
