#pragma once
// The outbound factory: one proxy map of a profile or provider list to a ready Proxy. Each kind
// registers its option record and constructor from its own package (RegisterProxyKind); the
// built-in kinds "direct", "dns" and "reject" are registered here. A known kind that nobody
// registered fails like an unknown one.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "adapter/adapter.h"
#include "adapter/outbound/base.h"
#include "adapter/outbound/singmux.h"
#include "common/structure/structure.h"
#include "constant/tunnel.h"

namespace lunvo::adapter {

// The caller's settings, copied into the BasicOption of the record before decoding.
struct ProxyOption {
  constant::DialerPtr DialerForAPI;
  std::shared_ptr<constant::Tunnel> TunnelForAPI;
  std::string ProviderName;
};
using ProxyOptionFunc = std::function<void(ProxyOption&)>;
ProxyOptionFunc WithTunnelForAPI(std::shared_ptr<constant::Tunnel> tunnel);
ProxyOptionFunc WithProviderName(std::string name);

// Decodes the map into the kind's record (its BasicOption pre-set from the options) and builds
// the adapter. Errors of the decoder and of the constructor are returned unchanged.
using ProxyKindBuilder = std::function<Result<outbound::ProxyAdapterPtr>(
    const YAML::Node& mapping, const ProxyOption& options, const common::structure::Decoder& decoder)>;

// The 24 "type" texts the factory knows.
const std::vector<std::string>& KnownProxyTypes();
// Registers (or replaces) the builder of a kind; false when the type is not one of the known
// texts.
bool RegisterProxyKind(std::string type, ProxyKindBuilder builder);

// A builder for a record type R built by ctor: the usual registration.
template <typename R, typename Ctor>
ProxyKindBuilder MakeProxyKind(Ctor ctor) {
  return [ctor](const YAML::Node& mapping, const ProxyOption& o,
                const common::structure::Decoder& decoder) -> Result<outbound::ProxyAdapterPtr> {
    R record{};
    record.DialerForAPI = o.DialerForAPI;
    record.TunnelForAPI = o.TunnelForAPI;
    record.ProviderName = o.ProviderName;
    if (auto r = decoder.Decode(mapping, &record); !r) return Fail(r.error());
    return ctor(record);
  };
}

// The "smux" block (its records live beside the multiplexing client).
using BrutalOption = outbound::BrutalOption;
using SingMuxOption = outbound::SingMuxOption;

// "missing type", "unsupport proxy type: %s", or the decoder's or constructor's error.
Result<constant::ProxyPtr> ParseProxy(const YAML::Node& mapping, const std::vector<ProxyOptionFunc>& options = {});

}  // namespace lunvo::adapter
