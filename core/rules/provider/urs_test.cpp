#include <gtest/gtest.h>

#include <optional>
#include <string>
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

}  // namespace
}  // namespace lunvo::rules::provider
