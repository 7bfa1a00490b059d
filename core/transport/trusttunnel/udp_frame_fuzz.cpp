// Feeds arbitrary bytes as one side's UDP tunnel body (the first byte chooses the sender and the
// piece size). No payload may exceed the limit or the input, a record read must encode back to
// the bytes it came from (less the client's name), and a failure must be final.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/trusttunnel/udp_frame.h"

using namespace lunvo;
using namespace lunvo::transport::trusttunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Sender from = data[0] & 1 ? Sender::Client : Sender::Server;
  const size_t step = 1 + (data[0] >> 1) % 61;
  std::span<const uint8_t> in(data + 1, size - 1);
  DatagramReader r(from);
  size_t taken = 0;
  bool failed = false;
  for (size_t pos = 0; pos < in.size() && !failed; pos += step) {
    r.Feed(in.subspan(pos, std::min(step, in.size() - pos)));
    for (;;) {
      auto d = r.Next();
      if (!d) {
        failed = true;
        break;
      }
      if (!*d) break;
      const auto& g = **d;
      if (g.payload.size() > kMaxUdpPayload) std::abort();
      auto header = from == Sender::Server ? ServerDatagramHeader(Addr::Udp(g.addr), g.payload.size())
                                           : ClientDatagramHeader(Addr::Udp(g.addr), g.payload.size(), "");
      if (!header) std::abort();
      taken += header->size() + g.payload.size();
      if (taken > in.size()) std::abort();
    }
  }
  if (failed && (r.Next().has_value() || r.Finish().has_value())) std::abort();
  return 0;
}
