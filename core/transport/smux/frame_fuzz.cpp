// Feeds arbitrary bytes to the multiplexer's frame decoder of both versions, split in two at a
// point the input chooses, and checks that every frame it gives re-encodes to exactly the bytes
// it consumed.
#include <cstdlib>
#include <cstring>

#include "transport/smux/smux.h"

using namespace lunvo::transport::smux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = size_t(data[0]) % size;
  auto all = std::as_bytes(std::span(data + 1, size - 1));
  for (int version : {1, 2}) {
    FrameDecoder d(version);
    std::vector<Frame> frames;
    const size_t c = std::min(cut, all.size());
    auto a = d.Feed(all.first(c), frames);
    if (a) (void)d.Feed(all.subspan(c), frames);
    size_t off = 0;
    for (const auto& f : frames) {
      auto enc = EncodeFrame(f.Version, f.Cmd, f.StreamID, f.Data);
      if (f.Version != version || off + enc.size() > all.size() ||
          std::memcmp(enc.data(), all.data() + off, enc.size()) != 0)
        std::abort();
      off += enc.size();
    }
  }
  return 0;
}
