#pragma once
// Outbound adapters and proxies. A ProxyAdapter is one protocol outbound or proxy group; a
// Proxy wraps one with health state and is what groups, providers, rules and the controller
// hold. A Dialer opens connections by address text. Implementations are shared by every
// connection and must accept concurrent calls.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "common/utils/ranges.h"
#include "constant/adapter_type.h"
#include "constant/conn.h"
#include "constant/metadata.h"
#include "constant/proxy_state.h"

namespace lunvo::constant {

class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

class ProxyAdapter {
public:
  virtual ~ProxyAdapter() = default;

  // The server address "host:port"; empty for adapters without a server.
  virtual std::string Addr() const = 0;
  // Releases idle connections and clients.
  virtual Result<void> Close() = 0;
  // Opens a TCP connection to the metadata's destination through this adapter; the connection's
  // chain already holds this adapter's name.
  virtual Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) = 0;
  // True when the adapter carries IP packets rather than streams (direct, WireGuard ...): the
  // dispatcher then resolves the destination itself and passes only the IP.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  // Opens a UDP association toward the metadata's destination.
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) = 0;
  // The adapter's JSON object; its "type" is the AdapterType text.
  virtual Result<nlohmann::ordered_json> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  // Whether UDP may be sent through it; the rule matcher skips a rule whose target cannot
  // carry a UDP flow.
  virtual bool SupportUDP() const = 0;
  // Whether it carries UDP over a TCP stream.
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group, the member it would use now for this metadata; nullptr for a plain adapter.
  // With touch the group also marks its providers as in use (starting lazy health checks).
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

class Proxy : public ProxyAdapter {
public:
  // The wrapped adapter.
  virtual ProxyAdapterPtr Adapter() const = 0;
  // The alive flag recorded for that test URL, else the proxy's overall flag.
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  // The default-URL history, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // Health per test URL.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // The last delay for that URL in milliseconds; 65535 when not alive for it or never tested.
  virtual uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
  // Measures one request to url through the proxy, checks the status against expected (empty:
  // any), records the result in the histories (a failure as delay 0) and gives the delay.
  virtual Task<Result<uint16_t>> URLTest(Context ctx, std::string url,
                                         common::utils::IntRanges<uint16_t> expected) = 0;
};

// Opens connections by address text ("host:port"): the outbound dialer, the dispatcher's proxy
// dialers and the gost relay dialer.
class Dialer {
public:
  virtual ~Dialer() = default;
  virtual Task<Result<NetConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
  // rAddrPort: the remote IP and port the packet connection will talk to, when known.
  virtual Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                      std::string address, AddrPort rAddrPort) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

}  // namespace lunvo::constant
