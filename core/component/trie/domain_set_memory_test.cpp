// Working memory of the conversion from the LOUDS form, measured in a child process (its own
// file: the child runner's namespace would hide gtest's "testing" in the other tests).
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "component/trie/domain_set.h"
#include "testing/peak_memory.h"

namespace lunvo::component::trie {
namespace {

// A chain of n nodes, node i's one edge ("a") leading to node i + 1; the last ends a key, and
// with everyLeaf so does every node (each node then gets a record of its own).
LoudsParts chainParts(size_t n, bool everyLeaf) {
  LoudsParts p;
  p.labels.assign(n - 1, 'a');
  const size_t bitsUsed = 2 * n - 1;  // "0 1" per node, a lone 1 for the last
  p.labelBitmap.assign((bitsUsed + 63) / 64, 0xAAAAAAAAAAAAAAAAull);
  const size_t last = 2 * n - 2;
  auto& w = p.labelBitmap[last >> 6];
  w &= (uint64_t{1} << (last & 63)) - 1;
  w |= uint64_t{1} << (last & 63);
  p.leaves.assign((n + 63) / 64, everyLeaf ? ~uint64_t{0} : 0);
  p.leaves[(n - 1) >> 6] |= uint64_t{1} << ((n - 1) & 63);
  return p;
}

// A file can hold a few million chained nodes in a few hundred compressed bytes. Converting them
// must cost about the set's own size, not tens of bytes a node of working arrays: 4,000,000
// nodes take about 6 MB of LOUDS arrays and 4 MB (one run) or 12 MB (a record each) of code,
// where 20 bytes a node would be 80 MB more. (The bound leaves room for a sanitizer's
// quarantine, which keeps the temporaries resident.)
TEST(DomainSet, LongChainConvertsInAboutItsOwnSize) {
  constexpr size_t kNodes = 4'000'000;
  for (const bool everyLeaf : {false, true}) {
    auto run = lunvo::testing::RunInChild([&] {
      auto parts = chainParts(kNodes, everyLeaf);
      auto louds = LoudsSet::FromParts(std::move(parts.leaves), std::move(parts.labelBitmap),
                                       std::move(parts.labels));
      if (!louds->Consistent()) return std::string("inconsistent");
      auto set = DomainSet::FromLouds(*louds);
      const std::string whole(kNodes - 1, 'a');
      return fmt::format("{} {} {}", set->Has(whole), set->Has(whole.substr(1)),
                         set->SizeBytes() < 4 * kNodes);
    });
    ASSERT_TRUE(run.finished) << "the conversion crashed or did not end";
    EXPECT_EQ(run.outcome, everyLeaf ? "true true true" : "true false true");
    EXPECT_LT(run.BoundedKb(), 64 * 1024) << "peak " << run.peak_kb << " kB, every leaf "
                                          << everyLeaf;
  }
}

}  // namespace
}  // namespace lunvo::component::trie
