/*
 * Reads a profile, as YAML or JSON, into a raw record by laying what the document gives over a
 * starting record. JSON is first converted to YAML nodes, so one Decoder serves both and differs
 * mainly in how it looks up keys. Records pass their members to a visitor through Fields, and the
 * overload for each member's type does the conversion, calling back into Decoder for nested
 * values. A missing key leaves a member untouched, which makes the starting record matter:
 * defaults for whole documents, zero values for a single JSON value. Failures come back as a
 * Result.
 */
#include "config/raw.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/structure/structure.h"
#include "config/general.h"
#include "config/settings.h"
#include "common/yamlbudget/yamlbudget.h"

namespace lunvo::config {
namespace {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A type counts as a record if its Fields accepts a visitor taking a YAML key, a JSON key, a field
// name and the member. The constraint keeps the record overload of Decode away from scalars and
// containers.
template <typename T>
concept HasFields = requires(T& t) { t.Fields([](const char*, const char*, const char*, auto&) {}); };

// The result points into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Null: return "!!null";
    default: break;
  }
  const std::string quoted = common::structure::ClipScalar(n.Scalar());
  // Quoted text is marked as a string so that the message explains itself: for a number field,
  // "80" in quotes is reported as !!str `80`, while a plain word is shown without a type.
  if (n.Tag() == "tag:yaml.org,2002:str" || n.Tag() == "!") return fmt::format("!!str `{}`", quoted);
  return fmt::format("`{}`", quoted);
}

Error TypeError(const YAML::Node& n, std::string_view into) {
  // yaml-cpp counts lines from zero, so one is added to match what an editor shows.
  return Error::New(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}", n.Mark().line + 1,
                                KindName(n), into));
}

// A scalar whose text came from a quoted YAML scalar or a JSON string.
bool IsQuoted(const YAML::Node& n) { return n.Tag() == "tag:yaml.org,2002:str" || n.Tag() == "!"; }

// The reading state: JSON documents match keys by their JSON names without regard to case.
struct Decoder {
  bool json = false;

  Result<void> Decode(const YAML::Node& n, bool& out) const {
    if (n.IsScalar() && !IsQuoted(n)) {
      const std::string& s = n.Scalar();
      // Only these spellings count, so a mixed form such as tRUE is an error. Quoted text does not
      // get this far and is refused as a string.
      static const char* kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
      static const char* kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
      for (const char* t : kTrue)
        if (s == t) return out = true, Result<void>{};
      for (const char* f : kFalse)
        if (s == f) return out = false, Result<void>{};
    }
    // A key written with a null value is present and therefore overwrites a default of true; only
    // a missing key keeps it.
    if (n.IsNull()) return out = false, Result<void>{};
    return Fail(TypeError(n, "bool"));
  }

