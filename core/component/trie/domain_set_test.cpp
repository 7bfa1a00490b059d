#include "component/trie/domain_set.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "component/trie/domain_set_reference_test_util.h"
#include "component/trie/domain_set_writer_test_util.h"

namespace lunvo::component::trie {
namespace {

DomainTrie<Empty> trieOf(const std::vector<std::string>& patterns) {
  DomainTrie<Empty> t;
  for (const auto& p : patterns) EXPECT_TRUE(t.Insert(p, Empty{})) << p;
  t.Optimize();
  return t;
}

// One table, two structures: every row is asked of the trie and of the set built from it.
struct DiffRow {
  const char* name;
  std::vector<std::string> patterns;
  std::string query;
  bool want;
};

class DomainMatchDiff : public testing::TestWithParam<DiffRow> {};

TEST_P(DomainMatchDiff, TrieAndSetAgree) {
  const auto& r = GetParam();
  auto t = trieOf(r.patterns);
  auto set = NewDomainSet(t);
  ASSERT_TRUE(set);
  EXPECT_EQ(t.Search(r.query) != nullptr, r.want) << "trie, query " << r.query;
  EXPECT_EQ(set->Has(r.query), r.want) << "set, query " << r.query;
  // The same set read back from its binary form answers the same.
  auto bin = testutil::WriteDomainSetBin(*set);
  std::span<const uint8_t> in(bin);
  auto back = ReadDomainSetBin(in);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(in.empty());
  EXPECT_EQ((*back)->Has(r.query), r.want) << "set read back, query " << r.query;
}

const std::vector<std::string> kPlus = {"+.example.com"};
const std::vector<std::string> kStar = {"*.example.com"};
const std::vector<std::string> kDot = {".example.com"};
const std::vector<std::string> kExact = {"example.com"};
const std::vector<std::string> kMid = {"a.*.example.com"};
const std::vector<std::string> kMixed = {"y.x.*.com", "*.example.com"};

INSTANTIATE_TEST_SUITE_P(
    Patterns, DomainMatchDiff,
    testing::Values(
        DiffRow{"plus_bare", kPlus, "example.com", true},
        DiffRow{"plus_one", kPlus, "a.example.com", true},
        DiffRow{"plus_two", kPlus, "a.b.example.com", true},
        DiffRow{"plus_suffix_only", kPlus, "xexample.com", false},
        DiffRow{"plus_shorter", kPlus, "ample.com", false},
        DiffRow{"plus_upper", kPlus, "A.EXAMPLE.COM", true},
        DiffRow{"star_one", kStar, "a.example.com", true},
        DiffRow{"star_bare", kStar, "example.com", false},
        DiffRow{"star_two", kStar, "a.b.example.com", false},
        DiffRow{"dot_bare", kDot, "example.com", false},
        DiffRow{"dot_one", kDot, "a.example.com", true},
        DiffRow{"dot_two", kDot, "a.b.example.com", true},
        DiffRow{"exact", kExact, "example.com", true},
        DiffRow{"exact_sub", kExact, "a.example.com", false},
        DiffRow{"exact_prefix", kExact, "example.co", false},
        DiffRow{"exact_longer_tld", kExact, "example.comm", false},
        DiffRow{"mid_one", kMid, "a.b.example.com", true},
        DiffRow{"mid_none", kMid, "a.example.com", false},
        DiffRow{"mid_two", kMid, "a.b.c.example.com", false},
        DiffRow{"mid_wrong_head", kMid, "x.b.example.com", false},
        // An inner wildcard that leads nowhere must not hide an outer one that matches.
        DiffRow{"outer_wildcard_after_inner", kMixed, "y.x.example.com", true},
        DiffRow{"inner_wildcard", kMixed, "q.example.com", true},
        // The query ends inside a longer key: a wildcard met on the way still takes a label.
        DiffRow{"pending_wildcard_at_query_end", {".*", "+.ba.ba.bb.abc"}, "bb.abc", true},
        DiffRow{"single_label_star", {"*"}, "localhost", true},
        DiffRow{"single_label_star_two", {"*"}, "a.com", false},
        DiffRow{"everything", {"+"}, "a.b.c", true},
        DiffRow{"everything_single", {"+"}, "localhost", true},
        DiffRow{"many_siblings", {"a.com", "b.com", "c.com", "+.d.com", "*.e.com"}, "x.e.com",
                true},
        DiffRow{"many_siblings_miss", {"a.com", "b.com", "c.com", "+.d.com", "*.e.com"}, "f.com",
                false}),
    [](const testing::TestParamInfo<DiffRow>& i) { return std::string(i.param.name); });

TEST(DomainSet, AbsentAndEmptyQueries) {
  EXPECT_EQ(NewDomainSet(DomainTrie<Empty>{}), nullptr);
  auto set = NewDomainSet(trieOf({"example.com"}));
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->Has(""));
  // A query longer than the inline buffer takes the heap path.
  std::string longName(300, 'a');
  EXPECT_FALSE(set->Has(longName + ".example.com"));
  auto plus = NewDomainSet(trieOf({"+.example.com"}));
  EXPECT_TRUE(plus->Has(longName + ".example.com"));
}

// countZeros and selectIthOne against a plain bit walk, over a random set.
TEST(DomainSet, RankAndSelectMatchABitWalk) {
  std::mt19937 rng(7);
  DomainTrie<Empty> t;
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    int len = 3 + static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) name.push_back(static_cast<char>('a' + rng() % 26));
    ASSERT_TRUE(t.Insert(name + (i % 3 ? ".com" : ".net"), Empty{}));
  }
  auto set = LoudsSet::FromParts([&] { return BuildLouds(t).leaves; }(),
                                 [&] { return BuildLouds(t).labelBitmap; }(),
                                 BuildLouds(t).labels);
  ASSERT_TRUE(set->Consistent());
  const auto& bm = set->LabelBitmap();
  size_t ones = 0;
  size_t zeros = 0;
  for (size_t p = 0; p < bm.size() * 64; ++p) {
    ASSERT_EQ(set->countZeros(p), zeros) << p;
    bool bit = (bm[p / 64] >> (p % 64)) & 1;
    if (bit) {
      ASSERT_EQ(set->selectIthOne(ones), p) << ones;
      ++ones;
    } else {
      ++zeros;
    }
  }
  EXPECT_EQ(ones, set->NodeCount());
  EXPECT_EQ(set->Labels().size() + 1, set->NodeCount());
}

