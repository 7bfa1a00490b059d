#pragma once
// The JSON form of a profile as the application reads it back ("getProfile").

#include <nlohmann/json.hpp>

#include "config/raw.h"

namespace lunvo::cmd {

// Every RawConfig key with its value; the rule list under "rule".
nlohmann::ordered_json RawConfigJSON(const config::RawConfig& raw);
// A YAML value as JSON: maps and lists kept in order; plain scalars that read as true/false or
// numbers become those, quoted ones and the rest stay texts.
nlohmann::ordered_json YamlToJson(const YAML::Node& node);

}  // namespace lunvo::cmd
