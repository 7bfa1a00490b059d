#pragma once
// A map from keys to values that remembers the order in which keys were first added. The DNS
// policy maps use it (text keys, values of any kind) so that policies keep the order the
// profile lists them in, whether the profile came as YAML or as JSON.

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/base/error.h"

namespace lunvo::common::orderedmap {

template <typename K, typename V>
class OrderedMap {
public:
  struct Pair {
    K Key;
    V Value;
  };
  using List = std::list<Pair>;

  // Replaces the value of a present key in place (its position is kept) and returns the old
  // value; otherwise appends a new pair at the end and returns nothing.
  std::optional<V> Set(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      V old = std::exchange(it->second->Value, std::move(value));
      return old;
    }
    list_.push_back(Pair{key, std::move(value)});
    index_.emplace(std::move(key), std::prev(list_.end()));
    return std::nullopt;
  }

  // A pointer to the stored value, or null.
  const V* Get(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->Value;
  }
  V* Get(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->Value;
  }

  size_t Len() const { return list_.size(); }

  // Iteration runs from the oldest pair to the newest.
  typename List::const_iterator begin() const { return list_.begin(); }
  typename List::const_iterator end() const { return list_.end(); }

  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) { *this = o; }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this == &o) return *this;
    list_.clear();
    index_.clear();
    for (const auto& p : o.list_) Set(p.Key, p.Value);
    return *this;
  }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

private:
  List list_;
  std::unordered_map<K, typename List::iterator> index_;
};

namespace detail {

// Decoding of one key or value; failures come back as errors, never as exceptions.
template <typename T>
Result<T> FromYAML(const YAML::Node& n) {
  if constexpr (std::is_same_v<T, YAML::Node>) {
    return YAML::Clone(n);
  } else {
    try {
      return n.as<T>();
    } catch (const YAML::Exception& e) {
      return Fail(std::string(e.what()));
    }
  }
}

// Converts a JSON value into a YAML node with the same structure.
YAML::Node JSONToYAML(const nlohmann::ordered_json& j);
// Converts a YAML node into JSON (scalars read as the YAML core schema does).
nlohmann::ordered_json YAMLToJSON(const YAML::Node& n);
// The standard encoder's escaping of "<", ">" and "&" inside a dumped JSON text.
std::string EscapeHTML(std::string_view json);

template <typename T>
Result<T> FromJSON(const nlohmann::ordered_json& j) {
  if constexpr (std::is_same_v<T, YAML::Node>) {
    return JSONToYAML(j);
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
    return T(j);
  } else {
    try {
      return j.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return Fail(std::string(e.what()));
    }
  }
}

template <typename T>
nlohmann::ordered_json ToJSON(const T& v) {
  if constexpr (std::is_same_v<T, YAML::Node>) {
    return YAMLToJSON(v);
  } else {
    return nlohmann::ordered_json(v);
  }
}

}  // namespace detail

// Reads a YAML mapping into m, adding to what m holds. A key given twice keeps its first
// position and its last value.
template <typename K, typename V>
Result<void> UnmarshalYAML(const YAML::Node& node, OrderedMap<K, V>& m) {
  if (!node.IsMap()) {
    return Failf("pipeline must contain YAML mapping, has {}", static_cast<int>(node.Type()));
  }
  for (auto it = node.begin(); it != node.end(); ++it) {
    auto k = detail::FromYAML<K>(it->first);
    if (!k) return Fail(k.error());
    auto v = detail::FromYAML<V>(it->second);
    if (!v) return Fail(v.error());
    m.Set(std::move(*k), std::move(*v));
  }
  return {};
}

// A mapping node with the pairs from oldest to newest; an absent map is null.
template <typename K, typename V>
YAML::Node MarshalYAML(const OrderedMap<K, V>* m) {
  if (m == nullptr) return YAML::Node(YAML::NodeType::Null);
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& p : *m) out.force_insert(p.Key, p.Value);
  return out;
}

