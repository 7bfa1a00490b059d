#pragma once
// JSON helpers shared by every record. Records write their keys in table order, so the tree
// uses nlohmann's insertion-ordered object. Readers throw JsonError internally; each public
// fromJson catches it at its boundary and returns a Result, so no exception leaves a record.
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/enums.h"

namespace lunvo::app {

using Json = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A text-to-text map that keeps insertion order for writing (defaults are listed "in this
// order") but compares by content, as the records' equality asks.
class StringMap {
public:
  StringMap() = default;
  StringMap(std::initializer_list<std::pair<std::string, std::string>> items);
  const std::string* get(std::string_view key) const;
  void set(const std::string& key, const std::string& value);
  bool erase(std::string_view key);
  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return m_items; }
  friend bool operator==(const StringMap& a, const StringMap& b);

private:
  std::vector<std::pair<std::string, std::string>> m_items;
};

namespace json {

// Missing and null read alike as "absent".
const Json* member(const Json& obj, std::string_view key);
const Json& requireObject(const Json& value, std::string_view what);

bool readBool(const Json& obj, std::string_view key, bool def);
std::optional<bool> readOptBool(const Json& obj, std::string_view key);
bool requireBool(const Json& obj, std::string_view key);
// Any JSON number; a real value is truncated toward zero.
std::int64_t readInt(const Json& obj, std::string_view key, std::int64_t def);
std::optional<std::int64_t> readOptInt(const Json& obj, std::string_view key);
std::int64_t requireInt(const Json& obj, std::string_view key);
double readReal(const Json& obj, std::string_view key, double def);
std::optional<double> readOptReal(const Json& obj, std::string_view key);
std::string readString(const Json& obj, std::string_view key, std::string def);
std::optional<std::string> readOptString(const Json& obj, std::string_view key);
std::string requireString(const Json& obj, std::string_view key);
std::vector<std::string> readStringList(const Json& obj, std::string_view key,
                                        std::vector<std::string> def);
std::vector<std::string> requireStringList(const Json& obj, std::string_view key);
StringMap readStringMap(const Json& obj, std::string_view key, StringMap def);

Json fromOpt(const std::optional<std::string>& v);
Json fromOpt(const std::optional<std::int64_t>& v);
Json fromOpt(const std::optional<double>& v);
Json fromOpt(const std::optional<bool>& v);
Json fromList(const std::vector<std::string>& v);
Json fromMap(const StringMap& m);

template <class E>
E enumFrom(const Json& v, std::string_view key) {
  if (!v.is_string()) { throw JsonError(std::string(key) + ": expected a text"); }
  auto e = enumFromText<E>(v.get<std::string>());
  if (!e) {
    throw JsonError(std::string(key) + ": unknown " + std::string(EnumTraits<E>::type) + " \"" +
                    v.get<std::string>() + "\"");
  }
  return *e;
}

template <class E>
E readEnum(const Json& obj, std::string_view key, E def) {
  const Json* v = member(obj, key);
  return v ? enumFrom<E>(*v, key) : def;
}

template <class E>
std::optional<E> readOptEnum(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) { return std::nullopt; }
  return enumFrom<E>(*v, key);
}

// Runs a throwing reader and turns its failure (ours or the library's) into a Result.
template <class F>
auto guard(F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Parses text into JSON without throwing.
Result<Json> parse(std::string_view text);

}  // namespace json
}  // namespace lunvo::app
