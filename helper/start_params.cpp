/*
 * Turns a request body into StartParams and decides whether a Content-Type value means JSON.
 * ParseStartParams runs the bytes through TrackedIter into nlohmann's SAX parser, which calls
 * StartParamsReader for every value, key and bracket; a handler that returns false ends the parse
 * and leaves the reason in error(). Iterators and reader share one mark, the pointer just past the
 * last byte read, from which the reader works out line and column. The record may be an object
 * with path and arg or an array of those two strings. IsJsonContentType stands apart and uses the
 * small token helpers.
 */
#include "start_params.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

namespace lunvo::helper {
namespace {

using json = nlohmann::json;

// A byte iterator that publishes how far the JSON reader has read, so that errors found by the
// record reader (not by the JSON syntax) can still name a line and column.
class TrackedIter {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Only the address of the mark is stored, so every copy the parser makes of an iterator
  // publishes to the same pointer, which must outlive them all.
  TrackedIter(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackedIter& operator++() {
    ++p_;
    *mark_ = p_;
    return *this;
  }
  TrackedIter operator++(int) {
    TrackedIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackedIter& o) const { return p_ == o.p_; }

private:
  const char* p_;
  const char** mark_;
};

// dump adds the quotes and escapes the content, so a quote or newline in the value cannot garble
// the message.
std::string describeString(std::string_view s) { return "string " + json(std::string(s)).dump(); }

// Reads StartParams straight from the reader's events: no document tree, and every member name
// is seen, so a repeated member is caught (a tree would keep only the last one).
class StartParamsReader final : public nlohmann::json_sax<json> {
public:
  StartParamsReader(std::string_view text, const char** mark) : text_(text), mark_(mark) {}

  const StartParams& params() const { return params_; }
  const std::string& error() const { return error_; }

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override { return scalar(std::string("boolean `") + (v ? "true" : "false") + "`"); }
  bool number_integer(number_integer_t v) override { return scalar("integer `" + std::to_string(v) + "`"); }
  bool number_unsigned(number_unsigned_t v) override { return scalar("integer `" + std::to_string(v) + "`"); }
  bool number_float(number_float_t, const string_t& s) override { return scalar("floating point `" + s + "`"); }
  bool binary(binary_t&) override { return scalar("bytes"); }

  // A string beyond the second array element fills no field but is still counted, and close() then
  // refuses the length: three strings end with index_ at 3.
  bool string(string_t& v) override {
    if (depth_ == 0) {
      return fail("invalid type: " + describeString(v) + ", expected struct StartParams");
    }
    if (depth_ == 1) {
      if (auto* field = pendingField()) {
        *field = v;
      }
    }
    afterValue();
    return true;
  }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      // Any repeated member of the record is refused, even one that is otherwise ignored. Keys
      // inside nested objects are skipped, so they neither clash with path and arg nor overwrite
      // current_key_ while the outer member is still open.
      if (!seen_keys_.insert(k).second) {
        return fail("duplicate field `" + k + "`");
      }
      current_key_ = k;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Keep the reader's own words and position, without the library's error-id prefix.
    if (!what.empty() && what.front() == '[') {
      if (const auto close = what.find("] "); close != std::string_view::npos) {
        what.remove_prefix(close + 2);
      }
    }
    error_ = std::string(what);
    return false;
  }

private:
  // The member (or element) the next value at depth 1 fills, or null when it is ignored.
  std::string* pendingField() {
    if (is_array_) {
      if (index_ == 0) return &params_.path;
      if (index_ == 1) return &params_.arg;
      return nullptr;
    }
    if (current_key_ == "path") return &params_.path;
    if (current_key_ == "arg") return &params_.arg;
    return nullptr;
  }

  bool wantsString() { return depth_ == 1 && (is_array_ ? index_ < 2 : pendingField() != nullptr); }

  // Runs once per finished value, and only depth 1 counts, so a nested object moves the record on
  // by one when it closes, not once per inner value. The flags record presence, not content: an
  // empty string for path still counts as given.
  void afterValue() {
    if (depth_ == 1) {
      if (is_array_) {
        ++index_;
      } else {
        if (current_key_ == "path") have_path_ = true;
        if (current_key_ == "arg") have_arg_ = true;
        current_key_.clear();
      }
    }
  }

  bool scalar(const std::string& what) {
    if (depth_ == 0) {
      return fail("invalid type: " + what + ", expected struct StartParams");
    }
    // The type check comes before the length check: a number as element 0 or 1 is a wrong type,
    // while as element 2 it makes the array too long.
    if (wantsString()) {
      return fail("invalid type: " + what + ", expected a string");
    }
    if (depth_ == 1 && is_array_) {
      return tooLong();
    }
    afterValue();
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      is_array_ = !object;
    } else if (wantsString()) {
      return fail(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected a string");
    } else if (depth_ == 1 && is_array_) {
      return tooLong();
    }
    // depth_ rises only after the checks, which therefore see the depth of the surrounding
    // container, where this one is a value.
    ++depth_;
    return true;
  }

