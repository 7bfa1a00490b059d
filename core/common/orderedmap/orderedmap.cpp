#include "common/orderedmap/orderedmap.h"

#include <charconv>
#include <regex>

namespace lunvo::common::orderedmap::detail {

YAML::Node JSONToYAML(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      YAML::Node n(YAML::NodeType::Map);
      for (auto it = j.begin(); it != j.end(); ++it) n.force_insert(it.key(), JSONToYAML(it.value()));
      return n;
    }
    case nlohmann::json::value_t::array: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& e : j) n.push_back(JSONToYAML(e));
      return n;
    }
    case nlohmann::json::value_t::string: {
      // Tagged as a string so that "123" stays text and never reads as a number.
      YAML::Node n(j.get<std::string>());
      n.SetTag("tag:yaml.org,2002:str");
      return n;
    }
    case nlohmann::json::value_t::boolean:
      return YAML::Node(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return YAML::Node(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return YAML::Node(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return YAML::Node(j.get<double>());
    default:
      return YAML::Node(YAML::NodeType::Null);
  }
}

namespace {

nlohmann::ordered_json PlainScalar(const std::string& s) {
  static const std::regex kBool("true|True|TRUE|false|False|FALSE");
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, kNull)) return nullptr;
  if (std::regex_match(s, kBool)) return s[0] == 't' || s[0] == 'T';
  int64_t i = 0;
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i); ec == std::errc() && p == s.data() + s.size()) return i;
  if (std::regex_match(s, kFloat)) return std::stod(s);
  return s;
}

}  // namespace

nlohmann::ordered_json YAMLToJSON(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (auto it = n.begin(); it != n.end(); ++it) o[it->first.Scalar()] = YAMLToJSON(it->second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& e : n) a.push_back(YAMLToJSON(e));
      return a;
    }
    case YAML::NodeType::Scalar:
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return n.Scalar();
      return PlainScalar(n.Scalar());
    default:
      return nullptr;
  }
}

std::string EscapeHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace lunvo::common::orderedmap::detail
