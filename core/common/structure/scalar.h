#pragma once
// The scalar steps of the decoder, shared by the record, list and map steps. Internal.

#include <optional>
#include <string>

#include "common/structure/structure.h"
#include "common/structure/value.h"

namespace lunvo::common::structure::detail {

// Fills a truth-value, integer, real or text target from a non-null input by the conversion
// rules (weak conversions only with WeakTyping).
Error DecodeScalar(const DecoderOption& o, const std::string& name, const YAML::Node& node, const Input& in,
                   const TypeInfo& t, void* target);
// The text form of an input by the text step's rules (what a text hook is given); nothing
// when the input has none.
std::optional<std::string> TextOf(const DecoderOption& o, const Input& in);
// The lower-case kind word of messages: "int32", "slice", "ptr"...
std::string KindName(const TypeInfo& t);

}  // namespace lunvo::common::structure::detail
