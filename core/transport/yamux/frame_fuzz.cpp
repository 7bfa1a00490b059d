// Feeds arbitrary bytes to the yamux frame decoder, split in two at a point the input chooses,
// and checks that every frame it gives re-encodes to exactly the bytes it consumed and that no
// data frame is longer than the window.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "transport/yamux/frame.h"

using namespace lunvo::transport::yamux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto all = std::as_bytes(std::span(data + 1, size - 1));
  const size_t cut = std::min(size_t(data[0]) % size, all.size());
  FrameDecoder d;
  std::vector<Frame> frames;
  if (d.Feed(all.first(cut), frames)) (void)d.Feed(all.subspan(cut), frames);
  size_t off = 0;
  for (const auto& f : frames) {
    if (f.H.Type == kData && f.Data.size() > kInitialWindow) std::abort();
    if (f.H.Type != kData && !f.Data.empty()) std::abort();
    auto enc = EncodeFrame(f.H, f.Data);
    if (off + enc.size() > all.size() || std::memcmp(enc.data(), all.data() + off, enc.size()) != 0) std::abort();
    off += enc.size();
  }
  return 0;
}
