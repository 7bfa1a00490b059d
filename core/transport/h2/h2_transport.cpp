/*
 * Makes the HTTP/2 stream available under the name "h2" by registering a wrapper that hands
 * context, connection and typed settings on to StreamH2Conn.
 */
#include "transport/h2/h2_transport.h"

#include "transport/registry/registry.h"
#include "transport/h2/h2_conn.h"

namespace lunvo::transport::h2 {

namespace {
Task<Result<NetConnPtr>> wrapH2(Context ctx, NetConnPtr conn, H2Config cfg) {
  co_return co_await StreamH2Conn(std::move(ctx), std::move(conn), std::move(cfg));
}
}  // namespace

bool RegisterH2ClientTransport() {
  return RegisterClientTransport("h2", {.Wrap = TypedClientWrap<H2Config>("h2", &wrapH2)});
}

}  // namespace lunvo::transport::h2
