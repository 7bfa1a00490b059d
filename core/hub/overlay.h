#pragma once
// The application's settings laid over a stored profile: which keys the application decides,
// the IP-check rules put in front, and the provider paths placed in the profile's own folder.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/raw.h"

namespace lunvo::hub {

// Options of one "updateConfig".
struct ConfigExtendedParams {
  bool IsPatch = false;
  bool IsCompatible = false;
  std::optional<std::map<std::string, std::string>> SelectedMap;  // null: none
  std::optional<std::string> TestURL;                              // absent or null: none
  bool OverrideDns = false;
};

struct GenerateConfigParams {
  std::string ProfileId;
  config::RawConfig Config;
  ConfigExtendedParams Params;
};

// The JSON text of "updateConfig"; keys left out take their zero value.
Result<GenerateConfigParams> DecodeGenerateConfigParams(std::string_view json);

// The host names of the IP-geolocation services the application's IP check asks.
const std::vector<std::string>& IPCheckHosts();

// One "DOMAIN,<host>,<target>" per IP-check host in front of rules whose walk finds a two-field
// MATCH rule with a non-empty target; other lists are returned unchanged.
std::vector<std::string> overrideRules(const std::vector<std::string>& rules);

// "a,b" becomes the list of its comma-separated parts (not trimmed); other texts stay texts.
YAML::Node splitComma(const std::string& value);

// The profile file and provider folder of a profile id under home; nullopt when the cleaned
// profile path leaves home/profiles.
std::optional<std::string> ProfilePath(const std::string& home, const std::string& id);
std::string ProviderFolder(const std::string& home, const std::string& id);

// Places the path of every proxy- and rule-provider entry whose "path" is a text under folder.
void placeProviderPaths(config::RawConfig& raw, const std::string& folder);

struct ProfileRead {
  config::RawConfig Raw;
  Error Err;  // absent when the profile was read and decoded
};
// The profile (provider paths placed), or the default configuration with the reason it was
// used: the file was missing or unreadable ("profile is not exist"), or not a valid profile
// document (the decode error), or the id leaves the profiles folder.
ProfileRead getRawConfigWithId(const std::string& home, const std::string& id);

// Lays the application's keys (source) over the profile (target).
void overwriteConfig(config::RawConfig& target, const config::RawConfig& source, const ConfigExtendedParams& params);

}  // namespace lunvo::hub
