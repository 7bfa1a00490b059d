#pragma once
// The transport settings the VMess, VLESS and Trojan outbounds share (ws-opts, http-opts,
// h2-opts, grpc-opts) and the pieces of their dials that are the same for all three.

#include <map>
#include <memory>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/frame.h"
#include "transport/gun/pooled.h"
#include "transport/tls/tls.h"
#include "transport/ws/ws_client.h"
#include "transport/vmess/xudp.h"

namespace lunvo::adapter::outbound {

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int64_t MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};
LUNVO_DESCRIBE(WSOptions, "proxy", LUNVO_FIELD(Path, "path,omitempty"), LUNVO_FIELD(Headers, "headers,omitempty"),
               LUNVO_FIELD(MaxEarlyData, "max-early-data,omitempty"),
               LUNVO_FIELD(EarlyDataHeaderName, "early-data-header-name,omitempty"),
               LUNVO_FIELD(V2rayHttpUpgrade, "v2ray-http-upgrade,omitempty"),
               LUNVO_FIELD(V2rayHttpUpgradeFastOpen, "v2ray-http-upgrade-fast-open,omitempty"))

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
};
LUNVO_DESCRIBE(HTTPOptions, "proxy", LUNVO_FIELD(Method, "method,omitempty"), LUNVO_FIELD(Path, "path,omitempty"),
               LUNVO_FIELD(Headers, "headers,omitempty"))

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
};
LUNVO_DESCRIBE(HTTP2Options, "proxy", LUNVO_FIELD(Host, "host,omitempty"), LUNVO_FIELD(Path, "path,omitempty"))

struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int64_t PingInterval = 0;
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
};
LUNVO_DESCRIBE(GrpcOptions, "proxy", LUNVO_FIELD(GrpcServiceName, "grpc-service-name,omitempty"),
               LUNVO_FIELD(GrpcUserAgent, "grpc-user-agent,omitempty"),
               LUNVO_FIELD(PingInterval, "ping-interval,omitempty"),
               LUNVO_FIELD(MaxConnections, "max-connections,omitempty"),
               LUNVO_FIELD(MinStreams, "min-streams,omitempty"), LUNVO_FIELD(MaxStreams, "max-streams,omitempty"))

// The name used as HTTP/2 authority when h2-opts names no host.
inline constexpr std::string_view kH2PlaceholderHost = "www.example.com";

// "content-type" -> "Content-Type": first letter and each letter after '-' upper case.
std::string CanonicalHeaderKey(std::string_view name);
// The host part of "host:port" (brackets removed).
std::string SplitHost(std::string_view addr);
std::string SplitPort(std::string_view addr);

// The WebSocket settings of ws-opts for a server: headers under canonical names, the early
// data read from the path's "ed" query as well.
transport::ws::WebsocketConfig NewWebsocketConfig(const WSOptions& ws, std::string host, std::string port,
                                                     std::string clientFingerprint,
                                                     std::shared_ptr<const component::ech::Config> ech);

// The REALITY settings handed to the TLS set-up (absent when off).
std::shared_ptr<const transport::tls::RealityConfig> ToTransportReality(const RealityOptions& opts,
                                                                          const std::optional<RealityConfig>& parsed);

// Fails with "host name too long" for a destination host the request headers cannot carry
// (their length field is one byte).
Result<void> CheckDestinationHost(const constant::Metadata& metadata);

// The XUDP global id of a UDP flow: the keyed hash of its source "ip:port", or all zero when
// the flow has no source port or no source IP (nothing to match it by).
transport::vmess::GlobalID XudpGlobalIDOf(const constant::Metadata& metadata);

// The gRPC tunnel of an adapter: the transport registry's pooled "grpc" transport.
using GunPool = transport::gun::Pool;
// The "grpc" settings record of an adapter whose carriers go to addr through dialer (a failed
// dial reads "<addr> connect error: <error>").
transport::gun::PooledOptions GrpcTransportOptions(transport::gun::Config cfg, std::optional<transport::tls::TLSConfig> tls,
                                                   const GrpcOptions& opts, std::string addr, constant::DialerPtr dialer);

}  // namespace lunvo::adapter::outbound
