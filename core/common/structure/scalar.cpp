/*
 * Stores one scalar input in a typed target, converting between kinds where WeakTyping allows it.
 * DecodeScalar chooses a routine by the kind of the target; that routine branches on the kind of
 * the input, checks numbers against the target's width and writes through a TypeInfo setter as its
 * last step. An error therefore leaves the target unwritten. Text is converted by the parsers in
 * literal.h, and their messages are wrapped in an Error that carries the member's name.
 */
#include "common/structure/scalar.h"

#include <cmath>

#include <fmt/format.h>

#include "common/structure/literal.h"

namespace lunvo::common::structure::detail {
namespace {

Error mismatch(const std::string& name, const TypeInfo& t, const YAML::Node& node, const Input& in) {
  return Error::New(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", name, t.type_name(),
                                InputTypeName(node, in)));
}

// Numbers are checked against the member's width: storing 70000 as 4464 in a port would
// silently point the proxy somewhere else.
Error intRange(const std::string& name, const std::string& value_text) {
  return Error::New(fmt::format("cannot parse '{}' as int: {}", name, RangeMessage(value_text)));
}

Error floatError(const std::string& name, const std::string& message) {
  return Error::New(fmt::format("cannot parse '{}' as float: {}", name, message));
}

Error decodeBool(const DecoderOption& o, const std::string& name, const YAML::Node& node, const Input& in,
                 const TypeInfo& t, void* target) {
  // A Bool input needs no option, numbers need WeakTyping, and text such as "true" is a mismatch
  // in either case.
  if (in.kind == InputKind::Bool) {
    t.set_bool(target, in.b);
  } else if (o.WeakTyping && in.kind == InputKind::Int) {
    t.set_bool(target, in.i != 0);
  } else if (o.WeakTyping && in.kind == InputKind::Uint) {
    t.set_bool(target, in.u != 0);
  } else {
    return mismatch(name, t, node, in);
  }
  return {};
}

Error decodeInt(const DecoderOption& o, const std::string& name, const YAML::Node& node, const Input& in,
                const TypeInfo& t, void* target) {
  // At 8 bits this gives 127 and a minimum of -128. The power is formed unsigned because 1 << 63
  // does not fit a signed 64-bit value.
  const std::int64_t max = static_cast<std::int64_t>((std::uint64_t{1} << (t.bits - 1)) - 1);
  const std::int64_t min = -max - 1;
  // The bound for reals is 2^(bits-1), compared with "<", because 2^63 - 1 has no exact double and
  // would round up to 2^63.
  const double limit = std::ldexp(1.0, t.bits - 1);
  if (in.kind == InputKind::Int) {
    if (in.i < min || in.i > max) return intRange(name, std::to_string(in.i));
    t.set_int(target, in.i);
  } else if (o.WeakTyping && in.kind == InputKind::Uint) {
    if (in.u > static_cast<std::uint64_t>(max)) return intRange(name, std::to_string(in.u));
    t.set_int(target, static_cast<std::int64_t>(in.u));
  } else if (o.WeakTyping && in.kind == InputKind::Float) {
    const double whole = std::trunc(in.f);
    // Written as a negated range so that NaN, for which every comparison is false, is refused as
    // well. The check must precede the cast, which is undefined for values out of range. At 8 bits
    // 127.9 is stored as 127 and 128.5 is refused.
    if (!(whole >= -limit && whole < limit)) return intRange(name, FormatFloatG(in.f));
    t.set_int(target, static_cast<std::int64_t>(whole));
  } else if (o.WeakTyping && in.kind == InputKind::String) {
    ParseError err;
    const auto v = ParseInt(in.text, t.bits, err);
    if (!v) return Error::New(fmt::format("cannot parse '{}' as int: {}", name, err.message));
    t.set_int(target, *v);
  } else {
    return mismatch(name, t, node, in);
  }
  return {};
}

Error decodeUint(const DecoderOption& o, const std::string& name, const YAML::Node& node, const Input& in,
                 const TypeInfo& t, void* target) {
  // At 64 bits the shift would be undefined, so all bits are set directly.
  const std::uint64_t max = t.bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << t.bits) - 1;
  if (in.kind == InputKind::Uint) {
    if (in.u > max) return intRange(name, std::to_string(in.u));
    t.set_uint(target, in.u);
  } else if (o.WeakTyping && in.kind == InputKind::Int) {
    // The sign is tested first: cast to unsigned, -1 becomes the largest 64-bit value and would
    // pass the comparison at full width.
    if (in.i < 0 || static_cast<std::uint64_t>(in.i) > max) return intRange(name, std::to_string(in.i));
    t.set_uint(target, static_cast<std::uint64_t>(in.i));
  } else if (o.WeakTyping && in.kind == InputKind::Float) {
    // Truncation comes before the check, so -0.5 becomes negative zero, passes and is stored as 0,
    // while -1 is refused.
    const double whole = std::trunc(in.f);
    if (!(whole >= 0 && whole < std::ldexp(1.0, t.bits))) return intRange(name, FormatFloatG(in.f));
    t.set_uint(target, static_cast<std::uint64_t>(whole));
  } else if (o.WeakTyping && in.kind == InputKind::String) {
    ParseError err;
    const auto v = ParseUint(in.text, t.bits, err);
    if (!v) return Error::New(fmt::format("cannot parse '{}' as int: {}", name, err.message));
    t.set_uint(target, *v);
  } else {
    return mismatch(name, t, node, in);
  }
  return {};
}

