#include "transport/trusttunnel/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/base/base64.h"
#include "constant/version.h"
#include "transport/trusttunnel/client_tunnel.h"

namespace lunvo::transport::trusttunnel {

namespace {

// How long a tunnel's request may wait for its answer before it is given up.
constexpr auto kAnswerTimeout = std::chrono::seconds(5);
// Connections without a tunnel are closed after this long.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

Task<Result<NetConnPtr>> dialSecure(constant::DialerPtr dialer, std::string server, std::shared_ptr<tls::TLSConfig> cfg,
                                    Context ctx) {
  auto raw = co_await dialer->DialContext(ctx, "tcp", server);
  if (!raw) co_return std::unexpected(raw.error());
  NetConnPtr conn = std::move(*raw);
  auto secured = co_await tls::StreamTLSConn(ctx, std::move(conn), *cfg);
  if (!secured) {
    if (conn) (void)conn->Close();
    co_return std::unexpected(secured.error());
  }
  co_return std::move(*secured);
}

Task<Result<void>> sleepFor(std::chrono::steady_clock::duration d) {
  const bool slept = co_await Sleep(d);
  if (!slept) co_return std::unexpected(errors::Canceled());
  co_return Result<void>{};
}

// Fills an empty list with want; otherwise want must be in it.
Result<void> requireAlpn(std::vector<std::string>& protos, const std::string& want) {
  if (protos.empty()) {
    protos = {want};
    return {};
  }
  if (std::find(protos.begin(), protos.end(), want) == protos.end()) return Fail("require alpn " + want);
  return {};
}

}  // namespace

const std::string& TcpUserAgent() {
  static const std::string agent = fmt::format("windows {}/{}", constant::kEngineName, constant::kEngineVersion);
  return agent;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  return "Basic " + EncodeBase64(std::string_view(plain));
}

Result<std::shared_ptr<Client>> Client::New(Context ctx, ClientOptions opts) {
  auto c = std::shared_ptr<Client>(new Client());
  c->auth_ = BasicAuth(opts.Username, opts.Password);
  c->ctx_ = ctx;
  c->server_ = opts.Server;
  if (!opts.TLSConfig) opts.TLSConfig = std::make_shared<tls::TLSConfig>();
  if (opts.QUIC) {
    if (auto ok = requireAlpn(opts.TLSConfig->NextProtos, "h3"); !ok) return Fail(ok.error());
    auto carrier = NewH3CarrierFor(opts);
    if (!carrier) return Fail(carrier.error());
    c->carrier_ = std::move(*carrier);
  } else {
    if (auto ok = requireAlpn(opts.TLSConfig->NextProtos, "h2"); !ok) return Fail(ok.error());
    c->carrier_ = NewH2Carrier(
        [dialer = opts.Dialer, server = opts.Server, cfg = opts.TLSConfig](Context dctx) {
          return dialSecure(dialer, server, cfg, std::move(dctx));
        },
        kIdleTimeout);
  }
  c->healthCheck_ = opts.HealthCheck;
  c->checkInterval_ = opts.HealthCheckInterval;
  auto [checkCtx, stop] = Context::WithCancel(ctx);
  c->checkCtx_ = checkCtx;
  c->stopCheck_ = std::move(stop);
  return c;
}

Client::~Client() { Close(); }

NetConnPtr Client::Dial(Context, std::string target) {
  return roundTrip(ConnectRequest{std::move(target), TcpUserAgent(), auth_, true});
}

NetConnPtr Client::OpenUdpTunnel(Context) {
  return roundTrip(ConnectRequest{std::string(kUdpHost), std::string(kUdpUserAgent), auth_, true});
}

NetConnPtr Client::roundTrip(ConnectRequest req) {
  start();
  auto [reqCtx, cancel] = Context::WithCancel(ctx_);
  auto self = weak_from_this();
  auto state = ClientTunnel::Start(
      carrier_, std::move(req), reqCtx, std::move(cancel), count_, kAnswerTimeout,
      [self] {
        if (auto c = self.lock()) c->rearmCheck();
      });
  return state;
}

void Client::rearmCheck() {
  checkDue_ = (std::chrono::steady_clock::now() + checkInterval_).time_since_epoch().count();
}

void Client::start() {
  std::call_once(started_, [this] {
    if (!healthCheck_ || closed_) return;
    rearmCheck();
    asio::co_spawn(DefaultRuntime().ConnIo(), checkLoop(weak_from_this(), checkCtx_), logOnError);
  });
}

Task<void> Client::checkLoop(std::weak_ptr<Client> weak, Context stop) {
  for (;;) {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds interval;
    {
      auto self = weak.lock();
      if (!self || stop.IsDone()) co_return;
      due = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(self->checkDue_.load()));
      interval = self->checkInterval_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < due) {
      // An answered tunnel moves the check on while we wait: look again when this wait ends.
      auto waiting = sleepFor(due - now);
      auto slept = co_await WithContext(stop, std::move(waiting));
      if (!slept) co_return;
      continue;
    }
    auto self = weak.lock();
    if (!self) co_return;
    auto [checkCtx, cancel] = Context::WithTimeout(stop, interval);
    // A failed check is neither logged nor acted upon: the next tunnel dials again.
    (void)co_await self->HealthCheck(checkCtx);
  }
}

Task<Result<void>> Client::HealthCheck(Context ctx) {
  ConnectRequest req{std::string(kCheckHost), std::string(kCheckUserAgent), auth_, false};
  auto opening = carrier_->Open(ctx, std::move(req));
  auto s = co_await WithContext(ctx, std::move(opening));
  Result<void> out;
  if (!s) {
    out = std::unexpected(s.error());
  } else {
    ConnectStreamPtr stream = std::move(*s);
    auto answering = stream->Status();
    auto status = co_await WithContext(ctx, std::move(answering));
    if (!status) out = std::unexpected(status.error());
    else if (*status != 200) out = Fail(fmt::format("unexpected status code: {}", *status));
    stream->Reset();
  }
  rearmCheck();
  co_return out;
}

void Client::Close() {
  closed_ = true;
  stopCheck_();
  if (carrier_) carrier_->Close();
}

}  // namespace lunvo::transport::trusttunnel
