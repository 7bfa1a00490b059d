// libFuzzer target: the binary domain-set reader and lookups in whatever it accepts
// (scripts/fuzz.sh), checked against the LOUDS walk. A damaged or hostile file must fail cleanly or give a set whose lookups
// stay inside its arrays. The conversion must write exactly the bytes of the plain conversion
// (the test-only reference that keeps per-node working arrays).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "component/trie/domain_set.h"
#include "component/trie/domain_set_reference_test_util.h"

using namespace lunvo::component::trie;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  std::span<const uint8_t> in(copy);
  auto louds = ReadLoudsSetBin(in);
  if (!louds) return 0;
  auto set = DomainSet::FromLouds(**louds);
  const auto code = set->Code();
  const auto want = testutil::ReferenceCode(**louds);
  if (!std::equal(code.begin(), code.end(), want.begin(), want.end())) __builtin_trap();
  // Queries: a few fixed ones and the bytes after the set, cut at every "|".
  std::vector<std::string> queries = {"", "a", "example.com", "a.example.com", "*.b", "+.c"};
  std::string rest(in.begin(), in.end());
  for (size_t start = 0; start <= rest.size();) {
    size_t bar = rest.find('|', start);
    if (bar == std::string::npos) bar = rest.size();
    queries.push_back(rest.substr(start, bar - start));
    start = bar + 1;
  }
  // The depth-first lookup answers as the LOUDS walk it was converted from.
  for (const auto& q : queries) {
    if (set->Has(q) != (*louds)->Has(q)) __builtin_trap();
  }
  return 0;
}