std::vector<uint8_t> header(std::initializer_list<int64_t> counts) {
  std::vector<uint8_t> out{1};
  for (auto c : counts) testutil::PutBE64(out, static_cast<uint64_t>(c));
  return out;
}

TEST(ReadDomainSetBin, Errors) {
  struct Row {
    const char* name;
    std::vector<uint8_t> data;
    const Error* want;  // identity of the expected error; null: check text only
    std::string text;
  };
  std::vector<uint8_t> oneWord = header({1});
  testutil::PutBE64(oneWord, 0);
  std::vector<uint8_t> oneWordThenBitmap = oneWord;
  testutil::PutBE64(oneWordThenBitmap, 1);
  testutil::PutBE64(oneWordThenBitmap, 1);
  std::vector<uint8_t> labelsHuge = oneWordThenBitmap;
  testutil::PutBE64(labelsHuge, INT64_MAX);
  labelsHuge.push_back('a');

  const std::vector<Row> rows = {
      {"empty", {}, &errors::EOF_(), "EOF"},
      {"version_2", {2}, &ErrVersionInvalid(), "version is invalid"},
      {"leaves_zero", header({0}), &ErrLengthInvalid(), "length is invalid"},
      {"leaves_negative", header({-1}), &ErrLengthInvalid(), "length is invalid"},
      {"leaves_count_cut", {1, 0, 0, 0}, &errors::UnexpectedEOF(), "unexpected EOF"},
      {"leaves_missing", header({1}), &errors::EOF_(), "EOF"},
      // A hostile count far beyond the data fails before allocating anything.
      {"leaves_huge", [] { auto h = header({INT64_MAX}); h.push_back(0); return h; }(),
       &errors::UnexpectedEOF(), "unexpected EOF"},
      {"leaves_overflowing_bytes", [] { auto h = header({int64_t{1} << 61}); h.resize(h.size() + 9); return h; }(),
       &errors::UnexpectedEOF(), "unexpected EOF"},
      {"bitmap_missing", oneWord, &errors::EOF_(), "EOF"},
      {"labels_huge", labelsHuge, &errors::UnexpectedEOF(), "unexpected EOF"},
  };
  for (const auto& r : rows) {
    std::span<const uint8_t> in(r.data);
    auto got = ReadDomainSetBin(in);
    ASSERT_FALSE(got) << r.name;
    EXPECT_TRUE(got.error().Is(*r.want)) << r.name << ": " << got.error().message();
    EXPECT_EQ(got.error().message(), r.text) << r.name;
  }
}

