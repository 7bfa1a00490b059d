/*
 * Turns the content of a proxy provider into proxy objects. NewProxiesParser compiles filters and
 * overrides once, so bad patterns fail there, and returns a function that holds them as constant
 * shared state. Each call reads the content as YAML, falls back to the share-link converter if
 * that fails, and brings both forms to a list of YAML maps. The maps are then filtered by type and
 * name, adjusted by the override and passed to ParseProxy.
 */
#include "adapter/provider/parser.h"

#include <regex>
#include <unordered_set>

#include "adapter/parser.h"
#include "common/convert/convert.h"
#include "common/yamlbudget/yamlbudget.h"

namespace lunvo::adapter::provider {

namespace {

// The casts matter: std::tolower is undefined for negative char values, which bytes of non-ASCII
// text can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  }
  return true;
}

// The whole string must match: 0o17, 1e3 and 1. count as numbers, while 1.2.3 and a bare 0x do
// not.
bool looksNumber(std::string_view s) {
  // YAML 1.2 core schema: decimal, 0o octal, 0x hex, floats, .inf and .nan.
  static const std::regex re(
      R"(^[-+]?[0-9]+$|^0o[0-7]+$|^0x[0-9a-fA-F]+$|^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$|^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$)");
  return std::regex_match(s.begin(), s.end(), re);
}

// JSON proxy maps (from share links) to the YAML form the factory decodes.
YAML::Node toYaml(const nlohmann::ordered_json& j) {
  // Works down recursively. Strings go through TextNode because IsTextScalar would take a plain,
  // untagged 123 for a number, and a proxy with that name would be skipped. Signed and unsigned
  // integers are kept apart so values above the int64_t maximum survive.
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      YAML::Node n(YAML::NodeType::Map);
      for (const auto& [k, v] : j.items()) n[k] = toYaml(v);
      return n;
    }
    case nlohmann::ordered_json::value_t::array: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& v : j) n.push_back(toYaml(v));
      return n;
    }
    case nlohmann::ordered_json::value_t::string:
      return common::structure::TextNode(j.get<std::string>());
    case nlohmann::ordered_json::value_t::boolean:
      return YAML::Node(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return YAML::Node(j.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      return YAML::Node(j.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return YAML::Node(j.get<double>());
    default:
      return YAML::Node();
  }
}

Result<std::vector<common::regex::Regexp>> compileAll(const std::vector<std::string>& pieces) {
  std::vector<common::regex::Regexp> out;
  for (const auto& p : pieces) {
    auto re = common::regex::Regexp::Compile(p);
    if (!re) return Fail(re.error());
    out.push_back(std::move(*re));
  }
  return out;
}

// The "proxies" list of YAML content; none when the content is not a YAML document of maps.
enum class YamlRead { Ok, NoProxies, NotYaml };

// NotYaml comes with err set and makes the caller try the share-link format; NoProxies ends the
// parse there. On NotYaml, out may already hold the entries before the bad one.
YamlRead readProxies(std::span<const uint8_t> buf, std::vector<YAML::Node>& out, Error& err) {
  try {
    YAML::Node root = YAML::Load(std::string(buf.begin(), buf.end()));
    // Before the list is read: every proxy's decode follows the aliases in it.
    if (auto r = common::yamlbudget::CheckExpandedSize(root, buf.size()); !r) {
      err = r.error();
      return YamlRead::NotYaml;
    }
    if (root.IsNull()) return YamlRead::NoProxies;
    // Text such as a bare list of links can load as one YAML scalar without a syntax error, so
    // this test is what sends it on to the converter.
    if (!root.IsMap()) {
      err = Error::New("yaml: unmarshal errors: cannot unmarshal into the proxies record");
      return YamlRead::NotYaml;
    }
    YAML::Node list = root["proxies"];
    if (!list || list.IsNull()) return YamlRead::NoProxies;
    if (!list.IsSequence()) {
      err = Error::New("yaml: unmarshal errors: `proxies` is not a list");
      return YamlRead::NotYaml;
    }
    out.reserve(list.size());
    for (const auto& item : list) {
      if (!item.IsMap()) {
        err = Error::New("yaml: unmarshal errors: a `proxies` entry is not a map");
        return YamlRead::NotYaml;
      }
      out.push_back(item);
    }
    return YamlRead::Ok;
  } catch (const YAML::Exception& e) {
    err = Error::New(std::string("yaml: ") + e.what());
    return YamlRead::NotYaml;
  }
}

}  // namespace

