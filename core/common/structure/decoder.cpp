/*
 * Decodes a YAML node into C++ records through the TypeInfo tables built in describe.h. DecodeRoot
 * is the entry; it hands the node to DecodeValue, which unwraps pointers, tries the text hook and
 * then picks a step by kind. Records go to decodeStructFromMap, which calls DecodeValue again for
 * its members, while the slice and map templates call back into the item and entry helpers here.
 * Records and maps collect messages and carry on, but a slice stops at its first bad item. Targets
 * are written in place, so members decoded before or after a failing one keep their new values.
 */
#include "common/structure/structure.h"

#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/structure/literal.h"
#include "common/structure/scalar.h"
#include "common/structure/value.h"

namespace lunvo::common::structure {
namespace detail {
namespace {

// The items are views into text. An empty text still yields one empty item, so callers may read
// items[0] unchecked; "port,omitempty" yields "port" and "omitempty".
std::vector<std::string_view> splitTag(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    const std::size_t comma = text.find(',');
    items.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

struct InputKey {
  std::string_view text;  // text keys only
  bool is_text;
  YAML::Node key;
  YAML::Node value;
};

// A member waiting to be matched with an input key. The owner is kept because a squashed record
// has its own tag_keys, and type and address may already point past a pointer rather than at the
// declared member.
struct Gathered {
  const MemberInfo* member;
  const RecordInfo* owner;
  const TypeInfo* type;
  void* address;
};

// Works in three passes: gather the members of this record and its squashed ones, match each with
// an input key and decode it, then give unmatched keys to the remain member. Missing keys and
// failed members are reported together at the end.
Error decodeStructFromMap(const DecoderOption& o, const std::string& name, const YAML::Node& node,
                          const RecordInfo& record, void* target) {
  std::vector<InputKey> keys;
  std::unordered_map<std::string_view, std::size_t> exact;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const Input k = Classify(it->first);
    const bool is_text = k.kind == InputKind::String;
    keys.push_back(InputKey{is_text ? k.text : std::string_view(), is_text, it->first, it->second});
    // emplace keeps the first of two equal keys; the later one stays unused and can end up in the
    // remain member.
    if (is_text) exact.emplace(k.text, keys.size() - 1);
  }
  std::vector<bool> used(keys.size(), false);
  std::vector<std::string> normalized;  // input keys after KeyNormalizer, made on first need
  std::set<std::string> missing;
  std::vector<std::string> noted;

  // Members of embedded and squashed records count as the record's own, after its own members.
  std::vector<Gathered> fields;
  std::optional<Gathered> remain;
  std::deque<std::pair<const RecordInfo*, void*>> queue{{&record, target}};
  while (!queue.empty()) {
    const auto [rec, base] = queue.front();
    queue.pop_front();
    for (const MemberInfo& m : rec->members) {
      const TypeInfo* type = m.type;
      void* address = m.address(base);
      // A pointer to a record is followed only if it is already set. An empty one stays empty
      // here, so squashing it is reported as unsupported below, while an ordinary member gets its
      // record from DecodeValue once a non-null value arrives.
      if (type->kind == Kind::Ptr && type->elem->kind == Kind::Struct) {
        if (void* referenced = type->deref(address, false)) type = type->elem, address = referenced;
      }
      bool squash = m.embedded, keep_rest = false;
      const std::vector<std::string_view> items = splitTag(rec->TagText(m, o.Tag));
      // Item 0 is the key name, so options start at 1.
      for (std::size_t i = 1; i < items.size(); ++i) {
        if (items[i] == "squash") {
          squash = true;
          break;
        }
        if (items[i] == "remain") {
          keep_rest = true;
          break;
        }
      }
      if (squash) {
        if (type->kind != Kind::Struct) {
          noted.push_back(fmt::format("{}: unsupported type for squash: {}", m.name, KindName(*type)));
        } else {
          queue.emplace_back(&type->record(), address);
        }
      } else if (keep_rest) {
        // With several remain members, the last one gathered gets the leftovers.
        remain = Gathered{&m, rec, type, address};
      } else {
        fields.push_back(Gathered{&m, rec, type, address});
      }
    }
  }

  for (const Gathered& g : fields) {
    const std::vector<std::string_view> items = splitTag(g.owner->TagText(*g.member, o.Tag));
    std::string key(items[0]);
    if (key == "-") continue;
    bool omitempty = false;
    for (std::size_t i = 1; i < items.size(); ++i) omitempty = omitempty || items[i] == "omitempty";
    if (key.empty()) key = g.member->name;
    std::optional<std::size_t> found;
    // The tag's exact spelling wins over any normalized match. Otherwise both sides are
    // normalized: with UnderscoreToDash, input "server_name" matches tag "server-name".
    if (auto it = exact.find(key); it != exact.end()) {
      found = it->second;
    } else {
      if (o.KeyNormalizer) {
        key = o.KeyNormalizer(key);
        if (normalized.empty()) {
          // Keys that are not text get an empty placeholder, so normalized[i] still belongs to
          // keys[i].
          for (const InputKey& k : keys) normalized.push_back(k.is_text ? o.KeyNormalizer(k.text) : std::string());
        }
      }
      for (std::size_t i = 0; i < keys.size() && !found; ++i) {
        if (keys[i].is_text && EqualFold(o.KeyNormalizer ? std::string_view(normalized[i]) : keys[i].text, key)) {
          found = i;
        }
      }
      if (!found) {
        // The key was normalized above, so the message shows that form; the set sorts the names
        // and drops repeats.
        if (!omitempty) missing.insert(key);
        continue;
      }
    }
    // Marked before the writable check and the decoding, so a key meant for a const or failing
    // member never reaches the remain member.
    used[*found] = true;
    if (!g.member->writable) continue;
    const std::string member_name = name.empty() ? key : name + "." + key;
    if (Error err = DecodeValue(o, member_name, keys[*found].value, *g.type, g.address)) {
      noted.push_back(err.message());
    }
  }

  if (remain) {
    // Cloned: inserting the input's own nodes would make yaml-cpp merge (and so modify) the
    // input's memory bookkeeping, and the input belongs to the caller.
    YAML::Node rest(YAML::NodeType::Map);
    bool any = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (used[i]) continue;
      rest.force_insert(YAML::Clone(keys[i].key), YAML::Clone(keys[i].value));
      any = true;
    }
    // With nothing left over, the remain member is not touched.
    if (any) {
      if (Error err = DecodeValue(o, name, rest, *remain->type, remain->address)) noted.push_back(err.message());
    }
  }