  template <typename I>
    requires std::is_integral_v<I>
  Result<void> Decode(const YAML::Node& n, I& out) const {
    if (n.IsNull()) return out = 0, Result<void>{};
    if (n.IsScalar() && !IsQuoted(n)) {
      // Decimal, or hexadecimal and octal as YAML writes them ("0x1f", "0o17").
      std::string_view s = n.Scalar();
      bool negative = false;
      // The sign is taken off before the base prefix is tested and put back afterwards: "-0x1f"
      // becomes "-1f" in base 16, which is -31. For unsigned types it is left in place, and
      // from_chars then refuses it.
      if (std::is_signed_v<I> && s.starts_with('-')) {
        negative = true;
        s.remove_prefix(1);
      }
      // A leading zero alone does not mean octal: "017" is read as 17 and "0o17" as 15.
      int base = 10;
      if (s.starts_with("0x") || s.starts_with("0X")) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.starts_with("0o")) {
        base = 8;
        s.remove_prefix(2);
      }
      std::string digits = (negative ? "-" : "") + std::string(s);
      I v{};
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // The whole text has to be used up, so "80x" is refused. A value too large for the type also
      // fails instead of wrapping, such as 70000 for 16 unsigned bits.
      if (!s.empty() && ec == std::errc() && p == digits.data() + digits.size()) return out = v, Result<void>{};
    }
    return Fail(TypeError(n, std::is_signed_v<I> ? fmt::format("int{}", sizeof(I) * 8) : fmt::format("uint{}", sizeof(I) * 8)));
  }

  Result<void> Decode(const YAML::Node& n, std::string& out) const {
    if (n.IsNull()) return out.clear(), Result<void>{};
    if (!n.IsScalar()) return Fail(TypeError(n, "string"));
    // Plain numbers and words are accepted as well and keep their written form, so an unquoted
    // 0123 stays "0123".
    out = n.Scalar();
    return {};
  }

  Result<void> Decode(const YAML::Node& n, Prefix& out) const {
    std::string s;
    if (auto r = Decode(n, s); !r) return r;
    auto p = Prefix::Parse(s);
    if (!p) return Failf("netip.ParsePrefix({:?}): invalid prefix", common::structure::ClipScalar(s));
    out = *p;
    return {};
  }

  Result<void> Decode(const YAML::Node& n, IpAddr& out) const {
    std::string s;
    if (auto r = Decode(n, s); !r) return r;
    auto a = IpAddr::Parse(s);
    if (!a) return Failf("ParseAddr({:?}): unable to parse IP", common::structure::ClipScalar(s));
    out = *a;
    return {};
  }

  template <typename E>
  Result<void> DecodeEnum(const YAML::Node& n, E& out) const {
    std::string s;
    if (auto r = Decode(n, s); !r) return r;
    // The log level's reader lives in its own namespace and takes its arguments in the other
    // order, so the choice has to be made at compile time.
    if constexpr (std::is_same_v<E, log::LogLevel>) {
      return log::UnmarshalText(s, out);
    } else {
      return UnmarshalText(out, s);
    }
  }
  Result<void> Decode(const YAML::Node& n, tunnel::TunnelMode& out) const { return DecodeEnum(n, out); }
  Result<void> Decode(const YAML::Node& n, log::LogLevel& out) const { return DecodeEnum(n, out); }
  Result<void> Decode(const YAML::Node& n, component::process::FindProcessMode& out) const { return DecodeEnum(n, out); }
  Result<void> Decode(const YAML::Node& n, constant::DNSMode& out) const { return DecodeEnum(n, out); }
  Result<void> Decode(const YAML::Node& n, constant::FilterMode& out) const { return DecodeEnum(n, out); }
  Result<void> Decode(const YAML::Node& n, constant::TUNStack& out) const { return DecodeEnum(n, out); }

  Result<void> Decode(const YAML::Node& n, YAML::Node& out) const {
    // Option maps and the hosts map: a mapping or nothing.
    if (n.IsNull()) return out = YAML::Node(), Result<void>{};
    if (!n.IsMap()) return Fail(TypeError(n, "map[string]interface {}"));
    // A YAML::Node is a handle to shared data. The clone gives the record a tree of its own, so
    // later changes to it do not reach the document.
    out = YAML::Clone(n);
    return {};
  }

  Result<void> Decode(const YAML::Node& n, PolicyMap& out) const {
    // Unlike the lists and string maps below, a null here keeps the entries already present.
    if (n.IsNull()) return {};
    return common::orderedmap::UnmarshalYAML(n, out);
  }

  Result<void> Decode(const YAML::Node& n, listener::config::Tunnel& out) const {
    // YAML documents may write a tunnel as one string or as a mapping, and UnmarshalTunnel handles
    // both. In JSON only an object is accepted.
    if (!json) {
      auto t = UnmarshalTunnel(n);
      if (!t) return Fail(t.error());
      out = std::move(*t);
      return {};
    }
    if (!n.IsMap()) return Fail(TypeError(n, "config.Tunnel"));
    // No JSON keys of its own: the field names, any letter case.
    listener::config::Tunnel t;
    auto fields = [&](const char* name, auto& member) -> Result<void> {
      if (auto v = Find(n, name)) return Decode(*v, member);
      return {};
    };
    if (auto r = fields("Network", t.Network); !r) return r;
    if (auto r = fields("Address", t.Address); !r) return r;
    if (auto r = fields("Target", t.Target); !r) return r;
    if (auto r = fields("Proxy", t.Proxy); !r) return r;
    out = std::move(t);
    return {};
  }

  template <typename T>
  Result<void> Decode(const YAML::Node& n, std::optional<T>& out) const {
    if (n.IsNull()) return out.reset(), Result<void>{};
    T v{};
    if (auto r = Decode(n, v); !r) return r;
    out = std::move(v);
    return {};
  }

  template <typename T>
  Result<void> Decode(const YAML::Node& n, std::vector<T>& out) const {
    if (n.IsNull()) return out.clear(), Result<void>{};
    if (!n.IsSequence()) return Fail(TypeError(n, "[]"));
    // Collected separately and moved over at the end, so a bad element leaves the old list intact.
    // A list in the document replaces the default one completely; nothing is appended.
    std::vector<T> items;
    items.reserve(n.size());
    for (const auto& e : n) {
      T v{};
      if constexpr (std::is_same_v<T, YAML::Node>) {
        // Proxy, group and listener entries are kept as written and decoded later; the handle
        // keeps the document's node alive, so no copy is needed.
        v.reset(e);
      } else {
        if (auto r = Decode(e, v); !r) return r;
      }
      items.push_back(std::move(v));
    }
    out = std::move(items);
    return {};
  }

  template <typename T>
  Result<void> Decode(const YAML::Node& n, std::map<std::string, T>& out) const {
    if (n.IsNull()) return out.clear(), Result<void>{};
    if (!n.IsMap()) return Fail(TypeError(n, "map"));
    std::map<std::string, T> m;
    for (auto it = n.begin(); it != n.end(); ++it) {
      T v{};
      if (auto r = Decode(it->second, v); !r) return r;
      // If a key is repeated, the last value wins here, whereas Find returns the first exact
      // match.
      m[it->first.Scalar()] = std::move(v);
    }
    out = std::move(m);
    return {};
  }

  // The key of a JSON document: exact match first, then any letter case.
  std::optional<YAML::Node> Find(const YAML::Node& map, std::string_view key) const {
    std::optional<YAML::Node> fold;
    for (auto it = map.begin(); it != map.end(); ++it) {
      const std::string& k = it->first.Scalar();
      if (k == key) return it->second;
      // The search goes on after a match in other letter case because an exact one may follow:
      // {"PORT": 1, "port": 2} gives 2 for port.
      if (json && !fold && EqualFold(k, key)) fold = it->second;
    }
    return fold;
  }

  template <typename S>
    requires HasFields<S>
  Result<void> Decode(const YAML::Node& n, S& out) const {
    if (n.IsNull()) return {};
    if (!n.IsMap()) return Fail(TypeError(n, "struct"));
    Result<void> result;
    out.Fields([&](const char* yamlKey, const char* jsonKey, const char* fieldName, auto& member) {
      // The visitor cannot stop Fields early, so after the first error the remaining members are
      // passed over and that error is the one returned. Members read before it have already
      // changed.
      if (!result) return;
      // A field with an empty JSON key goes by its field name.
      std::string_view key = json ? (*jsonKey ? jsonKey : fieldName) : yamlKey;
      if (auto v = Find(n, key)) result = Decode(*v, member);
    });
    return result;
  }
};

}  // namespace

