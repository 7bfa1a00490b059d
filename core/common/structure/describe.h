#pragma once
// Self-descriptions of option records for the option decoder (structure.h). C++ has no
// reflection, so every record lists its members once with LUNVO_DESCRIBE; everything else
// (kind, item/key/value types, writability) is derived from the member's C++ type here.
//
// Kinds by C++ type:
//   bool                                   bool
//   std::int8_t ... std::int64_t           int8 ... int64  (signed enums too, by their base)
//   std::uint8_t ... std::uint64_t         uint8 ... uint64 (unsigned enums too)
//   float, double                          float32, float64
//   std::string                            string
//   std::vector<T>                         slice (std::vector<std::uint8_t> also takes base64)
//   std::map<K, V>, std::unordered_map     map
//   std::optional<T>, std::unique_ptr<T>,  ptr: empty until the key is present, so an absent
//   std::shared_ptr<T>                       option and an explicit false/0 can be told apart
//   YAML::Node                             interface: holds whatever value it is given
//   a described record                     struct
//   std::array, long double, char...       unsupported: decoding fails with "type %s not support"
// A type may also offer a text hook, used before its kind whenever the input reads as a text:
//   Result<void> UnmarshalText(T& value, std::string_view text);   // free function, found by ADL
//   Result<void> T::UnmarshalText(std::string_view text);          // or a member function
// A failing hook must leave the value unchanged.

#include <array>
#include <concepts>
#include <iterator>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/base/error.h"

