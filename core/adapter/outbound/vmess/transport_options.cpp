#include "adapter/outbound/vmess/transport_options.h"

#include <cctype>

namespace lunvo::adapter::outbound {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& ch : out) {
    // std::toupper and std::tolower need a value that fits unsigned char, so a negative char must
    // not reach them.
    const auto c = static_cast<unsigned char>(ch);
    ch = char(upper ? std::toupper(c) : std::tolower(c));
    upper = ch == '-';
  }
  return out;
}

std::string SplitHost(std::string_view addr) {
  auto colon = addr.rfind(':');
  auto host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  // For "[::1]:443" the last colon leaves "[::1]", which becomes "::1". The size test comes first
  // because front() and back() need a non-empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string SplitPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(addr.substr(colon + 1));
}

transport::ws::WebsocketConfig NewWebsocketConfig(const WSOptions& ws, std::string host, std::string port,
                                                     std::string clientFingerprint,
                                                     std::shared_ptr<const component::ech::Config> ech) {
  transport::ws::WebsocketConfig c;
  c.Host = std::move(host);
  c.Port = std::move(port);
  c.Path = ws.Path;
  c.MaxEarlyData = int(ws.MaxEarlyData);
  c.EarlyDataHeaderName = ws.EarlyDataHeaderName;
  c.V2rayHttpUpgrade = ws.V2rayHttpUpgrade;
  c.V2rayHttpUpgradeFastOpen = ws.V2rayHttpUpgradeFastOpen;
  c.ClientFingerprint = std::move(clientFingerprint);
  c.ECHConfig = std::move(ech);
  // Keys that differ only in case share one entry: "Host" and "host" both append to "Host".
  for (const auto& [k, v] : ws.Headers) c.Headers[CanonicalHeaderKey(k)].push_back(v);
  // Runs after Path and MaxEarlyData are filled in, since a path of "/p?ed=2048" changes both, to
  // "/p" and 2048.
  transport::ws::ApplyEarlyDataPath(c);
  return c;
}

std::shared_ptr<const transport::tls::RealityConfig> ToTransportReality(const RealityOptions& /*opts*/,
                                                                          const std::optional<RealityConfig>& parsed) {
  if (!parsed) return nullptr;
  // The transport takes the decoded settings (key bytes, short id, hybrid group).
  return std::make_shared<const transport::tls::RealityConfig>(transport::tls::RealityConfig{
      .PublicKey = parsed->PublicKey, .ShortID = parsed->ShortID, .SupportX25519MLKEM768 = parsed->SupportX25519MLKEM768});
}

Result<void> CheckDestinationHost(const constant::Metadata& metadata) {
  // The size counts bytes: 255 passes and 256 fails.
  if (metadata.Host.size() > 255) return Failf("host name too long: {} bytes (at most 255)", metadata.Host.size());
  return {};
}

namespace {
Task<Result<NetConnPtr>> dialGrpcServer(Context ctx, std::string addr, constant::DialerPtr dialer) {
  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c) co_return Failf("{} connect error: {}", addr, c.error().message());
  co_return std::move(*c);
}
}  // namespace

transport::gun::PooledOptions GrpcTransportOptions(transport::gun::Config cfg, std::optional<transport::tls::TLSConfig> tls,
                                                   const GrpcOptions& opts, std::string addr, constant::DialerPtr dialer) {
  transport::gun::DialFn dial = [addr, dialer](Context ctx, std::string, std::string) {
    return dialGrpcServer(std::move(ctx), addr, dialer);
  };
  return {.Settings = std::move(cfg),
          .TLS = std::move(tls),
          .MaxConnections = int(opts.MaxConnections),
          .MinStreams = int(opts.MinStreams),
          .MaxStreams = int(opts.MaxStreams),
          .Dial = std::move(dial)};
}

transport::vmess::GlobalID XudpGlobalIDOf(const constant::Metadata& metadata) {
  if (metadata.SrcPort == 0 || !metadata.SrcIP.IsValid()) return {};
  return transport::vmess::XudpGlobalID(metadata.SourceAddress());
}

}  // namespace lunvo::adapter::outbound