// Reads a JSON object into m in document order. Keys of integer type are read as JSON
// numbers written inside the key text.
template <typename K, typename V>
Result<void> UnmarshalJSON(const nlohmann::ordered_json& j, OrderedMap<K, V>& m) {
  if (!j.is_object()) return Fail("expect JSON object open with '{'");
  for (auto it = j.begin(); it != j.end(); ++it) {
    K key{};
    if constexpr (std::is_same_v<K, std::string>) {
      key = it.key();
    } else if constexpr (std::is_integral_v<K>) {
      try {
        auto n = nlohmann::json::parse(it.key());
        if (!n.is_number_integer() && !n.is_number_unsigned()) return Failf("json: cannot unmarshal {} into Go value of type int", it.key());
        key = n.template get<K>();
      } catch (const nlohmann::json::exception& e) {
        return Fail(std::string(e.what()));
      }
    } else {
      static_assert(std::is_same_v<K, std::string> || std::is_integral_v<K>, "unsupported key type");
    }
    auto v = detail::FromJSON<V>(it.value());
    if (!v) return Fail(v.error());
    m.Set(std::move(key), std::move(*v));
  }
  return {};
}

// Reads an object's members from JSON text one at a time, as a streaming decoder does: the
// members before a fault are read, and a text that ends after a complete member (or right
// after "{") fails only at the closing check.
class JsonObjectReader {
public:
  explicit JsonObjectReader(std::string_view text) : text_(text) {}
  // The first token: "{" (else "expect JSON object open with '{'"), or the reader's error.
  Result<void> Open();
  // True when the next byte that is not white space is "}" or "]", or there is none.
  bool AtEnd();
  // A member's key (a JSON string) and its colon; the reader's error otherwise.
  Result<std::string> Key();
  // A member's value and the comma after it, if any; the reader's error otherwise.
  Result<nlohmann::ordered_json> Value();
  // "}" or "expect JSON object close with '}'".
  Result<void> Close();

private:
  void skipSpace();
  size_t pos_ = 0;
  std::string_view text_;
};

// Parses text as one JSON object and reads it into m, member by member. An array or scalar
// fails with "expect JSON object open with '{'"; an object cut short after a complete member
// fails with "expect JSON object close with '}'"; a damaged member gives the reader's error.
template <typename K, typename V>
Result<void> UnmarshalJSON(std::string_view text, OrderedMap<K, V>& m) {
  JsonObjectReader r(text);
  if (auto o = r.Open(); !o) return o;
  while (!r.AtEnd()) {
    auto k = r.Key();
    if (!k) return Fail(k.error());
    nlohmann::ordered_json keyJSON = nlohmann::ordered_json::object();
    auto v = r.Value();
    if (!v) return Fail(v.error());
    keyJSON[*k] = std::move(*v);
    if (auto one = UnmarshalJSON(keyJSON, m); !one) return one;
  }
  return r.Close();
}

// "{", then each key ":" value from oldest to newest separated by ",", each key and value
// followed by a line feed as a streaming encoder writes them, then "}"; "null" for an absent
// map. "<", ">" and "&" are escaped as \u003c, \u003e and \u0026.
template <typename K, typename V>
std::string MarshalJSON(const OrderedMap<K, V>* m) {
  if (m == nullptr) return "null";
  std::string out = "{";
  bool first = true;
  for (const auto& p : *m) {
    if (!first) out += ',';
    first = false;
    if constexpr (std::is_same_v<K, std::string>) {
      out += detail::EscapeHTML(nlohmann::ordered_json(p.Key).dump());
    } else {
      out += '"' + std::to_string(p.Key) + '"';
    }
    out += "\n:";
    out += detail::EscapeHTML(detail::ToJSON(p.Value).dump());
    out += '\n';
  }
  out += '}';
  return out;
}

}  // namespace lunvo::common::orderedmap
