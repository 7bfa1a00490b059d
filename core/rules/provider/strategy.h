#pragma once
// The entry stores of rule providers, one per behaviour: domain patterns in a DomainSet, IP
// ranges in a merged IpCidrSet, whole rule lines as rules tried in order. A store is filled
// (Reset, Insert..., FinishInsert, or FromBinary) by one task and then never changed, so any
// number of tasks match against it without a lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "component/cidr/ip_cidr_set.h"
#include "component/trie/domain.h"
#include "component/trie/domain_set.h"
#include "constant/metadata.h"
#include "constant/provider/types.h"
#include "constant/rule.h"
#include "rules/provider/decode_budget.h"
#include "rules/provider/zstd_stream.h"

namespace lunvo::rules::provider {

// The rule factory a classical set hands each line to: keyword, payload, target (empty here)
// and parameters.
using ParseFunc = std::function<Result<constant::RulePtr>(const std::string&, const std::string&,
                                                          const std::string&, const std::vector<std::string>&)>;

class RuleStrategy {
public:
  virtual ~RuleStrategy() = default;
  virtual constant::provider::RuleBehavior Behavior() const = 0;
  // The entries stored (or, for a binary set, the count its header gives).
  virtual int64_t Count() const = 0;
  virtual void Reset() = 0;
  // One entry line; a bad one is logged and skipped.
  virtual void Insert(const std::string& rule) = 0;
  virtual void FinishInsert() = 0;
  virtual bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
  // Whether the set has a binary form that FromBinary reads.
  virtual bool HasBinaryForm() const { return false; }
  // Reads the set's binary form from in as it is decompressed; count becomes the strategy's
  // count. Every piece of decompressed data the reader keeps is taken from lease first.
  [[nodiscard]] virtual Result<void> FromBinary(ZstdStream& in, int64_t count, BudgetLease& lease);
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

class DomainStrategy final : public RuleStrategy {
public:
  DomainStrategy() { Reset(); }
  constant::provider::RuleBehavior Behavior() const override { return constant::provider::RuleBehavior::Domain; }
  int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(const std::string& rule) override;
  void FinishInsert() override;
  // The sniffed host when there is one, else the requested host; the helper is not used.
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  bool HasBinaryForm() const override { return true; }
  // Two passes over the stream: the first keeps nothing and learns, from the label bitmap, the
  // prefix of each array the set can ever reach (and whether it is consistent at all); the
  // second keeps that prefix alone. Bytes past it, and the arrays of an inconsistent set,
  // which answers false to every query, are decompressed and dropped.
  Result<void> FromBinary(ZstdStream& in, int64_t count, BudgetLease& lease) override;
  const component::trie::DomainSetPtr& Set() const { return set_; }

private:
  int64_t count_ = 0;
  std::unique_ptr<component::trie::DomainTrie<component::trie::Empty>> trie_;
  component::trie::DomainSetPtr set_;
};

class IpCidrStrategy final : public RuleStrategy {
public:
  IpCidrStrategy() { Reset(); }
  constant::provider::RuleBehavior Behavior() const override { return constant::provider::RuleBehavior::IPCIDR; }
  int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(const std::string& rule) override;
  void FinishInsert() override;
  // Asks the helper to resolve the destination first when it can, then tests the address.
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  bool HasBinaryForm() const override { return true; }
  // The ranges are read a chunk of records at a time.
  Result<void> FromBinary(ZstdStream& in, int64_t count, BudgetLease& lease) override;
  // The merged ranges (the set itself, not a copy).
  std::shared_ptr<const component::cidr::IpCidrSet> ToIpCidr() const { return set_; }

private:
  int64_t count_ = 0;
  std::shared_ptr<component::cidr::IpCidrSet> set_;
};

class ClassicalStrategy final : public RuleStrategy {
public:
  explicit ClassicalStrategy(ParseFunc parse) : parse_(std::move(parse)) {}
  constant::provider::RuleBehavior Behavior() const override { return constant::provider::RuleBehavior::Classical; }
  int64_t Count() const override { return count_; }
  void Reset() override {
    rules_.clear();
    count_ = 0;
  }
  void Insert(const std::string& rule) override;
  void FinishInsert() override {}
  // The first rule that matches decides; the rules' targets are not used.
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  const std::vector<constant::RulePtr>& Rules() const { return rules_; }

private:
  std::vector<constant::RulePtr> rules_;
  int64_t count_ = 0;
  ParseFunc parse_;
};

// An empty store for the behaviour; a classical one parses its lines with parse.
RuleStrategyPtr NewStrategy(constant::provider::RuleBehavior behavior, const ParseFunc& parse);

// Fills s from inline lines: every non-empty line as it is.
void RulesParseInline(const std::vector<std::string>& lines, RuleStrategy& s);

// Fills s from provider content: text and YAML line by line (each YAML item a one-line list
// entry below a "payload:" or "rules:" header line), urs through ReadUrs.
[[nodiscard]] Result<void> RulesParse(std::span<const uint8_t> content, RuleStrategy& s,
                                      constant::provider::RuleFormat format);

// One body line of a YAML set below the header "payload:" or "rules:": the item's text when the
// line is a plain or simply quoted one-line item (read without the YAML reader), else nothing.
std::optional<std::string> QuickPayloadItem(std::string_view line);
// The entry the YAML reader gives for header plus line (empty: none), or nothing when the two
// do not read as a document.
std::optional<std::string> DecodePayloadItem(std::string_view header, std::string_view line);

// The binary form: a Zstandard stream holding "URS", version 1, the behaviour byte, the entry
// count and an extra-data length (both signed 64-bit big-endian), the extra bytes, then the set.
// The set is decoded as it is decompressed, holding what it keeps of budget (see DecodeBudget)
// until it ends.
[[nodiscard]] Result<void> ReadUrs(std::span<const uint8_t> content, RuleStrategy& s,
                                   DecodeBudget& budget = DecodeBudget::Process());

// "invalid format", "invalid UrsMagic bytes", "invalid behavior", "length is invalid".
const Error& ErrInvalidFormat();
const Error& ErrInvalidMagic();
const Error& ErrInvalidBehavior();
const Error& ErrLengthInvalid();

}  // namespace lunvo::rules::provider
