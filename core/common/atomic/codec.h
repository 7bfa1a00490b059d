#pragma once
// JSON and YAML readers for the atomic holders: decode into a fresh value and report the
// reader's error as a value, so a holder is only stored to after a successful decode.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/base/error.h"

namespace lunvo::common::atomic {

// Parses JSON text; the error is the parser's message.
[[nodiscard]] Result<nlohmann::json> ParseJSON(std::string_view text);
// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD.
std::string DumpJSON(const nlohmann::json& j);

// Strict readers: a JSON bool only, an integer that fits 64 bits signed only. JSON null reads
// as the zero value.
[[nodiscard]] Result<bool> DecodeBool(const nlohmann::json& j);
[[nodiscard]] Result<int64_t> DecodeInt64(const nlohmann::json& j);
[[nodiscard]] Result<bool> DecodeBool(const YAML::Node& node);
[[nodiscard]] Result<int64_t> DecodeInt64(const YAML::Node& node);

// Any other type through the libraries' own conversions; exceptions become errors.
template <typename T>
[[nodiscard]] Result<T> DecodeJSONAs(const nlohmann::json& j) {
  if (j.is_null()) return T{};
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

template <typename T>
[[nodiscard]] Result<T> DecodeYAMLAs(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return T{};
  try {
    return node.as<T>();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace lunvo::common::atomic
