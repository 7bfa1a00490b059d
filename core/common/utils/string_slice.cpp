/*
 * Turns a YAML or JSON value into a list of texts. Each ToStringSlice overload first looks for a
 * list and runs its items through the matching recursive printed, then accepts a single text, and
 * otherwise fails with the shared kFormatError. JSON values carry their type, but a YAML scalar is
 * only characters and a tag, so the YAML side must work out whether a lone scalar is really a
 * number, a boolean or null. List items skip that check, since they are printed whatever their
 * type.
 */
#include "common/utils/string_slice.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace lunvo::common::utils {

namespace {

constexpr const char* kFormatError = "value format error, must be string or array";

// find_first_not_of also gives npos for an empty text, so the explicit test is what keeps a bare
// "0x" from counting as a number. The s.front() call in isYamlInt relies on it too.
bool allOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// Judges the form only, not the size. The sign goes before the prefix is tested, so "-0x1F" is an
// integer; "1_000" is one as well, but "_1" stays a text.
bool isYamlInt(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.starts_with("0x")) return allOf(s.substr(2), "0123456789abcdefABCDEF_");
  if (s.starts_with("0o")) return allOf(s.substr(2), "01234567_");
  if (s.starts_with("0b")) return allOf(s.substr(2), "01_");
  return allOf(s, "0123456789_") && s.front() != '_';
}

// Needs a dot or an exponent: "1.", ".5" and "1e5" are floats, while "." is not and "1" is left to
// isYamlInt.
bool isYamlFloat(std::string_view s) {
  static const char* special[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf",
                                  "-.INF", ".nan",  ".NaN", ".NAN"};
  if (std::find(std::begin(special), std::end(special), s) != std::end(special)) return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    // Words containing an e usually end here: "node" splits into "nod" and an empty exponent, so
    // it is not a number.
    if (!allOf(exp, "0123456789")) return false;
  }
  const size_t dot = mant.find('.');
  if (dot == std::string_view::npos) return e != std::string_view::npos && allOf(mant, "0123456789");
  std::string_view whole = mant.substr(0, dot), frac = mant.substr(dot + 1);
  if (whole.empty() && frac.empty()) return false;
  return (whole.empty() || allOf(whole, "0123456789")) && (frac.empty() || allOf(frac, "0123456789"));
}

// A plain (unquoted, untagged) scalar that the configuration reader resolves to null, a boolean
// or a number rather than a text.
bool plainScalarIsText(const std::string& s) {
  // The match is exact, so "TRUE" is a boolean but "tRUE" is a text, as are "yes" and "no".
  static const char* words[] = {"", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"};
  if (std::find(std::begin(words), std::end(words), s) != std::end(words)) return false;
  return !isYamlInt(s) && !isYamlFloat(s);
}

bool yamlScalarIsText(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  // yaml-cpp tags a quoted scalar "!" and a plain one "?", so '1' in quotes is a text while a bare
  // 1 is judged by its characters.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  if (tag == "?" || tag.empty()) return plainScalarIsText(n.Scalar());
  return tag != "tag:yaml.org,2002:int" && tag != "tag:yaml.org,2002:float" && tag != "tag:yaml.org,2002:bool" &&
         tag != "tag:yaml.org,2002:null";
}

// The default printed form of a value: texts and numbers as written, null as "<nil>", lists as
// "[a b]" and maps as "map[k:v ...]" with sorted keys.
std::string printed(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return "<nil>";
  if (n.IsScalar()) return n.Scalar();
  if (n.IsSequence()) {
    std::string out = "[";
    for (size_t i = 0; i < n.size(); ++i) {
      if (i) out += ' ';
      out += printed(n[i]);
    }
    return out + "]";
  }
  // Keys sort by their printed text, so 10 comes before 9. When two keys print alike, emplace
  // keeps the first.
  std::map<std::string, std::string> sorted;
  for (const auto& kv : n) sorted.emplace(printed(kv.first), printed(kv.second));
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

std::string printed(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::string: return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < j.size(); ++i) {
        if (i) out += ' ';
        out += printed(j[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : j.items()) {  // object keys are kept sorted
        if (!first) out += ' ';
        first = false;
        out += k + ":" + printed(v);
      }
      return out + "]";
    }
    // Numbers and booleans arrive here, and their JSON text is already the printed form.
    default:
      return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value) {
  try {
    // IsDefined must come first: yaml-cpp throws when the type of a missing key's node is asked
    // for, and the caller would then get that message instead of kFormatError.
    if (value.IsDefined() && value.IsSequence()) {
      std::vector<std::string> out;
      out.reserve(value.size());
      for (const auto& item : value) out.push_back(printed(item));
      return out;
    }
    if (value.IsDefined() && value.IsScalar() && yamlScalarIsText(value)) {
      return std::vector<std::string>{value.Scalar()};
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return Fail(kFormatError);
}

Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value) {
  if (value.is_array()) {
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(printed(item));
    return out;
  }
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  return Fail(kFormatError);
}

}  // namespace lunvo::common::utils
