/*
 * Opens tunnels as CONNECT streams of an HTTP/2 session. NewH2Carrier gives SessionCarrier the
 * dial function, the idle timeout and two steps: Connect dials and makes a client session of the
 * connection, and Open starts one request on a session and wraps its stream. ParseStatus stands
 * apart from both and turns a :status value into a number.
 */
#include "transport/trusttunnel/carrier.h"

#include <fmt/format.h>

#include <atomic>

#include "component/h2/session.h"
#include "transport/trusttunnel/session_carrier.h"

namespace lunvo::transport::trusttunnel {

Result<int> ParseStatus(std::string_view status) {
  // Both HTTP stacks check the field; three digits are all it can be.
  if (status.size() != 3) return Fail(fmt::format("malformed :status {:?}", status));
  // With the length fixed at three, code stays within 0 to 999: "407" goes 4, 40, 407.
  int code = 0;
  for (char c : status) {
    if (c < '0' || c > '9') return Fail(fmt::format("malformed :status {:?}", status));
    code = code * 10 + (c - '0');
  }
  return code;
}

namespace {

namespace h2 = component::h2;

struct H2Traits {
  using Session = h2::Session;
  SecureDialFunc dial;

  Task<Result<std::shared_ptr<h2::Session>>> Connect(Context ctx) {
    auto dialing = dial(ctx);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return std::unexpected(conn.error());
    co_return h2::Session::Client(std::move(*conn));
  }

  // The session is taken by value, so the task keeps it alive; req is a reference and must outlive
  // the task.
  static Task<Result<ConnectStreamPtr>> Open(std::shared_ptr<h2::Session> session, const ConnectRequest& req) {
    // Plain CONNECT: the target is the authority, and there is neither scheme nor path.
    const h2::Headers headers{{":method", "CONNECT"},
                              {":authority", req.Authority},
                              {"user-agent", req.UserAgent},
                              {"proxy-authorization", req.ProxyAuthorization}};
    auto s = session->Open(headers, req.HasBody);
    if (!s) co_return std::unexpected(s.error());
    co_return ConnectStreamPtr(std::make_shared<HttpConnectStream<h2::StreamPtr>>(std::move(*s), session->LocalAddr(), session->RemoteAddr(), true));
  }
};

}  // namespace

CarrierPtr NewH2Carrier(SecureDialFunc dial, std::chrono::steady_clock::duration idleTimeout) {
  return std::make_shared<SessionCarrier<H2Traits>>(H2Traits{std::move(dial)}, idleTimeout);
}

}  // namespace lunvo::transport::trusttunnel
