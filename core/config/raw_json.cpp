// The JSON form of RawConfig as the core writes it (a stored profile sent to the application):
// every key in the record's order, with the JSON names of the reader; lists and maps whose
// default is "none" are null when empty, the others [] or {}; the TUIC-server keys from
// "users" on and the TUN keys from "mtu" on (except "file-descriptor") are left out when empty,
// false or 0.
#include <set>
#include <string_view>
#include <type_traits>

#include "config/raw.h"

namespace lunvo::config {

namespace {

using Json = nlohmann::ordered_json;
using Keys = std::set<std::string_view>;

template <typename T>
concept HasFields = requires(T& t) { t.Fields([](const char*, const char*, const char*, auto&) {}); };

template <typename T>
concept HasText = std::is_enum_v<T> && requires(T v) { MarshalText(v); };

// What a record's writer leaves out or writes as null.
struct Rules {
  Keys nullWhenEmpty;
  Keys omitWhenZero;
  std::string_view omitFrom;  // this key and every later one are left out when zero...
  Keys keepAlways;            // ...except these
};

template <typename T>
const Rules& rulesOf() {
  static const Rules r = [] {
    Rules r;
    if constexpr (std::is_same_v<T, RawConfig>) {
      r.nullWhenEmpty = {"skip-auth-prefixes", "lan-disallowed-ips", "tunnels", "sub-rules", "listeners"};
    } else if constexpr (std::is_same_v<T, RawDNS>) {
      r.nullWhenEmpty = {"fallback", "nameserver-policy", "proxy-server-nameserver", "proxy-server-nameserver-policy",
                         "direct-nameserver"};
    } else if constexpr (std::is_same_v<T, RawFallbackFilter>) {
      r.nullWhenEmpty = {"domain"};
    } else if constexpr (std::is_same_v<T, RawTun>) {
      r.omitFrom = "mtu";
      r.keepAlways = {"file-descriptor"};
    } else if constexpr (std::is_same_v<T, RawTuicServer>) {
      r.nullWhenEmpty = {"token"};
      r.omitWhenZero = {"users", "congestion-controller", "max-idle-time", "authentication-timeout", "alpn",
                        "max-udp-relay-packet-size", "cwnd"};
    } else if constexpr (std::is_same_v<T, RawExperimental>) {
      r.nullWhenEmpty = {"Fingerprints"};
    } else if constexpr (std::is_same_v<T, RawSniffer>) {
      r.nullWhenEmpty = {"sniffing", "skip-src-address", "skip-dst-address"};
    } else if constexpr (std::is_same_v<T, RawSniffingConfig>) {
      r.nullWhenEmpty = {"ports"};
    } else if constexpr (std::is_same_v<T, RawTLS>) {
      r.nullWhenEmpty = {"custom-certifactes"};
    }
    return r;
  }();
  return r;
}

template <typename T>
bool isZero(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, YAML::Node>) {
    return !v || v.IsNull() || (v.IsMap() || v.IsSequence() ? v.size() == 0 : false);
  } else {
    return false;
  }
}

template <typename T>
Json toJSON(const T& v, bool nullWhenEmpty);

template <typename T>
Json recordJSON(const T& record) {
  const Rules& rules = rulesOf<T>();
  Json out = Json::object();
  bool omitting = false;
  // Fields is not const: it hands out members for reading and writing alike.
  const_cast<T&>(record).Fields([&](const char*, const char* jsonKey, const char* fieldName, auto& member) {
    const std::string_view key = *jsonKey ? jsonKey : fieldName;
    if (!rules.omitFrom.empty() && key == rules.omitFrom) omitting = true;
    const bool omitZero = rules.omitWhenZero.contains(key) || (omitting && !rules.keepAlways.contains(key));
    if (omitZero && isZero(member)) return;
    out[std::string(key)] = toJSON(member, rules.nullWhenEmpty.contains(key));
  });
  return out;
}

template <typename T>
Json toJSON(const T& v, bool nullWhenEmpty) {
  if constexpr (HasFields<T>) {
    return recordJSON(v);
  } else if constexpr (HasText<T>) {
    return MarshalText(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, Prefix> || std::is_same_v<T, IpAddr>) {
    return v.String();
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return v ? Json(*v) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, YAML::Node>) {
    if (!v || v.IsNull()) return nullptr;
    return common::orderedmap::detail::YAMLToJSON(v);
  } else if constexpr (std::is_same_v<T, PolicyMap>) {
    if (v.Len() == 0) return nullWhenEmpty ? Json(nullptr) : Json::object();
    Json out = Json::object();
    for (const auto& p : v) out[p.Key] = toJSON(p.Value, false);
    return out;
  } else if constexpr (std::is_same_v<T, listener::config::Tunnel>) {
    Json out = Json::object();
    out["Network"] = toJSON(v.Network, true);
    out["Address"] = v.Address;
    out["Target"] = v.Target;
    out["Proxy"] = v.Proxy;
    return out;
  } else if constexpr (requires { typename T::mapped_type; }) {
    if (v.empty()) return nullWhenEmpty ? Json(nullptr) : Json::object();
    Json out = Json::object();
    for (const auto& [k, item] : v) out[k] = toJSON(item, true);
    return out;
  } else {
    if (v.empty()) return nullWhenEmpty ? Json(nullptr) : Json::array();
    Json out = Json::array();
    for (const auto& item : v) out.push_back(toJSON(item, true));
    return out;
  }
}

}  // namespace

nlohmann::ordered_json RawConfigJSON(const RawConfig& c) { return recordJSON(c); }

std::string MarshalRawConfigJSON(const RawConfig& c) {
  // As the standard encoder writes it: compact, with "<", ">" and "&" escaped.
  return common::orderedmap::detail::EscapeHTML(RawConfigJSON(c).dump());
}

}  // namespace lunvo::config
