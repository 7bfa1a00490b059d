// Feeds arbitrary bytes to the capsule reader in pieces whose sizes the first byte chooses.
// A record may never be longer than the limit or than the input, the reader may never hold
// more than it was fed, and a failure must be final. The same bytes, read as a QUIC DATAGRAM
// frame, must encode back to a frame that reads as the same datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "component/h3/capsule.h"
#include "component/h3/datagram.h"

using namespace lunvo::component::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 37;
  std::span<const uint8_t> in(data + 1, size - 1);
  CapsuleReader r;
  size_t taken = 0;
  bool failed = false;
  for (size_t pos = 0; pos < in.size() && !failed; pos += step) {
    auto piece = in.subspan(pos, std::min(step, in.size() - pos));
    r.Feed(piece);
    for (;;) {
      auto c = r.Next();
      if (!c) {
        failed = true;
        break;
      }
      if (!*c) break;
      if ((*c)->value.size() > kMaxCapsuleValue) std::abort();
      taken += (*c)->value.size() + 2;
      if (taken > in.size()) std::abort();
    }
    if (r.Buffered() > in.size()) std::abort();
  }
  if (failed && r.Next().has_value()) std::abort();
  if (failed && r.Finish().has_value()) std::abort();
  if (!failed) (void)r.Finish();

  if (auto d = ParseQuicDatagram(in)) {
    if (d->streamId % 4 != 0 || d->streamId / 4 > kMaxQuarterStreamId) std::abort();
    const auto again = EncodeQuicDatagram(d->streamId, d->data.contextId, d->data.payload);
    auto back = ParseQuicDatagram(again);
    if (!back || back->streamId != d->streamId || back->data.contextId != d->data.contextId ||
        !std::equal(back->data.payload.begin(), back->data.payload.end(), d->data.payload.begin(),
                    d->data.payload.end())) {
      std::abort();
    }
  }
  return 0;
}