TEST(ReadDomainSetBin, TruncatedAtEveryLengthFails) {
  auto set = NewDomainSet(trieOf({"+.example.com", "*.a.org", "b.net"}));
  auto bin = testutil::WriteDomainSetBin(*set);
  for (size_t n = 0; n < bin.size(); ++n) {
    std::vector<uint8_t> cut(bin.begin(), bin.begin() + static_cast<ptrdiff_t>(n));
    std::span<const uint8_t> in(cut);
    EXPECT_FALSE(ReadDomainSetBin(in)) << "length " << n;
  }
  std::span<const uint8_t> in(bin);
  ASSERT_TRUE(ReadDomainSetBin(in));
}

// Sets whose parts do not fit together read fine but never walk outside their arrays.
TEST(ReadDomainSetBin, InconsistentSetAnswersFalse) {
  auto good = NewDomainSet(trieOf({"+.example.com", "b.net"}))->ExportLouds();
  struct Row {
    const char* name;
    std::vector<uint64_t> leaves, bitmap;
    std::string labels;
  };
  const std::vector<Row> rows = {
      {"labels_short", good.leaves, good.labelBitmap, good.labels.substr(0, 3)},
      // Node 1 lists an edge to itself (edge 0 leads to node 1): a cycle, not a tree.
      {"edge_back_up", {~0ull}, {0b101}, "a"},
      {"no_one_bits", {~0ull}, {0}, "abc"},
      {"edges_without_nodes", {~0ull}, {0x8000000000000000ull}, std::string(63, 'm')},
  };
  for (const auto& r : rows) {
    auto bin = testutil::WriteDomainSetBin(r.leaves, r.bitmap, r.labels);
    std::span<const uint8_t> in(bin);
    auto set = ReadDomainSetBin(in);
    ASSERT_TRUE(set) << r.name;
    for (const char* q : {"example.com", "a.example.com", "b.net", "", "mmm"}) {
      EXPECT_FALSE((*set)->Has(q)) << r.name << " " << q;
    }
  }
}

}  // namespace
}  // namespace lunvo::component::trie

namespace lunvo::component::trie {
namespace {

// Random pattern sets and queries: the depth-first lookup, the LOUDS walk and the trie agree,
// and the LOUDS arrays rebuilt from the depth-first code are the ones it was made from.
TEST(DomainSet, AgreesWithLoudsAndTrieOnRandomSets) {
  std::mt19937 rng(11);
  const std::vector<std::string> atoms = {"a", "b", "ab", "ba", "abc", "x", "*", "com", "net", "bb"};
  auto name = [&](int maxLabels) {
    std::string s;
    int labels = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxLabels));
    for (int i = 0; i < labels; ++i) {
      if (i) s += '.';
      s += atoms[rng() % atoms.size()];
    }
    return s;
  };
  for (int round = 0; round < 1500; ++round) {
    DomainTrie<Empty> t;
    int patterns = 1 + static_cast<int>(rng() % 12);
    std::string listed;
    for (int p = 0; p < patterns; ++p) {
      std::string pat = name(4);
      switch (rng() % 4) {
        case 0: pat = "+." + pat; break;
        case 1: pat = "." + pat; break;
        default: break;
      }
      (void)t.Insert(pat, Empty{});
      listed += pat + " ";
    }
    t.Optimize();
    auto parts = BuildLouds(t);
    auto louds = LoudsSet::FromParts(parts.leaves, parts.labelBitmap, parts.labels);
    auto set = DomainSet::FromLouds(*louds);
    const auto code = set->Code();
    ASSERT_EQ(std::vector<uint8_t>(code.begin(), code.end()), testutil::ReferenceCode(*louds))
        << "patterns: " << listed;
    auto back = set->ExportLouds();
    ASSERT_EQ(back.leaves, parts.leaves);
    ASSERT_EQ(back.labelBitmap, parts.labelBitmap);
    ASSERT_EQ(back.labels, parts.labels);
    for (int qn = 0; qn < 60; ++qn) {
      std::string q = name(5);
      bool viaTrie = t.Search(q) != nullptr;
      ASSERT_EQ(louds->Has(q), viaTrie) << q << " patterns: " << listed;
      ASSERT_EQ(set->Has(q), viaTrie) << q << " patterns: " << listed;
    }
  }
}

}  // namespace
}  // namespace lunvo::component::trie

