// Feeds arbitrary datagrams to the KCP segment reader and to a KCP endpoint: the reader's
// segments must re-encode to the bytes they came from, and the endpoint must survive any input.
#include <cstdlib>
#include <cstring>

#include "transport/kcptun/kcp.h"

using namespace lunvo::transport::kcptun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::vector<Segment> segs;
  const bool whole = ParseSegments(in, segs);
  std::vector<uint8_t> again;
  for (const auto& s : segs) EncodeSegment(again, s);
  if (again.size() > size) std::abort();
  if (!again.empty() && std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  if (whole && again.size() != size) std::abort();

  const uint32_t conv = segs.empty() ? 1 : segs.front().conv;
  size_t sent = 0;
  Kcp k(conv, [&](std::span<const uint8_t> d) { sent += d.size(); });
  k.SetMtu(1400, 0);
  k.SetStreamMode(size % 2 == 0);
  k.Input(in, 1000, true);
  k.Flush(1100);
  std::vector<uint8_t> buf(1 << 16);
  while (k.Recv(buf) > 0) {
  }
  return 0;
}
