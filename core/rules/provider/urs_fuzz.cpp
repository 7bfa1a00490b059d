// libFuzzer target: the binary rule-set reader (scripts/fuzz.sh), for both behaviours. The input
// is the compressed file as a provider receives it; whatever it accepts must answer lookups.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rules/provider/strategy.h"

using namespace lunvo;
using namespace lunvo::rules::provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  DomainStrategy domains;
  if (ReadUrs(in, domains)) {
    constant::Metadata m;
    for (const char* host : {"example.com", "a.b.c", "", "x"}) {
      m.Host = host;
      (void)domains.Match(m, {});
    }
  }
  IpCidrStrategy ips;
  if (ReadUrs(in, ips)) {
    constant::Metadata m;
    for (const char* addr : {"10.0.0.1", "::1", "255.255.255.255", "ffff::"}) {
      m.DstIP = *IpAddr::Parse(addr);
      (void)ips.Match(m, {});
    }
  }
  return 0;
}
