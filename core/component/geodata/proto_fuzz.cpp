// Feeds arbitrary bytes to the GeoIP and GeoSite list readers: the whole-file decoders, the
// scanner that finds one entry in a file by its code, and the matchers built from what they
// accept. The two GeoSite matcher forms must answer every name alike.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "component/geodata/loader.h"
#include "component/geodata/proto.h"
#include "component/geodata/router.h"

using namespace lunvo;
using namespace lunvo::component::geodata;

namespace {

void matchSites(const std::vector<Domain>& list) {
  // Regular expressions are compiled: keep the lists short so one input stays quick.
  if (list.size() > 64) return;
  auto a = NewSuccinctMatcherGroup(list);
  auto b = NewMphMatcherGroup(list);
  if (!a || !b) return;
  std::vector<std::string> names = {"example.com", "a.example.com", "com", "", "localhost"};
  for (const auto& d : list) {
    names.push_back(d.value);
    names.push_back("x." + d.value);
  }
  for (const auto& n : names)
    if ((*a)->MatchDomain(n) != (*b)->MatchDomain(n)) std::abort();
}

void matchIps(const std::vector<CIDR>& list) {
  auto m = NewGeoIPMatcher(list);
  if (!m) return;
  for (const char* ip : {"1.2.3.4", "10.0.0.1", "::1", "2001:db8::1"}) (void)(*m)->MatchIp(*IpAddr::Parse(ip));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto l = DecodeGeoIPList(in))
    for (const auto& g : *l) matchIps(g.cidr);
  if (auto l = DecodeGeoSiteList(in))
    for (const auto& g : *l) matchSites(g.domain);
  (void)DecodeGeoIP(in);
  (void)DecodeGeoSite(in);
  size_t used = 0;
  if (auto v = ReadVarint(in, &used); v && (used == 0 || used > 10 || used > size)) std::abort();
  static const int fd = ::memfd_create("geodata", 0);
  if (fd >= 0 && ::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == ssize_t(size) && ::lseek(fd, 0, SEEK_SET) == 0) {
    if (auto e = ScanEntry(fd, "cn")) {
      if (e->size() > size) std::abort();
      if (auto ip = DecodeGeoIP(*e)) matchIps(ip->cidr);
      if (auto site = DecodeGeoSite(*e)) matchSites(site->domain);
    }
  }
  return 0;
}
