/*
 * Implements the ordered text map and the typed readers and writers for JSON records. Readers find
 * their value through member, which turns a missing key and a null into the same null pointer. The
 * read forms then fall back to a default, the readOpt forms return nothing and the require forms
 * throw; a value of the wrong type throws JsonError in all of them. The writers build JSON from
 * optionals, lists and maps, and parse reports bad text through its Result.
 */
#include "common/json.h"

#include <algorithm>
#include <cmath>

namespace lunvo::app {

// Going through set keeps keys unique: a repeated key keeps its first position and takes the last
// value.
StringMap::StringMap(std::initializer_list<std::pair<std::string, std::string>> items) {
  for (const auto& [k, v] : items) { set(k, v); }
}

// The pointer refers into the map's own vector, so it must not be kept across a set that adds a
// key or across an erase.
const std::string* StringMap::get(std::string_view key) const {
  for (const auto& [k, v] : m_items) {
    if (k == key) { return &v; }
  }
  return nullptr;
}

void StringMap::set(const std::string& key, const std::string& value) {
  for (auto& [k, v] : m_items) {
    if (k == key) {
      // Overwriting keeps the key's place: setting a to 3 in a=1, b=2 gives a=3, b=2.
      v = value;
      return;
    }
  }
  m_items.emplace_back(key, value);
}

bool StringMap::erase(std::string_view key) {
  auto it = std::find_if(m_items.begin(), m_items.end(), [&](const auto& p) { return p.first == key; });
  if (it == m_items.end()) { return false; }
  m_items.erase(it);
  return true;
}

bool operator==(const StringMap& a, const StringMap& b) {
  // With equal sizes and unique keys, finding each entry of a in b is enough; b has no room for an
  // extra key. Order plays no part.
  if (a.size() != b.size()) { return false; }
  for (const auto& [k, v] : a.m_items) {
    const std::string* o = b.get(k);
    if (!o || *o != v) { return false; }
  }
  return true;
}

namespace json {
namespace {
[[noreturn]] void typeError(std::string_view key, std::string_view want) {
  throw JsonError(std::string(key) + ": expected " + std::string(want));
}

std::int64_t toInt(const Json& v, std::string_view key) {
  if (v.is_number_integer()) { return v.get<std::int64_t>(); }
  if (v.is_number_unsigned()) { return static_cast<std::int64_t>(v.get<std::uint64_t>()); }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN and the infinities have no integer value, so they are refused before the cast.
    if (!std::isfinite(d)) { typeError(key, "a finite number"); }
    // Truncation goes toward zero: 2.7 gives 2 and -2.7 gives -2.
    return static_cast<std::int64_t>(std::trunc(d));
  }
  typeError(key, "a number");
}

std::string toString(const Json& v, std::string_view key) {
  if (!v.is_string()) { typeError(key, "a text"); }
  return v.get<std::string>();
}
}  // namespace

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) { return nullptr; }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) { return nullptr; }
  // Points into obj, so the result is valid only while obj lives and is not changed.
  return &*it;
}

const Json& requireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) { typeError(what, "an object"); }
  return value;
}

bool readBool(const Json& obj, std::string_view key, bool def) {
  auto v = readOptBool(obj, key);
  // Tests whether a value is present, not whether it is true, so a stored false wins over a
  // default of true.
  return v ? *v : def;
}

std::optional<bool> readOptBool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) { return std::nullopt; }
  if (!v->is_boolean()) { typeError(key, "a boolean"); }
  return v->get<bool>();
}

bool requireBool(const Json& obj, std::string_view key) {
  auto v = readOptBool(obj, key);
  if (!v) { throw JsonError(std::string(key) + ": missing"); }
  return *v;
}

std::int64_t readInt(const Json& obj, std::string_view key, std::int64_t def) {
  const Json* v = member(obj, key);
  return v ? toInt(*v, key) : def;
}

std::optional<std::int64_t> readOptInt(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) { return std::nullopt; }
  return toInt(*v, key);
}

std::int64_t requireInt(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) { throw JsonError(std::string(key) + ": missing"); }
  return toInt(*v, key);
}

double readReal(const Json& obj, std::string_view key, double def) {
  auto v = readOptReal(obj, key);
  return v ? *v : def;
}

std::optional<double> readOptReal(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) { return std::nullopt; }
  // Integers pass as well: a stored 3 reads as 3.0.
  if (!v->is_number()) { typeError(key, "a number"); }
  return v->get<double>();
}

std::string readString(const Json& obj, std::string_view key, std::string def) {
  const Json* v = member(obj, key);
  return v ? toString(*v, key) : std::move(def);
}

std::optional<std::string> readOptString(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) { return std::nullopt; }
  return toString(*v, key);
}

std::string requireString(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) { throw JsonError(std::string(key) + ": missing"); }
  return toString(*v, key);
}

std::vector<std::string> readStringList(const Json& obj, std::string_view key,
                                        std::vector<std::string> def) {
  const Json* v = member(obj, key);
  // Only a missing or null key brings the default; a stored empty list is returned empty.
  if (!v) { return def; }
  return requireStringList(obj, key);
}

std::vector<std::string> requireStringList(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) { throw JsonError(std::string(key) + ": missing"); }
  if (!v->is_array()) { typeError(key, "a list"); }
  std::vector<std::string> out;
  out.reserve(v->size());
  // One entry that is not a text, null included, fails the whole list. The error names the list's
  // key, not the entry.
  for (const auto& e : *v) { out.push_back(toString(e, key)); }
  return out;
}

StringMap readStringMap(const Json& obj, std::string_view key, StringMap def) {
  const Json* v = member(obj, key);
  if (!v) { return def; }
  if (!v->is_object()) { typeError(key, "an object"); }
  StringMap out;
  // The error names the outer key, not k, when an entry's value is not a text.
  for (const auto& [k, e] : v->items()) { out.set(k, toString(e, key)); }
  return out;
}

// An empty optional is written as an explicit null, which member reads back as absent, so the
// value survives a round trip.
Json fromOpt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json fromOpt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json fromOpt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json fromOpt(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

Json fromList(const std::vector<std::string>& v) {
  // Starting from an array makes an empty list come out as [] and not as null; fromMap starts from
  // an object for the same reason.
  Json out = Json::array();
  for (const auto& s : v) { out.push_back(s); }
  return out;
}

Json fromMap(const StringMap& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m.items()) { out[k] = v; }
  return out;
}

Result<Json> parse(std::string_view text) {
  // The null pointer means no parser callback, and false turns exceptions off, so bad text yields
  // a discarded value that is tested next.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) { return std::unexpected(std::string("invalid JSON")); }
  return j;
}

}  // namespace json
}  // namespace lunvo::app