namespace lunvo::common::structure {

struct DecoderOption;

namespace detail {

enum class Kind : std::uint8_t { Bool, Int, Uint, Float, String, Slice, Map, Struct, Ptr, Interface, Unsupported };

struct TypeInfo;

// One member of a record: what the decoder needs to find its key and write its value.
struct MemberInfo {
  std::string_view name;  // the declared name, e.g. "Port"
  std::string_view text;  // the tag text, e.g. "port,omitempty"
  const TypeInfo* type;
  void* (*address)(void* record);
  bool embedded;  // a base record whose members count as the record's own
  bool writable;  // const members are read, never written
};

struct RecordInfo {
  std::string_view tag_keys;  // the tag keys the members' texts belong to, e.g. "proxy obfs"
  std::vector<MemberInfo> members;  // in declaration order, embedded bases where listed
  // The tag text of member m for tag key: its text when key is one of tag_keys, else "".
  std::string_view TagText(const MemberInfo& m, std::string_view key) const;
};

// What the decoder knows of one C++ type. Only the entries of the type's kind are set.
struct TypeInfo {
  Kind kind;
  int bits;                    // numbers: 8, 16, 32 or 64
  std::string (*type_name)();  // e.g. "uint16", "[]string", "constant::DNSPrefer"
  Error (*unmarshal_text)(void* target, std::string_view text);  // the text hook, if any
  // Scalars: store a value already checked against the kind's range.
  void (*set_bool)(void* target, bool v);
  void (*set_int)(void* target, std::int64_t v);
  void (*set_uint)(void* target, std::uint64_t v);
  void (*set_float)(void* target, double v);
  void (*set_string)(void* target, std::string&& v);
  // Slices, maps and any-values: the whole step.
  Error (*step)(const DecoderOption& o, const std::string& name, const YAML::Node& in, void* target);
  // References: the referenced value, made first when allocate is set; null when empty.
  void* (*deref)(void* target, bool allocate);
  const TypeInfo* elem;  // references: the referenced type; slices: the item type
  const RecordInfo& (*record)();
};

// Steps and helpers defined in the .cpp files; the templates below only glue types to them.
Error DecodeValue(const DecoderOption& o, const std::string& name, const YAML::Node& in,
                  const TypeInfo& type, void* target);
Result<void> DecodeRoot(const DecoderOption& o, const YAML::Node& src, const TypeInfo& type,
                        void* target);
// A text input for a byte list: decoded as base64 into out. Returns false when in is no text.
bool DecodeBytesText(const std::string& name, const YAML::Node& in, std::vector<std::uint8_t>& out,
                     Error& err);
Error CheckSliceInput(const std::string& name, const YAML::Node& in);
Error DecodeSliceItem(const DecoderOption& o, const std::string& name, std::size_t index,
                      const YAML::Node& in, const TypeInfo& type, void* item);
Error CheckMapInput(const std::string& name, const YAML::Node& in);
// Decodes one map entry into key and value; false (with the text noted) when it is skipped.
bool DecodeMapEntry(const DecoderOption& o, const std::string& name, const YAML::Node& in_key,
                    const YAML::Node& in_value, const TypeInfo& key_type, void* key,
                    const TypeInfo& value_type, void* value, std::vector<std::string>& noted);
Error JoinNoted(const std::vector<std::string>& noted);
std::string CleanTypeName(std::string_view pretty_function);

template <typename T>
std::string PrettyName() {
  return CleanTypeName(__PRETTY_FUNCTION__);
}

template <typename T> struct IsVector : std::false_type {};
template <typename E, typename A> struct IsVector<std::vector<E, A>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <typename T> struct RefTraits : std::false_type {};
template <typename T> struct RefTraits<std::optional<T>> : std::true_type { using type = T; };
template <typename T, typename D> struct RefTraits<std::unique_ptr<T, D>> : std::true_type { using type = T; };
template <typename T> struct RefTraits<std::shared_ptr<T>> : std::true_type { using type = T; };
template <typename T> struct IsArray : std::is_array<T> {};
template <typename T, std::size_t N> struct IsArray<std::array<T, N>> : std::true_type {};

template <typename T>
concept Described = requires(const T* p) {
  { LunvoDescribeRecord(p) } -> std::same_as<const RecordInfo&>;
};
template <typename T>
concept FreeTextHook = requires(T& v, std::string_view s) {
  { UnmarshalText(v, s) } -> std::convertible_to<Result<void>>;
};
template <typename T>
concept MemberTextHook = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::convertible_to<Result<void>>;
};
template <typename T>
concept SignedNumber = std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
                       !std::is_same_v<T, wchar_t> && sizeof(T) <= 8;
template <typename T>
concept UnsignedNumber = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
                         !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
                         !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                         !std::is_same_v<T, char32_t> && sizeof(T) <= 8;

template <typename T>
constexpr Kind KindOf() {
  if constexpr (std::is_enum_v<T>) {
    return KindOf<std::underlying_type_t<T>>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Kind::Bool;
  } else if constexpr (SignedNumber<T>) {
    return Kind::Int;
  } else if constexpr (UnsignedNumber<T>) {
    return Kind::Uint;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return Kind::Float;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Kind::String;
  } else if constexpr (IsVector<T>::value) {
    return Kind::Slice;
  } else if constexpr (IsMap<T>::value) {
    return Kind::Map;
  } else if constexpr (RefTraits<T>::value) {
    return Kind::Ptr;
  } else if constexpr (std::is_same_v<T, YAML::Node>) {
    return Kind::Interface;
  } else if constexpr (Described<T>) {
    return Kind::Struct;
  } else {
    // A record nobody described is almost always a missing LUNVO_DESCRIBE or include, so
    // that is a build error; only non-record kinds reach the run-time "not support" error.
    static_assert(!std::is_class_v<T> || IsArray<T>::value || FreeTextHook<T> || MemberTextHook<T>,
                  "describe this record with LUNVO_DESCRIBE before a record that uses it");
    return Kind::Unsupported;
  }
}

// The TypeInfo of T; defined after MakeTypeInfo, which refers to the infos of item types.
template <typename T> constexpr const TypeInfo* TypeOf();

template <typename T>
Error CallTextHook(void* target, std::string_view text) {
  T& value = *static_cast<T*>(target);
  Result<void> r;
  if constexpr (MemberTextHook<T>) {
    r = value.UnmarshalText(text);
  } else {
    r = UnmarshalText(value, text);
  }
  return r ? Error() : r.error();
}

template <typename V>
Error SliceStep(const DecoderOption& o, const std::string& name, const YAML::Node& in, void* target) {
  using E = typename V::value_type;
  V& out = *static_cast<V*>(target);
  if constexpr (std::is_same_v<E, std::uint8_t>) {
    std::vector<std::uint8_t> bytes;
    Error err;
    if (DecodeBytesText(name, in, bytes, err)) {
      if (!err) out.assign(bytes.begin(), bytes.end());
      return err;
    }
  }
  if (Error err = CheckSliceInput(name, in)) return err;
  V fresh;  // the target's earlier items are replaced, never merged, and kept on failure
  // Counted by walking: yaml-cpp's size() updates a cache inside the input node.
  fresh.reserve(static_cast<std::size_t>(std::distance(in.begin(), in.end())));
  std::size_t index = 0;
  for (const YAML::Node& item_in : in) {
    E item{};
    if (Error err = DecodeSliceItem(o, name, index++, item_in, *TypeOf<E>(), &item)) return err;
    fresh.push_back(std::move(item));
  }
  out = std::move(fresh);
  return {};
}

template <typename M>
Error MapStep(const DecoderOption& o, const std::string& name, const YAML::Node& in, void* target) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  if (Error err = CheckMapInput(name, in)) return err;
  M& out = *static_cast<M*>(target);  // entries already there and not in the input stay
  std::vector<std::string> noted;
  for (auto it = in.begin(); it != in.end(); ++it) {
    K key{};
    V value{};
    if (DecodeMapEntry(o, name, it->first, it->second, *TypeOf<K>(), &key, *TypeOf<V>(), &value, noted)) {
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
  return JoinNoted(noted);
}

template <typename T>
std::string TypeNameOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr ((SignedNumber<T> || UnsignedNumber<T>) && !std::is_enum_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeNameOf<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeNameOf<typename T::key_type>() + "]" + TypeNameOf<typename T::mapped_type>();
  } else if constexpr (RefTraits<T>::value) {
    return "*" + TypeNameOf<typename RefTraits<T>::type>();
  } else if constexpr (std::is_same_v<T, YAML::Node>) {
    return "interface {}";
  } else if constexpr (IsArray<T>::value) {
    return "array";
  } else {
    return PrettyName<T>();
  }
}

template <typename T>
constexpr TypeInfo MakeTypeInfo() {
  constexpr Kind kind = KindOf<T>();
  TypeInfo t{};
  t.kind = kind;
  t.type_name = &TypeNameOf<T>;
  if constexpr (FreeTextHook<T> || MemberTextHook<T>) t.unmarshal_text = &CallTextHook<T>;
  if constexpr (kind == Kind::Bool) {
    t.set_bool = [](void* p, bool v) { *static_cast<T*>(p) = v; };
  } else if constexpr (kind == Kind::Int) {
    t.bits = sizeof(T) * 8;
    t.set_int = [](void* p, std::int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (kind == Kind::Uint) {
    t.bits = sizeof(T) * 8;
    t.set_uint = [](void* p, std::uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (kind == Kind::Float) {
    t.bits = sizeof(T) * 8;
    t.set_float = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (kind == Kind::String) {
    t.set_string = [](void* p, std::string&& v) { *static_cast<T*>(p) = std::move(v); };
  } else if constexpr (kind == Kind::Slice) {
    t.step = &SliceStep<T>;
    t.elem = TypeOf<typename T::value_type>();
  } else if constexpr (kind == Kind::Map) {
    t.step = &MapStep<T>;
  } else if constexpr (kind == Kind::Ptr) {
    using R = typename RefTraits<T>::type;
    t.elem = TypeOf<R>();
    t.deref = [](void* p, bool allocate) -> void* {
      T& ref = *static_cast<T*>(p);
      if (!ref && allocate) {
        if constexpr (std::is_same_v<T, std::optional<R>>) {
          ref.emplace();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<R>>) {
          ref = std::make_shared<R>();
        } else {
          ref.reset(new R());
        }
      }
      return ref ? static_cast<void*>(&*ref) : nullptr;
    };
  } else if constexpr (kind == Kind::Interface) {
    // Rebinds the handle: assigning would write through a node the member may share.
    t.step = [](const DecoderOption&, const std::string&, const YAML::Node& in, void* p) {
      static_cast<YAML::Node*>(p)->reset(in);
      return Error();
    };
  } else if constexpr (kind == Kind::Struct) {
    t.record = [](void) -> const RecordInfo& { return LunvoDescribeRecord(static_cast<const T*>(nullptr)); };
  }
  return t;
}

template <typename T> inline constexpr TypeInfo kTypeInfo = MakeTypeInfo<T>();
template <typename T> constexpr const TypeInfo* TypeOf() { return &kTypeInfo<T>; }

template <typename Self, auto Member>
MemberInfo MemberOf(std::string_view name, std::string_view text) {
  using Declared = std::remove_reference_t<decltype(std::declval<Self&>().*Member)>;
  using Value = std::remove_cv_t<Declared>;
  return MemberInfo{name, text, &kTypeInfo<Value>,
                    [](void* r) -> void* { return const_cast<Value*>(&(static_cast<Self*>(r)->*Member)); },
                    false, !std::is_const_v<Declared>};
}

template <typename Self, typename Base>
MemberInfo EmbedOf(std::string_view name) {
  static_assert(std::is_base_of_v<Base, Self>, "LUNVO_EMBED names a base class of the record");
  static_assert(Described<Base>, "describe the embedded record with LUNVO_DESCRIBE first");
  return MemberInfo{name, {}, &kTypeInfo<Base>,
                    [](void* r) -> void* { return static_cast<Base*>(static_cast<Self*>(r)); }, true,
                    true};
}

}  // namespace detail
}  // namespace lunvo::common::structure

// LUNVO_DESCRIBE(Record, "tag keys", members...): placed after the record, in its namespace.
#define LUNVO_DESCRIBE(Type, tag_keys, ...)                                                   \
  inline const ::lunvo::common::structure::detail::RecordInfo& LunvoDescribeRecord(const Type*) { \
    using LunvoSelf [[maybe_unused]] = Type;                                                   \
    static const ::lunvo::common::structure::detail::RecordInfo info{tag_keys, {__VA_ARGS__}}; \
    return info;                                                                               \
  }
// A named member with its tag text ("port,omitempty", "" for its declared name, "-" to skip).
#define LUNVO_FIELD(member, text) \
  ::lunvo::common::structure::detail::MemberOf<LunvoSelf, &LunvoSelf::member>(#member, text)
// An embedded record: a base class whose members are read from the record's own map.
#define LUNVO_EMBED(Base) ::lunvo::common::structure::detail::EmbedOf<LunvoSelf, Base>(#Base)