RawConfig DefaultRawConfig() {
  const DefaultSettings s = GetDefaultSettings();
  RawConfig c;
  c.ExternalUIURL = s.ExternalUIURL;
  // Taken from the settings in force at the time of the call, so a profile that does not mention
  // it keeps the current mode.
  c.GeodataMode = DefaultGeneralControl()->Get().GeodataMode;
  c.GlobalUA = std::string("tarvo.ulvi/") + kEngineVersion;
  c.Hosts = YAML::Node(YAML::NodeType::Map);
  c.DNS.NameServer = s.NameServer;
  c.DNS.FakeIPFilter = s.FakeIPFilter;
  c.DNS.DefaultNameserver = s.DefaultNameserver;
  c.NTP.Server = s.NTPServer;
  // The values are matched by position, so their order has to follow the members of GeoXUrl.
  c.GeoXUrl = {s.GeoIpURL, s.MmdbURL, s.ASNURL, s.GeoSiteURL};
  return c;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view yaml) {
  YAML::Node doc;
  // yaml-cpp reports syntax errors by throwing; they are turned into a Result here so that callers
  // have one way to handle failure.
  try {
    doc = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(std::string(e.what()));
  }
  // Before any field is read: the parse behind this record and its JSON form follow every alias.
  if (auto r = common::yamlbudget::CheckExpandedSize(doc, yaml.size()); !r) return Fail(r.error());
  RawConfig c = DefaultRawConfig();
  // An empty text is a valid profile made of defaults only, so this must come before the test for
  // a mapping, which would refuse it.
  if (!doc.IsDefined() || doc.IsNull()) return c;
  Decoder d;
  if (!doc.IsMap()) return Fail(TypeError(doc, "config.RawConfig"));
  if (auto r = d.Decode(doc, c); !r) return Fail(r.error());
  return c;
}