Error decodeFloat(const DecoderOption& o, const std::string& name, const YAML::Node& node, const Input& in,
                  const TypeInfo& t, void* target) {
  double v;
  if (in.kind == InputKind::Float) {
    v = in.f;
  } else if (in.kind == InputKind::Uint) {
    v = static_cast<double>(in.u);
  } else if (o.WeakTyping && in.kind == InputKind::Int) {
    // A double holds integers exactly only up to 2^53; larger ones are rounded.
    v = static_cast<double>(in.i);
  } else if (o.WeakTyping && in.kind == InputKind::String) {
    ParseError err;
    const auto parsed = ParseFloat(in.text, t.bits, err);
    if (!parsed) return floatError(name, err.message);
    v = *parsed;
  } else {
    return mismatch(name, t, node, in);
  }
  // Needed for numbers that did not come through ParseFloat, which checks the width itself. A
  // finite 1e39 becomes infinite as a float and is refused, while an input that is already
  // infinite passes.
  if (t.bits == 32 && std::isfinite(v) && std::isinf(static_cast<float>(v))) {
    return floatError(name, RangeMessage(FormatFloatG(v)));
  }
  t.set_float(target, v);
  return {};
}

Error decodeString(const DecoderOption& o, const std::string& name, const YAML::Node& node, const Input& in,
                   const TypeInfo& t, void* target) {
  // TextOf applies WeakTyping; an input without a text form, such as a Bool, becomes a mismatch.
  std::optional<std::string> text = TextOf(o, in);
  if (!text) return mismatch(name, t, node, in);
  t.set_string(target, std::move(*text));
  return {};
}

}  // namespace

std::string KindName(const TypeInfo& t) {
  // Without a default label a compiler can warn when a new Kind is not handled. Unsupported leaves
  // the switch and is described by the type's own name.
  switch (t.kind) {
    case Kind::Bool: return "bool";
    case Kind::Int: return fmt::format("int{}", t.bits);
    case Kind::Uint: return fmt::format("uint{}", t.bits);
    case Kind::Float: return fmt::format("float{}", t.bits);
    case Kind::String: return "string";
    case Kind::Slice: return "slice";
    case Kind::Map: return "map";
    case Kind::Struct: return "struct";
    case Kind::Ptr: return "ptr";
    case Kind::Interface: return "interface";
    case Kind::Unsupported: break;
  }
  return t.type_name();
}


// The text form of an input by the text step's rules; nothing when it has none.
std::optional<std::string> TextOf(const DecoderOption& o, const Input& in) {
  switch (in.kind) {
    case InputKind::String: return std::string(in.text);
    case InputKind::Int: return o.WeakTyping ? std::optional(std::to_string(in.i)) : std::nullopt;
    case InputKind::Uint: return o.WeakTyping ? std::optional(std::to_string(in.u)) : std::nullopt;
    // Reals use the exponent form, so 1.5 stored in a string member reads "1.5E+00", not "1.5".
    case InputKind::Float: return o.WeakTyping ? std::optional(FormatFloatE(in.f)) : std::nullopt;
    default: return std::nullopt;
  }
}

Error DecodeScalar(const DecoderOption& o, const std::string& name, const YAML::Node& node, const Input& in,
                   const TypeInfo& t, void* target) {
  switch (t.kind) {
    case Kind::Bool: return decodeBool(o, name, node, in, t, target);
    case Kind::Int: return decodeInt(o, name, node, in, t, target);
    case Kind::Uint: return decodeUint(o, name, node, in, t, target);
    case Kind::Float: return decodeFloat(o, name, node, in, t, target);
    case Kind::String: return decodeString(o, name, node, in, t, target);
    // Slices, maps, structs and the other kinds that are not scalars end in the error below, for
    // example "type slice not support".
    default: break;
  }
  return Error::New(fmt::format("type {} not support", KindName(t)));
}

}  // namespace lunvo::common::structure::detail
