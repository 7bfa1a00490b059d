#include "hub/overlay.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "constant/path.h"
#include "constant/safe_file.h"
#include "log/log.h"

namespace lunvo::hub {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool isText(const YAML::Node& n) { return n.IsDefined() && n.IsScalar(); }

void placeIn(YAML::Node& providers, const std::string& folder) {
  if (!providers.IsDefined() || !providers.IsMap()) return;
  for (auto it = providers.begin(); it != providers.end(); ++it) {
    YAML::Node entry = it->second;
    if (!entry.IsMap()) continue;
    YAML::Node path = entry["path"];
    if (!isText(path)) continue;
    entry["path"] = constant::JoinPath({folder, path.Scalar()});
  }
}

}  // namespace

const std::vector<std::string>& IPCheckHosts() {
  static const std::vector<std::string> hosts{"ipinfo.io", "ipapi.co", "api.ip.sb", "ip-api.com"};
  return hosts;
}

std::vector<std::string> overrideRules(const std::vector<std::string>& rules) {
  std::optional<std::string> target;
  for (const auto& rule : rules) {
    auto fields = splitAll(rule, ',');
    if (fields.size() != 2) return rules;
    if (upper(trim(fields[0])) == "MATCH") {
      target = trim(fields[1]);
      break;
    }
  }
  if (!target || target->empty()) return rules;
  std::vector<std::string> out;
  out.reserve(rules.size() + IPCheckHosts().size());
  for (const auto& host : IPCheckHosts()) out.push_back("DOMAIN," + host + "," + *target);
  out.insert(out.end(), rules.begin(), rules.end());
  return out;
}

YAML::Node splitComma(const std::string& value) {
  if (value.find(',') == std::string::npos) return YAML::Node(value);
  YAML::Node list(YAML::NodeType::Sequence);
  for (auto& part : splitAll(value, ',')) list.push_back(part);
  return list;
}

std::optional<std::string> ProfilePath(const std::string& home, const std::string& id) {
  const std::string folder = constant::JoinPath({home, "profiles"});
  const std::string path = constant::JoinPath({folder, id + ".yaml"});
  auto rel = constant::RelPath(folder, path);
  if (!rel || !constant::IsLocalPath(*rel)) return std::nullopt;
  return path;
}

std::string ProviderFolder(const std::string& home, const std::string& id) {
  return constant::JoinPath({home, "providers", id});
}

void placeProviderPaths(config::RawConfig& raw, const std::string& folder) {
  placeIn(raw.ProxyProvider, folder);
  placeIn(raw.RuleProvider, folder);
}

ProfileRead getRawConfigWithId(const std::string& home, const std::string& id) {
  auto path = ProfilePath(home, id);
  if (!path) {
    log::Errorln("profile id {} leaves the profiles folder", id);
    return {config::DefaultRawConfig(), Error::New("profile id is not valid")};
  }
  // The profile is read under the safe-path rule of this home for the file actually reached: a
  // profile that is a link out of it (to a private key, say) is refused before its text is read,
  // since a decode error would carry that text into the reply and the log.
  auto roots = constant::Path().SafePaths();
  roots.erase(roots.begin());
  const constant::path paths(home, constant::Path().AllowUnsafePath(), std::move(roots));
  auto text = constant::ReadSafeFile(paths, *path);
  if (!text) {
    if (text.error().Is(constant::ErrNotSafePath())) {
      log::Errorln("{}", text.error().message());
      return {config::DefaultRawConfig(), text.error()};
    }
    log::Errorln("profile is not exist");
    return {config::DefaultRawConfig(), Error::New("profile is not exist")};
  }
  auto raw = config::UnmarshalRawConfig(*text);
  if (!raw) {
    log::Errorln("unmarshalRawConfig error {}", raw.error().message());
    return {config::DefaultRawConfig(), raw.error()};
  }
  placeProviderPaths(*raw, ProviderFolder(home, id));
  return {std::move(*raw), {}};
}

