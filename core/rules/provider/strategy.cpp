#include "rules/provider/strategy.h"

#include <algorithm>
#include <optional>

#include "log/log.h"
#include "rules/common/payload.h"

namespace lunvo::rules::provider {

namespace pv = constant::provider;

const Error& ErrInvalidFormat() {
  static const Error& e = *new Error(Error::New("invalid format"));
  return e;
}
const Error& ErrInvalidMagic() {
  static const Error& e = *new Error(Error::New("invalid UrsMagic bytes"));
  return e;
}
const Error& ErrInvalidBehavior() {
  static const Error& e = *new Error(Error::New("invalid behavior"));
  return e;
}
const Error& ErrLengthInvalid() { return component::trie::ErrLengthInvalid(); }

Result<void> RuleStrategy::FromBinary(ZstdStream&, int64_t, BudgetLease&) { return Fail(ErrInvalidFormat()); }

namespace {

// The decompressed bytes a set reader asks the stream for at once: all it ever holds that are
// not part of the set it builds.
constexpr size_t kReadChunk = 64 << 10;

uint64_t be64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// The count in front of a counted array. Below 1 fails with belowOne (the set readers' "length
// is invalid"); a count the stream's output cap cannot hold fails with the cap's error, before
// anything of the array is read.
Result<uint64_t> readCount(ZstdStream& in, uint64_t itemSize, const Error& belowOne) {
  uint8_t raw[8];
  if (auto r = in.ReadFull(raw); !r) return Fail(r.error());
  const auto count = static_cast<int64_t>(be64(raw));
  if (count < 1) return Fail(belowOne);
  if (static_cast<uint64_t>(count) > in.Left() / itemSize) return Fail(ErrDecompressedTooLarge());
  return static_cast<uint64_t>(count);
}

// Reads n big-endian words a chunk at a time, handing each chunk to use.
template <typename F>
Result<void> eachWords(ZstdStream& in, uint64_t n, std::vector<uint8_t>& scratch, F&& use) {
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(n, kReadChunk / 8));
    std::span<uint8_t> buf(scratch.data(), step * 8);
    if (auto r = in.ReadFull(buf); !r) return r;
    for (size_t i = 0; i < step; ++i) use(be64(buf.subspan(i * 8, 8)));
    n -= step;
  }
  return {};
}

// The checks LoudsSet makes of a label bitmap, made word by word as the bitmap streams past:
// the 1 bits (nodes), the last of them, and the first 0 bit that opens a node's edges with an
// edge number below the node's (an edge back up the tree).
struct BitmapScan {
  uint64_t pos = 0, ones = 0, lastOne = 0, edges = 0, nodeEdges = 0;
  std::optional<uint64_t> backEdgeAt;

  void word(uint64_t w) {
    if (w == 0) {  // 64 more edges of the current node
      if (nodeEdges == 0 && edges < ones && !backEdgeAt) backEdgeAt = pos;
      nodeEdges += 64;
      edges += 64;
      pos += 64;
      return;
    }
    for (int i = 0; i < 64; ++i, ++pos) {
      if ((w >> i) & 1) {
        ++ones;
        lastOne = pos;
        nodeEdges = 0;
      } else {
        if (nodeEdges++ == 0 && edges < ones && !backEdgeAt) backEdgeAt = pos;
        ++edges;
      }
    }
  }
};

// What of a domain set's three arrays (leaves, bitmap, labels) a lookup can reach: the leaf
// bits of the nodes, the bitmap up to its last 1 bit, one label per edge before it. Zero when
// the arrays do not form a set LoudsSet would call consistent.
struct LoudsKeep {
  uint64_t leaves = 0, bitmap = 0, labels = 0;  // words, words, bytes
  bool consistent() const { return bitmap > 0; }
  uint64_t bytes() const { return leaves * 8 + bitmap * 8 + labels; }
};

