// HTTP/3 over QUIC as the client's carrier: one QUIC connection, dialled through the outbound's
// dialer with its current options and early data allowed, the chosen congestion controller
// installed on it, and every tunnel a request stream of its HTTP/3 session.
#include <atomic>

#include <gnutls/gnutls.h>

#include "transport/quic/congestion/controller/set_congestion.h"
#include "transport/quic/dial_quic.h"
#include "transport/quic/h3/session.h"
#include "transport/trusttunnel/client.h"
#include "transport/trusttunnel/session_carrier.h"

namespace lunvo::transport::trusttunnel {

namespace {

namespace h3 = quic::h3;

// The QUIC settings of the carrier: version 1 only, 74 s of idle time (twice the health check's
// interval and time-out), 128 KiB of initial stream window; the rest at the stack's defaults.
quic::Config quicConfig() {
  quic::Config c;
  c.MaxIdleTimeout = std::chrono::seconds(74);
  c.InitialStreamReceiveWindow = 128 * 1024;
  return c;
}

struct H3Traits {
  using Session = h3::Session;
  constant::DialerPtr dialer;
  DialOptionsFunc dialOptions;
  std::string server;
  component::tls::Config tls;
  std::string congestion;
  int64_t cwnd = 0;
  std::string bbrProfile;

  Task<Result<std::shared_ptr<h3::Session>>> Connect(Context ctx) {
    component::tls::Config cfg = tls;
    auto opts = dialOptions ? dialOptions() : std::vector<component::dialer::Option>{};
    auto packets = quic::PacketDialerOf(dialer);
    auto dialing = quic::DialQuic(ctx, server, std::move(opts), std::move(packets), std::move(cfg), quicConfig(), true);
    auto dialed = co_await std::move(dialing);
    if (!dialed) co_return std::unexpected(dialed.error());
    quic::ConnectionPtr conn = std::move(dialed->Conn);
    co_await quic::congestion::controller::SetCongestionController(conn, congestion, cwnd, bbrProfile);
    auto session = co_await h3::Session::Client(conn);
    if (!session) {
      (void)conn->CloseWithError(0, "");
      co_return std::unexpected(session.error());
    }
    co_return std::move(*session);
  }

  static Task<Result<ConnectStreamPtr>> Open(std::shared_ptr<h3::Session> session, const ConnectRequest& req) {
    h3::Headers headers{{":method", "CONNECT"},
                        {":authority", req.Authority},
                        {"user-agent", req.UserAgent},
                        {"proxy-authorization", req.ProxyAuthorization}};
    auto s = co_await session->Open(std::move(headers), req.HasBody);
    if (!s) co_return std::unexpected(s.error());
    const auto& conn = session->Connection();
    co_return ConnectStreamPtr(std::make_shared<HttpConnectStream<h3::StreamPtr>>(std::move(*s), conn->LocalAddr(), conn->RemoteAddr(), true));
  }
};

// Connections without a tunnel are closed after this long.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

}  // namespace

Result<CarrierPtr> NewH3CarrierFor(const ClientOptions& opts) {
  // ECH has the TLS stack encrypt the inner ClientHello; the QUIC handshake runs on GnuTLS 3.7,
  // which has none, and a hello sent in the clear where ECH was asked for would give the name away.
  if (opts.TLSConfig->ECH) {
    return Failf("trusttunnel: ech-opts: Encrypted Client Hello is not available over QUIC: its TLS stack (GnuTLS {}) "
                 "has no ECH support",
                 GNUTLS_VERSION);
  }
  auto std = opts.TLSConfig->ToStdConfig();
  if (!std) return Fail(std.error());
  H3Traits t;
  t.dialer = opts.Dialer;
  t.dialOptions = opts.DialOptions;
  t.server = opts.Server;
  t.tls = std::move(*std);
  t.congestion = opts.QUICCongestionControl;
  t.cwnd = opts.QUICCwnd;
  t.bbrProfile = opts.QUICBBRProfile;
  return CarrierPtr(std::make_shared<SessionCarrier<H3Traits>>(std::move(t), kIdleTimeout));
}

}  // namespace lunvo::transport::trusttunnel
