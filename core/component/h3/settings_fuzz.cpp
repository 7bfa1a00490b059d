// Feeds arbitrary bytes to the control-stream reader in pieces whose sizes the first byte
// chooses. Settings, once read, may not carry an identifier twice or a boolean above 1, and a
// failure must be final and carry an HTTP/3 code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "component/h3/error_code.h"
#include "component/h3/settings.h"

using namespace lunvo::component::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 23;
  std::span<const uint8_t> in(data + 1, size - 1);
  ControlStreamReader r;
  bool failed = false;
  for (size_t pos = 0; pos < in.size() && !failed; pos += step) {
    r.Feed(in.subspan(pos, std::min(step, in.size() - pos)));
    for (;;) {
      auto f = r.Next();
      if (!f) {
        if (!H3ErrorCode(f.error())) std::abort();
        failed = true;
        break;
      }
      if (!*f) break;
      if ((*f)->value.size() > kMaxControlFrame) std::abort();
    }
  }
  if (failed && r.Next().has_value()) std::abort();
  if (const auto& peer = r.Peer()) {
    std::set<uint64_t> seen;
    for (const auto& s : peer->Entries()) {
      if (!seen.insert(s.id).second) std::abort();
      if ((s.id == kSettingsH3Datagram || s.id == kSettingsEnableConnectProtocol) && s.value > 1) std::abort();
    }
  }
  return 0;
}