// The first pass: every array read and dropped a chunk at a time, the bitmap scanned. Its
// reads are those of a reader that kept everything, so it ends with the same error.
Result<LoudsKeep> planDomainSet(ZstdStream& in, std::vector<uint8_t>& scratch) {
  uint8_t version;
  if (auto r = in.ReadFull(std::span<uint8_t>(&version, 1)); !r) return Fail(r.error());
  if (version != 1) return Fail(component::trie::ErrVersionInvalid());
  auto leaves = readCount(in, 8, ErrLengthInvalid());
  if (!leaves) return Fail(leaves.error());
  if (auto r = in.Skip(*leaves * 8); !r) return Fail(r.error());
  auto words = readCount(in, 8, ErrLengthInvalid());
  if (!words) return Fail(words.error());
  BitmapScan scan;
  if (auto r = eachWords(in, *words, scratch, [&scan](uint64_t w) { scan.word(w); }); !r) return Fail(r.error());
  auto labels = readCount(in, 1, ErrLengthInvalid());
  if (!labels) return Fail(labels.error());
  if (auto r = in.Skip(*labels); !r) return Fail(r.error());

  LoudsKeep keep;
  if (scan.ones == 0 || *words >= (uint64_t{1} << 26)) return keep;
  const uint64_t zeros = scan.lastOne + 1 - scan.ones;
  if (zeros >= scan.ones || *labels < zeros || *leaves * 64 < scan.ones) return keep;
  if (scan.backEdgeAt && *scan.backEdgeAt < scan.lastOne) return keep;
  keep.leaves = (scan.ones + 63) / 64;
  keep.bitmap = scan.lastOne / 64 + 1;
  keep.labels = zeros;
  return keep;
}

// The second pass, over data the first has checked: the reachable prefix of each array.
Result<component::trie::DomainSetPtr> readDomainSet(ZstdStream& in, const LoudsKeep& keep,
                                                    std::vector<uint8_t>& scratch) {
  uint8_t version;
  if (auto r = in.ReadFull(std::span<uint8_t>(&version, 1)); !r) return Fail(r.error());
  auto words = [&](uint64_t kept, std::vector<uint64_t>& out) -> Result<void> {
    auto n = readCount(in, 8, ErrLengthInvalid());
    if (!n) return Fail(n.error());
    out.reserve(kept);
    if (auto r = eachWords(in, kept, scratch, [&out](uint64_t w) { out.push_back(w); }); !r) return r;
    return in.Skip((*n - kept) * 8);
  };
  std::vector<uint64_t> leaves, bitmap;
  if (auto r = words(keep.leaves, leaves); !r) return Fail(r.error());
  if (auto r = words(keep.bitmap, bitmap); !r) return Fail(r.error());
  auto n = readCount(in, 1, ErrLengthInvalid());
  if (!n) return Fail(n.error());
  std::string labels;
  labels.reserve(keep.labels);
  for (uint64_t left = keep.labels; left > 0;) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(left, kReadChunk));
    if (auto r = in.ReadFull(std::span<uint8_t>(scratch.data(), step)); !r) return Fail(r.error());
    labels.append(reinterpret_cast<const char*>(scratch.data()), step);
    left -= step;
  }
  if (auto r = in.Skip(*n - keep.labels); !r) return Fail(r.error());
  auto louds = component::trie::LoudsSet::FromParts(std::move(leaves), std::move(bitmap), std::move(labels));
  return component::trie::DomainSet::FromLouds(*louds);
}

}  // namespace

// ---- domain ----

void DomainStrategy::Reset() {
  count_ = 0;
  trie_ = std::make_unique<component::trie::DomainTrie<component::trie::Empty>>();
  set_ = nullptr;
}

void DomainStrategy::Insert(const std::string& rule) {
  if (!trie_) trie_ = std::make_unique<component::trie::DomainTrie<component::trie::Empty>>();
  if (rule.find('/') != std::string::npos || !trie_->Insert(rule, {})) {
    log::Warnln("invalid domain:[{}]", rule);
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() {
  if (trie_) set_ = component::trie::NewDomainSet(*trie_);
  trie_.reset();
}

bool DomainStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return set_ && set_->Has(metadata.RuleHost());
}

Result<void> DomainStrategy::FromBinary(ZstdStream& in, int64_t count, BudgetLease& lease) {
  std::vector<uint8_t> scratch(kReadChunk);
  const uint64_t start = in.Produced();
  auto keep = planDomainSet(in, scratch);
  if (!keep) return Fail(keep.error());
  component::trie::DomainSetPtr set;
  if (!keep->consistent()) {
    // What a LoudsSet makes of such arrays: a set that answers false to every query.
    set = component::trie::DomainSet::FromLouds(*component::trie::LoudsSet::FromParts({}, {}, {}));
  } else {
    if (auto r = lease.Take(keep->bytes()); !r) return r;
    const uint64_t end = in.Produced();
    if (auto r = in.Rewind(start); !r) return r;
    auto read = readDomainSet(in, *keep, scratch);
    if (!read) return Fail(read.error());
    if (in.Produced() != end) return Fail(ErrLengthInvalid());
    set = std::move(*read);
  }
  trie_.reset();
  set_ = std::move(set);
  count_ = count;
  return {};
}

// ---- ipcidr ----

void IpCidrStrategy::Reset() {
  count_ = 0;
  set_ = std::make_shared<component::cidr::IpCidrSet>();
}

void IpCidrStrategy::Insert(const std::string& rule) {
  if (!set_->AddIpCidrForString(rule)) {
    log::Warnln("invalid Ipcidr:[{}]", rule);
    return;
  }
  ++count_;
}

void IpCidrStrategy::FinishInsert() { (void)set_->Merge(); }

bool IpCidrStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  if (!set_) return false;
  if (helper.ResolveIP) helper.ResolveIP();
  return set_->MatchIp(metadata.DstIP);
}

