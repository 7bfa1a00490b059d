/*
 * Converts values between JSON and YAML nodes and reads JSON objects from text member by member.
 * The reader keeps one position in the text: Open takes the brace, then the caller repeats Key and
 * Value while AtEnd is false, and Close checks the closing brace. valueEnd only finds where a key
 * or value stops; the slice is then parsed by nlohmann::json, which does the real validation.
 * Parser exceptions are turned into error results there.
 */
#include "common/orderedmap/orderedmap.h"

#include <charconv>

#include <fmt/format.h>
#include <regex>

namespace lunvo::common::orderedmap::detail {

YAML::Node JSONToYAML(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      YAML::Node n(YAML::NodeType::Map);
      // force_insert appends without searching for an equal key, which keeps the document order.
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
    // The JSON parser stores non-negative integers as unsigned, so values above the int64_t range
    // arrive here intact.
    case nlohmann::json::value_t::number_unsigned:
      return YAML::Node(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return YAML::Node(j.get<double>());
    default:
      return YAML::Node(YAML::NodeType::Null);
  }
}

namespace {

// Gives an untagged scalar its type by its spelling, trying null, boolean, integer and float in
// that order; what matches none stays text. The patterns are static because building a regex is
// costly.
nlohmann::ordered_json PlainScalar(const std::string& s) {
  static const std::regex kBool("true|True|TRUE|false|False|FALSE");
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, kNull)) return nullptr;
  if (std::regex_match(s, kBool)) return s[0] == 't' || s[0] == 'T';
  int64_t i = 0;
  // The integer must use up the whole text, so "12ab" goes on to the later tests. It is tried
  // before the float pattern, which also matches "12" and would yield 12.0. from_chars takes no
  // leading plus, so "+5" becomes the float 5.0.
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i); ec == std::errc() && p == s.data() + s.size()) return i;
  if (std::regex_match(s, kFloat)) return std::stod(s);
  return s;
}

}  // namespace

nlohmann::ordered_json YAMLToJSON(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      // Keys are taken as their text, so the key 1 becomes "1". A repeated key overwrites the
      // value at its first position.
      for (auto it = n.begin(); it != n.end(); ++it) o[it->first.Scalar()] = YAMLToJSON(it->second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& e : n) a.push_back(YAMLToJSON(e));
      return a;
    }
    case YAML::NodeType::Scalar:
      // yaml-cpp tags quoted scalars "!", and JSONToYAML sets the str tag; both keep "123" a
      // string instead of a number.
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return n.Scalar();
      return PlainScalar(n.Scalar());
    default:
      return nullptr;
  }
}

// Works on the whole dumped text because JSON syntax uses these three characters only inside
// strings, where the escape reads back as the same character.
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

namespace lunvo::common::orderedmap {

namespace {

Error syntaxError(char c, std::string_view context) {
  return Error::New(fmt::format("invalid character '{}' {}", c, context));
}

const Error& unexpectedEnd() {
  // Allocated once and never destroyed, so the reference stays valid even while other statics are
  // torn down at exit.
  static const Error& e = *new Error(Error::New("unexpected end of JSON input"));
  return e;
}

// The end of the JSON value that starts at pos (strings, nesting and scalars), or npos when the
// text ends first.
size_t valueEnd(std::string_view t, size_t pos) {
  if (pos >= t.size()) return std::string_view::npos;
  auto stringEnd = [&](size_t i) -> size_t {  // i is just past the opening quote
    for (; i < t.size(); ++i) {
      if (t[i] == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (t[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  };
  const char c = t[pos];
  if (c == '"') return stringEnd(pos + 1);
  if (c == '{' || c == '[') {
    // Counts both bracket kinds together; a mismatch such as "[1}" is cut out as one value and
    // left for the parser to reject. Strings are jumped over whole so that brackets inside them do
    // not count.
    int depth = 0;
    for (size_t i = pos; i < t.size();) {
      const char x = t[i];
      if (x == '"') {
        i = stringEnd(i + 1);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (x == '{' || x == '[') ++depth;
      if (x == '}' || x == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  size_t i = pos;
  while (i < t.size() && std::string_view(" \t\r\n,}]:").find(t[i]) == std::string_view::npos) ++i;
  // Equals pos when the first character is already a delimiter, which Value reports as a syntax
  // error. A scalar may also end with the text, so in {"a":1 the 1 is a complete value.
  return i;
}

}  // namespace

void JsonObjectReader::skipSpace() {
  while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos) ++pos_;
}

Result<void> JsonObjectReader::Open() {
  skipSpace();
  if (pos_ >= text_.size()) return Fail(errors::EOF_());
  const char c = text_[pos_];
  if (c == '{') {
    ++pos_;
    return {};
  }
  // Text that begins some other JSON value gets the "expect object" error; any other character is
  // a syntax error.
  if (c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
    return Fail("expect JSON object open with '{'");
  }
  return Fail(syntaxError(c, "looking for beginning of value"));
}

bool JsonObjectReader::AtEnd() {
  skipSpace();
  // "]" also stops the member loop, so that Close reports the wrong bracket.
  return pos_ >= text_.size() || text_[pos_] == '}' || text_[pos_] == ']';
}

Result<std::string> JsonObjectReader::Key() {
  skipSpace();
  if (pos_ >= text_.size()) return Fail(unexpectedEnd());
  if (text_[pos_] != '"') return Fail(syntaxError(text_[pos_], "looking for beginning of object key string"));
  const size_t end = valueEnd(text_, pos_);
  if (end == std::string_view::npos) return Fail(unexpectedEnd());
  std::string key;
  try {
    // Parsing the slice with its quotes decodes the escapes in the key.
    key = nlohmann::json::parse(text_.substr(pos_, end - pos_)).get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
  pos_ = end;
  skipSpace();
  if (pos_ >= text_.size()) return Fail(unexpectedEnd());
  if (text_[pos_] != ':') return Fail(syntaxError(text_[pos_], "after object key"));
  ++pos_;
  return key;
}

Result<nlohmann::ordered_json> JsonObjectReader::Value() {
  skipSpace();
  const size_t end = valueEnd(text_, pos_);
  if (end == std::string_view::npos || end == pos_) {
    if (pos_ < text_.size() && end == pos_) return Fail(syntaxError(text_[pos_], "looking for beginning of value"));
    return Fail(unexpectedEnd());
  }
  nlohmann::ordered_json v;
  try {
    v = nlohmann::ordered_json::parse(text_.substr(pos_, end - pos_));
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
  pos_ = end;
  skipSpace();
  // Taking the comma here leaves the position at the next key, or at the end for AtEnd to notice.
  if (pos_ < text_.size() && text_[pos_] == ',') ++pos_;
  return v;
}

Result<void> JsonObjectReader::Close() {
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    return {};
  }
  return Fail("expect JSON object close with '}'");
}

}  // namespace lunvo::common::orderedmap
