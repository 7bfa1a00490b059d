#pragma once
// Reading a configuration value that may be one text or a list of values (hosts entries, DNS
// server policy): a list gives one text per item in its default printed form, a text gives a
// list of itself, anything else fails.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <yaml-cpp/node/node.h>

#include "common/base/error.h"

namespace lunvo::common::utils {

// Fails with "value format error, must be string or array" for numbers, booleans, maps and null.
[[nodiscard]] Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value);
[[nodiscard]] Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value);

}  // namespace lunvo::common::utils