// Keeps empty pieces and trims nothing: "a||b" split at | gives a, an empty piece and b. Empty
// input gives one empty piece, so the result always has at least one element.
std::vector<std::string> SplitAll(std::string_view s, char c) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto end = s.find(c, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Tells whether a scalar is a string by YAML's rules. The tag is tested first because yaml-cpp
// marks quoted scalars with "!": "123" in quotes is text, a plain 123 is not, and neither are
// plain true or null.
bool IsTextScalar(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return true;
  const std::string& s = n.Scalar();
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return false;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return false;
  return !looksNumber(s);
}

Result<Override> Override::Compile(const OverrideSchema& schema) {
  Override o;
  o.schema_ = schema;
  // The order of the rules is kept, since Apply feeds the result of each into the next.
  for (const auto& rule : schema.ProxyName) {
    auto re = common::regex::Regexp::Compile(rule.Pattern);
    if (!re) return Fail(Errorf("invalid proxy-name pattern: %w", re.error()));
    o.names_.emplace_back(std::move(*re), rule.Target);
  }
  return o;
}

// Changes m in place and writes only the fields that are set; a field set to false is still
// written. m must already have a scalar name. On an error, the fields before the name have already
// been changed.
Result<void> Override::Apply(YAML::Node& m) const {
  const auto& s = schema_;
  if (s.TFO) m["tfo"] = *s.TFO;
  if (s.MPTCP) m["mptcp"] = *s.MPTCP;
  if (s.UDP) m["udp"] = *s.UDP;
  if (s.UDPOverTCP) m["udp-over-tcp"] = *s.UDPOverTCP;
  if (s.Up) m["up"] = common::structure::TextNode(*s.Up);
  if (s.Down) m["down"] = common::structure::TextNode(*s.Down);
  if (s.DialerProxy) m["dialer-proxy"] = common::structure::TextNode(*s.DialerProxy);
  if (s.SkipCertVerify) m["skip-cert-verify"] = *s.SkipCertVerify;
  if (s.Interface) m["interface-name"] = common::structure::TextNode(*s.Interface);
  if (s.RoutingMark) m["routing-mark"] = *s.RoutingMark;
  if (s.IPVersion) m["ip-version"] = common::structure::TextNode(*s.IPVersion);
  std::string name = m["name"].Scalar();
  for (const auto& [re, target] : names_) {
    auto r = re.ReplaceAllString(name, target);
    if (!r) return Fail(Errorf("proxy name replace error: %w", r.error()));
    name = std::move(*r);
  }
  // Added after the replacements, so the patterns see neither. With the rule HK to Hong, prefix A-
  // and suffix -B, "HK 01" becomes "A-Hong 01-B".
  if (s.AdditionalPrefix) name = *s.AdditionalPrefix + name;
  if (s.AdditionalSuffix) name = name + *s.AdditionalSuffix;
  m["name"] = common::structure::TextNode(name);
  return {};
}

Result<ProxiesParser> NewProxiesParser(std::string name, std::shared_ptr<constant::Tunnel> tunnel,
                                       std::string filter, std::string excludeFilter, std::string excludeType,
                                       std::string dialerProxy, std::optional<OverrideSchema> overrideSchema) {
  std::vector<std::string> excludeTypes;
  if (!excludeType.empty()) excludeTypes = SplitAll(excludeType, '|');
  std::vector<common::regex::Regexp> excludeRegs;
  // The guard is needed because SplitAll would return one empty pattern, which matches each name
  // and would drop all proxies.
  if (!excludeFilter.empty()) {
    auto r = compileAll(SplitAll(excludeFilter, '`'));
    if (!r) return Fail(Errorf("invalid excludeFilter regex: %w", r.error()));
    excludeRegs = std::move(*r);
  }
  // No guard here: an empty filter must still give one pattern, so that the filter loop below runs
  // once. filterSet then turns the matching off.
  auto filterRegs = compileAll(SplitAll(filter, '`'));
  if (!filterRegs) return Fail(Errorf("invalid filter regex: %w", filterRegs.error()));
  std::optional<Override> override;
  if (overrideSchema) {
    auto o = Override::Compile(*overrideSchema);
    if (!o) return Fail(o.error());
    override = std::move(*o);
  }
  struct State {
    std::string name;
    std::shared_ptr<constant::Tunnel> tunnel;
    bool filterSet;
    std::vector<common::regex::Regexp> filters;
    std::vector<common::regex::Regexp> excludes;
    std::vector<std::string> excludeTypes;
    std::string dialerProxy;
    std::optional<Override> override;
  };
  auto st = std::make_shared<const State>(State{std::move(name), std::move(tunnel), !filter.empty(),
                                                std::move(*filterRegs), std::move(excludeRegs),
                                                std::move(excludeTypes), std::move(dialerProxy),
                                                std::move(override)});
  return ProxiesParser([st](std::span<const uint8_t> buf) -> Result<std::vector<constant::ProxyPtr>> {
    std::vector<YAML::Node> maps;
    Error yamlErr;
    const YamlRead read = readProxies(buf, maps, yamlErr);
    if (read == YamlRead::NotYaml) {
      auto converted = common::convert::ConvertsV2Ray(
          std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
      if (!converted) {
        return Fail(Error::Wrap(fmt::format("{}, {}", yamlErr.message(), converted.error().message()),
                                Error::Join({yamlErr, converted.error()})));
      }
      // Removes entries that readProxies added before it met a bad one.
      maps.clear();
      for (const auto& m : *converted) maps.push_back(toYaml(m));
    } else if (read == YamlRead::NoProxies) {
      return Fail("file must have a `proxies` field");
    }
    std::vector<constant::ProxyPtr> out;
    std::unordered_set<std::string> taken;
    const std::vector<ProxyOptionFunc> opts{WithTunnelForAPI(st->tunnel), WithProviderName(st->name)};
    // Filters form the outer loop, so the output follows their order first and the content's order
    // second: with HK`JP, a list of "JP 1", "HK 1" comes out as "HK 1", "JP 1".
    for (const auto& filterReg : st->filters) {
      for (size_t idx = 0; idx < maps.size(); ++idx) {
        // Const on purpose of lookup: reading a missing key through a const node yields an
        // undefined node and adds nothing to the map.
        const YAML::Node& mapping = maps[idx];
        if (!st->excludeTypes.empty()) {
          YAML::Node t = mapping["type"];
          // With excluded types set, an entry whose type is missing or not text is left out as
          // well.
          if (!t || !IsTextScalar(t)) continue;
          bool excluded = false;
          for (const auto& et : st->excludeTypes) excluded = excluded || iequals(et, t.Scalar());
          if (excluded) continue;
        }
        YAML::Node n = mapping["name"];
        // An unquoted name like 123 is a number in YAML, so its entry is passed over without an
        // error.
        if (!n || !IsTextScalar(n)) continue;
        const std::string name = n.Scalar();
        bool dropped = false;
        for (const auto& re : st->excludes) dropped = dropped || re.MatchString(name);
        if (dropped) continue;
        if (st->filterSet && !filterReg.MatchString(name)) continue;
        // The first entry with a name wins. This also covers overlapping filters: with HK`01 and
        // no override, "HK 01" matches twice but is added once.
        if (taken.contains(name)) continue;
        YAML::Node m = mapping;
        if (!st->dialerProxy.empty() || st->override) {
          m = YAML::Clone(mapping);
          if (!st->dialerProxy.empty()) m["dialer-proxy"] = common::structure::TextNode(st->dialerProxy);
          if (st->override) {
            if (auto r = st->override->Apply(m); !r) {
              return Fail(Errorf("proxy {} override error: %w", r.error(), idx));
            }
          }
        }
        auto proxy = ParseProxy(m, opts);
        // One entry that can't be built fails the whole content; nothing of the list built so far
        // is returned.
        if (!proxy) return Fail(Errorf("proxy {} error: %w", proxy.error(), idx));
        taken.insert(name);
        out.push_back(std::move(*proxy));
      }
    }
    // An empty result is an error too, worded by whether a filter was given.
    if (out.empty()) {
      if (st->filterSet) return Fail("doesn't match any proxy, please check your filter");
      return Fail("file doesn't have any proxy");
    }
    return out;
  });
}

}  // namespace lunvo::adapter::provider
