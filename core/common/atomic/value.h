#pragma once
// Atomic holders for settings and states read on busy paths and replaced now and then. Bool and
// Int64 are exactly the platform's atomic word and add text, JSON and YAML forms so they can sit
// in records that are written as JSON or read from configuration. Every operation is one atomic
// operation in sequentially consistent order; readers decode outside any lock and then store, so
// when stores race the last one wins.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>
#include <yaml-cpp/yaml.h>

#include "common/base/error.h"

namespace lunvo::common::atomic {

class Bool {
public:
  constexpr Bool() = default;  // false
  explicit constexpr Bool(bool v) : v_(v) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  bool Swap(bool v) { return v_.exchange(v); }  // the previous value
  bool CompareAndSwap(bool old_value, bool new_value) { return v_.compare_exchange_strong(old_value, new_value); }

  std::string String() const { return Load() ? "true" : "false"; }
  [[nodiscard]] Result<std::string> MarshalJSON() const { return String(); }
  // On error the stored value is kept and the reader's error returned.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view text);
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  [[nodiscard]] Result<void> UnmarshalYAML(const YAML::Node& node);

private:
  std::atomic<bool> v_{false};
};
static_assert(sizeof(Bool) == sizeof(std::atomic<bool>));

inline Bool NewBool(bool v) { return Bool(v); }

class Int64 {
public:
  constexpr Int64() = default;  // 0
  explicit constexpr Int64(int64_t v) : v_(v) {}
  Int64(const Int64&) = delete;
  Int64& operator=(const Int64&) = delete;

  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  int64_t Add(int64_t delta) { return v_.fetch_add(delta) + delta; }  // the new value
  int64_t Swap(int64_t v) { return v_.exchange(v); }                   // the previous value
  bool CompareAndSwap(int64_t old_value, int64_t new_value) {
    return v_.compare_exchange_strong(old_value, new_value);
  }
  int64_t And(int64_t mask) { return v_.fetch_and(mask); }  // the previous value
  int64_t Or(int64_t mask) { return v_.fetch_or(mask); }    // the previous value

  std::string String() const { return std::to_string(Load()); }
  [[nodiscard]] Result<std::string> MarshalJSON() const { return String(); }
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view text);
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  [[nodiscard]] Result<void> UnmarshalYAML(const YAML::Node& node);

private:
  std::atomic<int64_t> v_{0};
};
static_assert(sizeof(Int64) == sizeof(std::atomic<int64_t>));

inline Int64 NewInt64(int64_t v) { return Int64(v); }

class Int32 {
public:
  constexpr Int32() = default;
  explicit constexpr Int32(int32_t v) : v_(v) {}
  Int32(const Int32&) = delete;
  Int32& operator=(const Int32&) = delete;

  int32_t Load() const { return v_.load(); }
  void Store(int32_t v) { v_.store(v); }
  int32_t Add(int32_t delta) { return v_.fetch_add(delta) + delta; }
  int32_t Swap(int32_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int32_t old_value, int32_t new_value) {
    return v_.compare_exchange_strong(old_value, new_value);
  }
  int32_t And(int32_t mask) { return v_.fetch_and(mask); }
  int32_t Or(int32_t mask) { return v_.fetch_or(mask); }

private:
  std::atomic<int32_t> v_{0};
};

inline Int32 NewInt32(int32_t v) { return Int32(v); }

// An enumeration whose values fit 32 bits, held as its number.
template <typename T>
  requires std::is_enum_v<T> && (sizeof(T) <= sizeof(int32_t))
class Int32Enum {
public:
  constexpr Int32Enum() = default;
  explicit constexpr Int32Enum(T v) : value_(static_cast<int32_t>(v)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  T Load() const { return static_cast<T>(value_.load()); }
  void Store(T v) { value_.store(static_cast<int32_t>(v)); }

private:
  std::atomic<int32_t> value_{0};
};

template <typename T>
Int32Enum<T> NewInt32Enum(T v) {
  return Int32Enum<T>(v);
}

// Records holding these members are written and read with the libraries' usual hooks.
void to_json(nlohmann::json& j, const Bool& b);
void to_json(nlohmann::json& j, const Int64& i);
// Throw the library's own exceptions, like every other from_json.
void from_json(const nlohmann::json& j, Bool& b);
void from_json(const nlohmann::json& j, Int64& i);

}  // namespace lunvo::common::atomic

template <>
struct YAML::convert<lunvo::common::atomic::Bool> {
  static Node encode(const lunvo::common::atomic::Bool& b) { return b.MarshalYAML(); }
  static bool decode(const Node& node, lunvo::common::atomic::Bool& b) { return b.UnmarshalYAML(node).has_value(); }
};

template <>
struct YAML::convert<lunvo::common::atomic::Int64> {
  static Node encode(const lunvo::common::atomic::Int64& i) { return i.MarshalYAML(); }
  static bool decode(const Node& node, lunvo::common::atomic::Int64& i) { return i.UnmarshalYAML(node).has_value(); }
};
