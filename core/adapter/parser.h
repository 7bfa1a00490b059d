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

// The "smux" block.
struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
LUNVO_DESCRIBE(BrutalOption, "proxy", LUNVO_FIELD(Enabled, "enabled,omitempty"), LUNVO_FIELD(Up, "up,omitempty"),
               LUNVO_FIELD(Down, "down,omitempty"))
struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
};
LUNVO_DESCRIBE(SingMuxOption, "proxy", LUNVO_FIELD(Enabled, "enabled,omitempty"),
               LUNVO_FIELD(Protocol, "protocol,omitempty"), LUNVO_FIELD(MaxConnections, "max-connections,omitempty"),
               LUNVO_FIELD(MinStreams, "min-streams,omitempty"), LUNVO_FIELD(MaxStreams, "max-streams,omitempty"),
               LUNVO_FIELD(Padding, "padding,omitempty"), LUNVO_FIELD(Statistic, "statistic,omitempty"),
               LUNVO_FIELD(OnlyTcp, "only-tcp,omitempty"), LUNVO_FIELD(BrutalOpts, "brutal-opts,omitempty"))

// "missing type", "unsupport proxy type: %s", or the decoder's or constructor's error.
Result<constant::ProxyPtr> ParseProxy(const YAML::Node& mapping, const std::vector<ProxyOptionFunc>& options = {});

}  // namespace lunvo::adapter
