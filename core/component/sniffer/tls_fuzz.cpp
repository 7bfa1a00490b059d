// libFuzzer target: the TLS sniffer and the ClientHello parser over arbitrary bytes
// (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "component/sniffer/tls.h"

using namespace lunvo::component::sniffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data),
                            reinterpret_cast<const std::byte*>(data) + size);
  auto r = SniffTLS(in);
  if (!r) {
    // A need-more-data answer always asks for more than was given.
    if (auto need = NeedAtLeastLength(r.error()); need && *need <= size) __builtin_trap();
  }
  (void)ReadClientHello(in);
  return 0;
}
