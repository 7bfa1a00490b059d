#pragma once
// Proxy JSON written straight into text. A proxy table of tens of thousands of entries goes to
// the application in one reply; building a JSON tree per proxy and dumping it (twice, as the
// command channel sends its data as a JSON string) costs far more time and memory than the
// text itself. JsonText writes the bytes nlohmann's dump(-1, ' ', false, replace) writes for
// the same values, so the two can be mixed.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lunvo::constant {
class Proxy;
}

namespace lunvo::adapter {

struct JsonTextOptions {
  // The text is the inside of a JSON string: every '"' and '\' it writes comes out escaped.
  bool Quoted = false;
  // '<', '>' and '&' in strings are written as \u003c, \u003e and \u0026 (the controller's
  // answers, which a browser may read).
  bool HTMLSafe = false;
};

class JsonText {
public:
  explicit JsonText(std::string& out, JsonTextOptions options = {}) : out_(out), opt_(options) {}

  // One of { } [ ] , : (never a quote or a backslash).
  void Punct(char c) { out_ += c; }
  void String(std::string_view s);
  void Key(std::string_view k) {
    String(k);
    out_ += ':';
  }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Null() { out_ += "null"; }
  // A value with its objects' keys in the order it holds them, or (sortKeys) in byte order at
  // every level, as nlohmann::json holds them.
  void Value(const nlohmann::ordered_json& v, bool sortKeys);

private:
  void escaped(std::string_view seq);
  void text(std::string_view jsonText);

  std::string& out_;
  JsonTextOptions opt_;
};

// The proxy's JSON object as its MarshalJSON gives it.
void WriteProxyJSON(const constant::Proxy& p, JsonText& w);

}  // namespace lunvo::adapter
