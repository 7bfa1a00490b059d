// libFuzzer target: the HTTP sniffer over arbitrary peeked bytes (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "component/sniffer/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the end is caught.
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data),
                            reinterpret_cast<const std::byte*>(data) + size);
  auto r = lunvo::component::sniffer::SniffHTTP(in);
  if (r && r->size() > size) __builtin_trap();  // a host name can only come from the input
  return 0;
}