namespace lunvo::component::trie {
namespace {

std::vector<uint8_t> codeOf(const DomainSet& set) {
  const auto code = set.Code();
  return {code.begin(), code.end()};
}

// A random tree written as LOUDS arrays directly, as a damaged or hand-made file may hold it:
// labels unsorted and repeated, nodes that end no key and have no edge, runs longer than a
// one-byte length, nodes with more than 127 edges, subtrees large enough for two- and
// three-byte offsets, and arrays padded past the last node.
struct RandomTree {
  LoudsParts parts;
  std::vector<std::string> keys;  // the edges from the root to some nodes, query order
};

RandomTree randomTree(std::mt19937& rng, size_t maxNodes) {
  const std::string alphabet = "ab.*+c";
  const unsigned single = rng() % 100;  // how often a node has exactly one edge, in percent
  const bool sorted = rng() % 2 == 0;
  RandomTree t;
  size_t nbits = 0;
  auto appendBit = [&](bool one) {
    if ((nbits & 63) == 0) t.parts.labelBitmap.push_back(0);
    if (one) t.parts.labelBitmap.back() |= uint64_t{1} << (nbits & 63);
    ++nbits;
  };
  std::vector<std::string> path = {""};  // the edges leading to node i, root first
  for (size_t node = 0; node < path.size(); ++node) {
    size_t edges = 0;
    const unsigned roll = rng() % 1000;
    if (path.size() < maxNodes) {
      if (roll < 3) {
        edges = 130 + rng() % 200;
      } else if (roll % 100 < single) {
        edges = 1;
      } else if (roll % 3 == 0) {
        edges = 2 + rng() % 5;
      }
    }
    std::string labels;
    for (size_t e = 0; e < edges; ++e) labels.push_back(alphabet[rng() % alphabet.size()]);
    if (sorted) std::sort(labels.begin(), labels.end());
    for (char l : labels) {
      t.parts.labels.push_back(l);
      path.push_back(path[node] + l);
      appendBit(false);
    }
    appendBit(true);
    if ((node >> 6) >= t.parts.leaves.size()) t.parts.leaves.push_back(0);
    if (rng() % 3 == 0) t.parts.leaves[node >> 6] |= uint64_t{1} << (node & 63);
  }
  // Padding a lookup never reaches.
  t.parts.leaves.resize(t.parts.leaves.size() + rng() % 2, ~uint64_t{0});
  t.parts.labelBitmap.resize(t.parts.labelBitmap.size() + rng() % 2, 0);
  t.parts.labels.append(rng() % 3, 'z');
  for (size_t k = 0; k < 40; ++k) {
    std::string key = path[rng() % path.size()];
    if (!key.empty() && rng() % 4 == 0) key.back() = 'q';
    if (rng() % 4 == 0) key += "a";
    t.keys.emplace_back(key.rbegin(), key.rend());
  }
  return t;
}

// The conversion writes exactly the bytes of the plain conversion it replaces, on every shape
// of tree, and the set answers as the LOUDS walk.
TEST(DomainSet, ConversionWritesTheReferenceCode) {
  std::mt19937 rng(5);
  size_t wideOffsets = 0, longRuns = 0;
  for (int round = 0; round < 600; ++round) {
    auto t = randomTree(rng, round % 10 == 0 ? 20000 : 300);
    auto louds = LoudsSet::FromParts(t.parts.leaves, t.parts.labelBitmap, t.parts.labels);
    ASSERT_TRUE(louds->Consistent()) << "round " << round;
    auto set = DomainSet::FromLouds(*louds);
    const auto want = testutil::ReferenceCode(*louds);
    ASSERT_EQ(codeOf(*set), want) << "round " << round;
    for (size_t i = 0; i + 1 < want.size(); ++i) {
      if ((want[i] & 3) == 0 && (want[i] >> 2) != 0) ++wideOffsets;
      if ((want[i] & 2) != 0 && (want[i + 1] & 0x80) != 0) ++longRuns;
    }
    for (const auto& q : t.keys) ASSERT_EQ(set->Has(q), louds->Has(q)) << "round " << round << " " << q;
  }
  // The rounds did reach the shapes above (the counts see flag bytes and some label bytes
  // alike, so they only show that such records are there).
  EXPECT_GT(wideOffsets, 0u);
  EXPECT_GT(longRuns, 0u);
}

// Sets the conversion refuses or cannot reach: the same bytes as the plain conversion (the inert
// pad) and no answer.
TEST(DomainSet, InconsistentConversionMatchesReference) {
  const std::vector<LoudsParts> rows = {
      {{~0ull}, {0b101}, "a"},          // an edge back up the tree
      {{~0ull}, {0}, "abc"},            // no node
      {{0}, {0b1}, ""},                 // one node, no key: consistent, answers nothing
      {{0b1}, {0b1}, ""},               // the empty name alone
  };
  for (const auto& r : rows) {
    auto louds = LoudsSet::FromParts(r.leaves, r.labelBitmap, r.labels);
    auto set = DomainSet::FromLouds(*louds);
    EXPECT_EQ(codeOf(*set), testutil::ReferenceCode(*louds));
    EXPECT_EQ(set->Has(""), louds->Has(""));
    EXPECT_FALSE(set->Has("a"));
  }
}

}  // namespace
}  // namespace lunvo::component::trie
