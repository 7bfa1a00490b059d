/*
 * Parses and prints JSON, and decodes bool and int64 from JSON or YAML nodes. JSON null decodes to
 * false or 0, while a value of the wrong kind gives a failed Result; nothing is coerced, so the
 * string "true" is no bool.
 */
#include "common/atomic/codec.h"

#include <limits>

#include <fmt/format.h>

namespace lunvo::common::atomic {

namespace {
Error cannotUnmarshal(const nlohmann::json& j, std::string_view into) {
  return Error::New(fmt::format("cannot unmarshal {} into {}", j.type_name(), into));
}
}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

std::string DumpJSON(const nlohmann::json& j) {
  // Prints on one line; invalid UTF-8 becomes the replacement character, where the default handler
  // would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<bool> DecodeBool(const nlohmann::json& j) {
  if (j.is_null()) return false;
  if (!j.is_boolean()) return Fail(cannotUnmarshal(j, "bool"));
  return j.get<bool>();
}

Result<int64_t> DecodeInt64(const nlohmann::json& j) {
  if (j.is_null()) return 0;
  // Must precede the is_number_integer test, which also accepts unsigned values:
  // 9223372036854775808 would skip the range check.
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Failf("cannot unmarshal number {} into int64", u);
    }
    return static_cast<int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  // Whole-valued floats such as 1.0 are refused too.
  if (j.is_number_float()) return Failf("cannot unmarshal number {} into int64", j.dump());
  return Fail(cannotUnmarshal(j, "int64"));
}

Result<bool> DecodeBool(const YAML::Node& node) {
  if (node.IsDefined() && !node.IsNull() && !node.IsScalar()) return Fail("cannot unmarshal a collection into bool");
  return DecodeYAMLAs<bool>(node);
}

Result<int64_t> DecodeInt64(const YAML::Node& node) {
  if (node.IsDefined() && !node.IsNull() && !node.IsScalar()) return Fail("cannot unmarshal a collection into int64");
  return DecodeYAMLAs<int64_t>(node);
}

}  // namespace lunvo::common::atomic
