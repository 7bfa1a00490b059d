#pragma once
// TypedValue<T>: a value of any type replaced atomically. Every store publishes a new immutable
// copy; a reader takes a reference (one counter increment under a short lock) and keeps the copy
// alive for as long as it holds it, so it never sees a value change under it.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/atomic/codec.h"
#include "common/base/atomic_shared_ptr.h"
#include "common/base/error.h"

namespace lunvo::common::atomic {

template <typename T>
class TypedValue {
public:
  TypedValue() = default;  // holds nothing: Load gives T's zero value
  explicit TypedValue(T v) : value_(std::make_shared<const T>(std::move(v))) {}
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  T Load() const { return LoadOk().first; }
  // The stored value and true, or T's zero value and false when nothing was stored yet.
  std::pair<T, bool> LoadOk() const {
    auto p = value_.load();
    if (!p) return {T{}, false};
    return {*p, true};
  }
  void Store(T v) { value_.store(std::make_shared<const T>(std::move(v))); }
  // The previous value, or T's zero value when nothing was stored.
  T Swap(T v) {
    auto old = value_.exchange(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  // Stores desired when the current value (T's zero value when nothing was stored) equals
  // expected. Retries only when another store replaced the reference in between, so a
  // concurrent store is never lost silently.
  bool CompareAndSwap(const T& expected, T desired) {
    auto fresh = std::make_shared<const T>(std::move(desired));
    auto cur = value_.load();
    for (;;) {
      const bool equal = cur ? (*cur == expected) : (T{} == expected);
      if (!equal) return false;
      if (value_.compare_exchange_strong(cur, fresh)) return true;
    }
  }

  [[nodiscard]] Result<std::string> MarshalJSON() const {
    try {
      return DumpJSON(nlohmann::json(Load()));
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }
  // On error the stored value is kept and the reader's error returned.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view text) {
    auto j = ParseJSON(text);
    if (!j) return Fail(j.error());
    auto v = DecodeJSONAs<T>(*j);
    if (!v) return Fail(v.error());
    Store(*std::move(v));
    return {};
  }
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  [[nodiscard]] Result<void> UnmarshalYAML(const YAML::Node& node) {
    auto v = DecodeYAMLAs<T>(node);
    if (!v) return Fail(v.error());
    Store(*std::move(v));
    return {};
  }

private:
  AtomicSharedPtr<const T> value_;
};

template <typename T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

}  // namespace lunvo::common::atomic