  if (!missing.empty()) {
    noted.push_back(fmt::format("'{}' has unset fields: {}", name, fmt::join(missing, ", ")));
  }
  return JoinNoted(noted);
}

Error decodeStruct(const DecoderOption& o, const std::string& name, const YAML::Node& node, const Input& in,
                   const TypeInfo& t, void* target) {
  if (in.kind != InputKind::Map) {
    return Error::New(fmt::format("'{}' expected a map, got '{}'", name, InputKindName(in)));
  }
  return decodeStructFromMap(o, name, node, t.record(), target);
}

}  // namespace

// Compares whole words: for tag_keys "proxy obfs" and key "obfs", "proxy" is tried and cut off
// with its space, then "obfs" matches. An empty result makes the decoder fall back to the member's
// declared name.
std::string_view RecordInfo::TagText(const MemberInfo& m, std::string_view key) const {
  std::string_view keys = tag_keys;
  while (!keys.empty()) {
    const std::size_t space = keys.find(' ');
    if (keys.substr(0, space) == key) return m.text;
    if (space == std::string_view::npos) break;
    keys.remove_prefix(space + 1);
  }
  return {};
}

Error DecodeValue(const DecoderOption& o, const std::string& name, const YAML::Node& node, const TypeInfo& type,
                  void* target) {
  const Input in = Classify(node);
  if (in.kind == InputKind::Null) return {};  // a default the caller set survives a null
  const TypeInfo* t = &type;
  // Runs after the null check, so a null never allocates. Nested pointers are unwrapped one by
  // one, and the hook and kind used below are those of the innermost type.
  while (t->kind == Kind::Ptr) {
    target = t->deref(target, true);
    t = t->elem;
  }
  if (t->unmarshal_text) {
    // Only a text (or, weakly typed, a number) goes to the hook; a record type with a hook
    // can still be given a map.
    if (std::optional<std::string> text = TextOf(o, in)) {
      if (Error err = t->unmarshal_text(target, *text)) {
        return Error::New(fmt::format("cannot parse '{}' as {}: {}", name, t->type_name(), err.message()));
      }
      return {};
    }
  }
  switch (t->kind) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float:
    case Kind::String: return DecodeScalar(o, name, node, in, *t, target);
    case Kind::Struct: return decodeStruct(o, name, node, in, *t, target);
    case Kind::Slice:
    case Kind::Map:
    case Kind::Interface: return t->step(o, name, node, target);
    case Kind::Ptr:
    case Kind::Unsupported: break;
  }
  return Error::New(fmt::format("type {} not support", KindName(*t)));
}