void overwriteConfig(config::RawConfig& t, const config::RawConfig& s, const ConfigExtendedParams& params) {
  t.MixedPort = s.MixedPort;
  t.AllowLan = s.AllowLan;
  t.Mode = s.Mode;
  t.LogLevel = s.LogLevel;
  t.IPv6 = s.IPv6;
  t.UnifiedDelay = s.UnifiedDelay;
  t.TCPConcurrent = s.TCPConcurrent;
  t.FindProcessMode = s.FindProcessMode;
  t.KeepAliveInterval = s.KeepAliveInterval;
  t.ExternalController = s.ExternalController;
  // The application shows the secret it opened the controller with; the profile's own stays
  // only while the application names none.
  if (!s.Secret.empty()) t.Secret = s.Secret;
  t.GeodataLoader = s.GeodataLoader;
  t.GlobalUA = s.GlobalUA;
  t.GeoXUrl = s.GeoXUrl;

  t.Tun.Enable = s.Tun.Enable;
  t.Tun.Device = s.Tun.Device;
  t.Tun.Stack = s.Tun.Stack;
  t.Tun.DNSHijack = s.Tun.DNSHijack;
  t.Tun.RouteAddress = s.Tun.RouteAddress;

  t.Port = 0;
  t.SocksPort = 0;
  t.ExternalUI.clear();
  t.ExternalUIURL.clear();
  t.Interface.clear();
  // Only the application's own "external-controller" opens a controller.
  t.ExternalControllerTLS.clear();
  t.ExternalControllerUnix.clear();
  t.ExternalControllerPipe.clear();
  t.Profile.StoreSelected = false;

  for (auto& group : t.ProxyGroup) {
    if (group.IsMap() && group["url"].IsDefined()) group["url"] = "";
  }

  if (s.Hosts.IsDefined() && s.Hosts.IsMap()) {
    if (!t.Hosts.IsDefined() || !t.Hosts.IsMap()) t.Hosts = YAML::Node(YAML::NodeType::Map);
    for (auto it = s.Hosts.begin(); it != s.Hosts.end(); ++it) {
      if (!isText(it->second)) continue;
      t.Hosts[it->first.Scalar()] = splitComma(it->second.Scalar());
    }
  }

  if (params.OverrideDns) {
    t.DNS = s.DNS;
    config::PolicyMap policy;
    for (const auto& pair : s.DNS.NameServerPolicy) {
      if (isText(pair.Value)) {
        policy.Set(pair.Key, splitComma(pair.Value.Scalar()));
      } else {
        policy.Set(pair.Key, pair.Value);
      }
    }
    t.DNS.NameServerPolicy = std::move(policy);
  } else {
    t.DNS.Enable = true;
  }

  t.Rule = overrideRules(t.Rule);
}

Result<GenerateConfigParams> DecodeGenerateConfigParams(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
  GenerateConfigParams out;
  out.Config = config::ZeroRawConfig();
  if (j.is_null()) return out;
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into GenerateConfigParams", j.type_name());
  try {
    if (auto it = j.find("profile-id"); it != j.end() && !it->is_null()) out.ProfileId = it->get<std::string>();
    if (auto it = j.find("config"); it != j.end()) {
      auto raw = config::UnmarshalRawConfigJSONValue(*it);
      if (!raw) return Fail(raw.error());
      out.Config = std::move(*raw);
    }
    if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
      const auto& p = *it;
      if (!p.is_object()) return Fail("json: params is not an object");
      auto& o = out.Params;
      if (auto f = p.find("is-patch"); f != p.end() && !f->is_null()) o.IsPatch = f->get<bool>();
      if (auto f = p.find("is-compatible"); f != p.end() && !f->is_null()) o.IsCompatible = f->get<bool>();
      if (auto f = p.find("override-dns"); f != p.end() && !f->is_null()) o.OverrideDns = f->get<bool>();
      if (auto f = p.find("test-url"); f != p.end() && !f->is_null()) o.TestURL = f->get<std::string>();
      if (auto f = p.find("selected-map"); f != p.end() && !f->is_null()) {
        o.SelectedMap = f->get<std::map<std::string, std::string>>();
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
  return out;
}

}  // namespace lunvo::hub
