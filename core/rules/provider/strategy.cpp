#include "rules/provider/strategy.h"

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

Result<void> RuleStrategy::FromBinary(ZstdStream&, int64_t) { return Fail(ErrInvalidFormat()); }

namespace {

uint64_t be64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// Collects one counted array of the binary form: its 8-byte count, then count items of
// itemSize bytes, read as they arrive. false: the count is not positive, so the set reader,
// which checks it again, reports the fault from what was collected. A count the stream's
// output cap cannot hold fails before anything is read or reserved.
Result<bool> collectArray(ZstdStream& in, std::vector<uint8_t>& out, uint64_t itemSize) {
  if (auto r = in.Append(out, 8); !r) return Fail(r.error());
  const auto count = static_cast<int64_t>(be64(std::span<const uint8_t>(out).last(8)));
  if (count < 1) return false;
  if (static_cast<uint64_t>(count) > in.Left() / itemSize) return Fail(ErrDecompressedTooLarge());
  if (auto r = in.Append(out, static_cast<uint64_t>(count) * itemSize); !r) return Fail(r.error());
  return true;
}

// The bytes of a domain set's binary form: version, then leaves (words), bitmap (words) and
// labels (bytes), each behind its count.
Result<std::vector<uint8_t>> collectDomainSet(ZstdStream& in) {
  std::vector<uint8_t> out;
  if (auto r = in.Append(out, 1); !r) return Fail(r.error());
  if (out[0] != 1) return out;
  for (uint64_t itemSize : {8, 8, 1}) {
    auto more = collectArray(in, out, itemSize);
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  return out;
}

// The bytes of an IP range set's binary form: version, count, then 32 bytes per range.
Result<std::vector<uint8_t>> collectIpSet(ZstdStream& in) {
  std::vector<uint8_t> out;
  if (auto r = in.Append(out, 1); !r) return Fail(r.error());
  if (out[0] != 1) return out;
  if (auto more = collectArray(in, out, 32); !more) return Fail(more.error());
  return out;
}

// A set reader's end-of-data errors are the stream's early end.
Error endIsLength(const Error& e) {
  if (e.Is(errors::EOF_()) || e.Is(errors::UnexpectedEOF())) return ErrLengthInvalid();
  return e;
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

Result<void> DomainStrategy::FromBinary(ZstdStream& in, int64_t count) {
  auto bytes = collectDomainSet(in);
  if (!bytes) return Fail(bytes.error());
  std::span<const uint8_t> view(*bytes);
  auto set = component::trie::ReadDomainSetBin(view);
  if (!set) return Fail(endIsLength(set.error()));
  trie_.reset();
  set_ = std::move(*set);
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

Result<void> IpCidrStrategy::FromBinary(ZstdStream& in, int64_t count) {
  auto bytes = collectIpSet(in);
  if (!bytes) return Fail(bytes.error());
  std::span<const uint8_t> view(*bytes);
  auto set = component::cidr::ReadIpCidrSet(view);
  if (!set) return Fail(endIsLength(set.error()));
  set_ = std::move(*set);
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

Result<void> ReadUrs(std::span<const uint8_t> content, RuleStrategy& s) {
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
  return s.FromBinary(**in, count);
}

}  // namespace lunvo::rules::provider
