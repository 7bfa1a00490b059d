#pragma once
// RuleWrapper: a top-level rule with a switch that takes it out of matching and counters of
// its hits and misses with the time of the latest of each. Matched by many connection tasks
// at once and read and switched by the control plane, all without a lock: the switch, the
// counters and the times are separate atomics, so a reader may see a count whose time is not
// yet stored.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "constant/rule.h"

namespace lunvo::rules::wrapper {

// A time as nanoseconds since the Unix epoch in one atomic; zero reads back as the epoch.
class AtomicTime {
public:
  void Store(WallTime t) { i_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()); }
  WallTime Load() const {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(i_.load())));
  }
  // RFC 3339 in the local time zone, up to nine fractional digits, trailing zeros dropped
  // ("2024-05-01T10:00:00.5+02:00").
  std::string MarshalText() const;
  // Strict RFC 3339; the parse error otherwise, and the stored time is unchanged.
  Result<void> UnmarshalText(std::string_view text);

private:
  std::atomic<int64_t> i_{0};
};

// The switch and the counters every wrapper keeps; Match, Hit and Miss as described at
// RuleWrapper. The wrapped rule is the subclass's.
class CountingWrapper : public constant::RuleWrapper {
public:
  // Match (each wrapper's, through countedMatch): disabled, no match, nothing counted, the
  // wrapped rule not called. Otherwise the wrapped rule's answer unchanged, counted as one hit
  // or one miss; an evaluation the caller repeats once a looked-up fact is in
  // (RuleMatchHelper::Repeat) counts only once, on the repeat.
  std::string Adapter() const override { return inner().Adapter(); }
  std::string Payload() const override { return inner().Payload(); }
  std::vector<std::string> ProviderNames() const override { return inner().ProviderNames(); }
  constant::RuleType RuleType() const override { return inner().RuleType(); }

  void Hit();
  void Miss();
  uint64_t HitCount() const override { return hitCount_.load(); }
  uint64_t MissCount() const override { return missCount_.load(); }
  WallTime HitAt() const override { return hitAt_.Load(); }
  WallTime MissAt() const override { return missAt_.Load(); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled); }
  bool IsDisabled() const override { return disabled_.load(); }

protected:
  virtual constant::Rule& inner() const = 0;
  // Match over the wrapped rule r, called with its own type so a final rule kind is called
  // directly on the matching path.
  template <typename Inner>
  std::pair<bool, std::string> countedMatch(Inner& r, constant::Metadata& m, const constant::RuleMatchHelper& helper) {
    if (disabled_.load()) return {false, ""};
    auto result = r.Match(m, helper);
    if (helper.Repeat && helper.Repeat()) return result;
    if (result.first) {
      Hit();
    } else {
      Miss();
    }
    return result;
  }

private:
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hitCount_{0};
  AtomicTime hitAt_;
  std::atomic<uint64_t> missCount_{0};
  AtomicTime missAt_;
};

// A wrapper around a rule held elsewhere.
class RuleWrapper final : public CountingWrapper {
public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override {
    return countedMatch(*rule_, m, helper);
  }
  constant::RulePtr Unwrap() const override { return rule_; }

protected:
  constant::Rule& inner() const override { return *rule_; }

private:
  const constant::RulePtr rule_;
};

// A wrapper with its rule inside the same allocation: a rule list of tens of thousands of
// simple host rules keeps one object and one control block per rule instead of two of each.
// Unwrap gives the inner rule sharing the wrapper's ownership. Made only by NewRuleWrapper.
template <typename R>
class InlineRuleWrapper final : public CountingWrapper, public std::enable_shared_from_this<InlineRuleWrapper<R>> {
public:
  explicit InlineRuleWrapper(R&& rule) : rule_(std::move(rule)) {}
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override {
    return countedMatch(rule_, m, helper);
  }
  constant::RulePtr Unwrap() const override {
    constant::Rule* rule = &rule_;
    return constant::RulePtr(std::const_pointer_cast<InlineRuleWrapper>(this->shared_from_this()), rule);
  }

protected:
  constant::Rule& inner() const override { return rule_; }

private:
  mutable R rule_;
};

// The wrapper of a top-level rule: the inline form for a DOMAIN, DOMAIN-SUFFIX or
// DOMAIN-KEYWORD rule nobody else holds (its object is moved in), else a RuleWrapper.
constant::RuleWrapperPtr NewRuleWrapper(constant::RulePtr rule);

}  // namespace lunvo::rules::wrapper
