#pragma once
// What every outbound adapter and proxy group shares: the Base (name, server address, kind,
// dial settings and the default answers to the adapter operations), the common option block
// BasicOption, the connection wrappers every dial returns (they carry the proxy chain), the
// auto-closing wrapper the outbound factory puts around each adapter, the ECH and REALITY
// option blocks and a few helpers (SOCKS address bytes, resolution by IP preference,
// bandwidth texts).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/structure.h"
#include "common/utils/uuid.h"
#include "component/dialer/dialer.h"
#include "component/ech/ech.h"
#include "constant/adapter.h"
#include "constant/dns.h"
#include "constant/tunnel.h"

namespace lunvo::adapter::outbound {

namespace dialer = component::dialer;

// The adapter interface of this package: the engine's adapter plus its dial options and its
// way of resolving a UDP destination.
// Adapters are owned by shared pointers; the sockets they open keep them alive.
class ProxyAdapter : public constant::ProxyAdapter, public std::enable_shared_from_this<ProxyAdapter> {
public:
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  virtual Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// The dial keys every outbound option record starts with.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  constant::DNSPrefer IPVersion = constant::DNSPrefer::DualStack;
  std::string DialerProxy;
  // Given by programmatic callers only, never read from a map.
  constant::DialerPtr DialerForAPI;
  std::shared_ptr<constant::Tunnel> TunnelForAPI;
  std::string ProviderName;

  // DialerForAPI when set; else the by-name proxy dialer of DialerProxy when set; else the
  // outbound dialer with opts.
  constant::DialerPtr NewDialer(std::vector<dialer::Option> opts) const;
};

// The settings NewBase copies.
struct BaseOption {
  std::string Name;
  std::string Addr;
  constant::AdapterType Type = constant::AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::DualStack;
};

// The common part of every adapter. Filled once by its constructor, read-only afterwards.
class Base : public ProxyAdapter {
public:
  explicit Base(BaseOption opt);

  std::string Name() const override { return name_; }
  std::string Addr() const override { return addr_; }
  constant::AdapterType Type() const override { return tp_; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  // {"id": ..., "type": ...} in that order.
  Result<nlohmann::ordered_json> MarshalJSON() const override;
  // Resolves a host-only destination under the adapter's preference with the default resolver.
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override;
  std::vector<dialer::Option> DialOptions() const override;

  const common::utils::UUID& ID() const { return id_; }
  void SetID(const common::utils::UUID& id) { id_ = id; }
  constant::DNSPrefer Prefer() const { return prefer_; }
  // The dialer the adapter's own dials use; protocol constructors set it once.
  void SetDialer(constant::DialerPtr d) { dialer_ = std::move(d); }
  const constant::DialerPtr& GetDialer() const { return dialer_; }

protected:
  std::string name_;
  std::string addr_;
  constant::AdapterType tp_;
  std::string pdName_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  bool mpTcp_;
  std::string iface_;
  int64_t rmark_;
  constant::DNSPrefer prefer_;
  constant::DialerPtr dialer_;
  common::utils::UUID id_;
};

// Keeps a value alive as long as the connection that offers it (the engine calls this face
// AddRef; a class cannot carry the name of its own member).
class RefAdder {
public:
  virtual ~RefAdder() = default;
  virtual void AddRef(std::shared_ptr<const void> ref) = 0;
};

// The stream every dial returns: the connection (with working read deadlines) plus its chain.
constant::ConnPtr NewConn(NetConnPtr&& c, const constant::ProxyAdapter& adapter);
// The same for a connection whose deadlines already work (kept as it is).
constant::ConnPtr NewConnKeepDeadlines(NetConnPtr&& c, const constant::ProxyAdapter& adapter);
// The packet socket every listen returns; resolve is the dialling adapter's ResolveUDP.
constant::PacketConnPtr NewPacketConn(NetPacketConnPtr&& pc, const ProxyAdapter& adapter);

// Runs Close once nothing holds it any more (connections made through it hold it via AddRef).
class AutoCloseProxyAdapter final : public ProxyAdapter {
public:
  explicit AutoCloseProxyAdapter(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}
  ~AutoCloseProxyAdapter() override;

  std::string Name() const override { return adapter_->Name(); }
  std::string Addr() const override { return adapter_->Addr(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  Result<nlohmann::ordered_json> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr m) override { return adapter_->ResolveUDP(ctx, m); }
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  // Once: logs "Closing outdated proxy [name]" at debug level and closes the adapter; every
  // call gives that close's result.
  Result<void> Close() override;
  const ProxyAdapterPtr& Inner() const { return adapter_; }

private:
  ProxyAdapterPtr adapter_;
  std::once_flag once_;
  Result<void> closeResult_;
};
std::shared_ptr<AutoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter);

// The "ech-opts" block of protocol options.
struct ECHOptions {
  bool Enable = false;
  std::string Config;           // the config list in standard base64
  std::string QueryServerName;  // the name whose HTTPS record is asked instead of the SNI
  Result<std::shared_ptr<const component::ech::Config>> Parse() const;
};

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

// The "reality-opts" block of protocol options.
struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;
  // Absent when PublicKey is empty (REALITY off).
  Result<std::optional<RealityConfig>> Parse() const;
};

// The metadata's destination in SOCKS address form (type, address, big-endian port). A host
// longer than 255 bytes cannot be written and is an error.
Result<std::vector<uint8_t>> SerializesSocksAddr(const constant::Metadata& metadata);
// Resolves host under the preference with the given resolver.
Task<Result<IpAddr>> ResolveIPWithResolver(Context ctx, std::string host, constant::DNSPrefer prefer,
                                           component::resolver::ResolverPtr r);
// "host:port" to a UDP address through the proxy-server resolver and the IP4P conversion.
Task<Result<lunvo::Addr>> ResolveUDPAddr(Context ctx, std::string network, std::string address,
                                         constant::DNSPrefer prefer);
// Bandwidth text to bytes per second ("100 Mbps", "1Gbps", "100" = 100 Mbps); 0 when unreadable.
uint64_t StringToBps(std::string_view s);

LUNVO_DESCRIBE(BasicOption, "proxy",
               LUNVO_FIELD(TFO, "tfo,omitempty"),
               LUNVO_FIELD(MPTCP, "mptcp,omitempty"),
               LUNVO_FIELD(Interface, "interface-name,omitempty"),
               LUNVO_FIELD(RoutingMark, "routing-mark,omitempty"),
               LUNVO_FIELD(IPVersion, "ip-version,omitempty"),
               LUNVO_FIELD(DialerProxy, "dialer-proxy,omitempty"))
LUNVO_DESCRIBE(ECHOptions, "proxy obfs",
               LUNVO_FIELD(Enable, "enable,omitempty"),
               LUNVO_FIELD(Config, "config,omitempty"),
               LUNVO_FIELD(QueryServerName, "query-server-name,omitempty"))
LUNVO_DESCRIBE(RealityOptions, "proxy",
               LUNVO_FIELD(PublicKey, "public-key"),
               LUNVO_FIELD(ShortID, "short-id,omitempty"),
               LUNVO_FIELD(SupportX25519MLKEM768, "support-x25519mlkem768,omitempty"))

}  // namespace lunvo::adapter::outbound
