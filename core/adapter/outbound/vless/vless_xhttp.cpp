// Network "xhttp" of the VLESS outbound: the XHTTP settings from "xhttp-opts", the separate
// download connection of "download-settings" (absent keys inherit the proxy's), and the
// transport makers that dial the server, wrap TLS or dial QUIC for each side.
#include "adapter/outbound/vless/vless.h"

#include "component/ech/ech.h"
#include "transport/quic/dial_quic.h"
#include "transport/tls/tls.h"

namespace lunvo::adapter::outbound {

namespace {

namespace xh = transport::xhttp;

// Leaves out HKeepAlivePeriod, which is not part of ReuseConfig: callers have to pass it on
// through SideDial::keepAlive.
xh::ReuseConfig reuseOf(const XHTTPReuseSettings& r) {
  return xh::ReuseConfig{.MaxConcurrency = r.MaxConcurrency,
                         .MaxConnections = r.MaxConnections,
                         .CMaxReuseTimes = r.CMaxReuseTimes,
                         .HMaxRequestTimes = r.HMaxRequestTimes,
                         .HMaxReusableSecs = r.HMaxReusableSecs};
}

// What one direction needs to reach its server. It is held by value in the dial closures and
// refers to nothing inside the adapter.
struct SideDial {
  std::string addr;
  bool tls = false;
  bool reality = false;
  // A function and not a plain value, because the ALPN list depends on whether the connection is
  // meant for HTTP/2.
  std::function<transport::tls::TLSConfig(bool h2)> tlsConfig;
  std::vector<std::string> alpn;
  std::chrono::seconds keepAlive{0};
  // Used by the QUIC dial only; the TCP dial goes through the dialer without them.
  std::vector<component::dialer::Option> dialOptions;
};

// Gives the path without TLS the same awaitable type as wrapTLS, so the callback in makerOf can
// return either one.
Task<Result<NetConnPtr>> unchanged(NetConnPtr c) { co_return std::move(c); }

// Holds the settings for as long as the handshake, which reads them by reference, runs.
Task<Result<NetConnPtr>> wrapTLS(Context ctx, NetConnPtr c, transport::tls::TLSConfig cfg) {
  co_return co_await transport::tls::StreamTLSConn(ctx, std::move(c), cfg);
}

// HTTP/3's connection: a UDP socket through the adapter's dialer, then an early QUIC dial with
// the side's TLS settings offering "h3" only.
Task<Result<transport::quic::ConnectionPtr>> quicDial(Context ctx, transport::quic::Config quicCfg, SideDial side,
                                                      constant::DialerPtr dialer) {
  if (!side.tls) co_return Fail("xhttp HTTP/3 requires TLS");
  if (side.reality) co_return Fail("xhttp HTTP/3 does not support reality");
  auto settings = side.tlsConfig(false);
  settings.NextProtos = {"h3"};
  auto tlsCfg = settings.ToStdConfig();
  if (!tlsCfg) co_return Fail(tlsCfg.error());
  auto applyECH = component::ech::ClientHandle(settings.ECH, ctx, *tlsCfg);
  auto ech = co_await std::move(applyECH);
  if (!ech) co_return Fail(ech.error());
  auto dial = transport::quic::DialQuic(std::move(ctx), side.addr, side.dialOptions,
                                                transport::quic::PacketDialerOf(std::move(dialer)),
                                                std::move(*tlsCfg), std::move(quicCfg), true);
  auto r = co_await std::move(dial);
  if (!r) co_return Fail(r.error());
  co_return std::move(r->Conn);
}

// Returns a factory that may be called more than once, so each call copies the side's settings
// into the new transport and never moves them out. The three callbacks cover the TCP dial, the
// optional TLS wrap and the QUIC dial.
xh::TransportMaker makerOf(SideDial side, constant::DialerPtr dialer) {
  return [side = std::move(side), dialer]() {
    return xh::NewTransport(
        [addr = side.addr, dialer](Context ctx) { return dialer->DialContext(ctx, "tcp", addr); },
        [tls = side.tls, cfg = side.tlsConfig](Context ctx, NetConnPtr c, bool h2) -> Task<Result<NetConnPtr>> {
          // The callback is an ordinary lambda that returns a coroutine made by a named function.
          // Arguments passed by value live in that coroutine's frame, whereas the captures of a
          // coroutine lambda would be gone if the callback were destroyed while it was suspended.
          if (!tls) return unchanged(std::move(c));
          return wrapTLS(std::move(ctx), std::move(c), cfg(h2));
        },
        [side, dialer](Context ctx, transport::quic::Config cfg) { return quicDial(std::move(ctx), std::move(cfg), side, dialer); },
        side.alpn, side.keepAlive);
  };
}

}  // namespace

Result<void> Vless::InitXHTTP() {
  const auto& o = option_;
  const auto& x = o.XHTTPOpts;
  auto cfg = std::make_shared<xh::Config>();
  cfg->Host = !x.Host.empty() ? x.Host : !o.ServerName.empty() ? o.ServerName : o.Server;
  cfg->Path = x.Path;
  cfg->Mode = x.Mode;
  cfg->Headers = x.Headers;
  cfg->NoGRPCHeader = x.NoGRPCHeader;
  cfg->XPaddingBytes = x.XPaddingBytes;
  cfg->XPaddingObfsMode = x.XPaddingObfsMode;
  cfg->XPaddingKey = x.XPaddingKey;
  cfg->XPaddingHeader = x.XPaddingHeader;
  cfg->XPaddingPlacement = x.XPaddingPlacement;
  cfg->XPaddingMethod = x.XPaddingMethod;
  cfg->UplinkHTTPMethod = x.UplinkHTTPMethod;
  cfg->SessionPlacement = x.SessionPlacement;
  cfg->SessionKey = x.SessionKey;
  cfg->SeqPlacement = x.SeqPlacement;
  cfg->SeqKey = x.SeqKey;
  cfg->UplinkDataPlacement = x.UplinkDataPlacement;
  cfg->UplinkDataKey = x.UplinkDataKey;
  cfg->UplinkChunkSize = x.UplinkChunkSize;
  cfg->ScMaxEachPostBytes = x.ScMaxEachPostBytes;
  cfg->ScMinPostsIntervalMs = x.ScMinPostsIntervalMs;
  std::chrono::seconds keepAlive{0};
  if (x.ReuseSettings) {
    cfg->Reuse = reuseOf(*x.ReuseSettings);
    keepAlive = std::chrono::seconds(x.ReuseSettings->HKeepAlivePeriod);
  }
  SideDial up{.addr = addr_,
              .tls = o.TLS,
              .reality = reality_ != nullptr,
              .tlsConfig = [plain = TLSSettings(false), h2cfg = TLSSettings(true)](bool h2) { return h2 ? h2cfg : plain; },
              .alpn = o.ALPN,
              .keepAlive = keepAlive,
              .dialOptions = DialOptions()};
  // The settings are copied: a connection may outlive the adapter that made it.
  xh::TransportMaker downloadMaker;
  if (x.DownloadSettings) {
    const auto& d = *x.DownloadSettings;
    if (x.Mode == "stream-one") return Fail("xhttp mode \"stream-one\" cannot be used with download-settings");
    std::shared_ptr<const component::ech::Config> ech = ech_;
    if (d.ECHOpts) {
      auto parsed = d.ECHOpts->Parse();
      if (!parsed) return Fail(parsed.error());
      ech = *parsed;
    }
    std::shared_ptr<const transport::tls::RealityConfig> reality = reality_;
    if (d.RealityOpts) {
      auto parsed = d.RealityOpts->Parse();
      if (!parsed) return Fail(parsed.error());
      reality = ToTransportReality(*d.RealityOpts, *parsed);
    }
    const std::string server = d.Server.value_or(o.Server);
    const int64_t port = d.Port.value_or(o.Port);
    const std::string serverName = d.ServerName.value_or(o.ServerName);
    auto dcfg = std::make_shared<xh::Config>(*cfg);
    const std::string host = d.Host.value_or(x.Host);
    dcfg->Host = !host.empty() ? host : !serverName.empty() ? serverName : server;
    dcfg->Path = d.Path.value_or(x.Path);
    dcfg->Headers = d.Headers.value_or(x.Headers);
    std::chrono::seconds downKeepAlive = keepAlive;
    if (d.ReuseSettings) {
      dcfg->Reuse = reuseOf(*d.ReuseSettings);
      downKeepAlive = std::chrono::seconds(d.ReuseSettings->HKeepAlivePeriod);
    }
    transport::tls::TLSConfig base;
    base.Host = !serverName.empty() ? serverName : server;
    base.SkipCertVerify = d.SkipCertVerify.value_or(o.SkipCertVerify);
    base.FingerPrint = d.Fingerprint.value_or(o.Fingerprint);
    base.Certificate = d.Certificate.value_or(o.Certificate);
    base.PrivateKey = d.PrivateKey.value_or(o.PrivateKey);
    base.ClientFingerprint = d.ClientFingerprint.value_or(o.ClientFingerprint);
    base.ECH = ech;
    base.Reality = reality;
    const auto alpn = d.ALPN.value_or(o.ALPN);
    base.NextProtos = alpn;
    SideDial down{.addr = JoinHostPort(server, port),
                  .tls = d.TLS.value_or(o.TLS),
                  .reality = reality != nullptr,
                  .tlsConfig =
                      [base](bool h2) {
                        auto t = base;
                        if (h2) t.NextProtos = {"h2"};
                        return t;
                      },
                  .alpn = alpn,
                  .keepAlive = downKeepAlive,
                  .dialOptions = DialOptions()};
    downloadMaker = makerOf(std::move(down), GetDialer());
    cfg->DownloadConfig = std::move(dcfg);
  }
  auto client = MakePooledV2rayTransport("xhttp", std::any(xh::PooledOptions{.Settings = cfg,
                                                                                  .Upload = makerOf(std::move(up), GetDialer()),
                                                                                  .Download = std::move(downloadMaker),
                                                                                  .Reality = reality_ != nullptr}));
  if (!client) return Fail(client.error());
  pooled_ = std::move(*client);
  return {};
}

}  // namespace lunvo::adapter::outbound
