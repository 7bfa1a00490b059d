#pragma once
// RuleWrapper: a top-level rule with a switch that takes it out of matching and counters of
// its hits and misses with the time of the latest of each. Matched by many connection tasks
// at once and read and switched by the control plane, all without a lock: the switch, the
// counters and the times are separate atomics, so a reader may see a count whose time is not
// yet stored.

#include <atomic>
#include <cstdint>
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

class RuleWrapper final : public constant::RuleWrapper {
public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  // Disabled: no match, nothing counted, the wrapped rule not called. Otherwise the wrapped
  // rule's answer unchanged, counted as one hit or one miss; an evaluation the caller repeats
  // once a looked-up fact is in (RuleMatchHelper::Repeat) counts only once, on the repeat.
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override;
  std::string Adapter() const override { return rule_->Adapter(); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }

  void Hit();
  void Miss();
  uint64_t HitCount() const override { return hitCount_.load(); }
  uint64_t MissCount() const override { return missCount_.load(); }
  WallTime HitAt() const override { return hitAt_.Load(); }
  WallTime MissAt() const override { return missAt_.Load(); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled); }
  bool IsDisabled() const override { return disabled_.load(); }
  constant::RulePtr Unwrap() const override { return rule_; }

private:
  const constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hitCount_{0};
  AtomicTime hitAt_;
  std::atomic<uint64_t> missCount_{0};
  AtomicTime missAt_;
};

inline constant::RuleWrapperPtr NewRuleWrapper(constant::RulePtr rule) {
  return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace lunvo::rules::wrapper