Result<void> IpCidrStrategy::FromBinary(ZstdStream& in, int64_t count, BudgetLease& lease) {
  uint8_t version;
  if (auto r = in.ReadFull(std::span<uint8_t>(&version, 1)); !r) return r;
  if (version != 1) return Fail(component::cidr::ErrVersionInvalid());
  auto n = readCount(in, 32, component::cidr::ErrLengthInvalid());
  if (!n) return Fail(n.error());
  std::vector<uint8_t> scratch(kReadChunk);
  component::cidr::IpCidrSetReader reader;
  for (uint64_t left = *n; left > 0;) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(left, kReadChunk / 32));
    left -= step;
    if (auto r = lease.Take(step * 32); !r) return r;
    std::span<uint8_t> buf(scratch.data(), step * 32);
    if (auto r = in.ReadFull(buf); !r) return r;
    if (auto r = reader.Add(buf); !r) {
      // A reader that had every record before it looked at them ended short first: the rest
      // is read (and dropped), so such a stream keeps reporting that.
      if (auto e = in.Skip(left * 32); !e) return e;
      return r;
    }
  }
  set_ = reader.Finish();
  count_ = count;
  return {};
}

// ---- classical ----

void ClassicalStrategy::Insert(const std::string& rule) {
  auto p = common::ParseRulePayload(rule, false);
  Result<constant::RulePtr> r = Fail("no rule factory");
  if (p.keyword == "MATCH" || p.keyword == "RULE-SET" || p.keyword == "SUB-RULE") {
    r = Failf("unsupported rule type on classical rule-set: {}", p.keyword);
  } else if (parse_) {
    r = parse_(p.keyword, p.payload, "", p.params);
  }
  if (!r) {
    log::Warnln("parse classical rule [{}] error: {}", rule, r.error().message());
    return;
  }
  rules_.push_back(std::move(*r));
  ++count_;
}

bool ClassicalStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  for (const auto& rule : rules_) {
    if (rule->Match(metadata, helper).first) return true;
  }
  return false;
}

RuleStrategyPtr NewStrategy(pv::RuleBehavior behavior, const ParseFunc& parse) {
  switch (behavior) {
    case pv::RuleBehavior::Domain: return std::make_shared<DomainStrategy>();
    case pv::RuleBehavior::IPCIDR: return std::make_shared<IpCidrStrategy>();
    case pv::RuleBehavior::Classical: return std::make_shared<ClassicalStrategy>(parse);
  }
  return nullptr;
}

void RulesParseInline(const std::vector<std::string>& lines, RuleStrategy& s) {
  s.Reset();
  for (const auto& line : lines) {
    if (!line.empty()) s.Insert(line);
  }
  s.FinishInsert();
}

Result<void> ReadUrs(std::span<const uint8_t> content, RuleStrategy& s, DecodeBudget& budget) {
  if (!s.HasBinaryForm()) return Fail(ErrInvalidFormat());
  auto in = ZstdStream::Open(content);
  if (!in) return Fail(in.error());
  uint8_t head[21];
  if (auto r = (*in)->ReadFull(std::span<uint8_t>(head, 4)); !r) return r;
  if (head[0] != 'U' || head[1] != 'R' || head[2] != 'S' || head[3] != 1) return Fail(ErrInvalidMagic());
  if (auto r = (*in)->ReadFull(std::span<uint8_t>(head + 4, 1)); !r) return r;
  if (head[4] != pv::Byte(s.Behavior())) return Fail(ErrInvalidBehavior());
  if (auto r = (*in)->ReadFull(std::span<uint8_t>(head + 5, 16)); !r) return r;
  const auto count = static_cast<int64_t>(be64(std::span<const uint8_t>(head + 5, 8)));
  const auto extra = static_cast<int64_t>(be64(std::span<const uint8_t>(head + 13, 8)));
  if (extra < 0) return Fail(ErrLengthInvalid());
  // Skip refuses an extra length past the output cap before decompressing any of it.
  if (auto r = (*in)->Skip(static_cast<uint64_t>(extra)); !r) return r;
  BudgetLease lease(budget);
  return s.FromBinary(**in, count, lease);
}

}  // namespace lunvo::rules::provider
