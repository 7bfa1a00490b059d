// libFuzzer target: the binary IP range reader (scripts/fuzz.sh). Whatever it accepts must be a
// sorted set whose lookups agree with a linear scan, and whose binary form reads back the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "component/cidr/ip_cidr_set.h"

using namespace lunvo;
using namespace lunvo::component::cidr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  std::span<const uint8_t> in(copy);
  auto set = ReadIpCidrSet(in);
  if (!set) return 0;
  const auto& rr = (*set)->Ranges();
  // Probe each range's bounds and their neighbours against a plain scan.
  for (const auto& r : rr) {
    for (const IpAddr& a : {r.first, r.last, r.first.Prev(), r.last.Next()}) {
      bool linear = false;
      for (const auto& x : rr) linear |= x.first.BitLen() == a.BitLen() && x.first <= a && a <= x.last;
      if (a.IsValid() && (*set)->IsContain(a) != linear) __builtin_trap();
    }
  }
  auto bin = (*set)->MarshalBinary();
  std::span<const uint8_t> again(bin);
  auto back = ReadIpCidrSet(again);
  if (!back || (*back)->Ranges() != rr) __builtin_trap();
  return 0;
}
