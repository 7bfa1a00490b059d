#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "component/cidr/ip_cidr_set.h"
#include "component/trie/domain_set_writer_test_util.h"
#include "rules/provider/strategy.h"
#include "rules/provider/urs_test_util.h"
#include "testing/peak_memory.h"
#include "testing/peers.h"

namespace lunvo::rules::provider {
namespace {

using testutil::PutBE64;
using testutil::Urs;
using testutil::Zstd;
using testutil::ZstdRunOfZeros;

std::vector<uint8_t> domainSetBody(const std::vector<std::string>& patterns) {
  component::trie::DomainTrie<component::trie::Empty> trie;
  for (const auto& p : patterns) EXPECT_TRUE(trie.Insert(p, {}));
  return component::trie::testutil::WriteDomainSetBin(*component::trie::NewDomainSet(trie));
}

std::vector<uint8_t> ipSetBody(const std::vector<std::string>& prefixes) {
  component::cidr::IpCidrSet set;
  for (const auto& p : prefixes) EXPECT_TRUE(set.AddIpCidrForString(p));
  EXPECT_TRUE(set.Merge());
  return set.MarshalBinary();
}

// Two raw IPv6-form addresses as the binary range form writes them (IPv4 mapped).
std::vector<uint8_t> rangeBytes(std::string_view first, std::string_view last) {
  std::vector<uint8_t> out;
  for (auto text : {first, last}) {
    const IpAddr a = IpAddr::Parse(text)->As16();
    auto b = a.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<uint8_t> ipBody(int64_t count, const std::vector<std::vector<uint8_t>>& ranges) {
  std::vector<uint8_t> out{1};
  PutBE64(out, static_cast<uint64_t>(count));
  for (const auto& r : ranges) out.insert(out.end(), r.begin(), r.end());
  return out;
}

struct UrsCase {
  std::string_view name;
  constant::provider::RuleBehavior reader;
  std::vector<uint8_t> raw;       // compressed with the zstd tool unless compress is false
  bool compress = true;
  std::optional<int64_t> count;   // nullopt: the load fails with error
  std::string error;
  std::vector<std::pair<std::string, bool>> probes = {};  // host or address, expected match
  size_t cut = 0;                 // bytes dropped from the end of the raw data before compressing
};

std::vector<UrsCase> cases() {
  using constant::provider::RuleBehavior;
  const auto domains = domainSetBody({"a.example", "+.b.example", "*.c.example"});
  const auto ips = ipSetBody({"10.0.0.0/8", "192.168.1.0/24", "2001:db8::/32"});
  std::vector<uint8_t> hugeWords{1};
  PutBE64(hugeWords, uint64_t(1) << 60);  // leaves count far beyond the data
  hugeWords.insert(hugeWords.end(), 64, 0);
  std::vector<uint8_t> leavesWithin{1};
  PutBE64(leavesWithin, uint64_t(1) << 20);  // 8 MiB of leaves: within the cap, beyond the data
  leavesWithin.insert(leavesWithin.end(), 64, 0);
  std::vector<uint8_t> wrongMagic{'U', 'R', 'S', 2, 0};
  PutBE64(wrongMagic, 1);
  PutBE64(wrongMagic, 0);
  return {
      {"domain_set", RuleBehavior::Domain, Urs(0, 7, {}, domains), true, 7, "",
       {{"a.example", true}, {"x.b.example", true}, {"b.example", true}, {"y.c.example", true}, {"c.example", false},
        {"z.example", false}}},
      {"domain_set_with_extra", RuleBehavior::Domain, Urs(0, 3, std::vector<uint8_t>(70000, 0xAB), domains), true, 3,
       "", {{"a.example", true}}},
      {"ip_set", RuleBehavior::IPCIDR, Urs(1, 3, {'x'}, ips), true, 3, "",
       {{"10.200.0.1", true}, {"192.168.1.7", true}, {"192.168.2.7", false}, {"2001:db8::5", true}, {"::1", false}}},
      {"behavior_mismatch", RuleBehavior::Domain, Urs(1, 3, {}, ips), true, std::nullopt, "invalid behavior"},
      {"ip_reader_on_domain_file", RuleBehavior::IPCIDR, Urs(0, 3, {}, domains), true, std::nullopt, "invalid behavior"},
      {"magic_version_two", RuleBehavior::Domain, wrongMagic, true, std::nullopt, "invalid UrsMagic bytes"},
      {"negative_extra_length", RuleBehavior::Domain, Urs(0, 1, {}, domains, -5), true, std::nullopt,
       "length is invalid"},
      {"extra_longer_than_data", RuleBehavior::Domain, Urs(0, 1, {}, {1, 2, 3}, 1 << 20), true, std::nullopt,
       "length is invalid"},
      {"ends_inside_header", RuleBehavior::Domain, {'U', 'R', 'S', 1, 0, 0, 0}, true, std::nullopt, "length is invalid"},
      {"ends_inside_domain_set", RuleBehavior::Domain, Urs(0, 3, {}, domains), true, std::nullopt, "length is invalid",
       {}, 5},
      {"ends_inside_ip_set", RuleBehavior::IPCIDR, Urs(1, 3, {}, ips), true, std::nullopt, "length is invalid", {}, 40},
      {"ends_after_header", RuleBehavior::IPCIDR, Urs(1, 3, {}, {}), true, std::nullopt, "length is invalid"},
      {"huge_count_small_data", RuleBehavior::Domain, Urs(0, 1, {}, hugeWords), true, std::nullopt,
       "decompressed size exceeds 268435456 bytes"},
      {"count_within_cap_small_data", RuleBehavior::Domain, Urs(0, 1, {}, leavesWithin), true, std::nullopt,
       "length is invalid"},
      {"huge_ip_count", RuleBehavior::IPCIDR, Urs(1, 1, {}, ipBody(int64_t(1) << 58, {rangeBytes("1.0.0.0", "1.0.0.9")})),
       true, std::nullopt, "decompressed size exceeds 268435456 bytes"},
      {"ip_count_within_cap_small_data", RuleBehavior::IPCIDR,
       Urs(1, 1, {}, ipBody(int64_t(1) << 16, {rangeBytes("1.0.0.0", "1.0.0.9")})), true, std::nullopt,
       "length is invalid"},
      {"zero_ip_count", RuleBehavior::IPCIDR, Urs(1, 0, {}, ipBody(0, {})), true, std::nullopt, "length is invalid"},
      {"domain_set_bad_version", RuleBehavior::Domain, Urs(0, 1, {}, {2, 0, 0}), true, std::nullopt,
       "version is invalid"},
      {"reversed_range", RuleBehavior::IPCIDR, Urs(1, 1, {}, ipBody(1, {rangeBytes("10.0.0.9", "10.0.0.1")})), true,
       std::nullopt, "not valid ipcidr range: 10.0.0.9-10.0.0.1"},
      {"unordered_ranges", RuleBehavior::IPCIDR,
       Urs(1, 2, {}, ipBody(2, {rangeBytes("10.0.0.0", "10.0.0.9"), rangeBytes("9.0.0.0", "9.0.0.9")})), true,
       std::nullopt, "ipcidr ranges are not in ascending order: 9.0.0.0"},
      {"ipv6_before_ipv4", RuleBehavior::IPCIDR,
       Urs(1, 2, {}, ipBody(2, {rangeBytes("2001:db8::", "2001:db8::1"), rangeBytes("10.0.0.0", "10.0.0.9")})), true,
       std::nullopt, "ipcidr ranges are not in ascending order: 10.0.0.0"},
      {"not_compressed", RuleBehavior::Domain, Urs(0, 3, {}, domains), false, std::nullopt,
       "zstd: invalid magic number"},
      {"empty_content", RuleBehavior::Domain, {}, false, std::nullopt, "zstd: unexpected EOF"},
  };
}

class UrsTest : public ::testing::TestWithParam<UrsCase> {};

TEST_P(UrsTest, MatchesTable) {
  if (!lunvo::testing::HaveProgram("zstd")) GTEST_SKIP() << "zstd tool unavailable";
  const UrsCase& c = GetParam();
  std::vector<uint8_t> raw = c.raw;
  raw.resize(raw.size() - std::min(c.cut, raw.size()));
  const std::vector<uint8_t> content = c.compress ? Zstd(raw) : raw;
  if (c.compress) {
    ASSERT_FALSE(content.empty());
  }
  auto s = NewStrategy(c.reader, nullptr);
  auto r = RulesParse(content, *s, constant::provider::RuleFormat::UrsRule);
  ASSERT_EQ(r.has_value(), c.count.has_value()) << (r ? "loaded a file that should fail" : r.error().message());
  if (!r) {
    EXPECT_EQ(r.error().message(), c.error);
    return;
  }
  EXPECT_EQ(s->Count(), *c.count);
  for (const auto& [probe, want] : c.probes) {
    constant::Metadata m;
    if (auto ip = IpAddr::Parse(probe)) {
      m.DstIP = *ip;
    } else {
      m.Host = probe;
    }
    EXPECT_EQ(s->Match(m, {}), want) << probe;
  }
}

INSTANTIATE_TEST_SUITE_P(RuleSets, UrsTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A damaged Zstandard stream reports the decompressor's error instead of loading garbage.
TEST(UrsStream, CorruptFrameFails) {
  if (!lunvo::testing::HaveProgram("zstd")) GTEST_SKIP() << "zstd tool unavailable";
  std::vector<uint8_t> raw = Urs(0, 1, std::vector<uint8_t>(4096, 'z'), domainSetBody({"a.example"}));
  auto content = Zstd(raw);
  ASSERT_GT(content.size(), 20u);
  for (size_t i = 8; i < content.size(); ++i) content[i] ^= 0x5A;
  DomainStrategy s;
  auto r = ReadUrs(content, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("zstd: ")) << r.error().message();
}

// Bytes after the set are not looked at: a stream that goes on past its set loads the set.
TEST(UrsStream, DataAfterTheSetIsIgnored) {
  if (!lunvo::testing::HaveProgram("zstd")) GTEST_SKIP() << "zstd tool unavailable";
  auto raw = Urs(0, 1, {}, domainSetBody({"a.example"}));
  raw.insert(raw.end(), 1 << 20, 0xEE);
  auto content = Zstd(raw);
  ASSERT_FALSE(content.empty());
  DomainStrategy s;
  auto r = ReadUrs(content, s);
  ASSERT_TRUE(r) << r.error().message();
  constant::Metadata m;
  m.Host = "a.example";
  EXPECT_TRUE(s.Match(m, {}));
}

// Decompression bombs: a count from the stream claims gigabytes, and the stream really holds
// them as run-length blocks (a few hundred KiB of input). Each load fails with the cap's error
// before it reads or reserves what the count claims, in a child whose peak memory is measured.
struct BombCase {
  std::string_view name;
  constant::provider::RuleBehavior reader;
  std::vector<uint8_t> content;  // compressed
};

std::vector<BombCase> bombs() {
  using constant::provider::RuleBehavior;
  // A domain set's version, then a count for each array: one word of 0 after every count but
  // the last, which the run of zeros follows.
  auto domainBody = [](std::initializer_list<uint64_t> counts) {
    std::vector<uint8_t> b{1};
    size_t i = 0;
    for (uint64_t c : counts) {
      PutBE64(b, c);
      if (++i < counts.size()) b.insert(b.end(), 8, 0);
    }
    return b;
  };
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  std::vector<uint8_t> ipCount{1};
  PutBE64(ipCount, uint64_t(1) << 28);
  // The cap is on the whole stream: 255 MiB of extra data leave 1 MiB, and the leaves that
  // follow (in a second frame) claim 2 MiB.
  auto extraThenLeaves = ZstdRunOfZeros(Urs(0, 1, {}, {}, int64_t(255) << 20), uint64_t(255) << 20);
  const auto leaves = ZstdRunOfZeros(domainBody({uint64_t(1) << 18}), uint64_t(2) << 20);
  extraThenLeaves.insert(extraThenLeaves.end(), leaves.begin(), leaves.end());
  return {
      {"leaves", RuleBehavior::Domain, ZstdRunOfZeros(Urs(0, 1, {}, domainBody({kGiB})), 8 * kGiB)},
      {"labels", RuleBehavior::Domain, ZstdRunOfZeros(Urs(0, 1, {}, domainBody({1, 1, 8 * kGiB})), 8 * kGiB)},
      {"ip_ranges", RuleBehavior::IPCIDR, ZstdRunOfZeros(Urs(1, 1, {}, ipCount), 8 * kGiB)},
      {"extra", RuleBehavior::Domain, ZstdRunOfZeros(Urs(0, 1, {}, {}, int64_t(8 * kGiB)), 8 * kGiB)},
      {"extra_then_leaves", RuleBehavior::Domain, extraThenLeaves},
  };
}

class UrsBomb : public ::testing::TestWithParam<BombCase> {};

TEST_P(UrsBomb, FailsWithTheCapAndBoundedMemory) {
  const BombCase& c = GetParam();
  ASSERT_LT(c.content.size(), 300u << 10);
  auto run = lunvo::testing::RunInChild([&] {
    auto s = NewStrategy(c.reader, nullptr);
    auto r = RulesParse(c.content, *s, constant::provider::RuleFormat::UrsRule);
    return r ? std::string("loaded") : r.error().message();
  });
  ASSERT_TRUE(run.finished) << "the load crashed or did not end";
  EXPECT_EQ(run.outcome, "decompressed size exceeds 268435456 bytes");
  EXPECT_LT(run.BoundedKb(), 256 * 1024) << "peak " << run.peak_kb << " kB";
}

INSTANTIATE_TEST_SUITE_P(RuleSets, UrsBomb, ::testing::ValuesIn(bombs()),
                         [](const auto& info) { return std::string(info.param.name); });

// The bomb that stays within the cap: a label array of zeros that fills the stream to just
// under 256 MiB. Its arrays form no consistent set, so it loads as a set that matches nothing,
// and the decoder keeps none of them: nothing is taken from the budget, and the load's peak is
// a small part of what it decompressed (holding the text and then the arrays took twice it).
TEST(UrsBombWithinCap, LoadsHoldingNothingOfIt) {
  std::vector<uint8_t> body{1};
  PutBE64(body, 1);
  body.insert(body.end(), 8, 0);
  PutBE64(body, 1);
  body.insert(body.end(), 8, 0);
  const uint64_t labels = ZstdStream::kMaxOutput - 4096;
  PutBE64(body, labels);
  const auto content = ZstdRunOfZeros(Urs(0, 1, {}, body), labels);
  ASSERT_LT(content.size(), 16u << 10);
  auto run = lunvo::testing::RunInChild([&] {
    DecodeBudget budget(DecodeBudget::kProcessBytes);
    DomainStrategy s;
    auto r = ReadUrs(content, s, budget);
    if (!r) return r.error().message();
    constant::Metadata m;
    m.Host = "a.example";
    return fmt::format("count {} match {} budget peak {}", s.Count(), s.Match(m, {}), budget.Peak());
  });
  ASSERT_TRUE(run.finished) << "the load crashed or did not end";
  EXPECT_EQ(run.outcome, "count 1 match false budget peak 0");
  EXPECT_LT(run.BoundedKb(), 64 * 1024) << "peak " << run.peak_kb << " kB";
}

// A small set whose arrays the file pads far past what a lookup can reach: zero leaf and
// bitmap words after the set's own, and junk labels after its last one.
struct PaddedSet {
  std::vector<uint8_t> content;  // compressed
  uint64_t reachable = 0;        // bytes of the arrays a lookup can reach
  uint64_t decompressed = 0;
};

PaddedSet paddedSet(size_t padBytes) {
  component::trie::DomainTrie<component::trie::Empty> trie;
  for (const char* p : {"a.example", "+.b.example", "*.c.example", "long-name.d.example"}) {
    EXPECT_TRUE(trie.Insert(p, {}));
  }
  auto parts = component::trie::NewDomainSet(trie)->ExportLouds();
  PaddedSet out;
  out.reachable = parts.leaves.size() * 8 + parts.labelBitmap.size() * 8 + parts.labels.size();
  parts.leaves.resize(parts.leaves.size() + padBytes / 8, 0);
  parts.labelBitmap.resize(parts.labelBitmap.size() + padBytes / 8, 0);
  parts.labels.append(padBytes, 'q');
  const auto raw = Urs(0, 4, {}, component::trie::testutil::WriteDomainSetBin(parts.leaves, parts.labelBitmap, parts.labels));
  out.decompressed = raw.size();
  out.content = Zstd(raw);
  return out;
}

bool matches(const RuleStrategy& s, const char* host) {
  constant::Metadata m;
  m.Host = host;
  return s.Match(m, {});
}

// The decoder keeps only what a lookup can reach: the budget it held peaks at that, not at
// the megabytes of padding it decompressed, and gives everything back at the end.
TEST(UrsStream, KeepsOnlyTheReachableArrays) {
  if (!lunvo::testing::HaveProgram("zstd")) GTEST_SKIP() << "zstd tool unavailable";
  const PaddedSet set = paddedSet(1 << 20);
  ASSERT_FALSE(set.content.empty());
  ASSERT_GT(set.decompressed, 3u << 20);
  DecodeBudget budget(DecodeBudget::kProcessBytes);
  DomainStrategy s;
  auto r = ReadUrs(set.content, s, budget);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.Count(), 4);
  for (const auto& [host, want] : std::vector<std::pair<const char*, bool>>{
           {"a.example", true}, {"x.b.example", true}, {"b.example", true}, {"y.c.example", true},
           {"c.example", false}, {"long-name.d.example", true}, {"q.example", false}}) {
    EXPECT_EQ(matches(s, host), want) << host;
  }
  EXPECT_LE(budget.Peak(), set.reachable);
  EXPECT_GT(budget.Peak(), 0u);
  EXPECT_EQ(budget.InUse(), 0u);
}

// Loads side by side share one budget: the bytes held at once never pass it, a load that finds
// it spent fails with the budget's error and holds nothing, everything is given back, and a
// file that fits the budget alone loads when it is alone.
TEST(UrsStream, ConcurrentLoadsShareTheBudget) {
  if (!lunvo::testing::HaveProgram("zstd")) GTEST_SKIP() << "zstd tool unavailable";
  const PaddedSet set = paddedSet(256 << 10);
  ASSERT_FALSE(set.content.empty());
  uint64_t need = 0;
  {
    DecodeBudget probe(DecodeBudget::kProcessBytes);
    DomainStrategy s;
    ASSERT_TRUE(ReadUrs(set.content, s, probe));
    need = probe.Peak();
  }
  ASSERT_GT(need, 0u);
  {
    DecodeBudget exact(need);
    DomainStrategy s;
    EXPECT_TRUE(ReadUrs(set.content, s, exact));
    DecodeBudget tooSmall(need - 1);
    auto r = ReadUrs(set.content, s, tooSmall);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDecodeBudgetExhausted())) << r.error().message();
    EXPECT_EQ(tooSmall.InUse(), 0u);
  }
  DecodeBudget shared(need * 2);
  constexpr int kThreads = 6, kRounds = 30;
  std::latch start(kThreads);
  std::atomic<int> loaded{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        DomainStrategy s;
        auto r = ReadUrs(set.content, s, shared);
        if (r && matches(s, "a.example")) {
          ++loaded;
        } else if (!r && r.error().Is(ErrDecodeBudgetExhausted())) {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(loaded + refused, kThreads * kRounds);
  EXPECT_GT(loaded.load(), 0);
  EXPECT_LE(shared.Peak(), shared.Capacity());
  EXPECT_EQ(shared.InUse(), 0u);
}

// IP ranges are read a chunk of records at a time: a bad range early in a long list stops the
// reader keeping anything more (it still reads to the end, so a stream that ends short reports
// that first, as before).
TEST(UrsStream, BadRangeStopsKeeping) {
  if (!lunvo::testing::HaveProgram("zstd")) GTEST_SKIP() << "zstd tool unavailable";
  std::vector<std::vector<uint8_t>> ranges{rangeBytes("10.0.0.0", "10.0.0.9"), rangeBytes("9.0.0.0", "9.0.0.9")};
  constexpr int64_t kRanges = 1 << 15;  // 1 MiB of records
  for (int64_t i = 2; i < kRanges; ++i) ranges.push_back(rangeBytes("11.0.0.0", "11.0.0.1"));
  const auto raw = Urs(1, kRanges, {}, ipBody(kRanges, ranges));
  for (const auto& [cut, want] : std::vector<std::pair<size_t, std::string>>{
           {0, "ipcidr ranges are not in ascending order: 9.0.0.0"}, {40, "length is invalid"}}) {
    const auto content = Zstd(std::span<const uint8_t>(raw).first(raw.size() - cut));
    ASSERT_FALSE(content.empty());
    DecodeBudget budget(DecodeBudget::kProcessBytes);
    IpCidrStrategy s;
    auto r = ReadUrs(content, s, budget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
    EXPECT_LE(budget.Peak(), 64u << 10);
    EXPECT_EQ(budget.InUse(), 0u);
  }
}

}  // namespace
}  // namespace lunvo::rules::provider