  bool close() {
    // Once lowered, depth_ tells the two cases apart: 0 means the record itself has ended and must
    // be complete, anything else means a nested value has just finished inside its parent.
    --depth_;
    if (depth_ == 0) {
      if (is_array_) {
        if (index_ != 2) {
          return fail("invalid length " + std::to_string(index_) +
                      ", expected struct StartParams with 2 elements");
        }
      } else if (!have_path_) {
        return fail("missing field `path`");
      } else if (!have_arg_) {
        return fail("missing field `arg`");
      }
      return true;
    }
    afterValue();
    return true;
  }

  bool tooLong() {
    // index_ counts the elements already finished, so the offending one is added: a number after
    // two strings gives length 3.
    return fail("invalid length " + std::to_string(index_ + 1) +
                ", expected struct StartParams with 2 elements");
  }

  bool fail(const std::string& what) {
    // The position is the last byte read: the end of the value that broke the record.
    const auto read = static_cast<std::size_t>(*mark_ - text_.data());
    const auto upto = text_.substr(0, std::min(read, text_.size()));
    const auto line = 1 + std::count(upto.begin(), upto.end(), '\n');
    const auto nl = upto.rfind('\n');
    const auto column = nl == std::string_view::npos ? upto.size() : upto.size() - nl - 1;
    error_ = what + " at line " + std::to_string(line) + ", column " + std::to_string(column);
    return false;
  }

  std::string_view text_;
  const char** mark_;
  StartParams params_;
  std::string error_;
  // Number of containers open: 0 outside the record, 1 directly among its fields, more inside
  // values that are ignored.
  int depth_ = 0;
  bool is_array_ = false;
  std::size_t index_ = 0;
  std::string current_key_;
  std::set<std::string, std::less<>> seen_keys_;
  bool have_path_ = false;
  bool have_arg_ = false;
};

// Explicit ranges keep the answer independent of the locale, which isalnum would not.
bool isTchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTchar); }

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lx = static_cast<char>(x >= 'A' && x <= 'Z' ? x + 32 : x);
           const auto ly = static_cast<char>(y >= 'A' && y <= 'Z' ? y + 32 : y);
           return lx == ly;
         });
}

// name=value, the value a token or a quoted string.
bool isParameter(std::string_view p) {
  const auto eq = p.find('=');
  if (eq == std::string_view::npos || !isToken(p.substr(0, eq))) {
    return false;
  }
  const auto value = p.substr(eq + 1);
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    const auto inner = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\') {
        ++i;
        // A backslash at the end of inner would escape the closing quote, leaving the string
        // unterminated.
        if (i == inner.size()) return false;
      } else if (inner[i] == '"') {
        return false;
      }
    }
    return true;
  }
  return isToken(value);
}

}  // namespace

std::expected<StartParams, std::string> ParseStartParams(std::string_view body) {
  const char* mark = body.data();
  StartParamsReader reader(body, &mark);
  const TrackedIter first(body.data(), &mark);
  const TrackedIter last(body.data() + body.size(), &mark);
  // The last argument makes the parser demand the end of input after the record, so trailing text
  // is an error.
  const bool ok = json::sax_parse(first, last, &reader, json::input_format_t::json, true);
  if (!ok) {
    return std::unexpected(reader.error());
  }
  return reader.params();
}

// The whole value must be well formed before the type is compared. Parameters are checked for
// form, not meaning: "Application/JSON; charset=utf-8" passes, as would any other charset token,
// while "application/json; charset" fails for want of an equals sign.
bool IsJsonContentType(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) {
      return false;
    }
  }
  const auto semi = value.find(';');
  const auto essence = trimOws(value.substr(0, semi));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  const auto type = essence.substr(0, slash);
  const auto subtype = essence.substr(slash + 1);
  if (!isToken(type) || !isToken(subtype)) {
    return false;
  }
  if (semi != std::string_view::npos) {
    auto rest = value.substr(semi + 1);
    while (true) {
      const auto next = rest.find(';');
      const auto param = trimOws(rest.substr(0, next));
      // An empty parameter (a trailing ";") is tolerated, as most readers do.
      if (!param.empty() && !isParameter(param)) {
        return false;
      }
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  return equalsNoCase(type, "application") && equalsNoCase(subtype, "json");
}

}  // namespace lunvo::helper
