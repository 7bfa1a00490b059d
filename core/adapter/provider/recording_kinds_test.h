#pragma once
// Protocol kinds for tests only: "ss", "vmess", "trojan", "http", "socks5", "vless" and "tuic"
// build an adapter that connects nowhere and remember the proxy map each build received, so
// tests see exactly what the provider parser handed to the factory. Test-only.

#include <mutex>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "adapter/outbound/base.h"
#include "adapter/parser.h"

namespace lunvo::adapter::testing {

struct RecordedBuild {
  std::string type;
  YAML::Node mapping;  // a copy of what the factory was given
  std::string providerName;
};

inline std::mutex& recordedMu() {
  static std::mutex mu;
  return mu;
}
inline std::vector<RecordedBuild>& Recorded() {
  static std::vector<RecordedBuild> v;
  return v;
}

class RecordingAdapter final : public outbound::Base {
public:
  using outbound::Base::Base;
};

inline void RegisterRecordingKinds() {
  const std::pair<const char*, constant::AdapterType> kinds[] = {
      {"ss", constant::AdapterType::Shadowsocks}, {"vmess", constant::AdapterType::Vmess},
      {"trojan", constant::AdapterType::Trojan},  {"http", constant::AdapterType::Http},
      {"socks5", constant::AdapterType::Socks5},  {"vless", constant::AdapterType::Vless},
      {"tuic", constant::AdapterType::Tuic}};
  for (auto [type, at] : kinds) {
    std::string t = type;
    RegisterProxyKind(t, [t, at](const YAML::Node& mapping, const ProxyOption& o,
                                 const common::structure::Decoder&) -> Result<outbound::ProxyAdapterPtr> {
      YAML::Node name = mapping["name"];
      if (!name || !name.IsScalar()) return Fail("'proxy' has unset fields: name");
      {
        std::lock_guard lk(recordedMu());
        Recorded().push_back({t, YAML::Clone(mapping), o.ProviderName});
      }
      outbound::BaseOption bo;
      bo.Name = name.Scalar();
      bo.Type = at;
      bo.ProviderName = o.ProviderName;
      bo.UDP = true;
      return std::make_shared<RecordingAdapter>(bo);
    });
  }
}

}  // namespace lunvo::adapter::testing