Result<void> DecodeRoot(const DecoderOption& o, const YAML::Node& src, const TypeInfo& type, void* target) {
  if (target == nullptr) return Fail("decode must recive a ptr struct");
  try {
    const YAML::Node empty(YAML::NodeType::Map);
    // A null document becomes an empty map, because DecodeValue would accept null without looking
    // at the record; this way required members are still reported as unset.
    Error err = DecodeValue(o, "", IsNil(src) ? empty : src, type, target);
    if (err) return Fail(std::move(err));
    return {};
  } catch (const std::exception& e) {
    // yaml-cpp throws on nodes that were never valid; such an input is just a bad map.
    return Fail(fmt::format("decode: {}", e.what()));
  }
}

// The result tells whether the input was text, not whether it decoded: bad base64 returns true
// with err set and out unchanged. On false the caller goes on to read a list.
bool DecodeBytesText(const std::string& name, const YAML::Node& in, std::vector<std::uint8_t>& out, Error& err) {
  const Input k = Classify(in);
  if (k.kind != InputKind::String) return false;
  std::string bytes, message;
  if (!DecodeBase64(k.text, bytes, message)) {
    err = Error::Wrap(fmt::format("try decode '{}' by base64 error: {}", name, message), Error::New(message));
    return true;
  }
  out.assign(bytes.begin(), bytes.end());
  return true;
}

Error CheckSliceInput(const std::string& name, const YAML::Node& in) {
  if (Classify(in).kind != InputKind::List) return Error::New(fmt::format("'{}' is not a slice", name));
  return {};
}

Error DecodeSliceItem(const DecoderOption& o, const std::string& name, std::size_t index, const YAML::Node& in,
                      const TypeInfo& type, void* item) {
  const std::string item_name = fmt::format("{}[{}]", name, index);
  if (IsNil(in)) {
    // The item keeps its default value and its place: with weak typing, [1, null, 3] into integers
    // gives 1, 0, 3. Strict typing rejects it by index, as in "ports[1]", unless the item is
    // itself a map or slice.
    if (o.WeakTyping || type.kind == Kind::Map || type.kind == Kind::Slice) return {};
    return Error::New(fmt::format("'{}' can not be null", item_name));
  }
  return DecodeValue(o, item_name, in, type, item);
}

Error CheckMapInput(const std::string& name, const YAML::Node& in) {
  const Input k = Classify(in);
  if (k.kind != InputKind::Map) {
    return Error::New(fmt::format("'{}' expected a map, got '{}'", name, InputKindName(k)));
  }
  return {};
}

// A false result drops only this entry; MapStep carries on with the others and reports the noted
// texts at the end.
bool DecodeMapEntry(const DecoderOption& o, const std::string& name, const YAML::Node& in_key,
                    const YAML::Node& in_value, const TypeInfo& key_type, void* key, const TypeInfo& value_type,
                    void* value, std::vector<std::string>& noted) {
  const std::string entry = fmt::format("{}[{}]", name, PrintValue(in_key));
  if (Error err = DecodeValue(o, entry, in_key, key_type, key)) {
    noted.push_back(err.message());
    return false;
  }
  // DecodeValue would take a null as success and a default value would be stored, so it is refused
  // here, even with weak typing.
  if (IsNil(in_value)) {
    noted.push_back(fmt::format("filed {} invalid", entry));
    return false;
  }
  if (Error err = DecodeValue(o, entry, in_value, value_type, value)) {
    noted.push_back(err.message());
    return false;
  }
  return true;
}

// Parts are joined as they are: a "%" in one must not be read as a format directive.
Error JoinNoted(const std::vector<std::string>& noted) {
  if (noted.empty()) return {};
  return Error::New(fmt::format("{}", fmt::join(noted, ",")));
}

// Cuts the type out of __PRETTY_FUNCTION__, where it ends at a ';' if more bindings follow, else
// at the last ']'. "[T = lunvo::a::B]" gives "a::B"; text without "T = " is returned whole.
std::string CleanTypeName(std::string_view pretty) {
  std::size_t start = pretty.find("T = ");
  if (start == std::string_view::npos) return std::string(pretty);
  start += 4;
  std::size_t end = pretty.find(';', start);
  if (end == std::string_view::npos) end = pretty.rfind(']');
  std::string_view name = pretty.substr(start, end - start);
  if (name.starts_with("lunvo::")) name.remove_prefix(7);
  return std::string(name);
}

}  // namespace detail

std::string UnderscoreToDash(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

YAML::Node TextNode(std::string_view text) {
  YAML::Node node{std::string(text)};
  // yaml-cpp's parser gives quoted scalars this same tag, so "123" made here looks like a quoted
  // text rather than a plain number.
  node.SetTag("!");
  return node;
}

}  // namespace lunvo::common::structure
