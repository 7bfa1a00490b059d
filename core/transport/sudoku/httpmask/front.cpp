#include "transport/sudoku/httpmask/front.h"

namespace lunvo::transport::sudoku::httpmask {

namespace {
// A tunnelled stream is handshaken after HTTP round trips: it gets at least this long.
constexpr int64_t kTunnelHandshakeTimeoutSeconds = 15;
}  // namespace

bool IsTunnelMode(std::string_view mode) {
  // The cleaned text serves this comparison only; callers pass the mode on as it was written.
  const std::string m = ToLower(Trim(mode));
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

HTTPMaskTunnelServer::HTTPMaskTunnelServer(std::shared_ptr<const ProtocolConfig> cfg, bool passThroughOnReject,
                                           TunnelServerEarlyHandshakePtr earlyHandshake)
    : cfg_(std::move(cfg)) {
  // Returning here leaves ts_ null, which is what WrapConn tests to pass connections through.
  if (!cfg_ || cfg_->DisableHTTPMask || !IsTunnelMode(cfg_->HTTPMaskMode)) return;
  // The settings are copied because cfg_ is shared and still goes out with pass-through streams.
  auto copy = std::make_shared<ProtocolConfig>(*cfg_);
  copy->DisableHTTPMask = true;
  copy->HandshakeTimeoutSeconds = std::max(copy->HandshakeTimeoutSeconds, kTunnelHandshakeTimeoutSeconds);
  tunnel_cfg_ = std::move(copy);
  TunnelServerOptions o;
  o.Mode = cfg_->HTTPMaskMode;
  o.PathRoot = cfg_->HTTPMaskPathRoot;
  o.AuthKey = ServerAEADSeed(cfg_->Key);
  o.PassThroughOnReject = passThroughOnReject;
  o.EarlyHandshake = std::move(earlyHandshake);
  ts_ = TunnelServer::New(std::move(o));
}

Task<Result<HTTPMaskTunnelServer::Outcome>> HTTPMaskTunnelServer::WrapConn(NetConnPtr&& c) {
  NetConnPtr conn = std::move(c);
  if (!conn) co_return Fail("nil conn");
  if (!ts_) co_return Outcome{std::move(conn), cfg_, false};
  auto r = co_await ts_->HandleConn(std::move(conn));
  if (!r) co_return Fail(r.error());
  switch (r->result) {
    case HandleResult::PassThrough: co_return Outcome{std::move(r->conn), cfg_, false};
    case HandleResult::StartTunnel: co_return Outcome{std::move(r->conn), tunnel_cfg_, false};
    case HandleResult::Done: break;
  }
  // The tunnel kept or finished this connection, so there is no stream and no settings, and the
  // caller must check handled before using either.
  co_return Outcome{nullptr, nullptr, true};
}

Task<Result<NetConnPtr>> DialHTTPMaskTunnel(Context ctx, std::string serverAddr, std::shared_ptr<const ProtocolConfig> cfg,
                                            component::http::DialFunc dial, UpgradeFunc upgrade,
                                            ClientEarlyHandshakeFactory makeEarly) {
  if (!cfg) co_return Fail("config is required");
  if (cfg->DisableHTTPMask) co_return Fail("http mask is disabled");
  if (!IsTunnelMode(cfg->HTTPMaskMode)) co_return Failf("http-mask-mode={:?} does not use http tunnel", cfg->HTTPMaskMode);
  TunnelDialOptions o;
  if (upgrade && makeEarly) {
    auto e = co_await makeEarly(*cfg);
    if (!e) co_return Fail(e.error());
    o.EarlyHandshake = std::move(*e);
  }
  o.Mode = cfg->HTTPMaskMode;
  o.TLSEnabled = cfg->HTTPMaskTLSEnabled;
  o.HostOverride = cfg->HTTPMaskHost;
  o.PathRoot = cfg->HTTPMaskPathRoot;
  o.AuthKey = ClientAEADSeed(cfg->Key);
  o.Upgrade = std::move(upgrade);
  o.Multiplex = cfg->HTTPMaskMultiplex;
  o.DialContext = std::move(dial);
  co_return co_await DialTunnel(ctx, std::move(serverAddr), std::move(o));
}

}  // namespace lunvo::transport::sudoku::httpmask
