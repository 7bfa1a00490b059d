#pragma once
// The multiplexing client the outbound factory puts over any adapter whose "smux" block is
// enabled: streams (and, unless only-tcp, UDP sessions) go as streams of a few multiplexed
// carriers, each carrier one connection through the wrapped adapter to the multiplex service.

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/mux/client.h"

namespace lunvo::adapter::outbound {

// The "smux" block of a proxy map.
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

// The stream time-out the client is built with.
inline constexpr auto kSingMuxStreamTimeout = std::chrono::seconds(5);

class SingMux final : public ProxyAdapter {
public:
  SingMux(ProxyAdapterPtr adapter, transport::mux::ClientPtr client, bool onlyTcp)
      : adapter_(std::move(adapter)), client_(std::move(client)), onlyTcp_(onlyTcp) {}

  std::string Name() const override { return adapter_->Name(); }
  std::string Addr() const override { return adapter_->Addr(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  bool SupportUDP() const override { return onlyTcp_ ? adapter_->SupportUDP() : true; }
  bool SupportUOT() const override { return onlyTcp_ ? adapter_->SupportUOT() : true; }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }
  constant::ProxyInfo ProxyInfo() const override;
  Result<nlohmann::ordered_json> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr m) override { return adapter_->ResolveUDP(ctx, m); }
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  // A stream of the client to the host (or the IP) and port.
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  // With only-tcp the wrapped adapter's socket; else a UDP session of the client to the
  // destination the wrapped adapter resolves.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  // Resets the client (every session closes), then closes the wrapped adapter.
  Result<void> Close() override;

  const transport::mux::ClientPtr& Client() const { return client_; }
  const ProxyAdapterPtr& Inner() const { return adapter_; }

private:
  ProxyAdapterPtr adapter_;
  transport::mux::ClientPtr client_;
  bool onlyTcp_;
};

// "unknown protocol: <name>" for a protocol the client does not speak.
Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr adapter);

}  // namespace lunvo::adapter::outbound