namespace {
// The starting record is passed by value and returned filled in. A JSON null gives it back
// unchanged, while other values that are not objects are errors.
Result<RawConfig> unmarshalJSONOver(const nlohmann::ordered_json& j, RawConfig c) {
  if (j.is_null()) return c;
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type config.RawConfig");
  Decoder d;
  d.json = true;
  if (auto r = d.Decode(common::orderedmap::detail::JSONToYAML(j), c); !r) return Fail(r.error());
  return c;
}

// Every field at its type's zero value, nested records included.
struct Zeroer {
  template <typename T>
  void operator()(const char*, const char*, const char*, T& member) const {
    // Records are entered member by member, since assigning T{} to a whole record would bring back
    // any default values its members are declared with.
    if constexpr (requires { member.Fields(*this); }) {
      member.Fields(*this);
    } else {
      member = T{};
    }
  }
};
}  // namespace

Result<RawConfig> UnmarshalRawConfigJSON(std::string_view json) {
  // The ordered variant keeps object keys as written, where the usual json type would sort them;
  // the policy map needs that order.
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
  return unmarshalJSONOver(j, DefaultRawConfig());
}

RawConfig ZeroRawConfig() {
  RawConfig c;
  c.Fields(Zeroer{});
  return c;
}

// Fields absent from the value end up as zero and not as defaults, which sets this apart from
// UnmarshalRawConfigJSON.
Result<RawConfig> UnmarshalRawConfigJSONValue(const nlohmann::ordered_json& j) { return unmarshalJSONOver(j, ZeroRawConfig()); }

Result<listener::config::Tunnel> UnmarshalTunnel(const YAML::Node& node) {
  listener::config::Tunnel t;
  if (node.IsScalar()) {
    const std::string& text = node.Scalar();
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      parts.push_back(std::string(TrimSpace(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start))));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (parts.size() != 3 && parts.size() != 4) return Failf("invalid tunnel config {}", text);
    size_t s = 0;
    while (true) {
      size_t slash = parts[0].find('/', s);
      // For "tcp/udp" the loop adds tcp, moves past the slash and adds udp. A stray slash, as in
      // "tcp/", leaves an empty name and is refused.
      std::string network = parts[0].substr(s, slash == std::string::npos ? std::string::npos : slash - s);
      if (network != "tcp" && network != "udp") return Failf("invalid tunnel network {}", network);
      t.Network.push_back(std::move(network));
      if (slash == std::string::npos) break;
      s = slash + 1;
    }
    for (int i = 1; i <= 2; ++i) {
      if (!SplitHostPort(parts[i])) return Failf("invalid tunnel target or address {}", parts[i]);
    }
    t.Address = parts[1];
    t.Target = parts[2];
    if (parts.size() == 4) t.Proxy = parts[3];
    return t;
  }
  if (!node.IsMap()) return Fail(TypeError(node, "config.Tunnel"));
  Decoder d;
  auto field = [&](const char* key, auto& member) -> Result<void> {
    // On a const node a missing key gives an undefined node and adds nothing to the mapping, so an
    // absent entry leaves the member at its initial value.
    if (auto v = node[key]; v.IsDefined()) return d.Decode(v, member);
    return {};
  };
  if (auto r = field("network", t.Network); !r) return Fail(r.error());
  if (auto r = field("address", t.Address); !r) return Fail(r.error());
  if (auto r = field("target", t.Target); !r) return Fail(r.error());
  if (auto r = field("proxy", t.Proxy); !r) return Fail(r.error());
  return t;
}

}  // namespace lunvo::config
