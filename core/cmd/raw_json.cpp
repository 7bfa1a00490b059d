/*
 * Builds ordered JSON from a raw configuration by letting each struct list its own members: Fields
 * hands a member to a Writer, and the Writer stores value(member) under that member's key. The
 * value template picks the conversion by type at compile time and calls itself for elements,
 * optionals and nested structs; YAML nodes go to YamlToJson. Both public functions return a new
 * tree and leave their argument as it was.
 */
#include "cmd/raw_json.h"

#include <charconv>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

namespace lunvo::cmd {
namespace {

using Json = nlohmann::ordered_json;

template <typename T> struct isVector : std::false_type {};
template <typename T> struct isVector<std::vector<T>> : std::true_type {};
template <typename T> struct isMap : std::false_type {};
template <typename K, typename V> struct isMap<std::map<K, V>> : std::true_type {};
template <typename T> struct isOptional : std::false_type {};
template <typename T> struct isOptional<std::optional<T>> : std::true_type {};

struct Writer;

template <typename T>
Json value(const T& v);

struct Writer {
  Json* out;
  template <typename T>
  void operator()(const char*, const char* jsonKey, const char* fieldName, T& member) const {
    // A null or empty JSON key falls back to the field name, so such a member still appears in the
    // object.
    const std::string key = (jsonKey && *jsonKey) ? jsonKey : fieldName;
    (*out)[key] = value(member);
  }
};

template <typename T>
Json value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, YAML::Node>) {
    return YamlToJson(v);
  } else if constexpr (std::is_same_v<T, config::PolicyMap>) {
    Json j = Json::object();
    // A repeated key keeps its first position and takes the last value.
    for (const auto& pair : v) j[pair.Key] = YamlToJson(pair.Value);
    return j;
  } else if constexpr (std::is_same_v<T, listener::config::Tunnel>) {
    return Json{{"network", v.Network}, {"address", v.Address}, {"target", v.Target}, {"proxy", v.Proxy}};
  } else if constexpr (isOptional<T>::value) {
    return v ? value(*v) : Json(nullptr);
  } else if constexpr (isVector<T>::value) {
    Json j = Json::array();
    for (const auto& e : v) j.push_back(value(e));
    return j;
  } else if constexpr (isMap<T>::value) {
    Json j = Json::object();
    for (const auto& [k, e] : v) j[k] = value(e);
    return j;
  } else if constexpr (std::is_enum_v<T>) {
    return std::string(String(v));
  } else if constexpr (requires(T& t) { t.Fields(Writer{nullptr}); }) {
    Json j = Json::object();
    // Fields wants members it can change and v is const, so a copy is walked.
    T copy = v;
    copy.Fields(Writer{&j});
    return j;
  } else if constexpr (requires { v.String(); }) {
    return v.String();
  } else {
    return nullptr;
  }
}

}  // namespace

Json YamlToJson(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return nullptr;
  if (node.IsSequence()) {
    Json j = Json::array();
    for (const auto& e : node) j.push_back(YamlToJson(e));
    return j;
  }
  if (node.IsMap()) {
    Json j = Json::object();
    for (auto it = node.begin(); it != node.end(); ++it) j[it->first.as<std::string>()] = YamlToJson(it->second);
    return j;
  }
  const std::string& s = node.Scalar();
  // yaml-cpp gives a quoted scalar the tag "!", so "8080" in quotes stays a text.
  if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return s;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  int64_t i = 0;
  // The whole scalar has to be consumed: 8080 becomes a number, while 10.5 stops at the dot and
  // stays a text, as does an integer too large for int64_t.
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i); ec == std::errc() && p == s.data() + s.size()) {
    return i;
  }
  return s;
}

Json RawConfigJSON(const config::RawConfig& raw) {
  Json j = Json::object();
  config::RawConfig copy = raw;
  copy.Fields(Writer{&j});
  return j;
}

}  // namespace lunvo::cmd
