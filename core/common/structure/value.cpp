/*
 * Sorts a YAML node into one input kind and renders nodes as type names or printed text. Classify
 * settles sequences, maps and quoted or str-tagged scalars itself and hands other scalars to
 * ResolvePlain, which tries its readings in a fixed order: null, bool, float words, integer, then
 * real, with text as the fallback. IsNil, PrintValue and the key check behind InputTypeName start
 * from Classify, so they agree on what a scalar is. Input holds its text as a view, so the
 * scalar's storage must outlive it.
 */
#include "common/structure/value.h"

#include <cmath>
#include <limits>

#include "common/structure/literal.h"

namespace lunvo::common::structure::detail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Keys count by how they classify, so a plain 1 makes this false while a quoted '1' does not. An
// empty map gives true.
bool allTextKeys(const YAML::Node& map) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (Classify(it->first).kind != InputKind::String) return false;
  }
  return true;
}

}  // namespace

Input Classify(const YAML::Node& node) {
  Input in;
  // An undefined node keeps the default kind Null, so a missing value and an explicit null look
  // the same to callers.
  if (!node.IsDefined()) return in;
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      in.kind = InputKind::List;
      return in;
    case YAML::NodeType::Map:
      in.kind = InputKind::Map;
      return in;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // yaml-cpp tags quoted scalars "!", so a quoted 443 stops here and stays text.
      if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") {
        in.kind = InputKind::String;
        in.text = node.Scalar();
        return in;
      }
      in = ResolvePlain(node.Scalar());
      return in;
    }
    default:
      return in;
  }
}

Input ResolvePlain(std::string_view s) {
  Input in;
  // String is set before the attempts below, so a failed one can simply return.
  in.kind = InputKind::String;
  in.text = s;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    in.kind = InputKind::Null;
    return in;
  }
  const char c = s[0];
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    in.kind = InputKind::Bool;
    in.b = c == 't' || c == 'T';
    return in;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    in.kind = InputKind::Float;
    in.f = std::numeric_limits<double>::quiet_NaN();
    return in;
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"}) {
    if (s == inf) {
      in.kind = InputKind::Float;
      in.f = c == '-' ? -HUGE_VAL : HUGE_VAL;
      return in;
    }
  }
  ParseError err;
  if (c == '.') {
    if (auto f = ParseFloat(s, 64, err)) in.kind = InputKind::Float, in.f = *f;
    return in;
  }
  if (!isDigit(c) && c != '+' && c != '-') return in;
  // Underscores are dropped from this copy alone: 1_000 parses as 1000, while text keeps the
  // original spelling. The first character is a digit or a sign, so plain has a plain[0] to read
  // later.
  std::string plain;
  for (char ch : s) {
    if (ch != '_') plain.push_back(ch);
  }
  // Signed goes before unsigned, which leaves Uint for values past the int64 maximum.
  // 99999999999999999999 fits neither and falls through to the real form as 1e20.
  if (auto i = ParseInt(plain, 64, err)) {
    in.kind = InputKind::Int;
    in.i = *i;
    return in;
  }
  if (auto u = ParseUint(plain, 64, err)) {
    in.kind = InputKind::Uint;
    in.u = *u;
    return in;
  }
  // The core schema's real form: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = plain[0] == '+' || plain[0] == '-' ? 1 : 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < plain.size() && isDigit(plain[i])) ++i, ++int_digits;
  if (i < plain.size() && plain[i] == '.') {
    ++i;
    while (i < plain.size() && isDigit(plain[i])) ++i, ++frac_digits;
  }
  bool ok = int_digits > 0 || frac_digits > 0;
  if (ok && i < plain.size() && (plain[i] == 'e' || plain[i] == 'E')) {
    ++i;
    if (i < plain.size() && (plain[i] == '+' || plain[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < plain.size() && isDigit(plain[i])) ++i, ++exp_digits;
    ok = exp_digits > 0;
  }
  // The scan must reach the end of the text: 1.2.3 stops at its second dot, index 3 of 5, and
  // stays String.
  if (ok && i == plain.size()) {
    if (auto f = ParseFloat(plain, 64, err)) in.kind = InputKind::Float, in.f = *f;
  }
  return in;
}

bool IsNil(const YAML::Node& node) { return Classify(node).kind == InputKind::Null; }

std::string_view InputKindName(const Input& in) {
  switch (in.kind) {
    case InputKind::Bool: return "bool";
    case InputKind::Int: return "int";
    case InputKind::Uint: return "uint64";
    case InputKind::Float: return "float64";
    case InputKind::String: return "string";
    case InputKind::List: return "slice";
    case InputKind::Map: return "map";
    case InputKind::Null: break;
  }
  return "invalid";
}

// The node must be the one that gave in, because a map's name depends on its keys.
std::string InputTypeName(const YAML::Node& node, const Input& in) {
  if (in.kind == InputKind::List) return "[]interface {}";
  if (in.kind == InputKind::Map) {
    return allTextKeys(node) ? "map[string]interface {}" : "map[interface {}]interface {}";
  }
  return std::string(InputKindName(in));
}

std::string PrintValue(const YAML::Node& node) {
  const Input in = Classify(node);
  switch (in.kind) {
    case InputKind::Null: return "<nil>";
    case InputKind::Bool: return in.b ? "true" : "false";
    case InputKind::Int: return std::to_string(in.i);
    case InputKind::Uint: return std::to_string(in.u);
    case InputKind::Float: return FormatFloatG(in.f);
    case InputKind::String: return std::string(in.text);
    case InputKind::List: {
      std::string out = "[";
      for (const YAML::Node& item : node) {
        if (out.size() > 1) out += ' ';
        out += PrintValue(item);
      }
      return out + "]";
    }
    case InputKind::Map: {
      std::string out = "map[";
      for (auto it = node.begin(); it != node.end(); ++it) {
        // More than the four characters of "map[" means an entry is already written: {a: 1, b: 2}
        // prints as map[a:1 b:2].
        if (out.size() > 4) out += ' ';
        out += PrintValue(it->first) + ":" + PrintValue(it->second);
      }
      return out + "]";
    }
  }
  return {};
}

}  // namespace lunvo::common::structure::detail
