// Feeds arbitrary bytes to the GeoIP and GeoSite list readers: the whole-file decoders, the
// scanner that finds one entry in a file by its code, and the matchers built from what they
// accept. The two GeoSite matcher forms must answer every lower-case name alike.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
  // Lists the two forms read differently by design are left out of the comparison: an empty
  // keyword (every name contains it), upper case, regular expressions, unknown entry types, and
  // any entry that is not a host name (the compact set reads "*" and "+" as wildcards; the
  // hashed form's keyword automaton folds bytes outside its alphabet into "a").
  auto hostChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  };
  for (const auto& d : list) {
    if (d.value.empty()) return;
    // Keywords: the hashed form lower-cases them, the succinct form does not. Expressions: the
    // two compile them apart.
    if (d.type == DomainType::Regex || int32_t(d.type) < 0 || int32_t(d.type) > 3) return;
    if (std::any_of(d.value.begin(), d.value.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c < 0x20 || c > 0x7e; }))
      return;
    const bool hostName = std::all_of(d.value.begin(), d.value.end(), hostChar) && d.value.front() != '.' &&
                          d.value.back() != '.' && d.value.find("..") == std::string::npos;
    if (!hostName) return;
  }
  std::vector<std::string> names = {"example.com", "a.example.com", "com", "", "localhost"};
  for (const auto& d : list) {
    names.push_back(d.value);
    names.push_back("x." + d.value);
  }
  for (const auto& n : names) {
    // The hashed form lower-cases the name before its keywords and expressions see it; the
    // succinct form gives them the name as written: only names already in lower case compare.
    if (std::any_of(n.begin(), n.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
    if ((*a)->MatchDomain(n) != (*b)->MatchDomain(n)) {
      std::fprintf(stderr, "the matchers differ on \"%s\"\n", n.c_str());
      std::abort();
    }
  }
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
